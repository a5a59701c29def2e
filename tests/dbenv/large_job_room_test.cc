// Requests whose one transaction grows with what is stored (ERASEDSN of a
// volume with many data sets, RENAMEVOLUME of a volume with a long history,
// DELETEDRSTRATEGY of a strategy with many items, the move of a container
// with many volumes inside), on a small file system of their own with an
// untuned DB_CONFIG. Begun a little above the reserve,
// each is refused before it writes, with 28 in the feedback byte: the free
// space never falls below the reserve, a small write is accepted after it
// and every record is still there. Given the room its refusal named, the
// same request is made and still leaves the reserve whole.
#include <db.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "KADU10Core.h"
#include "db/KADU10DBCommit.h"
#include "db/KADU10DBTxnRules.h"
#include "dbenv/small_disk.h"
#include "integration/logon_support.h"
#include "integration/volume_seeder.h"
#include "kadu10/KADU10Codes.h"
#include "kadu10/KADUDRStrategy.h"
#include "kadu10/KADUDataSet.h"
#include "kadu10/KADUMedia.h"
#include "records/files/KADU10DRStrategy.h"
#include "records/files/KADU10DSN.h"
#include "records/history/KADU10Track.h"

namespace {

using Clock = std::chrono::steady_clock;
using itest::ReplyPtr;
using vtest::Key;
using vtest::RC;
using namespace std::chrono_literals;

constexpr uint32_t kDataSets = 30000;
constexpr uint32_t kHistory = 20000;
constexpr uint32_t kItems = 40000;
constexpr uint32_t kStrategy = 1700000000;
constexpr unsigned long long kAbove = 2ull << 20;

// What a request met: its answer and the least free space seen meanwhile.
struct Watched {
  uint8_t nRC = 255;
  uint8_t nFeedback = 0;
  unsigned long long nLowest = 0;
};

// The DB_CONFIG's further lines: none (log files of 10 MB, which the jobs
// here outgrow), or log files that hold a whole job, so that its estimate
// alone stands between it and the reserve.
class LargeJobRoom : public SmallDiskServer, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(Mount("160m", GetParam())); }

  // Puts nCount records made by make(i, key, data) into the table row, in
  // transactions of a few thousand, while the server is stopped.
  void Seed(uint32_t nRow, uint32_t nCount, const std::function<void(uint32_t, DBT*, DBT*)>& make) {
    itest::Seeder o(oHome_.Home());
    ASSERT_TRUE(o.Open());
    KADU10DB_CONTROL* pControl = &o.Core()->oDB;
    DB* pDB = pControl->open(pControl, nullptr, nRow);
    ASSERT_NE(pDB, nullptr);
    DB_ENV* pEnv = pControl->pEnv;
    for (uint32_t nFirst = 0; nFirst < nCount; nFirst += 5000) {
      DB_TXN* pTxn = nullptr;
      ASSERT_EQ(pEnv->txn_begin(pEnv, nullptr, &pTxn, 0), 0);
      for (uint32_t i = nFirst; i < std::min(nCount, nFirst + 5000); ++i) {
        DBT k{}, d{};
        make(i, &k, &d);
        ASSERT_EQ(pDB->put(pDB, pTxn, &k, &d, 0), 0) << i;
      }
      ASSERT_EQ(pTxn->commit(pTxn, 0), 0);
    }
    pDB->close(pDB, 0);
  }

  void StartWithOwners() {
    ASSERT_NO_FATAL_FAILURE(Start({"KADUSYSLOGSTDERR=1", "KADUSYSLOGUPTO=info"}));
    auto a = Admin();
    ASSERT_EQ(AddCustomer(*a, "CUST"), 0);
    ASSERT_EQ(AddMedia(*a, "CUST", "LTO"), 0);
    ASSERT_EQ(AddRepository(*a, "CUST", "LTO", "LIB", 1000), 0);
  }

  // Leaves nFree bytes free, growing or shrinking the filler.
  void LeaveFree(unsigned long long nFree) {
    const int nFD = open(Filler().c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(nFD, 0);
    const off_t nSize = lseek(nFD, 0, SEEK_END);
    const long long nTarget =
        static_cast<long long>(nSize) + static_cast<long long>(Free()) - static_cast<long long>(nFree);
    ASSERT_GT(nTarget, 0);
    if (nTarget > nSize)
      EXPECT_EQ(posix_fallocate(nFD, 0, nTarget), 0);
    else
      EXPECT_EQ(ftruncate(nFD, nTarget), 0);
    close(nFD);
  }

  Watched Watch(const std::function<ReplyPtr()>& send) {
    std::atomic<bool> bDone{false};
    std::atomic<unsigned long long> nLowest{Free()};
    std::thread oWatch([&] {
      const auto tEnd = Clock::now() + 120s;
      while (!bDone && Clock::now() < tEnd) {
        nLowest = std::min(nLowest.load(), Free());
        std::this_thread::sleep_for(1ms);
      }
    });
    ReplyPtr p = send();
    bDone = true;
    oWatch.join();
    Watched o;
    o.nLowest = std::min(nLowest.load(), Free());
    if (p) {
      o.nRC = p->rc;
      o.nFeedback = p->feedback;
    }
    return o;
  }

  // Where the home's log ends, in bytes from the start of its first file,
  // as Berkeley DB's own statistics tool reads it beside the server: the
  // current file's number times the file size, and the offset in it.
  unsigned long long LogEnd() const {
    const std::string sCommand = "db5.3_stat -l -h '" + oHome_.Home() + "' 2>&1";
    FILE* pPipe = popen(sCommand.c_str(), "r");
    if (pPipe == nullptr) return 0;
    unsigned long long nFile = 0, nOffset = 0, nSize = 0;
    char sLine[256];
    while (fgets(sLine, sizeof(sLine), pPipe) != nullptr) {
      const std::string s(sLine);
      const unsigned long long n = std::strtoull(sLine, nullptr, 10);
      if (s.find("\tCurrent log file number") != std::string::npos) nFile = n;
      if (s.find("\tCurrent log file offset") != std::string::npos) nOffset = n;
      if (s.find("Mb\tCurrent log file size") != std::string::npos) nSize = n << 20;
    }
    pclose(pPipe);
    EXPECT_NE(nSize, 0u) << "no log statistics";
    return nFile * nSize + nOffset;
  }

  // The estimate of the last refusal ("A write of N KB refused"), rounded
  // up to the next KB; 0 when none was logged.
  unsigned long long Estimate() const {
    const std::string s = p_->Err();
    const size_t n = s.rfind(" KB refused: ");
    const size_t nStart = n == std::string::npos ? n : s.rfind("A write of ", n);
    if (nStart == std::string::npos) return 0;
    return (std::stoull(s.substr(nStart + 11, n - nStart - 11)) + 1) << 10;
  }

  // The room the last refusal named, in bytes: 0 when none was logged.
  unsigned long long Needed() const {
    const std::string s = p_->Err();
    const size_t n = s.rfind(" KB needed with the reserve");
    if (n == std::string::npos) return 0;
    const size_t nStart = s.rfind(' ', n - 1);
    return std::stoull(s.substr(nStart + 1, n - nStart - 1)) << 10;
  }

  // Begun kAbove over the reserve, the request is refused with 28 and
  // leaves the reserve whole; a small write is then accepted and kept()
  // finds every record.
  void Refused(uint8_t nCode, const std::function<ReplyPtr(itest::Client&)>& send,
               const std::function<void(itest::Client&)>& kept) {
    auto c = Admin();
    ASSERT_NO_FATAL_FAILURE(LeaveFree(KADU10DB_WRITE_RESERVE + kAbove));
    const Watched o = Watch([&] { return send(*c); });
    EXPECT_EQ(o.nRC, nCode);
    EXPECT_EQ(o.nFeedback, ENOSPC);
    EXPECT_GE(o.nLowest, KADU10DB_WRITE_RESERVE) << "the refused request took the reserve";
    KADUDATASETEx oSmall{};
    oSmall.key = Key("CUST", "LTO", "SMALL");
    std::memcpy(oSmall.record.name, "small", 5);
    EXPECT_EQ(RC(c->Send(KADU10_SRVREQ_ADDDSN, &oSmall, sizeof(oSmall))), 0) << p_->Err().substr(0, 5000);
    ASSERT_NO_FATAL_FAILURE(kept(*c));
  }

  // Refused as above; then, with the room the refusal named, the same
  // request answers 0, the reserve still whole.
  void Judge(uint8_t nCode, const std::function<ReplyPtr(itest::Client&)>& send,
             const std::function<void(itest::Client&)>& kept) {
    ASSERT_NO_FATAL_FAILURE(Refused(nCode, send, kept));
    auto c = Admin();
    const unsigned long long nNeeded = Needed();
    ASSERT_GT(nNeeded, KADU10DB_WRITE_RESERVE + kAbove) << p_->Err().substr(0, 5000);
    std::cerr << "refused at " << ((KADU10DB_WRITE_RESERVE + kAbove) >> 10) << " KB free; needs " << (nNeeded >> 10)
              << " KB\n";
    const unsigned long long nEstimate = Estimate();
    ASSERT_NO_FATAL_FAILURE(LeaveFree(nNeeded + (256u << 10)));
    const unsigned long long nBefore = Free(), nLogBefore = LogEnd();
    const Watched d = Watch([&] { return send(*c); });
    const unsigned long long nLogged = LogEnd() - nLogBefore;
    std::cerr << "with the room: answered " << int(d.nRC) << "/" << int(d.nFeedback) << ", took "
              << ((nBefore - d.nLowest) >> 10) << " KB at most, logged " << (nLogged >> 10) << " KB of the "
              << (nEstimate >> 10) << " KB estimated\n";
    EXPECT_EQ(d.nRC, 0);
    EXPECT_GE(d.nLowest, KADU10DB_WRITE_RESERVE) << "the request given its room took the reserve";
    // The estimate holds at least the log the job wrote (its reply waited
    // for the flush), a few logons' bookkeeping beside it.
    EXPECT_GE(nEstimate, nLogged) << "the job logged more than its estimate";
  }

  static uint32_t Items(const ReplyPtr& p, size_t nSize) {
    return p && p->rc == 0 ? static_cast<uint32_t>(p->var.length / nSize) : 0;
  }
};

TEST_P(LargeJobRoom, EraseDSNOfManyDataSets) {
  const KADUVOLSKey k = Key("CUST", "LTO", "MANY");
  KADUDATASET oRecord{};
  ASSERT_NO_FATAL_FAILURE(Seed(KADU10DB_ROW_DATASET, kDataSets, [&](uint32_t i, DBT* pKey, DBT* pData) {
    const std::string s = "DATA.SET.NUMBER." + std::to_string(i) + ".OF.THE.VOLUME.MANY";
    oRecord = KADUDATASET{};
    std::memcpy(oRecord.name, s.data(), s.size());
    pKey->data = const_cast<KADUVOLSKey*>(&k);
    pKey->size = sizeof(k);
    pData->data = &oRecord;
    pData->size = static_cast<uint32_t>(KADUDATASET_HEADSIZE + s.size());
  }));
  ASSERT_NO_FATAL_FAILURE(StartWithOwners());
  auto Count = [&](itest::Client& c) { return Items(c.Send(KADU10_SRVREQ_LISTDSN, &k, sizeof(k)), 336); };
  Judge(
      KADU10_SRVREP_DB_DELETE_FAILED, [&](itest::Client& c) { return c.Send(KADU10_SRVREQ_ERASEDSN, &k, sizeof(k)); },
      [&](itest::Client& c) { EXPECT_EQ(Count(c), kDataSets); });
  EXPECT_EQ(Count(*Admin()), 0u);
}

TEST_P(LargeJobRoom, RenameVolumeOfALongHistory) {
  const KADUVOLSKey k = Key("CUST", "LTO", "OLD");
  const KADUVOLSKey kNew = Key("CUST", "LTO", "NEW");
  uint8_t aRecord[84];
  ASSERT_NO_FATAL_FAILURE(Seed(KADU10DB_ROW_HISTORY, kHistory, [&](uint32_t i, DBT* pKey, DBT* pData) {
    std::memset(aRecord, 0, sizeof(aRecord));
    const uint32_t nTime = htole32(1600000000 + i);
    std::memcpy(aRecord, &nTime, sizeof(nTime));
    aRecord[36] = 0x02;
    pKey->data = const_cast<KADUVOLSKey*>(&k);
    pKey->size = sizeof(k);
    pData->data = aRecord;
    pData->size = sizeof(aRecord);
  }));
  ASSERT_NO_FATAL_FAILURE(StartWithOwners());
  {
    auto a = Admin();
    const vtest::Vol v = vtest::Vol("CUST", "LTO", "OLD").Rest("LIB");
    ASSERT_EQ(RC(a->Send(KADU10_SRVREQ_ADDVOLUME, &v.x, sizeof(v.x))), 0);
  }
  struct {
    KADUVOLSKey o, n;
  } oArg{k, kNew};
  auto Count = [&](itest::Client& c, const KADUVOLSKey& x) {
    return Items(c.Send(KADU10_SRVREQ_LISTTRACK, &x, sizeof(x)), 84);
  };
  Judge(
      KADU10_SRVREP_VOLUME_RENAMEFAILED,
      [&](itest::Client& c) { return c.Send(KADU10_SRVREQ_RENAMEVOLUME, &oArg, sizeof(oArg)); },
      [&](itest::Client& c) {
        KADUVOLS r{};
        EXPECT_EQ(Get(c, k, &r), 0);
        EXPECT_EQ(Count(c, k), kHistory + 1);
      });
  auto a = Admin();
  KADUVOLS r{};
  EXPECT_EQ(Get(*a, kNew, &r), 0);
  EXPECT_EQ(Count(*a, kNew), kHistory + 1);
  EXPECT_EQ(Count(*a, k), 0u);
}

TEST_P(LargeJobRoom, DeleteDRStrategyOfManyItems) {
  KADUDRSTRATEGYKey k{};
  std::memcpy(k.customerID, "CUST", 4);
  k.number = htole32(kStrategy);
  ASSERT_NO_FATAL_FAILURE(Seed(KADU10DB_ROW_DRSTRATEGY, 1, [&](uint32_t, DBT* pKey, DBT* pData) {
    static KADUDRSTRATEGY oStrategy{};
    pKey->data = &k;
    pKey->size = sizeof(k);
    pData->data = &oStrategy;
    pData->size = sizeof(oStrategy);
  }));
  KADUDRITEMKey oItem{};
  ASSERT_NO_FATAL_FAILURE(Seed(KADU10DB_ROW_DRSTRATEGYITEM, kItems, [&](uint32_t i, DBT* pKey, DBT* pData) {
    oItem = KADUDRITEMKey{};
    std::memcpy(oItem.customerID, "CUST", 4);
    oItem.number = htole32(kStrategy);
    std::memcpy(oItem.mediaID, "LTO", 3);
    const std::string s = "V" + std::to_string(100000 + i);
    std::memcpy(oItem.volumeID, s.data(), s.size());
    pKey->data = &oItem;
    pKey->size = sizeof(oItem);
    pData->data = nullptr;
    pData->size = 0;
  }));
  ASSERT_NO_FATAL_FAILURE(StartWithOwners());
  auto Count = [&](itest::Client& c) {
    return Items(c.Send(KADU10_SRVREQ_LISTDRSTRATEGYITEM, &k, sizeof(k)), sizeof(KADUDRITEM));
  };
  Judge(
      KADU10_SRVREP_DB_DELETE_FAILED,
      [&](itest::Client& c) { return c.Send(KADU10_SRVREQ_DELETEDRSTRATEGY, &k, sizeof(k)); },
      [&](itest::Client& c) {
        EXPECT_EQ(RC(c.Send(KADU10_SRVREQ_GETDRSTRATEGY, &k, sizeof(k))), 0);
        EXPECT_EQ(Count(c), kItems);
      });
  auto a = Admin();
  EXPECT_EQ(RC(a->Send(KADU10_SRVREQ_GETDRSTRATEGY, &k, sizeof(k))), KADU10_SRVREP_UNKNOWN_DRSTRATEGY);
  EXPECT_EQ(Count(*a), 0u);
}

// A container C1 whose move to VLT is carried into the nInside volumes
// inside it, seeded into the stopped server's home; the server started
// again. *pnContainer: its number.
class LargeContainerRoom : public LargeJobRoom {
 protected:
  const KADUVOLSKey kBox = Key("CUST", "BOX", "C1");

  void SeedContainer(uint32_t nInside) {
    ASSERT_NO_FATAL_FAILURE(StartWithOwners());
    {
      auto a = Admin();
      ASSERT_EQ(AddMedia(*a, "CUST", "BOX", [](KADUMEDIA* m) { m->flags2 = KADUMEDIA_FLAG2_CONTAINER; }), 0);
      ASSERT_EQ(AddRepository(*a, "CUST", "BOX", "LIB", 1000), 0);
      for (const char* ps : {"BOX", "LTO"})
        ASSERT_EQ(AddRepository(*a, "CUST", ps, "VLT", 1000,
                                [](KADUREPOSITORY* r) {
                                  r->flags1 = 0x20;  // no next repository
                                  r->flags4 = 0x80;  // a container sent here takes its contents along
                                }),
                  0);
      const vtest::Vol v = vtest::Vol("CUST", "BOX", "C1").Rest("LIB");
      ASSERT_EQ(RC(a->Send(KADU10_SRVREQ_ADDVOLUME, &v.x, sizeof(v.x))), 0);
      nContainer_ = Get(*a, kBox).containerno;
      ASSERT_NE(nContainer_, 0u);
    }
    ASSERT_TRUE(p_->Terminate());
    p_.reset();
    {
      itest::VolumeSeeder o(oHome_.Home());
      ASSERT_TRUE(o.Open());
      for (uint32_t i = 0; i < nInside; ++i) {
        vtest::Vol v("CUST", "LTO", ("I" + std::to_string(i)).c_str());
        v.Rest("LIB");
        v.x.data.containerno = nContainer_;
        ASSERT_EQ(o.Put(v.x.key, v.x.data), 0) << i;
      }
    }
    ASSERT_NO_FATAL_FAILURE(Start({"KADUSYSLOGSTDERR=1", "KADUSYSLOGUPTO=info"}));
  }

  std::string Official(itest::Client& c, const KADUVOLSKey& k) {
    return vtest::Repo(Get(c, k).location[KADUVOLS_LOCATION_OFFICIAL].co);
  }

  // UPDATEVOLUME of the container as stored, changed by edit.
  ReplyPtr Update(itest::Client& c, const std::function<void(KADUVOLS*)>& edit) {
    KADUVOLSEx x{};
    x.key = kBox;
    x.data = Get(c, kBox);
    edit(&x.data);
    return c.Send(KADU10_SRVREQ_UPDATEVOLUME, &x, sizeof(x));
  }
  static void ToVault(KADUVOLS* r) {
    r->location[KADUVOLS_LOCATION_OFFICIAL].co = KADUCOORD{};
    vtest::CopyText(r->location[KADUVOLS_LOCATION_OFFICIAL].co.repositoryID, "VLT", 4);
  }

  // Where the container and a few volumes inside it are sent: psRepository.
  void AllSentTo(itest::Client& c, uint32_t nInside, const char* psRepository) {
    EXPECT_EQ(Official(c, kBox), psRepository);
    for (uint32_t i : {0u, nInside / 2, nInside - 1}) {
      const KADUVOLSKey k = Key("CUST", "LTO", ("I" + std::to_string(i)).c_str());
      EXPECT_EQ(Official(c, k), psRepository) << i;
      EXPECT_EQ(Get(c, k).containerno, nContainer_) << i;
    }
  }

  uint32_t nContainer_ = 0;
};

// Only its refusal: the move of so many volumes in one transaction outgrows
// an untuned lock table besides the disk. An update of the container that
// moves nothing is not judged for its contents: it is made beside the
// same free space.
TEST_P(LargeContainerRoom, ContainerMoveOfManyVolumesInside) {
  constexpr uint32_t kInside = 1000;
  ASSERT_NO_FATAL_FAILURE(SeedContainer(kInside));
  Refused(
      KADU10_SRVREP_DB_WRITE_FAILED, [&](itest::Client& c) { return Update(c, ToVault); },
      [&](itest::Client& c) { AllSentTo(c, kInside, "LIB"); });
  auto a = Admin();
  EXPECT_EQ(RC(Update(*a, [](KADUVOLS* r) { r->cmserial = htole32(77); })), 0) << p_->Err().substr(0, 5000);
  EXPECT_EQ(le32toh(Get(*a, kBox).cmserial), 77u);
  AllSentTo(*a, kInside, "LIB");
}

// A move the lock table holds: refused without its room, made with it,
// having logged no more than its estimate.
TEST_P(LargeContainerRoom, ContainerMoveOfSomeVolumesInside) {
  constexpr uint32_t kInside = 150;
  ASSERT_NO_FATAL_FAILURE(SeedContainer(kInside));
  Judge(
      KADU10_SRVREP_DB_WRITE_FAILED, [&](itest::Client& c) { return Update(c, ToVault); },
      [&](itest::Client& c) { AllSentTo(c, kInside, "LIB"); });
  auto a = Admin();
  AllSentTo(*a, kInside, "VLT");
}

INSTANTIATE_TEST_SUITE_P(LogFiles, LargeContainerRoom, ::testing::Values("", "set_lg_max 67108864\n"),
                         [](const ::testing::TestParamInfo<const char*>& o) {
                           return o.param[0] == '\0' ? std::string("Untuned") : std::string("LargeLogFiles");
                         });

INSTANTIATE_TEST_SUITE_P(LogFiles, LargeJobRoom, ::testing::Values("", "set_lg_max 67108864\n"),
                         [](const ::testing::TestParamInfo<const char*>& o) {
                           return o.param[0] == '\0' ? std::string("Untuned") : std::string("LargeLogFiles");
                         });

}  // namespace
