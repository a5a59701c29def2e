// Each database file of a home is the one its name says, judged before the
// environment opens: a copy of another file of the home (the same Berkeley
// DB file id) is refused naming both, a database of another kind under a
// name is refused naming it and what it holds, and what the check cannot
// judge (an index's older form, an empty file, one that is no database at
// all) is left to the opens after it. The check writes nothing.
#include <gtest/gtest.h>
#include <syslog.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "db/KADU10DBHome.h"
#include "server/db_home.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kMediaTotalsRow = 47;
constexpr uint32_t kVolumeRow = 49;
constexpr uint32_t kVolumeStatusRow = 56;
constexpr uint32_t kVolumeMediaRow = 58;
constexpr uint32_t kZoneRow = 22;
constexpr uint32_t kStockIDRow = 16;
constexpr uint32_t kOptionsRow = 10;

// The check's result and its lines, through syslog's copy to stderr.
std::pair<int, std::string> Check(const std::string& sHome) {
  openlog("velmorand", LOG_PERROR, LOG_LOCAL1);
  testing::internal::CaptureStderr();
  const int n = KADU10DBFileIdentity_Check(sHome.c_str());
  std::string sLines = testing::internal::GetCapturedStderr();
  openlog(nullptr, 0, LOG_USER);
  closelog();
  return {n, sLines};
}

std::map<std::string, std::string> Contents(const std::string& sHome) {
  std::map<std::string, std::string> a;
  for (const auto& o : fs::directory_iterator(sHome)) {
    std::ifstream oFile(o.path(), std::ios::binary);
    a[o.path().filename().string()] = std::string(std::istreambuf_iterator<char>(oFile), {});
  }
  return a;
}

int Put(DB* pDB, uint32_t nKey, uint32_t nData, char c) {
  std::string sKey(nKey, c), sData(nData, 'd');
  DBT oKey{}, oData{};
  oKey.data = sKey.data();
  oKey.size = nKey;
  oData.data = sData.data();
  oData.size = nData;
  return pDB->put(pDB, nullptr, &oKey, &oData, 0);
}

// A file made outside the environment, as another program or home makes it.
void MakeFile(const std::string& sPath, DBTYPE nType, uint32_t nFlags, uint32_t nReLen, uint32_t nKey, uint32_t nData) {
  DB* pDB = nullptr;
  ASSERT_EQ(db_create(&pDB, nullptr, 0), 0);
  if (nFlags != 0) pDB->set_flags(pDB, nFlags);
  if (nReLen != 0) pDB->set_re_len(pDB, nReLen);
  ASSERT_EQ(pDB->open(pDB, nullptr, sPath.c_str(), nullptr, nType, DB_CREATE, 0600), 0) << sPath;
  if (nType == DB_QUEUE) {
    db_recno_t nRecord = 0;
    DBT oKey{}, oData{};
    oKey.data = &nRecord;
    oKey.ulen = sizeof(nRecord);
    oKey.flags = DB_DBT_USERMEM;
    std::string sData(nReLen, 'q');
    oData.data = sData.data();
    oData.size = nReLen;
    EXPECT_EQ(pDB->put(pDB, nullptr, &oKey, &oData, DB_APPEND), 0);
  } else if (nKey != 0 || nData != 0) {
    EXPECT_EQ(Put(pDB, nKey, nData, 'k'), 0);
  }
  pDB->close(pDB, 0);
}

// A home that ran: the files of a few rows made by the server's own opens,
// each holding a record of its row's lengths, and the environment closed
// after a checkpoint.
class FileIdentity : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(oHome_.Open(), 1);
    for (uint32_t nRow :
         {kOptionsRow, kZoneRow, kStockIDRow, kMediaTotalsRow, kVolumeRow, kVolumeStatusRow, kVolumeMediaRow}) {
      DB* pDB = oHome_.db()->open(oHome_.db(), nullptr, nRow);
      ASSERT_NE(pDB, nullptr) << nRow;
      const KADU10DB_ATTRIBUTE* p = KADU10DBGetAttribute(nRow);
      if (nRow == kZoneRow) {
        db_recno_t nRecord = 0;
        DBT oKey{}, oData{};
        oKey.data = &nRecord;
        oKey.ulen = sizeof(nRecord);
        oKey.flags = DB_DBT_USERMEM;
        std::string sData(p->nRecordLength, 'z');
        oData.data = sData.data();
        oData.size = p->nRecordLength;
        EXPECT_EQ(pDB->put(pDB, nullptr, &oKey, &oData, DB_APPEND), 0);
      } else if (nRow == kOptionsRow) {
        EXPECT_EQ(Put(pDB, 7, 40, 'o'), 0);
      } else if (nRow == kStockIDRow) {
        EXPECT_EQ(Put(pDB, 6, 4, 's'), 0);
      } else {
        EXPECT_EQ(Put(pDB, p->nKeyLength, p->nRecordLength, 'k'), 0);
      }
      KADU10DBClose(pDB);
    }
    // As a clean stop leaves it: the next recovery starts past the writes.
    ASSERT_EQ(oHome_.env()->txn_checkpoint(oHome_.env(), 0, 0, DB_FORCE), 0);
    oHome_.Close();
  }

 public:
  std::string Path(const char* psName) const { return oHome_.home().File(psName); }
  void Copy(const char* psFrom, const char* psTo) {
    fs::copy_file(Path(psFrom), Path(psTo), fs::copy_options::overwrite_existing);
  }

 protected:
  OpenHome oHome_;
};

TEST_F(FileIdentity, AHomeAsItsServerMadeItPasses) {
  const auto [n, sLines] = Check(oHome_.home().path());
  EXPECT_EQ(n, 1) << sLines;
  EXPECT_EQ(sLines, "");
}

// Each fault, the lines it must give, and that nothing of the home changed.
struct Fault {
  const char* psName;
  std::function<void(FileIdentity&)> make;
  std::vector<std::string> aLines;  // each must appear; none when it passes
};

class FileIdentityFault : public FileIdentity, public testing::WithParamInterface<size_t> {
 public:
  static const std::vector<Fault>& Faults();
};

const std::vector<Fault>& FileIdentityFault::Faults() {
  static const std::vector<Fault> a = {
      {"CopyOfAnotherKindIsNamedAsTheCopy",
       [](FileIdentity& t) { t.Copy("KADU10.volume", "KADU10.media-totals"); },
       {"The database file KADU10.media-totals is a copy of KADU10.volume (the same Berkeley DB file id): the "
        "server cannot start; put the right file back in its place from the backup set and start again"}},
      {"CopyOfTheSameKindNamesBoth",
       [](FileIdentity& t) { t.Copy("KADU10.volume-status", "KADU10.volume-media"); },
       {"The database files KADU10.volume-status and KADU10.volume-media have the same Berkeley DB file id (one is "
        "a copy of the other)"}},
      {"CopyOverTheOptions",
       [](FileIdentity& t) { t.Copy("KADU10.volume", "KADU10.options"); },
       {"KADU10.options", "KADU10.volume", "the same Berkeley DB file id"}},
      {"QueueWhereABtreeIsExpected",
       [](FileIdentity& t) {
         fs::remove(t.Path("KADU10.media-totals"));
         MakeFile(t.Path("KADU10.media-totals"), DB_QUEUE, 0, 200, 0, 0);
       },
       {"The database file KADU10.media-totals is not a media-totals database (a Queue of 200-byte records where a "
        "Btree of 16-byte keys and records of up to 20 bytes is expected): the server cannot start; restore that file "
        "from "
        "the backup set and start again"}},
      {"AnotherHomesVolumeUnderAnotherName",
       [](FileIdentity& t) {
         fs::remove(t.Path("KADU10.media-totals"));
         MakeFile(t.Path("KADU10.media-totals"), DB_BTREE, 0, 0, 18, 300);
       },
       {"KADU10.media-totals is not a media-totals database (a Btree of 18-byte keys and 300-byte records where a "
        "Btree of 16-byte keys and records of up to 20 bytes is expected)"}},
      {"QueueOfAnotherRecordLength",
       [](FileIdentity& t) {
         fs::remove(t.Path("KADU10.zone"));
         MakeFile(t.Path("KADU10.zone"), DB_QUEUE, 0, 80, 0, 0);
       },
       {"KADU10.zone is not a zone database (a Queue of 80-byte records where a Queue of 104-byte records is "
        "expected)"}},
      {"DuplicatesWhereNoneAreKept",
       [](FileIdentity& t) {
         fs::remove(t.Path("KADU10.volume"));
         MakeFile(t.Path("KADU10.volume"), DB_BTREE, DB_DUPSORT, 0, 18, 300);
       },
       {"KADU10.volume is not a volume database (a Btree with sorted duplicates of 18-byte keys and 300-byte "
        "records where a Btree of 18-byte keys and records of up to 300 bytes is expected)"}},
      {"ALongerRecord",
       [](FileIdentity& t) {
         fs::remove(t.Path("KADU10.media-totals"));
         MakeFile(t.Path("KADU10.media-totals"), DB_BTREE, 0, 0, 16, 21);
       },
       {"KADU10.media-totals is not a media-totals database (a Btree of 16-byte keys and 21-byte records where"}},
      {"AKeyOfAnotherLength",
       [](FileIdentity& t) {
         fs::remove(t.Path("KADU10.media-totals"));
         MakeFile(t.Path("KADU10.media-totals"), DB_BTREE, 0, 0, 15, 20);
       },
       {"KADU10.media-totals is not a media-totals database (a Btree of 15-byte keys and 20-byte records where"}},
      {"AnIndexOfAnotherMethod",
       [](FileIdentity& t) {
         fs::remove(t.Path("KADU10.volume-status"));
         MakeFile(t.Path("KADU10.volume-status"), DB_HASH, 0, 0, 12, 18);
       },
       {"KADU10.volume-status is not a volume-status database (a Hash of 12-byte keys and 18-byte records where a "
        "Btree is expected)"}},
      {"TwoFaultsAreBothNamed",
       [](FileIdentity& t) {
         t.Copy("KADU10.volume", "KADU10.media-totals");
         fs::remove(t.Path("KADU10.zone"));
         MakeFile(t.Path("KADU10.zone"), DB_BTREE, 0, 0, 4, 104);
       },
       {"KADU10.media-totals is a copy of KADU10.volume", "KADU10.zone is not a zone database (a Btree"}},
      // What it cannot judge, or what is the index conversion's.
      {"AnIndexOfAnOlderForm",
       [](FileIdentity& t) {
         fs::remove(t.Path("KADU10.stock-id"));
         MakeFile(t.Path("KADU10.stock-id"), DB_BTREE, DB_DUP, 0, 2, 4);
       },
       {}},
      {"AShorterRecordAsAnAreaCutsItsText",
       [](FileIdentity& t) {
         fs::remove(t.Path("KADU10.volume"));
         MakeFile(t.Path("KADU10.volume"), DB_BTREE, 0, 0, 18, 120);
       },
       {}},
      {"AnEmptyDatabaseOfTheRightMethod",
       [](FileIdentity& t) {
         fs::remove(t.Path("KADU10.media-totals"));
         MakeFile(t.Path("KADU10.media-totals"), DB_BTREE, 0, 0, 0, 0);
       },
       {}},
      {"AnOptionsRecordOfAnySize",
       [](FileIdentity& t) {
         fs::remove(t.Path("KADU10.options"));
         MakeFile(t.Path("KADU10.options"), DB_BTREE, 0, 0, 3, 900);
       },
       {}},
      {"AFileThatIsNoDatabase",
       [](FileIdentity& t) { std::ofstream(t.Path("KADU10.volume")) << std::string(8192, 'Z'); },
       {}},
      {"AnotherHomesFileOfTheSameRow",
       [](FileIdentity& t) {
         fs::remove(t.Path("KADU10.volume"));
         MakeFile(t.Path("KADU10.volume"), DB_BTREE, 0, 0, 18, 300);
       },
       {}},
  };
  return a;
}

TEST_P(FileIdentityFault, IsNamedAndNothingIsWritten) {
  const Fault& o = Faults()[GetParam()];
  ASSERT_NO_FATAL_FAILURE(o.make(*this));
  const auto aBefore = Contents(oHome_.home().path());
  const auto [n, sLines] = Check(oHome_.home().path());
  EXPECT_EQ(n, o.aLines.empty() ? 1 : 0) << sLines;
  for (const std::string& s : o.aLines) EXPECT_NE(sLines.find(s), std::string::npos) << s << "\n" << sLines;
  if (o.aLines.empty()) {
    EXPECT_EQ(sLines, "");
  }
  EXPECT_TRUE(Contents(oHome_.home().path()) == aBefore) << "the check wrote to the home";
}

INSTANTIATE_TEST_SUITE_P(Homes, FileIdentityFault, testing::Range<size_t>(0, FileIdentityFault::Faults().size()),
                         [](const testing::TestParamInfo<size_t>& o) {
                           return std::string(FileIdentityFault::Faults()[o.param].psName);
                         });

// The environment's open is refused before its recovery runs: the home
// keeps every byte, the lock is let go, and once the right file is back the
// environment opens.
TEST_F(FileIdentity, TheEnvironmentDoesNotOpenOnACopy) {
  fs::copy_file(Path("KADU10.media-totals"), Path("kept"));
  Copy("KADU10.volume", "KADU10.media-totals");
  const auto aBefore = Contents(oHome_.home().path());
  EXPECT_EQ(oHome_.Open(), 0);
  EXPECT_TRUE(Contents(oHome_.home().path()) == aBefore) << "the refused open wrote to the home";
  fs::copy_file(Path("kept"), Path("KADU10.media-totals"), fs::copy_options::overwrite_existing);
  EXPECT_EQ(oHome_.Open(), 1);
}

}  // namespace
