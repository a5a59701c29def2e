#include "harness/own_syslog.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace harness {
namespace {

constexpr size_t kKept = size_t{1} << 20;
constexpr int kReceiveBuffer = 4 << 20;
constexpr unsigned kCapSysAdmin = 21;

std::string ErrorText(int nError) { return std::strerror(nError); }

bool WriteText(const char* psPath, const std::string& s) {
  const int n = open(psPath, O_WRONLY | O_CLOEXEC);
  if (n < 0) return false;
  const bool bWritten = write(n, s.data(), s.size()) == static_cast<ssize_t>(s.size());
  close(n);
  return bWritten;
}

// Read without streams: this runs before the other static initializers.
bool HoldsSysAdmin() {
  const int n = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (n < 0) return false;
  char a[8192];
  const ssize_t nRead = read(n, a, sizeof(a) - 1);
  close(n);
  a[nRead > 0 ? nRead : 0] = 0;
  const char* p = std::strstr(a, "CapEff:");
  return p != nullptr && (std::strtoull(p + 7, nullptr, 16) >> kCapSysAdmin & 1) != 0;
}

// A mount namespace of this process's own: directly with CAP_SYS_ADMIN,
// without it inside a user namespace of its own (the same user and group,
// with rights over that namespace's mounts only). Empty, or what it lacks.
std::string EnterMountNamespace() {
  if (unshare(CLONE_NEWNS) == 0) return "";
  const int nError = errno;
  const std::string sMounts = nError == EPERM && !HoldsSysAdmin()
                                  ? "it lacks CAP_SYS_ADMIN to make a mount namespace"
                                  : "unshare(CLONE_NEWNS) failed (" + ErrorText(nError) + ")";
  const std::string sUser = std::to_string(geteuid()), sGroup = std::to_string(getegid());
  if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
    return sMounts + ", and it may make no user namespace to hold one (unshare(CLONE_NEWUSER): " + ErrorText(errno) +
           ")";
  if (!WriteText("/proc/self/setgroups", "deny") || !WriteText("/proc/self/uid_map", sUser + " " + sUser + " 1\n") ||
      !WriteText("/proc/self/gid_map", sGroup + " " + sGroup + " 1\n"))
    return sMounts + ", and its own user namespace's ids could not be mapped (" + ErrorText(errno) + ")";
  return "";
}

struct DevEntry {
  std::string sName;
  mode_t nMode;
  std::string sLink;  // a symbolic link's target
};

// The entries of the /dev open as nDev, all but the syslog socket.
std::vector<DevEntry> ListDev(int nDev) {
  std::vector<DevEntry> a;
  DIR* pDir = fdopendir(fcntl(nDev, F_DUPFD_CLOEXEC, 0));
  if (pDir == nullptr) return a;
  while (const dirent* p = readdir(pDir)) {
    const std::string sName = p->d_name;
    struct stat o {};
    if (sName == "." || sName == ".." || sName == "log" || fstatat(nDev, p->d_name, &o, AT_SYMLINK_NOFOLLOW) != 0)
      continue;
    DevEntry e{sName, o.st_mode, {}};
    if (S_ISLNK(o.st_mode)) {
      char sTarget[4096];
      const ssize_t n = readlinkat(nDev, p->d_name, sTarget, sizeof(sTarget));
      if (n <= 0 || static_cast<size_t>(n) == sizeof(sTarget)) continue;
      e.sLink.assign(sTarget, static_cast<size_t>(n));
    }
    a.push_back(std::move(e));
  }
  closedir(pDir);
  return a;
}

// Each entry of the old /dev (open as nOld, now covered) in the new one:
// links as links, the rest bound from the old.
void BindDevEntries(int nOld, const std::vector<DevEntry>& a) {
  for (const DevEntry& e : a) {
    const std::string sTo = "/dev/" + e.sName;
    // The kernel finds a pseudo-terminal's devpts beside the ptmx it opened:
    // a ptmx bound alone has none, so it is the devpts instance's own.
    if (e.sName == "ptmx" || S_ISLNK(e.nMode)) {
      (void)!symlink(e.sName == "ptmx" ? "pts/ptmx" : e.sLink.c_str(), sTo.c_str());
      continue;
    }
    const bool bMade =
        S_ISDIR(e.nMode) ? mkdir(sTo.c_str(), e.nMode & 07777) == 0 : mknod(sTo.c_str(), S_IFREG | 0600, 0) == 0;
    if (!bMade) continue;
    const std::string sFrom = "/proc/self/fd/" + std::to_string(nOld) + "/" + e.sName;
    if (mount(sFrom.c_str(), sTo.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
      // An empty file in a device's place would mislead whoever opens it.
      if (S_ISDIR(e.nMode))
        rmdir(sTo.c_str());
      else
        unlink(sTo.c_str());
    }
  }
}

int BindSocket(const char* psPath) {
  sockaddr_un o{};
  o.sun_family = AF_UNIX;
  std::strncpy(o.sun_path, psPath, sizeof(o.sun_path) - 1);
  const int n = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (n < 0) return -1;
  if (bind(n, reinterpret_cast<const sockaddr*>(&o), sizeof(o)) != 0) {
    const int nError = errno;
    close(n);
    errno = nError;
    return -1;
  }
  chmod(psPath, 0666);
  setsockopt(n, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof(kReceiveBuffer));
  return n;
}

// A namespace of this process's own whose /dev is a tmpfs laid over the
// host's, the host's entries bound in and a socket of our own as its log.
// Nothing is made outside the namespace, so nothing outlives the process.
// The socket, or -1 with *psWhyNot (nothing of the host changed then).
int EnterOwnDev(std::string* psWhyNot) {
  *psWhyNot = EnterMountNamespace();
  if (!psWhyNot->empty()) return -1;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    *psWhyNot = "its mounts could not be made private (" + ErrorText(errno) + ")";
    return -1;
  }
  const int nOld = open("/dev", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (nOld < 0) {
    *psWhyNot = "/dev could not be opened (" + ErrorText(errno) + ")";
    return -1;
  }
  const std::vector<DevEntry> aEntries = ListDev(nOld);
  if (mount("none", "/dev", "tmpfs", 0, "mode=755,size=1m") != 0) {
    *psWhyNot = "no tmpfs could be laid over /dev (" + ErrorText(errno) + ")";
    close(nOld);
    return -1;
  }
  BindDevEntries(nOld, aEntries);
  close(nOld);
  const int nSocket = BindSocket("/dev/log");
  if (nSocket < 0) {
    *psWhyNot = "no socket could be made at /dev/log (" + ErrorText(errno) + ")";
    umount2("/dev", MNT_DETACH);
  }
  return nSocket;
}

class OwnLog {
 public:
  OwnLog() : nPID_(getpid()) {
    nSocket_ = EnterOwnDev(&sWhyNot_);
    if (nSocket_ < 0) return;
    if (pipe2(aWake_, O_CLOEXEC) != 0 || pthread_create(&tDrain_, nullptr, Drain, this) != 0) {
      sWhyNot_ = "no thread to drain its syslog socket (" + ErrorText(errno) + ")";
      return;
    }
    bDrain_ = true;
  }
  // A forked child that exits has no drain thread to end (a pthread_t, not
  // a std::thread, whose destructor would end such a child).
  ~OwnLog() {
    if (getpid() != nPID_ || !bDrain_) return;
    (void)!write(aWake_[1], "x", 1);
    pthread_join(tDrain_, nullptr);
  }
  OwnLog(const OwnLog&) = delete;
  OwnLog& operator=(const OwnLog&) = delete;

  bool Active() const { return bDrain_; }
  const std::string& WhyNot() const { return sWhyNot_; }
  std::string Lines() {
    const std::lock_guard<std::mutex> o(m_);
    return sKept_;
  }

 private:
  // Reads every line as it comes, keeping the last kKept bytes, until woken.
  static void* Drain(void* pThis) {
    OwnLog* p = static_cast<OwnLog*>(pThis);
    char a[65536];
    for (;;) {
      pollfd aWait[2] = {{p->nSocket_, POLLIN, 0}, {p->aWake_[0], POLLIN, 0}};
      if (poll(aWait, 2, -1) < 0 && errno != EINTR) return nullptr;
      if (aWait[1].revents != 0) return nullptr;
      const ssize_t n = recv(p->nSocket_, a, sizeof(a), MSG_DONTWAIT);
      if (n <= 0) continue;
      const std::lock_guard<std::mutex> o(p->m_);
      p->sKept_.append(a, static_cast<size_t>(n));
      if (p->sKept_.back() != '\n') p->sKept_ += '\n';
      if (p->sKept_.size() > kKept) p->sKept_.erase(0, p->sKept_.size() - kKept);
    }
  }

  pid_t nPID_;
  int nSocket_ = -1;
  std::string sWhyNot_;
  int aWake_[2] = {-1, -1};
  pthread_t tDrain_{};
  bool bDrain_ = false;
  std::mutex m_;
  std::string sKept_;
};

// Before every other static initializer but the program's folder's: no
// thread of the program's exists yet (a user namespace is refused to a
// process that has one, and a mount namespace takes only the thread that
// makes it), and no line went out.
__attribute__((init_priority(102))) OwnLog g_oOwnLog;

// Without a socket of its own every line of a test (and of what it starts)
// would reach the host's syslog: no test runs then, and the program says
// why once. The line's start is GoogleTest's, so CTest counts a skip.
class NeedsOwnSyslog : public ::testing::Environment {
 public:
  void SetUp() override {
    if (g_oOwnLog.Active()) return;
    std::printf(
        "[  SKIPPED ] every test of this program: it has no syslog socket of its own, so their lines "
        "would reach the host's syslog: %s\n",
        g_oOwnLog.WhyNot().c_str());
    std::fflush(stdout);
    GTEST_SKIP();
  }
};

[[maybe_unused]] ::testing::Environment* const g_pNeedsOwnSyslog =
    ::testing::AddGlobalTestEnvironment(new NeedsOwnSyslog);

}  // namespace

bool OwnSyslog() { return g_oOwnLog.Active(); }
std::string OwnSyslogWhyNot() { return g_oOwnLog.WhyNot(); }
std::string OwnSyslogLines() { return g_oOwnLog.Lines(); }

}  // namespace harness
