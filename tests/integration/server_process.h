// The built KADU10 as a child process on a temporary database home and a
// free loopback port: its standard output and error (where syslog copies
// every line under KADUSYSLOGSTDERR) go to files that the tests read.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "integration/child_process.h"

namespace itest {

using Clock = std::chrono::steady_clock;

// Polls cond until it holds or the limit passes.
template <typename Cond>
bool WaitFor(Cond cond, std::chrono::milliseconds nLimit = std::chrono::milliseconds(20000)) {
  const auto tEnd = Clock::now() + nLimit;
  while (Clock::now() < tEnd) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

inline std::string ReadFile(const std::string& sPath) {
  std::ifstream o(sPath, std::ios::binary);
  std::stringstream s;
  s << o.rdbuf();
  return s.str();
}

// A temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string s = (std::filesystem::temp_directory_path() / "kadu-itest-XXXXXX").string();
    if (mkdtemp(s.data()) != nullptr) sPath_ = s;
  }
  ~TempDir() {
    std::error_code e;
    if (!sPath_.empty()) std::filesystem::remove_all(sPath_, e);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return sPath_; }

 private:
  std::string sPath_;
};

// A database home with a DB_CONFIG (stand-alone: replication priority 100),
// in a folder of the given name.
class TempHome : public TempDir {
 public:
  explicit TempHome(bool bConfig = true, std::string sName = "db") : sName_(std::move(sName)) {
    std::filesystem::create_directory(Home());
    if (bConfig) std::ofstream(Home() + "/DB_CONFIG") << "set_cachesize 0 16777216 1\nrep_set_priority 100\n";
  }
  std::string Home() const { return Path() + "/" + sName_; }

 private:
  std::string sName_;
};

// A loopback port that was free a moment ago, and never one this process
// was given before: the kernel may give a closed port again at once, and
// two sites of one test configured on one port refuse to start.
inline uint16_t FreePort() {
  static std::mutex m;
  static std::set<uint16_t> aGiven;
  uint16_t nPort = 0;
  for (int nTry = 0; nTry < 100; ++nTry) {
    const int n = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in o{};
    o.sin_family = AF_INET;
    o.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(n, reinterpret_cast<sockaddr*>(&o), sizeof(o));
    socklen_t nLength = sizeof(o);
    getsockname(n, reinterpret_cast<sockaddr*>(&o), &nLength);
    close(n);
    nPort = ntohs(o.sin_port);
    const std::lock_guard<std::mutex> oLock(m);
    if (aGiven.insert(nPort).second) break;
  }
  return nPort;
}

// A socket listening on a port the kernel picked, on every interface or on
// loopback only; it accepts nothing by itself and closes with the object.
class Listener {
 public:
  explicit Listener(bool bEveryInterface) {
    nSocket_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in o{};
    o.sin_family = AF_INET;
    o.sin_addr.s_addr = htonl(bEveryInterface ? INADDR_ANY : INADDR_LOOPBACK);
    socklen_t nLength = sizeof(o);
    bListening_ = nSocket_ >= 0 && bind(nSocket_, reinterpret_cast<sockaddr*>(&o), sizeof(o)) == 0 &&
                  listen(nSocket_, 4) == 0 && getsockname(nSocket_, reinterpret_cast<sockaddr*>(&o), &nLength) == 0;
    nPort_ = ntohs(o.sin_port);
  }
  ~Listener() {
    if (nSocket_ >= 0) close(nSocket_);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  bool Listening() const { return bListening_; }
  int Socket() const { return nSocket_; }
  uint16_t Port() const { return nPort_; }

 private:
  int nSocket_ = -1;
  uint16_t nPort_ = 0;
  bool bListening_ = false;
};

// Whether process nPID holds a socket listening on TCP port nPort. Another
// test's server may have taken a port this one was given, so a connection
// that succeeds does not tell whose server answers.
inline bool ListensOn(pid_t nPID, uint16_t nPort) {
  std::vector<std::string> aInodes;
  for (const char* psTable : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream oTable(psTable);
    std::string sLine;
    std::getline(oTable, sLine);  // the heading
    while (std::getline(oTable, sLine)) {
      std::istringstream oLine(sLine);
      std::string sSlot, sLocal, sRemote, sState, sQueues, sTimer, sRetries, sUID, sTimeout, sInode;
      if (!(oLine >> sSlot >> sLocal >> sRemote >> sState >> sQueues >> sTimer >> sRetries >> sUID >> sTimeout >>
            sInode))
        continue;
      const size_t nColon = sLocal.rfind(':');
      if (sState != "0A" || nColon == std::string::npos) continue;  // 0A: listening
      if (std::strtoul(sLocal.c_str() + nColon + 1, nullptr, 16) == nPort) aInodes.push_back("socket:[" + sInode + "]");
    }
  }
  if (aInodes.empty()) return false;
  std::error_code oError;
  for (const auto& oEntry : std::filesystem::directory_iterator("/proc/" + std::to_string(nPID) + "/fd", oError)) {
    std::error_code oLinkError;
    const std::string sTarget = std::filesystem::read_symlink(oEntry.path(), oLinkError).string();
    for (const std::string& s : aInodes)
      if (sTarget == s) return true;
  }
  return false;
}

// How a server starts: a crash test must not leave core files behind.
inline ChildStart ServerStart() {
  ChildStart o;
  o.bNoCore = true;
  return o;
}

class ServerProcess {
 public:
  // Runs KADU10 with the arguments; output goes into files in sDir.
  ServerProcess(const std::string& sDir, const std::vector<std::string>& aArgs,
                const std::vector<std::string>& aEnv = {"KADUSYSLOGSTDERR=1"}, ChildStart oStart = ServerStart())
      : sOut_(sDir + "/stdout.txt"), sErr_(sDir + "/stderr.txt") {
    nPID_ = StartChild(KADU10_BINARY, aArgs, aEnv, sOut_, sErr_, std::move(oStart));
  }
  ~ServerProcess() {
    if (!Ended()) {
      kill(nPID_, SIGKILL);
      Wait(std::chrono::milliseconds(5000));
    }
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  pid_t PID() const { return nPID_; }
  std::string Out() const { return ReadFile(sOut_); }
  std::string Err() const { return ReadFile(sErr_); }

  // Whether the child has ended; collects its status when it has.
  bool Ended() { return ChildEnded(nPID_, &bEnded_, &nStatus_); }
  bool Wait(std::chrono::milliseconds nLimit = std::chrono::milliseconds(30000)) {
    return WaitFor([this] { return Ended(); }, nLimit);
  }
  int Status() const { return nStatus_; }
  bool ExitedWith(int nCode) const { return bEnded_ && WIFEXITED(nStatus_) && WEXITSTATUS(nStatus_) == nCode; }
  bool KilledBy(int nSignal) const { return bEnded_ && WIFSIGNALED(nStatus_) && WTERMSIG(nStatus_) == nSignal; }

  // Waits until this server listens on the port (false when it ended
  // first). A loaded machine can take long to create a fresh home.
  bool WaitListening(uint16_t nPort, std::chrono::milliseconds nLimit = std::chrono::milliseconds(60000)) {
    return WaitFor([&] { return Ended() || ListensOn(nPID_, nPort); }, nLimit) && !Ended();
  }
  // Waits until a log line (a substring of standard error) appears.
  bool WaitLog(const std::string& sLine, std::chrono::milliseconds nLimit = std::chrono::milliseconds(20000)) {
    return WaitFor([&] { return Err().find(sLine) != std::string::npos; }, nLimit);
  }
  // Waits until standard error has not grown for a quiet spell.
  bool WaitQuiet(std::chrono::milliseconds nQuiet = std::chrono::milliseconds(300),
                 std::chrono::milliseconds nLimit = std::chrono::milliseconds(10000)) {
    size_t nLast = Err().size();
    auto tChanged = Clock::now();
    return WaitFor(
        [&] {
          const size_t n = Err().size();
          if (n != nLast) nLast = n, tChanged = Clock::now();
          return Clock::now() - tChanged >= nQuiet;
        },
        nLimit);
  }
  // SIGTERM, then the exit within the limit.
  bool Terminate() {
    kill(nPID_, SIGTERM);
    return Wait(std::chrono::milliseconds(40000));
  }

 private:
  pid_t nPID_ = -1;
  bool bEnded_ = false;
  int nStatus_ = 0;
  std::string sOut_;
  std::string sErr_;
};

// The environment of a server that logs no line per request. Every line
// goes through glibc's one syslog lock (and, without a socket to take it,
// to the console), which is not fair: a connection that sends request after
// request can keep another connection's log line (and so its reply) waiting.
inline const std::vector<std::string> kNoRequestLines{"KADUSYSLOGSTDERR=1", "KADUSYSLOGUPTO=info"};

// Starts KADU10 on the home at a free port, which it stores in *pPort. A
// port taken by another test before the server binds it is tried again on
// another. The process is returned either way (its output tells why it did
// not start); *pListening says whether it listens.
inline std::unique_ptr<ServerProcess> StartOnFreePort(const TempHome& oHome, uint16_t* pPort, bool* pListening,
                                                      const std::vector<std::string>& aExtra = {},
                                                      const std::vector<std::string>& aEnv = {"KADUSYSLOGSTDERR=1"},
                                                      const ChildStart& oStart = ServerStart()) {
  std::unique_ptr<ServerProcess> p;
  *pListening = false;
  for (int nAttempt = 0; nAttempt < 3; ++nAttempt) {
    *pPort = FreePort();
    std::vector<std::string> aArgs{"-h", oHome.Home(), "-p", std::to_string(*pPort), "-X"};
    aArgs.insert(aArgs.end(), aExtra.begin(), aExtra.end());
    p = std::make_unique<ServerProcess>(oHome.Path(), aArgs, aEnv, oStart);
    if (p->WaitListening(*pPort)) {
      *pListening = true;
      return p;
    }
    if (p->Err().find("Server failed to to bind to socket") == std::string::npos) break;
    p->Wait();
  }
  return p;
}

}  // namespace itest
