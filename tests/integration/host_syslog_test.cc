// No line of a test run reaches the host's syslog: this test program is run
// again inside a mount namespace whose /dev/log is a stand-in for the host's
// daemon, and there every kind of process a test starts logs: the test
// itself, a death-test child run again from the start, a script, a batch
// program and a server. The stand-in must hear nothing, while the program's
// own socket hears each of them; so again without the right to make a mount
// namespace, and a program that may make no namespace at all runs no test
// and says why. The sanitizer build runs it too.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "harness/own_syslog.h"
#include "integration/batch_process.h"
#include "integration/server_process.h"

namespace {

using namespace std::chrono_literals;

constexpr char kInside[] = "HostSyslog.DISABLED_EveryProcessStartedInsideLogsToItsOwnSocket";

bool Heard(const std::string& sLine) {
  return itest::WaitFor([&] { return harness::OwnSyslogLines().find(sLine) != std::string::npos; });
}

[[noreturn]] void DieLogging() {
  syslog(LOG_ERR, "host-syslog-probe: a death-test child");
  std::fprintf(stderr, "own syslog %d\n", harness::OwnSyslog() ? 1 : 0);
  std::abort();
}

// Run by the test below inside the stand-in's namespace only.
TEST(HostSyslog, DISABLED_EveryProcessStartedInsideLogsToItsOwnSocket) {
  ASSERT_TRUE(harness::OwnSyslog()) << harness::OwnSyslogWhyNot();
  syslog(LOG_INFO, "host-syslog-probe: the test itself");
  EXPECT_TRUE(Heard("host-syslog-probe: the test itself")) << harness::OwnSyslogLines();

  // Its line goes to a socket of the child's own, which the child has.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(DieLogging(), "own syslog 1");

  EXPECT_EQ(std::system("logger -t host-syslog-probe 'a script'"), 0);
  EXPECT_TRUE(Heard("host-syslog-probe: a script")) << harness::OwnSyslogLines();

  itest::TempHome oHome;
  const std::string sConfig = oHome.Path() + "/probe.cfg";
  std::ofstream(sConfig) << "options = { syslog = { enable = true; }; };\n";
  itest::BatchProcess oBatch(BATCH_PROBE, oHome.Path(), {"-r", "x"}, {"PROBE_CONFIG=" + sConfig});
  EXPECT_EQ(oBatch.Result(), 0) << oBatch.All();
  EXPECT_TRUE(Heard("batch_probe: ")) << harness::OwnSyslogLines();

  uint16_t nPort = 0;
  bool bListening = false;
  // No copy on standard error: syslog is the server's one road here.
  auto p = itest::StartOnFreePort(oHome, &nPort, &bListening, {}, {"KADUSYSLOGUPTO=info"});
  ASSERT_TRUE(bListening) << p->Err();
  const std::string sServer = "velmorand[" + std::to_string(p->PID()) + "]: ";
  EXPECT_TRUE(p->Terminate());
  EXPECT_TRUE(p->ExitedWith(0)) << p->Status();
  EXPECT_TRUE(Heard(sServer + "KADU10 Shut Down")) << harness::OwnSyslogLines();
}

// The inner program's output as this test shows it: CTest takes any line
// with GoogleTest's skip mark for a skip, which would hide a failure here.
std::string Shown(std::string s) {
  for (size_t n; (n = s.find("[  SKIPPED ]")) != std::string::npos;) s.replace(n, 12, "[ (skipped) ]");
  return s;
}

int BoundSocket(const std::string& sPath) {
  sockaddr_un o{};
  o.sun_family = AF_UNIX;
  std::strncpy(o.sun_path, sPath.c_str(), sizeof(o.sun_path) - 1);
  const int n = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  return n >= 0 && bind(n, reinterpret_cast<const sockaddr*>(&o), sizeof(o)) == 0 ? n : -1;
}

bool WriteText(const char* psPath, const std::string& s) {
  const int n = open(psPath, O_WRONLY | O_CLOEXEC);
  const bool bWritten = n >= 0 && write(n, s.data(), s.size()) == static_cast<ssize_t>(s.size());
  if (n >= 0) close(n);
  return bWritten;
}

// How the program is run: as the test is (CAP_SYS_ADMIN), without the
// right to make a mount namespace (its harness makes a user namespace),
// or without the right to make either (it runs no test and says why).
enum class Rights { kAll, kNoSysAdmin, kNoNamespaces };

struct Case {
  const char* psWhat;
  Rights nRights;
  const char* psInside;  // what its output shows
};

// In the child, after the stand-in took /dev/log's place.
bool TakeRights(Rights nRights) {
  if (nRights == Rights::kNoNamespaces) {
    // A user namespace of its own that allows none inside it.
    const std::string sUser = std::to_string(geteuid()), sGroup = std::to_string(getegid());
    if (unshare(CLONE_NEWUSER) != 0 || !WriteText("/proc/self/setgroups", "deny") ||
        !WriteText("/proc/self/uid_map", "0 " + sUser + " 1\n") ||
        !WriteText("/proc/self/gid_map", "0 " + sGroup + " 1\n") ||
        !WriteText("/proc/sys/user/max_user_namespaces", "0\n"))
      return false;
  }
  return nRights == Rights::kAll || prctl(PR_CAPBSET_DROP, CAP_SYS_ADMIN, 0, 0, 0) == 0;
}

TEST(HostSyslog, GetsNoLineFromAnyProcessATestStarts) {
  const Case aCases[] = {
      {"with CAP_SYS_ADMIN", Rights::kAll, "[       OK ] HostSyslog.DISABLED_"},
      {"without CAP_SYS_ADMIN", Rights::kNoSysAdmin, "[       OK ] HostSyslog.DISABLED_"},
      {"without a namespace of its own", Rights::kNoNamespaces,
       "[  SKIPPED ] every test of this program: it has no syslog socket of its own"},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.psWhat);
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
          mount(sStandIn.c_str(), "/dev/log", nullptr, MS_BIND, nullptr) != 0 || !TakeRights(c.nRights))
        _exit(itest::kNoMounts);
      dup2(nOut, STDOUT_FILENO);
      dup2(nOut, STDERR_FILENO);
      execv(sSelf, apArgv);
      _exit(127);
    }
    close(nOut);
    bool bEnded = false;
    int nStatus = 0;
    const bool bInTime = itest::WaitFor([&] { return itest::ChildEnded(nChild, &bEnded, &nStatus); }, 240s);
    if (!bInTime) {
      kill(nChild, SIGKILL);
      waitpid(nChild, &nStatus, 0);
    }
    const std::string sInside = Shown(itest::ReadFile(sOut));
    std::string sHeard;
    char a[4096];
    for (ssize_t n; (n = recv(nStandIn, a, sizeof(a), MSG_DONTWAIT)) >= 0;)
      sHeard.append(a, static_cast<size_t>(n)) += '\n';
    close(nStandIn);
    EXPECT_EQ(sHeard, "") << "the stand-in for the host's syslog heard these lines";
    ASSERT_TRUE(bInTime) << sInside;
    ASSERT_FALSE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == itest::kNoMounts)
        << "the stand-in or the rights could not be put in place";
    ASSERT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0) << nStatus << "\n" << sInside;
    EXPECT_NE(sInside.find(Shown(c.psInside)), std::string::npos) << sInside;
    if (c.nRights == Rights::kNoNamespaces) {
      EXPECT_NE(sInside.find("it lacks CAP_SYS_ADMIN to make a mount namespace"), std::string::npos) << sInside;
    }
  }
}

}  // namespace
