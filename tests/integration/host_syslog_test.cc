// A test's servers log to a syslog socket of the test's own, never to the
// host's: this test program is run again inside a mount namespace whose
// /dev/log is a stand-in for the host's daemon, starts a server there
// through the harness, and the stand-in must hear nothing while the
// program's own socket hears the server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "harness/own_syslog.h"
#include "integration/server_process.h"

namespace {

using namespace std::chrono_literals;

constexpr char kInside[] = "HostSyslog.DISABLED_ServerStartedInsideLogsToItsOwnSocket";

// Run by the test below inside the stand-in's namespace only.
TEST(HostSyslog, DISABLED_ServerStartedInsideLogsToItsOwnSocket) {
  ASSERT_TRUE(harness::OwnSyslog());
  itest::TempHome oHome;
  uint16_t nPort = 0;
  bool bListening = false;
  // No copy on standard error: syslog is the server's one road here.
  auto p = itest::StartOnFreePort(oHome, &nPort, &bListening, {}, {"KADUSYSLOGUPTO=info"});
  ASSERT_TRUE(bListening) << p->Err();
  const std::string sMine = "velmorand[" + std::to_string(p->PID()) + "]: ";
  EXPECT_TRUE(itest::WaitFor([&] { return harness::OwnSyslogLines().find(sMine) != std::string::npos; }))
      << harness::OwnSyslogLines();
  EXPECT_TRUE(p->Terminate());
  EXPECT_TRUE(p->ExitedWith(0)) << p->Status();
  EXPECT_TRUE(itest::WaitFor([&] { return harness::OwnSyslogLines().find(sMine + "KADU10 Shut Down") != std::string::npos; }))
      << harness::OwnSyslogLines();
}

int BoundSocket(const std::string& sPath) {
  sockaddr_un o{};
  o.sun_family = AF_UNIX;
  std::strncpy(o.sun_path, sPath.c_str(), sizeof(o.sun_path) - 1);
  const int n = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  return n >= 0 && bind(n, reinterpret_cast<const sockaddr*>(&o), sizeof(o)) == 0 ? n : -1;
}

TEST(HostSyslog, GetsNoLineFromAServerATestStarts) {
  if (!harness::OwnSyslog()) GTEST_SKIP() << "no mount namespace of our own here (not root)";
  itest::TempDir oDir;
  const std::string sStandIn = oDir.Path() + "/host-log", sOut = oDir.Path() + "/inside.txt";
  const int nStandIn = BoundSocket(sStandIn);
  ASSERT_GE(nStandIn, 0) << std::strerror(errno);
  const std::string sFilter = std::string("--gtest_filter=") + kInside;
  char sAlso[] = "--gtest_also_run_disabled_tests";
  char sSelf[] = "/proc/self/exe";
  char* apArgv[] = {sSelf, sAlso, const_cast<char*>(sFilter.c_str()), nullptr};
  const int nOut = open(sOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(nOut, 0);
  const pid_t nChild = fork();
  if (nChild == 0) {
    // The stand-in takes the place of this program's own /dev/log, as the
    // host's daemon has it before any test runs.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(sStandIn.c_str(), "/dev/log", nullptr, MS_BIND, nullptr) != 0)
      _exit(itest::kNoMounts);
    dup2(nOut, STDOUT_FILENO);
    dup2(nOut, STDERR_FILENO);
    execv(sSelf, apArgv);
    _exit(127);
  }
  close(nOut);
  bool bEnded = false;
  int nStatus = 0;
  const bool bInTime = itest::WaitFor([&] { return itest::ChildEnded(nChild, &bEnded, &nStatus); }, 180s);
  if (!bInTime) {
    kill(nChild, SIGKILL);
    waitpid(nChild, &nStatus, 0);
  }
  const std::string sInside = itest::ReadFile(sOut);
  ASSERT_TRUE(bInTime) << sInside;
  ASSERT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0) << nStatus << "\n" << sInside;
  EXPECT_NE(sInside.find("[  PASSED  ] 1 test"), std::string::npos) << sInside;
  char a[4096];
  const ssize_t n = recv(nStandIn, a, sizeof(a), MSG_DONTWAIT);
  EXPECT_LT(n, 0) << "the stand-in heard: " << std::string(a, n > 0 ? static_cast<size_t>(n) : 0);
  close(nStandIn);
}

}  // namespace
