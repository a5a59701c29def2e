#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "QEL/QELLogger.h"

namespace {

TEST(QELLogger, PrefixesTheLocalTime) {
  setenv("TZ", "UTC", 1);
  tzset();
  testing::internal::CaptureStdout();
  QELLogger("Opened %s with %d rows\n", "map", 3);
  const std::string sLine = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(std::regex_match(sLine, std::regex("[0-2][0-9]:[0-5][0-9]:[0-6][0-9]: Opened map with 3 rows\n")))
      << sLine;
}

TEST(QELLogger, FormatIsReplaceable) {
  setenv("TZ", "UTC", 1);
  tzset();
  static const char sFormat[] = "[%Y]";
  QELLoggerSetFormat(sFormat);
  const std::time_t t = std::time(nullptr);
  char sYear[16];
  std::strftime(sYear, sizeof(sYear), "[%Y]", std::localtime(&t));
  testing::internal::CaptureStdout();
  QELLogger("no line end");
  const std::string sLine = testing::internal::GetCapturedStdout();
  QELLoggerSetFormat("%H:%M:%S");
  EXPECT_EQ(sLine, std::string(sYear) + ": no line end");
}

// syslog through the library: a masked line is dropped before the C
// library's lock, %m still shows the caller's errno, and lines of several
// threads at once all come out whole.
TEST(QELSyslog, MasksKeepsErrnoAndLinesOfThreads) {
  openlog("qeltest", LOG_PERROR, LOG_USER);  // no console: standard error only
  QELSyslogSetMask(LOG_UPTO(LOG_INFO));
  testing::internal::CaptureStderr();
  syslog(LOG_DEBUG, "masked line");
  errno = ENOENT;
  syslog(LOG_ERR, "open failed: %m");
  EXPECT_EQ(errno, ENOENT);
  std::vector<std::thread> a;
  for (int i = 0; i < 4; ++i)
    a.emplace_back([i] {
      for (int n = 0; n < 50; ++n) syslog(LOG_INFO, "thread %d line %d", i, n);
    });
  for (std::thread& o : a) o.join();
  const std::string s = testing::internal::GetCapturedStderr();
  QELSyslogSetMask(0xff);
  closelog();
  EXPECT_EQ(s.find("masked line"), std::string::npos);
  EXPECT_NE(s.find("open failed: No such file or directory"), std::string::npos) << s;
  for (int i = 0; i < 4; ++i)
    for (int n = 0; n < 50; ++n) {
      const std::string sLine = "thread " + std::to_string(i) + " line " + std::to_string(n) + "\n";
      EXPECT_NE(s.find(sLine), std::string::npos) << sLine;
    }
}

// The direct road's roads, each met for real in a /dev of the child's own
// (a tmpfs in a new mount namespace): the syslog socket, the same socket
// bound again as a restarted daemon does, a masked line, no daemon at all
// (the console), and standard error, all of them or one pass of a crash
// handler's two. The child reports what arrived where.
constexpr int kNoNamespace = 3;

int BindLog() {
  const int n = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un o{};
  o.sun_family = AF_UNIX;
  std::strcpy(o.sun_path, "/dev/log");
  unlink(o.sun_path);
  return bind(n, reinterpret_cast<sockaddr*>(&o), sizeof(o)) == 0 ? n : -1;
}

std::string Received(int nSocket) {
  char a[4096];
  const ssize_t n = recv(nSocket, a, sizeof(a), MSG_DONTWAIT);
  return n < 0 ? "(nothing)" : std::string(a, static_cast<size_t>(n));
}

std::string FileText(const char* psPath) {
  std::ifstream o(psPath, std::ios::binary);
  std::stringstream s;
  s << o.rdbuf();
  return s.str();
}

void WriteText(const char* psPath, const std::string& s) { std::ofstream(psPath) << s; }

// A mount namespace: as root, or as root of a user namespace of our own.
bool OwnMounts() {
  if (unshare(CLONE_NEWNS) == 0) return true;
  const std::string sUID = std::to_string(getuid()), sGID = std::to_string(getgid());
  if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
  WriteText("/proc/self/setgroups", "deny");
  WriteText("/proc/self/uid_map", "0 " + sUID + " 1");
  WriteText("/proc/self/gid_map", "0 " + sGID + " 1");
  return true;
}

[[noreturn]] void DirectRoadsInOwnDev(int nReport) {
  if (!OwnMounts()) _exit(kNoNamespace);
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("none", "/dev", "tmpfs", 0, nullptr) != 0)
    _exit(kNoNamespace);
  std::string s;
  int nDaemon = BindLog();
  QELSyslogSetMask(LOG_UPTO(LOG_ERR));
  QELSyslogOpen("qeltest", LOG_PID | LOG_CONS, LOG_LOCAL1);
  QELSyslogDirect(LOG_CRIT, "first");
  s += "socket: " + Received(nDaemon) + "\n";
  close(nDaemon);
  nDaemon = BindLog();
  QELSyslogDirect(LOG_ERR | LOG_DAEMON, "after the restart");
  s += "restarted: " + Received(nDaemon) + "\n";
  QELSyslogDirect(LOG_INFO, "masked");
  s += "masked: " + Received(nDaemon) + "\n";
  close(nDaemon);
  unlink("/dev/log");
  close(open("/dev/console", O_WRONLY | O_CREAT, 0600));
  QELSyslogDirect(LOG_CRIT, "no daemon");
  s += "console: " + FileText("/dev/console") + "\n";
  const int nStderr = open("/dev/stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(nStderr, STDERR_FILENO);
  QELSyslogOpen("qeltest", LOG_PERROR, LOG_LOCAL1);
  QELSyslogDirect(LOG_CRIT, "on standard error");
  // A crash handler's two passes: standard error's copy, then syslog's.
  nDaemon = BindLog();
  QELSyslogDirect(LOG_CRIT, "only on standard error", QELSyslogRoads::kStderr);
  QELSyslogDirect(LOG_CRIT, "only to syslog", QELSyslogRoads::kSyslog);
  s += "split: " + Received(nDaemon) + "\n";
  s += "stderr: " + FileText("/dev/stderr.txt");
  _exit(write(nReport, s.data(), s.size()) == static_cast<ssize_t>(s.size()) ? 0 : 1);
}

TEST(QELSyslogDirect, WritesWhereSyslogWouldWithoutTheQueue) {
  setenv("TZ", "UTC", 1);
  tzset();
  int aPipe[2];
  ASSERT_EQ(pipe(aPipe), 0);
  const pid_t nChild = fork();
  if (nChild == 0) {
    close(aPipe[0]);
    DirectRoadsInOwnDev(aPipe[1]);
  }
  close(aPipe[1]);
  std::string sReport;
  char a[4096];
  for (ssize_t n; (n = read(aPipe[0], a, sizeof(a))) > 0;) sReport.append(a, static_cast<size_t>(n));
  close(aPipe[0]);
  int nStatus = 0;
  ASSERT_EQ(waitpid(nChild, &nStatus, 0), nChild);
  ASSERT_TRUE(WIFEXITED(nStatus)) << nStatus;
  if (WEXITSTATUS(nStatus) == kNoNamespace) GTEST_SKIP() << "no mount namespace of our own for a /dev";
  ASSERT_EQ(WEXITSTATUS(nStatus), 0);
  const std::time_t t = std::time(nullptr);
  char sDay[16];
  std::strftime(sDay, sizeof(sDay), "%b %e", std::gmtime(&t));
  const std::string sPID = std::to_string(nChild);
  const std::string sTime = std::string(sDay) + " [0-2][0-9]:[0-5][0-9]:[0-6][0-9]";
  // LOG_LOCAL1 | LOG_CRIT is 138, LOG_DAEMON | LOG_ERR 27.
  const std::regex oExpected("socket: <138>" + sTime + " qeltest\\[" + sPID +
                             "\\]: first\n"
                             "restarted: <27>" +
                             sTime + " qeltest\\[" + sPID +
                             "\\]: after the restart\n"
                             "masked: \\(nothing\\)\n"
                             "console: qeltest\\[" +
                             sPID +
                             "\\]: no daemon\r\n\n"
                             "split: <138>" +
                             sTime +
                             " qeltest: only to syslog\n"
                             "stderr: qeltest: on standard error\nqeltest: only on standard error\n");
  EXPECT_TRUE(std::regex_match(sReport, oExpected)) << sReport;
  unsetenv("TZ");
  tzset();
}

}  // namespace
