// Starting a built program as a child whose standard output and error go to
// files, and collecting its status: what the server and batch program
// fixtures share.
#pragma once

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace itest {

struct ChildStart {
  bool bNullInput = false;  // standard input from /dev/null
  bool bNoCore = false;     // a crash leaves no core file behind
  // (source, target): bind mounts made in a mount namespace of the child's
  // own before the exec, a fault put in place of a device. The child ends
  // with kNoMounts when it cannot make them (not root).
  std::vector<std::pair<std::string, std::string>> aBinds;
  // A network namespace of the child's own, made before the exec: a
  // loopback alone, up as on any host, so nothing the child sends leaves
  // the host and no address but the loopback's is there. The child ends
  // with kNoNetwork when it cannot make one (not root).
  bool bOwnNetwork = false;
};
constexpr int kNoMounts = 126;
constexpr int kNoNetwork = 125;

// In the child before its exec: a network namespace of its own whose
// loopback is up. Async-signal-safe calls only.
inline bool OwnNetwork() {
  if (unshare(CLONE_NEWNET) != 0) return false;
  const int nSocket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (nSocket < 0) return false;
  ifreq o{};
  std::memcpy(o.ifr_name, "lo", 3);
  bool bUp = ioctl(nSocket, SIOCGIFFLAGS, &o) == 0;
  if (bUp) {
    o.ifr_flags = static_cast<short>(o.ifr_flags | IFF_UP);
    bUp = ioctl(nSocket, SIOCSIFFLAGS, &o) == 0;
  }
  close(nSocket);
  return bUp;
}

// Runs sBinary with aArgs, aEnv ahead of this process's environment; returns
// its process id. Everything the child needs is made before the fork:
// between fork and exec only async-signal-safe calls are made.
inline pid_t StartChild(const std::string& sBinary, const std::vector<std::string>& aArgs,
                        const std::vector<std::string>& aEnv, const std::string& sOut, const std::string& sErr,
                        ChildStart oStart = {}) {
  std::vector<std::string> aArgv{sBinary};
  aArgv.insert(aArgv.end(), aArgs.begin(), aArgs.end());
  std::vector<std::string> aEnvp(aEnv);
  for (char** pp = environ; *pp != nullptr; ++pp) aEnvp.emplace_back(*pp);
  std::vector<char*> apArgv, apEnvp;
  for (std::string& s : aArgv) apArgv.push_back(s.data());
  for (std::string& s : aEnvp) apEnvp.push_back(s.data());
  apArgv.push_back(nullptr);
  apEnvp.push_back(nullptr);
  const int nIn = oStart.bNullInput ? open("/dev/null", O_RDONLY | O_CLOEXEC) : -1;
  const int nOut = open(sOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int nErr = open(sErr.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const pid_t nPID = fork();
  if (nPID == 0) {
    if (oStart.bNoCore) {
      const rlimit oNoCore{0, 0};
      setrlimit(RLIMIT_CORE, &oNoCore);
    }
    if (!oStart.aBinds.empty()) {
      if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        _exit(kNoMounts);
      for (const auto& [sSource, sTarget] : oStart.aBinds)
        if (mount(sSource.c_str(), sTarget.c_str(), nullptr, MS_BIND, nullptr) != 0) _exit(kNoMounts);
    }
    if (oStart.bOwnNetwork && !OwnNetwork()) _exit(kNoNetwork);
    if (nIn >= 0) dup2(nIn, STDIN_FILENO);
    dup2(nOut, STDOUT_FILENO);
    dup2(nErr, STDERR_FILENO);
    execve(apArgv[0], apArgv.data(), apEnvp.data());
    _exit(127);
  }
  if (nIn >= 0) close(nIn);
  close(nOut);
  close(nErr);
  return nPID;
}

// Whether the child has ended; collects its status into *pStatus the first
// time it has.
inline bool ChildEnded(pid_t nPID, bool* pEnded, int* pStatus) {
  if (*pEnded) return true;
  int nStatus = 0;
  if (waitpid(nPID, &nStatus, WNOHANG) == nPID) {
    *pEnded = true;
    *pStatus = nStatus;
  }
  return *pEnded;
}

}  // namespace itest
