// Connections taken beside writers, through the built KADU10: eight sessions
// log on at the same moment and add volumes in a loop; meanwhile new
// connections log on one after another (and hang up, so logouts run beside
// them) and one session PINGs. Every logon is answered within a second of
// its connect and every PING within a second, round after round, with every
// request logged at debug and with the debug lines masked.
//
// A loaded machine may keep the server's threads waiting for a processor:
// that wait, read from the kernel's account of each server thread, is added
// to the second, as is the asking thread's own wait for a processor (an
// answer is timed when it arrives, before the server's threads are read),
// how late the test's own sleeps wake, how long a
// flushed write takes on the home's disk meanwhile (a logon writes and
// flushes records) and how long a log line of this process takes to be
// written (without a syslog daemon every line of every
// process goes to the one console). A logon, itself a write, may also take
// as long as an add that ran beside it. Waits on the road from accept to
// the logon's handler are not allowed for. A late PING's failure tells
// where the server's threads were meanwhile (running, waiting in the
// kernel, asleep, stopped), as the kernel showed them every 100 ms.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <syslog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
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
constexpr int kRounds = 10;
constexpr auto kLoad = 2s;  // how long each round's writers and probes run
constexpr auto kAnswer = 1s;

double Seconds(Clock::duration n) { return std::chrono::duration<double>(n).count(); }

using Waits = std::map<int, uint64_t>;

// Nanoseconds each thread of the process has spent runnable but waiting
// for a processor (the second field of its schedstat), by thread id.
Waits ProcessorWaits(pid_t nPID) {
  Waits a;
  const std::string sTasks = "/proc/" + std::to_string(nPID) + "/task";
  DIR* pDir = opendir(sTasks.c_str());
  if (pDir == nullptr) return a;
  while (const dirent* p = readdir(pDir)) {
    if (p->d_name[0] == '.') continue;
    std::ifstream o(sTasks + "/" + p->d_name + "/schedstat");
    uint64_t nRun = 0, nWait = 0;
    if (o >> nRun >> nWait) a[std::atoi(p->d_name)] = nWait;
  }
  closedir(pDir);
  return a;
}

// Each thread's state and what it sleeps in ("S futex_do_wait"), counted:
// where the server's threads were while a late answer was awaited.
void CountStates(pid_t nPID, std::map<std::string, int>* pCounts) {
  const std::string sTasks = "/proc/" + std::to_string(nPID) + "/task";
  DIR* pDir = opendir(sTasks.c_str());
  if (pDir == nullptr) return;
  while (const dirent* p = readdir(pDir)) {
    if (p->d_name[0] == '.') continue;
    std::ifstream oStat(sTasks + "/" + p->d_name + "/stat"), oWchan(sTasks + "/" + p->d_name + "/wchan");
    std::string sStat, sWchan;
    std::getline(oStat, sStat);
    std::getline(oWchan, sWchan);
    const size_t nEnd = sStat.rfind(')');
    if (nEnd == std::string::npos || nEnd + 2 >= sStat.size()) continue;
    ++(*pCounts)[sStat.substr(nEnd + 2, 1) + " " + (sWchan.empty() || sWchan == "0" ? "-" : sWchan)];
  }
  closedir(pDir);
}

// Nanoseconds the calling thread has spent runnable but waiting for a
// processor. A thread waiting for an answer sleeps: only what the machine
// kept it from after the answer came (or before it asked) counts here.
uint64_t OwnWait() {
  std::ifstream o("/proc/thread-self/schedstat");
  uint64_t nRun = 0, nWait = 0;
  return o >> nRun >> nWait ? nWait : 0;
}

Clock::duration OwnWaitSince(uint64_t nBefore) {
  const uint64_t nNow = OwnWait();
  return std::chrono::nanoseconds(nNow > nBefore ? nNow - nBefore : 0);
}

// The server's wait for a processor between two readings: the accept
// loop's (the main thread's) plus the longest of any other thread's.
Clock::duration LoadWait(pid_t nPID, const Waits& aBefore, const Waits& aAfter) {
  uint64_t nAccept = 0, nLongest = 0;
  for (const auto& [nThread, nWait] : aAfter) {
    const auto it = aBefore.find(nThread);
    const uint64_t nDelta = nWait - (it != aBefore.end() ? std::min(it->second, nWait) : 0);
    if (nThread == nPID)
      nAccept = nDelta;
    else
      nLongest = std::max(nLongest, nDelta);
  }
  return std::chrono::nanoseconds(nAccept + nLongest);
}

// What one round saw: every logon and PING, the adds that took long, and
// the machine's own delays meanwhile.
struct Round {
  struct Answer {
    std::string sWhat;
    Clock::time_point tSent, tAnswered;
    Clock::duration nLoad;  // what the server waited for a processor meanwhile
    Clock::duration nOwn;   // what the asking thread waited for one
    uint8_t nRC;
  };
  std::mutex m;
  std::vector<std::string> aFailures;
  std::vector<Answer> aAnswers;
  std::vector<std::pair<Clock::time_point, Clock::time_point>> aSlowAdds;  // over kAnswer
  Clock::duration nSlowestLogon{};
  Clock::duration nSlowestPing{};
  int nLogons = 0;
  int nPings = 0;
  int nAdds = 0;
  std::atomic<int64_t> nLateMicros{0};
  // When the PING now awaited was sent (steady nanoseconds), 0 when none.
  std::atomic<int64_t> nPingSent{0};
  // Where the server's threads were while a PING was late.
  std::map<std::string, int> aLateStates;
  int nLateSamples = 0;
  std::atomic<int64_t> nFlushMicros{0};
  std::atomic<int64_t> nLineMicros{0};

  void Fail(const std::string& s) {
    std::lock_guard<std::mutex> o(m);
    aFailures.push_back(s);
  }
  void Answered(std::string sWhat, Clock::time_point tSent, Clock::time_point tAnswered, Clock::duration nLoad,
                Clock::duration nOwn, uint8_t nRC) {
    std::lock_guard<std::mutex> o(m);
    aAnswers.push_back({std::move(sWhat), tSent, tAnswered, nLoad, nOwn, nRC});
  }
  void Added(Clock::time_point tSent) {
    const auto tNow = Clock::now();
    std::lock_guard<std::mutex> o(m);
    ++nAdds;
    if (tNow - tSent > kAnswer) aSlowAdds.emplace_back(tSent, tNow);
  }
  // The longest add that ran while [t0, t1] did.
  Clock::duration SlowestAddBeside(Clock::time_point t0, Clock::time_point t1) const {
    Clock::duration n{};
    for (const auto& [a0, a1] : aSlowAdds)
      if (a0 < t1 && a1 > t0) n = std::max(n, a1 - a0);
    return n;
  }
  // The server's threads in nLateSamples looks while a PING was late:
  // running (R), waiting in the kernel (D), asleep (S), stopped (T).
  std::string LateStates() const {
    if (nLateSamples == 0) return "";
    std::string s = "; the server's threads in " + std::to_string(nLateSamples) + " looks meanwhile:";
    for (const auto& [sState, n] : aLateStates) s += " " + std::to_string(n) + " " + sState + ",";
    s.pop_back();
    return s;
  }
  // Judges every answer once the round is over and its delays are known.
  void Judge() {
    // A logon waits for up to three flushes: the user's record, its journal
    // record, and what others committed before its reply. Its seven log
    // lines each wait for up to one line of every other connection.
    const Clock::duration nLate = 2 * std::chrono::microseconds(nLateMicros.load()) +
                                  3 * std::chrono::microseconds(nFlushMicros.load()) +
                                  7 * (kWriters + 2) * std::chrono::microseconds(nLineMicros.load());
    for (const Answer& o : aAnswers) {
      const bool bLogon = o.sWhat.find("logon") != std::string::npos;
      const Clock::duration n = o.tAnswered - o.tSent;
      (bLogon ? nLogons : nPings)++;
      Clock::duration& nSlowest = bLogon ? nSlowestLogon : nSlowestPing;
      nSlowest = std::max(nSlowest, n);
      if (o.nRC != 0) aFailures.push_back(o.sWhat + " answered " + std::to_string(o.nRC));
      // A logon writes: it need not beat the adds beside it, only never wait
      // longer on its road than they do. A PING writes nothing.
      const Clock::duration nAdd = bLogon ? SlowestAddBeside(o.tSent, o.tAnswered) : Clock::duration{};
      if (n > std::max<Clock::duration>(kAnswer, nAdd) + o.nLoad + o.nOwn + nLate)
        aFailures.push_back(o.sWhat + " took " + std::to_string(Seconds(n)) + " s, of which the server waited " +
                            std::to_string(Seconds(o.nLoad)) + " s for a processor and the asking thread " +
                            std::to_string(Seconds(o.nOwn)) + " s; the test's sleeps woke up to " +
                            std::to_string(nLateMicros.load() / 1e6) + " s late, a flushed write took up to " +
                            std::to_string(nFlushMicros.load() / 1e6) + " s, a log line up to " +
                            std::to_string(nLineMicros.load() / 1e6) + " s, an add beside it " +
                            std::to_string(Seconds(nAdd)) + " s" + (bLogon ? "" : LateStates()));
    }
  }
};

// The round's load window opens once every writer has logged on, so a
// writer thread the machine starts late shortens no round to nothing.
class Window {
 public:
  void Arrive() {
    std::lock_guard<std::mutex> o(m_);
    if (--nWaiting_ == 0) {
      tEnd_ = Clock::now() + kLoad;
      bOpen_ = true;
      cv_.notify_all();
    }
  }
  Clock::time_point Wait() {
    std::unique_lock<std::mutex> o(m_);
    cv_.wait(o, [this] { return bOpen_; });
    return tEnd_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int nWaiting_ = kWriters;
  bool bOpen_ = false;
  Clock::time_point tEnd_;
};

class ConnectRoad : public vtest::VolumeServer, public ::testing::WithParamInterface<bool> {
 protected:
  void Prepare() {
    // With debug lines, every request writes its lines through syslog.
    if (GetParam())
      ASSERT_NO_FATAL_FAILURE(Start());
    else
      ASSERT_NO_FATAL_FAILURE(Start(itest::kNoRequestLines));
    auto a = Admin();
    ASSERT_EQ(AddCustomer(*a, "ACME"), 0);
    ASSERT_EQ(AddMedia(*a, "ACME", "LTO"), 0);
    ASSERT_EQ(AddRepository(*a, "ACME", "LTO", "LIB", 100000, [](KADUREPOSITORY* r) { r->flags1 = 0x20; }), 0);
  }

  // A connection and its logon as the built-in administrator; the time from
  // before the connect to the logon's reply.
  std::unique_ptr<itest::Client> Connect(const char* psWho, Round* pRound) {
    const Waits aBefore = ProcessorWaits(p_->PID());
    const uint64_t nOwnBefore = OwnWait();
    const auto t0 = Clock::now();
    auto p = std::make_unique<itest::Client>(nPort_);
    if (!p->Connected()) {
      pRound->Fail(std::string(psWho) + " could not connect");
      return nullptr;
    }
    const uint8_t nRC = p->Logon(itest::LogonRequest(KADUUSER_BRINDLECOT, itest::kAdminPassword));
    const auto tAnswered = Clock::now();
    const auto nOwn = OwnWaitSince(nOwnBefore);
    pRound->Answered(std::string(psWho) + " logon", t0, tAnswered,
                     LoadWait(p_->PID(), aBefore, ProcessorWaits(p_->PID())), nOwn, nRC);
    return nRC == 0 ? std::move(p) : nullptr;
  }

  void Writer(int nWriter, int nRound, Window* pWindow, Round* pRound) {
    auto p = Connect("writer", pRound);
    pWindow->Arrive();
    const auto tEnd = pWindow->Wait();
    if (!p) return;
    for (int n = 0; Clock::now() < tEnd; ++n) {
      char sSerial[16];
      std::snprintf(sSerial, sizeof(sSerial), "%c%02d%06d", 'A' + nWriter, nRound, n);
      vtest::Vol v("ACME", "LTO", sSerial);
      v.Rest("LIB");
      const auto t0 = Clock::now();
      const uint8_t nRC = RC(p->Send(KADU10_SRVREQ_ADDVOLUME, &v.x, sizeof(v.x)));
      if (nRC != 0) {
        pRound->Fail(std::string("ADDVOLUME ") + sSerial + " answered " + std::to_string(nRC));
        return;
      }
      pRound->Added(t0);
    }
  }

  // New connections one after another, each hanging up after its logon.
  void Arrivals(Window* pWindow, Round* pRound) {
    const auto tEnd = pWindow->Wait();
    while (Clock::now() < tEnd) {
      if (!Connect("arriving", pRound)) return;
      std::this_thread::sleep_for(20ms);
    }
  }

  void Pings(itest::Client* p, Window* pWindow, Round* pRound) {
    const auto tEnd = pWindow->Wait();
    while (Clock::now() < tEnd) {
      const Waits aBefore = ProcessorWaits(p_->PID());
      const uint64_t nOwnBefore = OwnWait();
      const auto t0 = Clock::now();
      pRound->nPingSent = t0.time_since_epoch().count();
      const uint8_t nRC = RC(p->Send(KADU10_SRVREQ_PING, nullptr, 0));
      const auto tAnswered = Clock::now();
      pRound->nPingSent = 0;
      const auto nOwn = OwnWaitSince(nOwnBefore);
      pRound->Answered("PING", t0, tAnswered, LoadWait(p_->PID(), aBefore, ProcessorWaits(p_->PID())), nOwn, nRC);
      if (nRC != 0) return;
      std::this_thread::sleep_for(20ms);
    }
  }

  static void RaiseTo(std::atomic<int64_t>* p, Clock::duration n) {
    const int64_t nMicros = std::chrono::duration_cast<std::chrono::microseconds>(n).count();
    int64_t nOld = p->load();
    while (nMicros > nOld && !p->compare_exchange_weak(nOld, nMicros)) {
    }
  }

  // The machine's own delays: how late a short sleep of this process wakes,
  // and how long a small write and its flush take beside the home.
  void Lateness(std::atomic<bool>* pbDone, Round* pRound) {
    const auto tEnd = Clock::now() + 180s;
    const int nFile = open((oHome_.Path() + "/flush-probe").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const char aBlock[512] = {};
    for (int n = 0; !*pbDone && Clock::now() < tEnd; ++n) {
      auto t0 = Clock::now();
      std::this_thread::sleep_for(10ms);
      RaiseTo(&pRound->nLateMicros, Clock::now() - t0 - 10ms);
      // Info lines go to the same console, which other processes may fill.
      if (n % 10 == 0) {
        t0 = Clock::now();
        syslog(LOG_DEBUG, "Incoming: a line as long as the server's, to time the console");
        RaiseTo(&pRound->nLineMicros, Clock::now() - t0);
      }
      if (nFile < 0) continue;
      t0 = Clock::now();
      if (pwrite(nFile, aBlock, sizeof(aBlock), 0) == static_cast<ssize_t>(sizeof(aBlock)) && fdatasync(nFile) == 0)
        RaiseTo(&pRound->nFlushMicros, Clock::now() - t0);
    }
    if (nFile >= 0) close(nFile);
  }

  // Looks at the server's threads while a PING is late, so that a failure
  // tells whether they were running, waiting in the kernel or asleep.
  void WatchLatePings(std::atomic<bool>* pbDone, Round* pRound) {
    while (!*pbDone) {
      std::this_thread::sleep_for(100ms);
      const int64_t nSent = pRound->nPingSent.load();
      if (nSent == 0 || Clock::now() - Clock::time_point(Clock::duration(nSent)) <= kAnswer) continue;
      std::map<std::string, int> a;
      CountStates(p_->PID(), &a);
      std::lock_guard<std::mutex> o(pRound->m);
      for (const auto& [sState, n] : a) pRound->aLateStates[sState] += n;
      ++pRound->nLateSamples;
    }
  }

  // One round; false when the server stopped answering (it is killed then).
  bool RunRound(int nRound, Round* pRound) {
    auto pPinger = Connect("pinging", pRound);
    if (!pPinger) return true;
    Window oWindow;
    std::atomic<int> nDone{0};
    std::atomic<bool> bDone{false};
    std::vector<std::thread> a;
    for (int i = 0; i < kWriters; ++i)
      a.emplace_back([&, i] {
        Writer(i, nRound, &oWindow, pRound);
        ++nDone;
      });
    a.emplace_back([&] {
      Arrivals(&oWindow, pRound);
      ++nDone;
    });
    a.emplace_back([&] {
      Pings(pPinger.get(), &oWindow, pRound);
      ++nDone;
    });
    std::thread oLate([&] { Lateness(&bDone, pRound); });
    std::thread oWatch([&] { WatchLatePings(&bDone, pRound); });
    const bool bEnded = itest::WaitFor([&] { return nDone == static_cast<int>(a.size()); }, 120s);
    if (!bEnded) kill(p_->PID(), SIGKILL);
    for (std::thread& o : a) o.join();
    bDone = true;
    oLate.join();
    oWatch.join();
    return bEnded;
  }
};

TEST_P(ConnectRoad, LogonsAndPingsBesideWritersAnswerAtOnce) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  openlog("connect_road_test", LOG_CONS, LOG_LOCAL1);  // where the server's lines go
  struct CloseLog {
    ~CloseLog() { closelog(); }
  } oCloseLog;
  for (int nRound = 0; nRound < kRounds; ++nRound) {
    Round o;
    const bool bAnswered = RunRound(nRound, &o);
    o.Judge();
    std::printf("round %d: %d logons (slowest %.3f s), %d PINGs (slowest %.3f s), %d volumes added, sleeps late by "
                "up to %.3f s, flushes up to %.3f s, log lines up to %.3f s\n",
                nRound, o.nLogons, Seconds(o.nSlowestLogon), o.nPings, Seconds(o.nSlowestPing), o.nAdds,
                o.nLateMicros.load() / 1e6, o.nFlushMicros.load() / 1e6, o.nLineMicros.load() / 1e6);
    ASSERT_TRUE(bAnswered) << "round " << nRound << ": the server stopped answering";
    std::string sFailures;
    for (const std::string& s : o.aFailures) sFailures += s + "\n";
    EXPECT_TRUE(o.aFailures.empty()) << "round " << nRound << ":\n"
                                     << sFailures << "Berkeley DB's messages so far:\n"
                                     << itest::ReadFile(oHome_.Home() + "/$DB_Err.txt");
    EXPECT_GT(o.nLogons, kWriters);
    EXPECT_GT(o.nPings, 0);
    EXPECT_GT(o.nAdds, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Logging, ConnectRoad, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& o) { return o.param ? "Debug" : "Info"; });

}  // namespace
