// A start on a home that ran, held records and stopped cleanly, where one
// database file was put in another's place: a copy of another file of the
// home (which keeps that file's Berkeley DB file id, so the environment's
// cache would take both for one and write one's records into the other),
// or another home's database under another name. The start ends with 1
// naming the file (both files of a copy), says no "ready", opens no port
// and leaves every byte of the home as it was; with the right file put
// back the next start serves every record, and Berkeley DB's own verify
// reads every file. Another home's file of the same database under its own
// name is a restore of that file, and starts.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "integration/server_process.h"
#include "integration/verify_files.h"
#include "integration/volume_support.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kSerials[] = {"V0001", "V0002", "V0003", "V0004", "V0005"};

// Every file of a home and its bytes.
std::map<std::string, std::string> Contents(const std::string& sHome) {
  std::map<std::string, std::string> a;
  for (const auto& o : fs::directory_iterator(sHome)) {
    std::ifstream oFile(o.path(), std::ios::binary);
    a[o.path().filename().string()] = std::string(std::istreambuf_iterator<char>(oFile), {});
  }
  return a;
}

// A home restored whole from sFrom: every file but the environment's regions.
void Restore(const std::string& sFrom, const std::string& sTo) {
  for (const auto& o : fs::directory_iterator(sTo)) fs::remove_all(o.path());
  for (const auto& o : fs::directory_iterator(sFrom))
    if (o.path().filename().string().rfind("__db.", 0) != 0)
      fs::copy_file(o.path(), sTo + "/" + o.path().filename().string());
}

class FileIdentity : public vtest::VolumeServer {
 protected:
  // The home that ran, made once for the tests of a run; another that ran
  // apart, with a customer and volumes of its own, made when one needs it.
  static void SetUpTestSuite() { pOurs_ = MakeRanHome("ACME").release(); }
  static void TearDownTestSuite() {
    delete pOurs_;
    delete pOther_;
    pOurs_ = pOther_ = nullptr;
  }
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    ASSERT_NE(pOurs_, nullptr);
    Restore(pOurs_->Home(), oHome_.Home());
  }
  static std::string Other() {
    if (pOther_ == nullptr) pOther_ = MakeRanHome("BETA").release();
    return pOther_ != nullptr ? pOther_->Home() : "";
  }

  static std::unique_ptr<itest::TempHome> MakeRanHome(const char* psCustomer) {
    auto p = std::make_unique<itest::TempHome>();
    {
      itest::Seeder o(p->Home());
      if (!o.Open()) return nullptr;
    }
    uint16_t nPort = 0;
    bool bListening = false;
    auto s = itest::StartOnFreePort(*p, &nPort, &bListening);
    if (!bListening) return nullptr;
    bool bMade = false;
    {
      itest::Client c(nPort);
      bMade = c.Logon(itest::LogonRequest(KADUUSER_BRINDLECOT, itest::kAdminPassword)) == 0 &&
              AddCustomer(c, psCustomer) == 0 && AddMedia(c, psCustomer, "LTO") == 0 &&
              AddRepository(c, psCustomer, "LTO", "LIB", 100) == 0;
      for (const char* ps : kSerials) {
        vtest::Vol v(psCustomer, "LTO", ps);
        v.Rest("LIB");
        bMade = bMade && vtest::RC(c.Send(KADU10_SRVREQ_ADDVOLUME, &v.x, sizeof(v.x))) == 0;
      }
    }
    if (!s->Terminate() || !s->ExitedWith(0) || !bMade) return nullptr;
    return p;
  }

  std::string File(const std::string& sName) const { return oHome_.Home() + "/" + sName; }

  // A start that must end with 1 naming what aLines name, open no port, say
  // no "ready" and write nothing.
  void ExpectRefused(const std::vector<std::string>& aLines) {
    const auto aBefore = Contents(oHome_.Home());
    const uint16_t nPort = itest::FreePort();
    itest::ServerProcess o(oHome_.Path(), {"-h", oHome_.Home(), "-p", std::to_string(nPort), "-X"});
    const auto tStart = Clock::now();
    ASSERT_TRUE(o.Wait());
    EXPECT_LT(Clock::now() - tStart, std::chrono::seconds(20));
    const std::string sErr = o.Err();
    EXPECT_TRUE(o.ExitedWith(1)) << o.Status() << "\n" << sErr;
    for (const std::string& s : aLines) EXPECT_NE(sErr.find(s), std::string::npos) << s << "\n" << sErr;
    EXPECT_EQ(sErr.find("ready for business"), std::string::npos) << sErr;
    EXPECT_EQ(sErr.find("Server Starting TCP/IP Phase"), std::string::npos) << sErr;
    EXPECT_TRUE(Contents(oHome_.Home()) == aBefore) << "the refused start wrote to the home";
  }

  // The next start serves every volume of the home, and after its stop
  // Berkeley DB's verify reads every file.
  void ExpectServed(const char* psCustomer = "ACME") {
    ASSERT_NO_FATAL_FAILURE(Start());
    {
      auto c = Admin();
      for (const char* ps : kSerials) {
        KADUVOLS r{};
        EXPECT_EQ(Get(*c, vtest::Key(psCustomer, "LTO", ps), &r), 0) << ps << "\n" << p_->Err();
      }
    }
    ASSERT_TRUE(p_->Terminate());
    EXPECT_TRUE(p_->ExitedWith(0)) << p_->Err();
    p_.reset();
    size_t nFiles = 0;
    EXPECT_EQ(itest::VerifyHomeFiles(oHome_.Home(), &nFiles), "");
    EXPECT_GT(nFiles, 60u);
  }

  static itest::TempHome* pOurs_;
  static itest::TempHome* pOther_;
};

itest::TempHome* FileIdentity::pOurs_ = nullptr;
itest::TempHome* FileIdentity::pOther_ = nullptr;

struct Copy {
  const char* psName;
  const char* psFrom;
  const char* psTo;
  std::vector<std::string> aLines;
};

void PrintTo(const Copy& o, std::ostream* pOut) { *pOut << o.psName; }

class CopiedFile : public FileIdentity, public testing::WithParamInterface<Copy> {};

TEST_P(CopiedFile, IsRefusedNamingBothFilesAndTheHomeServesOnceTheRightFileIsBack) {
  const Copy& o = GetParam();
  const itest::TempDir oKept;
  fs::copy_file(File(o.psTo), oKept.Path() + "/" + o.psTo);
  fs::copy_file(File(o.psFrom), File(o.psTo), fs::copy_options::overwrite_existing);
  ASSERT_NO_FATAL_FAILURE(ExpectRefused(o.aLines));
  fs::copy_file(oKept.Path() + "/" + o.psTo, File(o.psTo), fs::copy_options::overwrite_existing);
  ASSERT_NO_FATAL_FAILURE(ExpectServed());
}

constexpr char kCopyAdvice[] =
    "(the same Berkeley DB file id): the server cannot start; put the right file back in its place from the backup "
    "set and start again";

INSTANTIATE_TEST_SUITE_P(
    SameHome, CopiedFile,
    testing::Values(
        Copy{"VolumeAsMediaTotals",
             "KADU10.volume",
             "KADU10.media-totals",
             {std::string("The database file KADU10.media-totals is a copy of KADU10.volume ") + kCopyAdvice}},
        Copy{"VolumeAsOptions",
             "KADU10.volume",
             "KADU10.options",
             {"The database files KADU10.options and KADU10.volume have the same Berkeley DB file id (one is a copy "
              "of the other)"}},
        Copy{"VolumeAsUser", "KADU10.volume", "KADU10.user", {"KADU10.user is a copy of KADU10.volume"}},
        Copy{"VolumeAsHealthTotals",
             "KADU10.volume",
             "KADU10.customer-libraryhealth-totals",
             {"KADU10.customer-libraryhealth-totals is a copy of KADU10.volume"}},
        Copy{"UserAsGroup", "KADU10.user", "KADU10.group", {"KADU10.group is a copy of KADU10.user"}},
        Copy{"QueueOfAnotherLength", "KADU10.zone", "KADU10.stock", {"KADU10.stock is a copy of KADU10.zone"}},
        Copy{"HashOfAnotherKind",
             "KADU10.password",
             "KADU10.ip-connect",
             {"KADU10.ip-connect is a copy of KADU10.password"}},
        Copy{"IndexOfTheSameForm",
             "KADU10.volume-status",
             "KADU10.volume-media",
             {"The database files KADU10.volume-status and KADU10.volume-media have the same Berkeley DB file id"}}),
    [](const testing::TestParamInfo<Copy>& o) { return std::string(o.param.psName); });

// Another home's volume database where the media totals belong: its id is
// its own, its kind is not the row's.
TEST_F(FileIdentity, AnotherHomesFileUnderAnotherNameIsRefusedByName) {
  const itest::TempDir oKept;
  fs::copy_file(File("KADU10.media-totals"), oKept.Path() + "/kept");
  const std::string sOther = Other();
  ASSERT_FALSE(sOther.empty());
  fs::copy_file(sOther + "/KADU10.volume", File("KADU10.media-totals"), fs::copy_options::overwrite_existing);
  ASSERT_NO_FATAL_FAILURE(ExpectRefused(
      {"The database file KADU10.media-totals is not a media-totals database (a Btree of 18-byte keys and 300-byte "
       "records where a Btree of 16-byte keys and records of up to 20 bytes is expected): the server cannot start; "
       "restore "
       "that file from the backup set and start again"}));
  fs::copy_file(oKept.Path() + "/kept", File("KADU10.media-totals"), fs::copy_options::overwrite_existing);
  ASSERT_NO_FATAL_FAILURE(ExpectServed());
}

// Another home's customer database under its own name: a file of the right
// kind whose id no other file shares. The start serves what it holds.
TEST_F(FileIdentity, AnotherHomesFileUnderItsOwnNameStarts) {
  const std::string sOther = Other();
  ASSERT_FALSE(sOther.empty());
  fs::copy_file(sOther + "/KADU10.customer", File("KADU10.customer"), fs::copy_options::overwrite_existing);
  ASSERT_NO_FATAL_FAILURE(Start());
  auto c = Admin();
  EXPECT_EQ(vtest::RC(c->Send(KADU10_SRVREQ_GETCUSTOMER, "BETA", 4)), 0) << p_->Err();
  EXPECT_EQ(vtest::RC(c->Send(KADU10_SRVREQ_GETCUSTOMER, "ACME", 4)), KADU10_SRVREP_UNKNOWN_CUSTOMERID);
}

}  // namespace
