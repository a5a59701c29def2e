#include "harness/own_syslog.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

namespace harness {
namespace {

constexpr size_t kKept = size_t{1} << 20;
constexpr int kReceiveBuffer = 4 << 20;

// The entries of the host's /dev, each bound into the folder (a tmpfs of
// this namespace), all but the syslog socket.
void BindDevEntries(const std::string& sInto) {
  DIR* pDir = opendir("/dev");
  if (pDir == nullptr) return;
  while (const dirent* p = readdir(pDir)) {
    const std::string sName = p->d_name;
    if (sName == "." || sName == ".." || sName == "log") continue;
    const std::string sFrom = "/dev/" + sName, sTo = sInto + "/" + sName;
    // The kernel finds a pseudo-terminal's devpts beside the ptmx it opened:
    // a ptmx bound alone has none, so it is the devpts instance's own.
    if (sName == "ptmx") {
      (void)!symlink("pts/ptmx", sTo.c_str());
      continue;
    }
    struct stat o {};
    if (lstat(sFrom.c_str(), &o) != 0) continue;
    if (S_ISLNK(o.st_mode)) {
      char sTarget[4096];
      const ssize_t n = readlink(sFrom.c_str(), sTarget, sizeof(sTarget) - 1);
      if (n > 0) (void)!symlink(std::string(sTarget, static_cast<size_t>(n)).c_str(), sTo.c_str());
      continue;
    }
    const bool bMade = S_ISDIR(o.st_mode) ? mkdir(sTo.c_str(), o.st_mode & 07777) == 0
                                          : mknod(sTo.c_str(), S_IFREG | 0600, 0) == 0;
    if (!bMade) continue;
    if (mount(sFrom.c_str(), sTo.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
      // An empty file in a device's place would mislead whoever opens it.
      if (S_ISDIR(o.st_mode))
        rmdir(sTo.c_str());
      else
        unlink(sTo.c_str());
    }
  }
  closedir(pDir);
}

int BindSocket(const std::string& sPath) {
  sockaddr_un o{};
  o.sun_family = AF_UNIX;
  if (sPath.size() >= sizeof(o.sun_path)) return -1;
  std::memcpy(o.sun_path, sPath.c_str(), sPath.size() + 1);
  const int n = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (n < 0) return -1;
  if (bind(n, reinterpret_cast<const sockaddr*>(&o), sizeof(o)) != 0) {
    close(n);
    return -1;
  }
  chmod(sPath.c_str(), 0666);
  setsockopt(n, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof(kReceiveBuffer));
  return n;
}

class OwnLog {
 public:
  OwnLog() : nPID_(getpid()) {
    char sDir[] = "/tmp/kadu-ownlog-XXXXXX";
    if (mkdtemp(sDir) == nullptr) return;
    nSocket_ = EnterOwnDev(sDir);
    rmdir(sDir);  // empty again once the /dev made in it moved away
    if (nSocket_ < 0 || pipe2(aWake_, O_CLOEXEC) != 0) return;
    bDrain_ = pthread_create(&tDrain_, nullptr, Drain, this) == 0;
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
  std::string Lines() {
    const std::lock_guard<std::mutex> o(m_);
    return sKept_;
  }

 private:
  // A namespace of this process's own whose /dev is a tmpfs made in sDir:
  // the host's entries bound in, and a socket of our own as its log. The
  // socket, or -1 when no namespace could be made (nothing changed then).
  static int EnterOwnDev(const std::string& sDir) {
    if (unshare(CLONE_NEWNS) != 0) return -1;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("none", sDir.c_str(), "tmpfs", 0, "mode=755,size=1m") != 0)
      return -1;
    BindDevEntries(sDir);
    const int nSocket = BindSocket(sDir + "/log");
    if (nSocket < 0 || mount(sDir.c_str(), "/dev", nullptr, MS_MOVE, nullptr) != 0) {
      if (nSocket >= 0) close(nSocket);
      umount2(sDir.c_str(), MNT_DETACH);
      return -1;
    }
    return nSocket;
  }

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
  int aWake_[2] = {-1, -1};
  pthread_t tDrain_{};
  bool bDrain_ = false;
  std::mutex m_;
  std::string sKept_;
};

OwnLog g_oOwnLog;

}  // namespace

bool OwnSyslog() { return g_oOwnLog.Active(); }
std::string OwnSyslogLines() { return g_oOwnLog.Lines(); }

}  // namespace harness
