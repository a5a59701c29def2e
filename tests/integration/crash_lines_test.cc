// A crash that strikes a connection thread in the middle of its work: eight
// sessions add volumes, every request logging its lines, and SIGSEGV is sent
// to one of the server's connection threads, or to two at once, while they
// run. Whatever those threads were doing with the log (writing a line,
// waiting for its turn), one whole set of crash lines reaches standard
// error, round after round, and the signal ends the process. Then the same
// beside a console that stops taking lines, as a virtual machine's serial
// console does under a flood.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "integration/volume_support.h"
#include "kadu10/KADUUser.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vtest::RC;

constexpr int kWriters = 8;
constexpr int kRounds = 20;
constexpr int kAddsFirst = 3;  // per writer before the crash: every session is at work

struct Task {
  pid_t nTID;
  char cState;  // R running, D in the kernel's uninterruptible wait, S asleep
};

// The server's connection threads (as named for a session: "Velmorand
// Conne", the kernel's 15 characters) and their states.
std::vector<Task> ConnectionThreads(pid_t nPID) {
  std::vector<Task> a;
  const std::string sTasks = "/proc/" + std::to_string(nPID) + "/task";
  DIR* pDir = opendir(sTasks.c_str());
  if (pDir == nullptr) return a;
  while (const dirent* p = readdir(pDir)) {
    if (p->d_name[0] == '.') continue;
    std::ifstream oStat(sTasks + "/" + p->d_name + "/stat");
    std::string sStat;
    std::getline(oStat, sStat);
    const size_t nOpen = sStat.find('('), nClose = sStat.rfind(')');
    if (nOpen == std::string::npos || nClose == std::string::npos || nClose + 2 >= sStat.size()) continue;
    if (sStat.compare(nOpen + 1, 14, "Velmorand Conn") != 0) continue;
    a.push_back({static_cast<pid_t>(std::atoi(p->d_name)), sStat[nClose + 2]});
  }
  closedir(pDir);
  return a;
}

// nCount connection threads, those at work (running, or waiting on the
// disk) first as they are seen within a second; fewer when the server has
// fewer.
std::vector<pid_t> BusyConnectionThreads(pid_t nPID, size_t nCount) {
  std::vector<pid_t> aBusy, aAny;
  auto Add = [](std::vector<pid_t>* p, pid_t n) {
    if (std::find(p->begin(), p->end(), n) == p->end()) p->push_back(n);
  };
  const auto tEnd = Clock::now() + 1s;
  do {
    for (const Task& o : ConnectionThreads(nPID)) {
      if (o.cState == 'R' || o.cState == 'D') Add(&aBusy, o.nTID);
      Add(&aAny, o.nTID);
    }
  } while (aBusy.size() < nCount && Clock::now() < tEnd);
  for (pid_t n : aAny)
    if (aBusy.size() < nCount) Add(&aBusy, n);
  aBusy.resize(std::min(aBusy.size(), nCount));
  return aBusy;
}

class CrashLines : public vtest::VolumeServer {
 protected:
  // Adds volumes until the server stops answering; counts the answered adds.
  void Writer(int nWriter, int nRound, std::atomic<int>* pAdded) {
    auto p = std::make_unique<itest::Client>(nPort_);
    p->MayEnd();
    if (!p->Connected() || p->Logon(itest::LogonRequest(KADUUSER_BRINDLECOT, itest::kAdminPassword)) != 0) return;
    for (int n = 0; n < 100000; ++n) {
      char sSerial[16];
      std::snprintf(sSerial, sizeof(sSerial), "%c%02d%06d", 'A' + nWriter, nRound, n);
      vtest::Vol v("ACME", "LTO", sSerial);
      v.Rest("LIB");
      if (RC(p->Send(KADU10_SRVREQ_ADDVOLUME, &v.x, sizeof(v.x))) != 0) return;
      ++*pAdded;
    }
  }
  void CrashRounds(int nRounds, size_t nThreads);
  // The customer, media type and repository the writers add to.
  void AddStore() {
    auto a = Admin();
    ASSERT_EQ(AddCustomer(*a, "ACME"), 0);
    ASSERT_EQ(AddMedia(*a, "ACME", "LTO"), 0);
    ASSERT_EQ(AddRepository(*a, "ACME", "LTO", "LIB", 100000, [](KADUREPOSITORY* r) { r->flags1 = 0x20; }), 0);
  }
  // kWriters writers of serials of nRound, into *pWriters; true once every
  // one has had kAddsFirst adds answered, so every session is at work.
  bool StartWriters(int nRound, std::atomic<int>* aAdded, std::vector<std::thread>* pWriters) {
    for (int i = 0; i < kWriters; ++i) pWriters->emplace_back([=, this] { Writer(i, nRound, &aAdded[i]); });
    return itest::WaitFor([&] {
      for (int i = 0; i < kWriters; ++i)
        if (aAdded[i].load() < kAddsFirst) return false;
      return true;
    });
  }
};

// What is missing of the crash lines, in their order, with one frame line
// for each entry the stack line counts; empty when they are all there.
std::string MissingCrashLines(const std::string& sLog) {
  const size_t nStart = sLog.find("Unhandled Exception Segmentation fault, Velmorand will now terminate\n");
  if (nStart == std::string::npos) return "the Unhandled Exception line";
  const std::string sCount = "Stack Started with ";
  const size_t nCount = sLog.find(sCount, nStart);
  if (nCount == std::string::npos) return "the Stack Started line";
  const int nEntries = std::atoi(sLog.c_str() + nCount + sCount.size());
  const size_t nEnd = sLog.find("Stack Trace Ended\n", nCount);
  if (nEnd == std::string::npos) return "the Stack Trace Ended line";
  int nFrames = 0;
  for (size_t n = sLog.find("STACKTRACE(", nCount); n < nEnd; n = sLog.find("STACKTRACE(", n + 1)) {
    char sNumber[16];
    std::snprintf(sNumber, sizeof(sNumber), "%6.6d): ", ++nFrames);
    if (sLog.compare(n + 11, std::strlen(sNumber), sNumber) != 0) return "frame line " + std::to_string(nFrames);
  }
  if (nEntries <= 0 || nFrames != nEntries)
    return std::to_string(nEntries) + " entries but " + std::to_string(nFrames) + " frame lines";
  return "";
}

size_t Count(const std::string& s, const std::string& sPart) {
  size_t n = 0;
  for (size_t i = s.find(sPart); i != std::string::npos; i = s.find(sPart, i + 1)) ++n;
  return n;
}

// Rounds of a crash struck into nThreads busy connection threads at once:
// each round writes one whole set of crash lines on standard error and
// ends by the signal.
void CrashLines::CrashRounds(int nRounds, size_t nThreads) {
  for (int nRound = 0; nRound < nRounds; ++nRound) {
    SCOPED_TRACE("round " + std::to_string(nRound));
    // Every request's lines are logged: the threads write and queue lines
    // all the time.
    ASSERT_NO_FATAL_FAILURE(Start());
    if (nRound == 0) {
      ASSERT_NO_FATAL_FAILURE(AddStore());
    }
    std::atomic<int> aAdded[kWriters] = {};
    std::vector<std::thread> aWriters;
    const bool bAtWork = StartWriters(nRound, aAdded, &aWriters);
    const std::vector<pid_t> aThreads = bAtWork ? BusyConnectionThreads(p_->PID(), nThreads) : std::vector<pid_t>{};
    if (aThreads.size() == nThreads)
      for (pid_t nThread : aThreads) syscall(SYS_tgkill, p_->PID(), nThread, SIGSEGV);
    // The watchdog would end a crash handler that hangs after 10 s.
    const bool bEnded = aThreads.size() == nThreads && p_->Wait(30s);
    const bool bKilled = p_->KilledBy(SIGSEGV);
    const int nStatus = p_->Status();
    const std::string sLog = p_->Err();
    p_.reset();  // killed and collected when it still runs
    for (std::thread& o : aWriters) o.join();
    ASSERT_TRUE(bAtWork) << "the writers did not get to work\n" << sLog;
    ASSERT_EQ(aThreads.size(), nThreads) << "too few connection threads";
    ASSERT_TRUE(bEnded);
    EXPECT_TRUE(bKilled) << nStatus;
    const std::string sTail = sLog.substr(sLog.size() > 4000 ? sLog.size() - 4000 : 0);
    ASSERT_EQ(MissingCrashLines(sLog), "") << sTail;
    // One thread writes the lines, the other waits for it: no second set
    // breaks into the first.
    EXPECT_EQ(Count(sLog, "Unhandled Exception"), 1u) << sTail;
    EXPECT_EQ(Count(sLog, "Stack Trace Ended"), 1u) << sTail;
  }
}

TEST_F(CrashLines, ACrashOfABusyConnectionThreadAlwaysWritesItsLines) { CrashRounds(kRounds, 1); }

// The handler was reset as it began: a second thread's fault while the
// first one wrote ended the process at once, with few or none of the lines.
TEST_F(CrashLines, ACrashOfTwoBusyConnectionThreadsAtOnceWritesOneWholeSetOfLines) { CrashRounds(kRounds, 2); }

// A console that takes lines while drained and then stops: a pipe put in
// place of /dev/console (and a file in place of /dev/log, so that the lines
// go to the console as on a host without a syslog daemon) in the server's
// own mount namespace. The pipe's reader is here.
class StalledConsole {
 public:
  explicit StalledConsole(const std::string& sDir) : sPipe_(sDir + "/console"), sNoLog_(sDir + "/no-syslog") {
    if (mkfifo(sPipe_.c_str(), 0600) != 0) return;
    nRead_ = open(sPipe_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    close(open(sNoLog_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    oDrain_ = std::thread([this] {
      char a[65536];
      for (const auto tEnd = Clock::now() + 300s; bDrain_ && Clock::now() < tEnd;) {
        pollfd o{nRead_, POLLIN, 0};
        if (poll(&o, 1, 20) > 0) (void)!read(nRead_, a, sizeof(a));
      }
    });
  }
  ~StalledConsole() {
    Stall();
    if (nRead_ >= 0) close(nRead_);
  }
  bool Made() const { return nRead_ >= 0; }
  itest::ChildStart Start() const {
    itest::ChildStart o = itest::ServerStart();
    o.aBinds.emplace_back(sPipe_, "/dev/console");
    struct stat oLog{};
    if (lstat("/dev/log", &oLog) == 0) o.aBinds.emplace_back(sNoLog_, "/dev/log");
    return o;
  }
  // Stops reading and fills the pipe to its last byte, so every console
  // write from now on waits; true when it is full.
  bool Stall() {
    bDrain_ = false;
    if (oDrain_.joinable()) oDrain_.join();
    const int nWrite = open(sPipe_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (nWrite < 0) return false;
    const char aBlock[4096] = {};
    bool bFull = false;
    for (size_t nChunk : {sizeof(aBlock), size_t{1}})
      for (int n = 0; n < 1 << 20; ++n)
        if (write(nWrite, aBlock, nChunk) < 0) {
          bFull = errno == EAGAIN;
          break;
        }
    close(nWrite);
    return bFull;
  }

 private:
  std::string sPipe_, sNoLog_;
  int nRead_ = -1;
  std::atomic<bool> bDrain_{true};
  std::thread oDrain_;
};

// Whether this process may make a mount namespace of its own.
bool OwnMountsAllowed() {
  const pid_t n = fork();
  if (n == 0) _exit(unshare(CLONE_NEWNS) == 0 ? 0 : 1);
  int nStatus = 0;
  return waitpid(n, &nStatus, 0) == n && WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0;
}

// Each crash line went to standard error and then to the console, one by
// one: a console that no longer took lines held the second line until the
// watchdog ended the process. Standard error's copy is now written whole
// first, and the watchdog still ends the process by the signal.
TEST_F(CrashLines, ACrashBesideAConsoleThatStallsStillWritesItsLinesAndEnds) {
  if (!OwnMountsAllowed()) GTEST_SKIP() << "no mount namespace of our own for a console";
  for (int nRound = 0; nRound < 2; ++nRound) {
    SCOPED_TRACE("round " + std::to_string(nRound));
    itest::TempDir oDir;
    StalledConsole oConsole(oDir.Path());
    ASSERT_TRUE(oConsole.Made());
    bool bListening = false;
    p_ = itest::StartOnFreePort(oHome_, &nPort_, &bListening, {}, {"KADUSYSLOGSTDERR=1"}, oConsole.Start());
    ASSERT_TRUE(bListening) << p_->Err();
    if (nRound == 0) {
      ASSERT_NO_FATAL_FAILURE(AddStore());
    }
    std::atomic<int> aAdded[kWriters] = {};
    std::vector<std::thread> aWriters;
    const bool bAtWork = StartWriters(10 + nRound, aAdded, &aWriters);
    const bool bStalled = bAtWork && oConsole.Stall();
    // The second round strikes two threads: the one that waits for the
    // stalled writer still ends with it by the watchdog.
    const size_t nThreads = static_cast<size_t>(nRound) + 1;
    const std::vector<pid_t> aThreads = bStalled ? BusyConnectionThreads(p_->PID(), nThreads) : std::vector<pid_t>{};
    const bool bStruck = aThreads.size() == nThreads;
    const auto t0 = Clock::now();
    if (bStruck)
      for (pid_t nThread : aThreads) syscall(SYS_tgkill, p_->PID(), nThread, SIGSEGV);
    const bool bEnded = bStruck && p_->Wait(30s);
    const double nSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
    const bool bKilled = p_->KilledBy(SIGSEGV);
    const std::string sLog = p_->Err();
    p_.reset();
    for (std::thread& o : aWriters) o.join();
    ASSERT_TRUE(bAtWork) << "the writers did not get to work\n" << sLog.substr(sLog.size() > 4000 ? sLog.size() - 4000 : 0);
    ASSERT_TRUE(bStalled) << "the console never filled";
    ASSERT_TRUE(bStruck) << "too few connection threads";
    ASSERT_TRUE(bEnded) << "still running 30 s after the crash";
    EXPECT_TRUE(bKilled);
    EXPECT_LT(nSeconds, 20.0) << "the watchdog ends a crash handler that waits after 10 s";
    const std::string sMissing = MissingCrashLines(sLog);
    ASSERT_EQ(sMissing, "") << sLog.substr(sLog.size() > 4000 ? sLog.size() - 4000 : 0);
  }
}

}  // namespace
