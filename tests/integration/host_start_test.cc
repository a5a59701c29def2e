// The built programs as an operator meets them on a real host: usage errors,
// a refused payload key, start failures that say why on the terminal without
// KADUSYSLOGSTDERR, and free space counted as the programs may use it.
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "integration/batch_process.h"
#include "integration/server_process.h"

namespace {

using itest::ServerProcess;
using itest::TempHome;

constexpr char kUsageHead[] = "Usage KADU10: \n\n\t-B\t(string) eBPF map pin path in bpffs.\n";

// Runs the server to its end; false when it did not end in time.
bool RunToEnd(ServerProcess& p) { return p.Wait(std::chrono::milliseconds(30000)); }

TEST(HostStart, UsageErrorsExitNonZeroWhileHelpAndVersionExitZero) {
  struct Case {
    std::vector<std::string> aArgs;
    int nStatus;
    bool bUsage;
  };
  const Case aCases[] = {
      {{"-Z"}, 1, true}, {{"-h"}, 1, true}, {{"-X", "-p"}, 1, true}, {{"-?"}, 0, true}, {{"-V"}, 0, false},
  };
  itest::TempDir oDir;
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.aArgs.front());
    ServerProcess p(oDir.Path(), c.aArgs);
    ASSERT_TRUE(RunToEnd(p));
    EXPECT_TRUE(p.ExitedWith(c.nStatus)) << p.Status();
    EXPECT_EQ(p.Out().rfind(kUsageHead, 0) == 0, c.bUsage) << p.Out();
  }
}

TEST(HostStart, AMalformedPayloadKeyStopsTheStart) {
  const std::string sHex(64, 'a');
  for (const std::string& sKey : {std::string("abc"), sHex.substr(1), sHex + "a", sHex.substr(1) + "g"}) {
    SCOPED_TRACE(sKey);
    TempHome oHome;
    ServerProcess p(oHome.Path(), {"-h", oHome.Home(), "-p", std::to_string(itest::FreePort()), "-X"},
                    {"KADUPAYLOADKEY=" + sKey});
    ASSERT_TRUE(RunToEnd(p)) << "the server started with the key";
    EXPECT_TRUE(p.ExitedWith(1)) << p.Status();
    EXPECT_NE(p.Err().find("KADUPAYLOADKEY must be exactly 64 hexadecimal digits"), std::string::npos) << p.Err();
    EXPECT_FALSE(std::filesystem::exists(oHome.Home() + "/KADU10.journal")) << "refused before anything opened";
  }
  TempHome oHome;
  uint16_t nPort = 0;
  bool bListening = false;
  auto p = itest::StartOnFreePort(oHome, &nPort, &bListening, {}, {"KADUSYSLOGSTDERR=1", "KADUPAYLOADKEY=" + sHex});
  ASSERT_TRUE(bListening) << p->Err();
  EXPECT_TRUE(p->Terminate());
  EXPECT_TRUE(p->ExitedWith(0));
}

// Without KADUSYSLOGSTDERR, on a host where syslog may reach no one.
class QuietSyslog : public ::testing::Test {
 protected:
  void SetUp() override { unsetenv("KADUSYSLOGSTDERR"); }
};

TEST_F(QuietSyslog, AFailedStartPrintsTheSystemsReason) {
  struct Case {
    const char* psName;
    bool bHome;
    bool bConfig;
    const char* psReason;
  };
  const Case aCases[] = {
      {"no home", false, false, "Validation of Database Directory Failed: No such file or directory"},
      {"no DB_CONFIG", true, false, "Checking DB_CONFIG Failed: No such file or directory"},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.psName);
    TempHome oHome(c.bConfig);
    if (!c.bHome) std::filesystem::remove_all(oHome.Home());
    ServerProcess p(oHome.Path(), {"-h", oHome.Home(), "-p", std::to_string(itest::FreePort()), "-X"}, {});
    ASSERT_TRUE(RunToEnd(p));
    EXPECT_TRUE(p.ExitedWith(1)) << p.Status();
    EXPECT_NE(p.Err().find(c.psReason), std::string::npos) << p.Err();
    EXPECT_NE(p.Out().find("Error while initializing Velmorand Server. See syslog for details\n"), std::string::npos);
  }
}

TEST_F(QuietSyslog, APortInUseSaysWhy) {
  TempHome oHome;
  const itest::Listener oBusy(true);
  ASSERT_TRUE(oBusy.Listening());
  ServerProcess p(oHome.Path(), {"-h", oHome.Home(), "-p", std::to_string(oBusy.Port()), "-X"}, {});
  ASSERT_TRUE(RunToEnd(p));
  EXPECT_TRUE(p.ExitedWith(1)) << p.Status();
  EXPECT_NE(p.Err().find("Server failed to to bind to socket: Address already in use"), std::string::npos) << p.Err();
  EXPECT_EQ(p.Err().find("Initiating Database Subsystem"), std::string::npos) << "only the reason, not every line";
}

// Bytes of the file system under sPath: free to root and available to others.
struct Space {
  double nFree = 0;
  double nAvailable = 0;
};

Space SpaceOf(const std::string& sPath) {
  struct statvfs o {};
  Space r;
  if (statvfs(sPath.c_str(), &o) != 0) return r;
  r.nFree = static_cast<double>(o.f_bfree) * static_cast<double>(o.f_frsize);
  r.nAvailable = static_cast<double>(o.f_bavail) * static_cast<double>(o.f_frsize);
  return r;
}

constexpr double kGB = 1024.0 * 1024.0 * 1024.0;

// The figure in the first match of rPattern's group 1, digit groups joined.
double Figure(const std::string& sText, const std::regex& rPattern) {
  std::smatch m;
  if (!std::regex_search(sText, m, rPattern)) return -1;
  std::string s = m[1];
  std::erase(s, ',');
  return std::strtod(s.c_str(), nullptr);
}

TEST(HostFreeSpace, TheServerAndTheBatchProgramsCountWhatTheyMayUse) {
  TempHome oHome;
  const Space oSpace = SpaceOf(oHome.Home());
  // Both figures come apart only where root keeps blocks for itself.
  if (oSpace.nFree - oSpace.nAvailable < 2 * kGB)
    GTEST_SKIP() << "the temporary folder's file system keeps under 2 GB for root: free and available look alike";
  uint16_t nPort = 0;
  bool bListening = false;
  auto p = itest::StartOnFreePort(oHome, &nPort, &bListening);
  ASSERT_TRUE(bListening) << p->Err();
  ASSERT_TRUE(p->Terminate());
  const double nServer = Figure(p->Err(), std::regex("Free Space: +([0-9,]+) GB of"));
  EXPECT_LE(std::fabs(nServer - std::floor(oSpace.nAvailable / kGB)), 1.0) << p->Err();

  itest::BatchProcess b(KADU10_MAIL_BINARY, oHome.Path(), {"-h", oHome.Home(), "-m", "0"});
  ASSERT_EQ(b.Result(), 0) << b.All();
  const double nBatch = Figure(b.All(), std::regex("argument -h has ([0-9.]+) GB available"));
  EXPECT_LE(std::fabs(nBatch - oSpace.nAvailable / kGB), 0.5) << b.All();
}

}  // namespace
