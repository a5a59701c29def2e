// A start on a home that ran, held records and stopped cleanly, then lost
// or broke one database file, as a failed disk, a careless copy or a
// partial restore leaves it: the start ends with 1 naming the file, opens no
// port, says no "ready" and makes nothing anew; with the file put back the
// next start serves every record. And a first start cut short at the files
// it makes: the next start takes the home as new or refuses it by name.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "integration/server_process.h"
#include "integration/volume_support.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kSerials[] = {"V0001", "V0002", "V0003", "V0004", "V0005"};

std::set<std::string> Listing(const std::string& sFolder) {
  std::set<std::string> a;
  for (const auto& o : fs::directory_iterator(sFolder)) a.insert(o.path().filename().string());
  return a;
}

enum class Harm { kEmptied, kGarbage, kRemoved };

struct Damage {
  const char* psName;
  std::vector<const char*> aFiles;  // each harmed alike
  Harm nHarm;
  const char* psNamed;  // the file the start's lines must name
};

void PrintTo(const Damage& o, std::ostream* pOut) { *pOut << o.psName; }

void Apply(const std::string& sFile, Harm nHarm) {
  if (nHarm == Harm::kRemoved) {
    ASSERT_TRUE(fs::remove(sFile)) << sFile;
  } else if (nHarm == Harm::kEmptied) {
    fs::resize_file(sFile, 0);
  } else {
    std::ofstream o(sFile, std::ios::binary | std::ios::trunc);
    const std::string s(16384, 'Z');
    o.write(s.data(), static_cast<std::streamsize>(s.size()));
  }
}

class DamagedHome : public vtest::VolumeServer, public ::testing::WithParamInterface<Damage> {
 protected:
  // A home that ran: a customer, its media type and repository, volumes,
  // a clean stop.
  void MakeRecords() {
    ASSERT_NO_FATAL_FAILURE(Start());
    auto c = Admin();
    ASSERT_EQ(AddCustomer(*c, "ACME"), 0);
    ASSERT_EQ(AddMedia(*c, "ACME", "LTO"), 0);
    ASSERT_EQ(AddRepository(*c, "ACME", "LTO", "LIB", 100), 0);
    for (const char* ps : kSerials) {
      vtest::Vol v("ACME", "LTO", ps);
      v.Rest("LIB");
      ASSERT_EQ(vtest::RC(c->Send(KADU10_SRVREQ_ADDVOLUME, &v.x, sizeof(v.x))), 0) << ps;
    }
    c.reset();
    ASSERT_TRUE(p_->Terminate());
    ASSERT_TRUE(p_->ExitedWith(0)) << p_->Err();
    p_.reset();
  }
};

TEST_P(DamagedHome, EndsTheStartNamingTheFileAndServesAllOnceItIsBack) {
  const Damage& o = GetParam();
  ASSERT_NO_FATAL_FAILURE(MakeRecords());
  const itest::TempDir oKept;
  for (const char* ps : o.aFiles) fs::copy_file(oHome_.Home() + "/" + ps, oKept.Path() + "/" + ps);
  for (const char* ps : o.aFiles) ASSERT_NO_FATAL_FAILURE(Apply(oHome_.Home() + "/" + ps, o.nHarm));
  const std::set<std::string> aBefore = Listing(oHome_.Home());

  const uint16_t nPort = itest::FreePort();
  itest::ServerProcess oRefused(oHome_.Path(), {"-h", oHome_.Home(), "-p", std::to_string(nPort), "-X"});
  const auto tStart = Clock::now();
  ASSERT_TRUE(oRefused.Wait());
  EXPECT_LT(Clock::now() - tStart, std::chrono::seconds(20));
  EXPECT_TRUE(oRefused.ExitedWith(1)) << oRefused.Status() << "\n" << oRefused.Err();
  const std::string sErr = oRefused.Err();
  EXPECT_NE(sErr.find(o.psNamed), std::string::npos) << sErr;
  EXPECT_EQ(sErr.find("ready for business"), std::string::npos) << sErr;
  EXPECT_EQ(sErr.find("Server Starting TCP/IP Phase"), std::string::npos) << sErr;
  EXPECT_EQ(Listing(oHome_.Home()), aBefore) << "a file was made";
  for (const char* ps : o.aFiles) {
    if (o.nHarm == Harm::kRemoved) {
      EXPECT_FALSE(fs::exists(oHome_.Home() + "/" + ps)) << ps;
    }
  }

  for (const char* ps : o.aFiles)
    fs::copy_file(oKept.Path() + "/" + ps, oHome_.Home() + "/" + ps, fs::copy_options::overwrite_existing);
  ASSERT_NO_FATAL_FAILURE(Start());
  auto c = Admin();
  for (const char* ps : kSerials) {
    KADUVOLS r{};
    ASSERT_EQ(Get(*c, vtest::Key("ACME", "LTO", ps), &r), 0) << ps << "\n" << p_->Err();
    EXPECT_EQ(vtest::Repo(r.location[0].co), "LIB") << ps;
  }
  vtest::Vol v("ACME", "LTO", "V0006");
  v.Rest("LIB");
  EXPECT_EQ(vtest::RC(c->Send(KADU10_SRVREQ_ADDVOLUME, &v.x, sizeof(v.x))), 0) << "the customer, media, repository";
  EXPECT_NE(p_->Err().find("ready for business"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Homes, DamagedHome,
    ::testing::Values(Damage{"VolumeEmptied", {"KADU10.volume"}, Harm::kEmptied, "KADU10.volume"},
                      Damage{"UserEmptied", {"KADU10.user"}, Harm::kEmptied, "KADU10.user"},
                      Damage{"ZoneEmptied", {"KADU10.zone"}, Harm::kEmptied, "KADU10.zone"},
                      Damage{"CustomerNotADatabase", {"KADU10.customer"}, Harm::kGarbage, "KADU10.customer"},
                      Damage{"OptionsRemoved", {"KADU10.options"}, Harm::kRemoved,
                             "The database file KADU10.options is missing from the home"},
                      Damage{"OptionsAndMediaRemoved", {"KADU10.options", "KADU10.media"}, Harm::kRemoved,
                             "The database file KADU10.media is missing from the home"},
                      Damage{"RepositoryRemoved", {"KADU10.repository"}, Harm::kRemoved,
                             "The database file KADU10.repository is missing from the home"}),
    [](const ::testing::TestParamInfo<Damage>& o) { return std::string(o.param.psName); });

// A first start on an empty home killed once it has made N files (the log
// file alone for 0): the next start either takes the home as new and serves,
// or refuses it by name and makes nothing.
TEST(FirstStartCutShort, TheNextStartTakesTheHomeAsNewOrRefusesItByName) {
  for (size_t nFiles : {0u, 1u, 2u, 5u, 12u, 25u, 40u}) {
    SCOPED_TRACE(nFiles);
    itest::TempHome oHome;
    const auto CountFiles = [&] {
      size_t n = 0;
      for (const std::string& s : Listing(oHome.Home())) n += s.rfind("KADU10.", 0) == 0 ? 1 : 0;
      return n;
    };
    {
      const uint16_t nPort = itest::FreePort();
      itest::ServerProcess oFirst(oHome.Path(), {"-h", oHome.Home(), "-p", std::to_string(nPort), "-X"});
      // Polled without a pause: the files come within a second.
      const auto tLimit = Clock::now() + std::chrono::seconds(60);
      while (Clock::now() < tLimit && !oFirst.Ended() &&
             !(nFiles == 0 ? fs::exists(oHome.Home() + "/log.0000000001") : CountFiles() >= nFiles)) {
      }
      kill(oFirst.PID(), SIGKILL);
      ASSERT_TRUE(oFirst.Wait());
    }
    const std::set<std::string> aBefore = Listing(oHome.Home());
    uint16_t nPort = 0;
    bool bListening = false;
    auto p = itest::StartOnFreePort(oHome, &nPort, &bListening);
    if (bListening) {
      EXPECT_TRUE(p->Terminate());
      EXPECT_TRUE(p->ExitedWith(0)) << p->Err();
      continue;
    }
    ASSERT_TRUE(p->Wait());
    EXPECT_TRUE(p->ExitedWith(1)) << p->Err();
    EXPECT_NE(p->Err().find("is missing from the home " + oHome.Home()), std::string::npos) << p->Err();
    EXPECT_EQ(p->Err().find("ready for business"), std::string::npos) << p->Err();
    // Recovery may take back a file whose making was cut short; none is made.
    const std::set<std::string> aAfter = Listing(oHome.Home());
    EXPECT_TRUE(std::includes(aBefore.begin(), aBefore.end(), aAfter.begin(), aAfter.end())) << "a file was made";
  }
}

}  // namespace
