// The built programs as an operator meets them on a real host: usage errors,
// a refused payload key, start failures that say why on the terminal without
// KADUSYSLOGSTDERR, and free space counted as the programs may use it (on a
// file system of the test's own).
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <utility>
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

// Bytes of the file system under sPath: all of it, free to root, and
// available to others.
struct Space {
  double nTotal = 0;
  double nFree = 0;
  double nAvailable = 0;
};

Space SpaceOf(const std::string& sPath) {
  struct statvfs o {};
  Space r;
  if (statvfs(sPath.c_str(), &o) != 0) return r;
  r.nTotal = static_cast<double>(o.f_blocks) * static_cast<double>(o.f_frsize);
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

// A command's exit status and its output, standard error included.
std::pair<int, std::string> Command(const std::string& sCommand) {
  std::string sOut;
  FILE* p = popen((sCommand + " 2>&1").c_str(), "r");
  if (p == nullptr) return {-1, "popen failed"};
  char a[512];
  while (std::fgets(a, sizeof(a), p) != nullptr) sOut += a;
  return {pclose(p), sOut};
}

// An ext4 file system of the test's own, loop-mounted on sMountPoint, where
// no other program writes: 9.5 GB with half kept for root, so that free and
// available space differ by whole gigabytes, held in a sparse image of a few
// megabytes. Why() is empty once mounted.
class OwnFileSystem {
 public:
  OwnFileSystem(const std::string& sImage, const std::string& sMountPoint) : sMountPoint_(sMountPoint) {
    std::error_code e;
    std::ofstream(sImage).close();
    std::filesystem::resize_file(sImage, 9728ull << 20, e);
    if (e) {
      sWhy_ = "cannot make the image: " + e.message();
      return;
    }
    auto [nMade, sMade] = Command("mkfs.ext4 -q -F -m 50 -N 1024 -J size=4 "
                                  "-E lazy_itable_init=0,lazy_journal_init=0,nodiscard '" + sImage + "'");
    if (nMade != 0) {
      sWhy_ = "mkfs.ext4 failed: " + sMade;
      return;
    }
    auto [nMounted, sMounted] = Command("mount -o loop '" + sImage + "' '" + sMountPoint + "'");
    if (nMounted != 0) {
      sWhy_ = "mounting refused: " + sMounted;
      return;
    }
    bMounted_ = true;
  }
  ~OwnFileSystem() {
    // The loop device goes with the last unmount (mount -o loop sets autoclear).
    if (bMounted_ && umount(sMountPoint_.c_str()) != 0) umount2(sMountPoint_.c_str(), MNT_DETACH);
  }
  OwnFileSystem(const OwnFileSystem&) = delete;
  OwnFileSystem& operator=(const OwnFileSystem&) = delete;
  const std::string& Why() const { return sWhy_; }

 private:
  std::string sMountPoint_;
  std::string sWhy_;
  bool bMounted_ = false;
};

// The home lies on a file system of its own, so another program's writes
// cannot move the figures between the test's measurement and the programs'.
TEST(HostFreeSpace, TheServerAndTheBatchProgramsCountWhatTheyMayUse) {
  TempHome oHome;
  OwnFileSystem oFS(oHome.Path() + "/fs.img", oHome.Home());
  if (!oFS.Why().empty()) GTEST_SKIP() << "no loop-mounted ext4 for the home here: " << oFS.Why();
  std::ofstream(oHome.Home() + "/DB_CONFIG") << "set_cachesize 0 16777216 1\nrep_set_priority 100\n";
  const Space oBefore = SpaceOf(oHome.Home());
  ASSERT_GT(oBefore.nFree - oBefore.nAvailable, 4 * kGB) << "the blocks kept for root";
  uint16_t nPort = 0;
  bool bListening = false;
  auto p = itest::StartOnFreePort(oHome, &nPort, &bListening);
  ASSERT_TRUE(bListening) << p->Err();
  ASSERT_TRUE(p->Terminate());
  const Space oServed = SpaceOf(oHome.Home());
  // Whole gigabytes, far from a boundary: what the server wrote cannot move them.
  ASSERT_EQ(std::floor(oBefore.nAvailable / kGB), std::floor(oServed.nAvailable / kGB));
  EXPECT_EQ(Figure(p->Err(), std::regex("Free Space: +([0-9,]+) GB of")), std::floor(oServed.nAvailable / kGB))
      << p->Err();
  EXPECT_EQ(Figure(p->Err(), std::regex("GB of +([0-9,]+) GB available")), std::floor(oServed.nTotal / kGB))
      << p->Err();

  itest::BatchProcess b(KADU10_MAIL_BINARY, oHome.Path(), {"-h", oHome.Home(), "-m", "0"});
  ASSERT_EQ(b.Result(), 0) << b.All();
  const Space oAfter = SpaceOf(oHome.Home());
  // Two decimals of the figure between the two measurements around the run.
  const double nBatch = Figure(b.All(), std::regex("argument -h has ([0-9.]+) GB available"));
  EXPECT_GE(nBatch, oAfter.nAvailable / kGB - 0.006) << b.All();
  EXPECT_LE(nBatch, oServed.nAvailable / kGB + 0.006) << b.All();
}

}  // namespace
