// A start on a home that ran, held records and stopped cleanly, then lost
// or broke one database file, as a failed disk, a careless copy or a
// partial restore leaves it: the start ends with 1 naming the file, opens no
// port, says no "ready" and makes nothing anew; with the file put back the
// next start serves every record. And a first start cut short at the files
// it makes: the next start makes the rest of the home and serves.
#include <gtest/gtest.h>
#include <signal.h>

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
                      Damage{"OptionsRemoved",
                             {"KADU10.options"},
                             Harm::kRemoved,
                             "The database file KADU10.options is missing from the home"},
                      Damage{"OptionsAndMediaRemoved",
                             {"KADU10.options", "KADU10.media"},
                             Harm::kRemoved,
                             "The database file KADU10.media is missing from the home"},
                      Damage{"RepositoryRemoved",
                             {"KADU10.repository"},
                             Harm::kRemoved,
                             "The database file KADU10.repository is missing from the home"}),
    [](const ::testing::TestParamInfo<Damage>& o) { return std::string(o.param.psName); });

// An index file that no longer opens as a database (emptied, overwritten):
// the start ends naming it and says to remove it, not to restore the home
// (which would lose every write since the backup); removed, it is built
// anew from its database by the next start, equal to the one it replaces.
class DamagedIndex : public DamagedHome {};

TEST_F(DamagedIndex, IsNamedWithTheAdviceToRemoveItAndIsBuiltAnew) {
  ASSERT_NO_FATAL_FAILURE(MakeRecords());
  const std::string sIndex = oHome_.Home() + "/KADU10.volume-customer";
  const auto Dump = [&] {
    FILE* p = popen(("db5.3_dump -p -h '" + oHome_.Home() + "' KADU10.volume-customer 2>&1").c_str(), "r");
    std::string s;
    char sBuffer[4096];
    for (size_t n; p != nullptr && (n = fread(sBuffer, 1, sizeof(sBuffer), p)) > 0;) s.append(sBuffer, n);
    if (p != nullptr) pclose(p);
    return s;
  };
  const std::string sBefore = Dump();
  ASSERT_NE(sBefore.find("HEADER=END"), std::string::npos) << sBefore;
  for (Harm nHarm : {Harm::kEmptied, Harm::kGarbage}) {
    SCOPED_TRACE(static_cast<int>(nHarm));
    ASSERT_NO_FATAL_FAILURE(Apply(sIndex, nHarm));
    itest::ServerProcess o(oHome_.Path(), {"-h", oHome_.Home(), "-p", std::to_string(itest::FreePort()), "-X"});
    ASSERT_TRUE(o.Wait());
    EXPECT_TRUE(o.ExitedWith(1)) << o.Status() << "\n" << o.Err();
    EXPECT_NE(o.Err().find("The database KADU10.volume-customer: Invalid argument"), std::string::npos) << o.Err();
    EXPECT_NE(o.Err().find("the server cannot start; remove that index file and start again: the start builds it "
                           "anew from its database"),
              std::string::npos)
        << o.Err();
    EXPECT_EQ(o.Err().find("restore the home"), std::string::npos) << o.Err();
    ASSERT_TRUE(fs::remove(sIndex));
    ASSERT_NO_FATAL_FAILURE(Start());
    EXPECT_NE(p_->Err().find("Rebuilding the index KADU10.volume-customer from its database"), std::string::npos);
    ASSERT_TRUE(p_->Terminate());
    ASSERT_TRUE(p_->ExitedWith(0)) << p_->Err();
    p_.reset();
    EXPECT_EQ(Dump(), sBefore);
  }
}

// The database files of a home, its log, region and channel files aside.
std::set<std::string> DatabaseFiles(const std::string& sHome) {
  std::set<std::string> a;
  for (const std::string& s : Listing(sHome))
    if (s.rfind("KADU10.", 0) == 0) a.insert(s);
  return a;
}

// A first start on an empty home killed once it has made N files (the log
// file alone for 0): such a home has served nothing, and the next start
// makes what is missing and serves, its files those of a home whose first
// start nobody cut short.
TEST(FirstStartCutShort, TheNextStartMakesTheRestOfTheHomeAndServes) {
  std::set<std::string> aWhole;
  {
    itest::TempHome oHome;
    uint16_t nPort = 0;
    bool bListening = false;
    auto p = itest::StartOnFreePort(oHome, &nPort, &bListening);
    ASSERT_TRUE(bListening) << p->Err();
    ASSERT_TRUE(p->Terminate());
    aWhole = DatabaseFiles(oHome.Home());
  }
  for (size_t nFiles : {0u, 1u, 2u, 5u, 12u, 25u, 40u}) {
    SCOPED_TRACE(nFiles);
    itest::TempHome oHome;
    {
      const uint16_t nPort = itest::FreePort();
      itest::ServerProcess oFirst(oHome.Path(), {"-h", oHome.Home(), "-p", std::to_string(nPort), "-X"});
      // Polled without a pause: the files come within a second.
      const auto tLimit = Clock::now() + std::chrono::seconds(60);
      while (Clock::now() < tLimit && !oFirst.Ended() &&
             !(nFiles == 0 ? fs::exists(oHome.Home() + "/log.0000000001")
                           : DatabaseFiles(oHome.Home()).size() >= nFiles)) {
      }
      kill(oFirst.PID(), SIGKILL);
      ASSERT_TRUE(oFirst.Wait());
    }
    uint16_t nPort = 0;
    bool bListening = false;
    auto p = itest::StartOnFreePort(oHome, &nPort, &bListening);
    ASSERT_TRUE(bListening) << p->Err();
    EXPECT_TRUE(p->Terminate());
    EXPECT_TRUE(p->ExitedWith(0)) << p->Err();
    EXPECT_EQ(p->Err().find("is missing from the home"), std::string::npos) << p->Err();
    EXPECT_EQ(DatabaseFiles(oHome.Home()), aWhole);
  }
}

}  // namespace
