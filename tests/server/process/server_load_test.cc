// The whole server in this process, as main runs it (Init, the accept loop,
// a stop from another thread, Term), on a temporary home and a loopback
// port, with clients that log on and fail, ask for other users, hang up,
// and are cut by idle passes and by the stop. In the ThreadSanitizer build
// this is the race hunt over every server thread:
//   cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKADU_TSAN=ON
//   cmake --build build-tsan
//   TSAN_OPTIONS="suppressions=$PWD/tests/tsan.supp" ctest --test-dir build-tsan
//     -L unit -E CrashLogsItsStack --output-on-failure
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KADU10Core.h"
#include "QEL/QELLock.h"
#include "QEL/QELTCPClient.h"
#include "integration/logon_support.h"
#include "kadu10/KADU10Codes.h"
#include "kadu10/KADULogon.h"
#include "libqel/tcp_test_support.h"
#include "process/KADU10Server.h"
#include "server/db_home.h"
#include "session/KADU10Supervisor.h"
#include "session/KADU10Thread.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kAdminPassword[] = "admin-load";
constexpr int kClerks = 4;
constexpr char kIntruder[] = "intruder";
constexpr int kWorkers = 6;
constexpr int kMaxRounds = 400;  // per worker
constexpr uint8_t kCut = 255;    // no reply: the server ended the connection

std::string Clerk(int n) { return "clerk" + std::to_string(n); }

// The project's client on one connection; no worker waits without end for
// a reply: one that does not come within the limit fails the test.
class Connection {
  static constexpr timeval kLimit{20, 0};

 public:
  explicit Connection(uint16_t nPort) {
    QELTCPClient_Init(&o_);
    bConnected_ = o_.connect(&o_, "127.0.0.1", std::to_string(nPort).c_str()) == 1;
    if (!bConnected_) return;
    setsockopt(o_.nSocket, SOL_SOCKET, SO_RCVTIMEO, &kLimit, sizeof(kLimit));
    setsockopt(o_.nSocket, SOL_SOCKET, SO_SNDTIMEO, &kLimit, sizeof(kLimit));
  }
  ~Connection() { o_.term(&o_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  uint8_t Call(uint8_t nFunction, const void* pArgument, size_t nLength) {
    if (!bConnected_) return kCut;
    QELTCP_REQUEST r{};
    r.function = nFunction;
    r.version = 3;
    r.flags = 0x6000;  // compressed replies, as the client API asks
    r.var.length = static_cast<uint32_t>(nLength);
    r.var.address = const_cast<void*>(pArgument);
    const uint32_t nReplies = o_.oStats.nQCount;
    itest::ReplyPtr p(o_.send(&o_, &r));
    if (p && o_.oStats.nQCount != nReplies) return p->rc;
    // No whole reply: the server ended the connection, or it stayed silent,
    // which no round expects.
    char c = 0;
    const ssize_t n = recv(o_.nSocket, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
      ADD_FAILURE() << "request " << int{nFunction} << ": no reply within " << kLimit.tv_sec << " s";
    bConnected_ = false;
    return kCut;
  }
  uint8_t Logon(const KADULOGON& o) { return Call(KADU10_SRVREQ_LOGON, &o, sizeof(o)); }
  uint8_t GetUser(const std::string& sUserID) {
    char s[16] = {};
    std::memcpy(s, sUserID.data(), std::min(sUserID.size(), sizeof(s)));
    return Call(KADU10_SRVREQ_GETUSER, s, sizeof(s));
  }
  uint8_t Ping() { return Call(KADU10_SRVREQ_PING, nullptr, 0); }

 private:
  QELTCPCLIENT_CONTROL o_{};
  bool bConnected_ = false;
};

KADULOGON TextLogon(const char* psUserID, const char* psPassword) {
  KADULOGON o = itest::LogonRequest(psUserID, "");
  std::memset(o.passwd, 0, sizeof(o.passwd));
  o.flags = KADULOGON_FLAG_PASSWORDTEXT;
  std::memcpy(o.password, psPassword, std::strlen(psPassword));
  return o;
}

// What the workers saw, by kind of round.
enum Round { kGood, kRefused, kGetUser, kHangUp, kRounds };
struct Tally {
  std::array<std::atomic<uint32_t>, kRounds> aDone{};
  std::atomic<uint32_t> nCut{0};
  std::atomic<uint32_t> nWrong{0};  // a reply code that no round expects
  std::mutex oLock;
  std::string sWrong;  // the first few, as "expected/got"
  bool AllKinds(uint32_t nEach) const {
    for (const auto& n : aDone)
      if (n.load() < nEach) return false;
    return true;
  }
};

// An answer is what the round expects, or a cut by an idle pass or the stop.
void Expect(Tally& o, uint8_t nRC, uint8_t nExpected) {
  if (nRC == kCut) {
    ++o.nCut;
    // Refused during the stop: no need to spin.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } else if (nRC != nExpected && ++o.nWrong <= 8) {
    std::lock_guard<std::mutex> g(o.oLock);
    o.sWrong += " " + std::to_string(nExpected) + "/" + std::to_string(nRC);
  }
}

void GoodRound(uint16_t nPort, int n, Tally& o) {
  Connection c(nPort);
  const std::string sID = Clerk(n % kClerks);
  const KADULOGON oLogon = n % 2 == 0 ? itest::LogonRequest(sID.c_str(), "pw") : TextLogon(sID.c_str(), "pw");
  const uint8_t nRC = c.Logon(oLogon);
  Expect(o, nRC, KADU10_SRVREP_OK);
  if (nRC != KADU10_SRVREP_OK) return;
  for (int i = 0; i < 3; ++i) Expect(o, c.Ping(), KADU10_SRVREP_OK);
  // Left logged on a moment, for the idle passes and GETUSER to meet.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ++o.aDone[kGood];
}

// Wrong passwords go to a user of their own, whom they soon lock (the
// clerks' logons must keep working), and to a User-ID that does not exist.
void RefusedRound(uint16_t nPort, int n, Tally& o) {
  Connection c(nPort);
  const char* psID = n % 3 == 0 ? "nobody" : kIntruder;
  uint8_t nRC = c.Logon(n % 2 == 0 ? itest::LogonRequest(psID, "wrong") : TextLogon(psID, "wrong"));
  const uint8_t nRefusal = n % 3 == 0                            ? KADU10_SRVREP_USER_UNDEFINED
                           : nRC == KADU10_SRVREP_ACCESS_REVOKED ? KADU10_SRVREP_ACCESS_REVOKED
                                                                 : KADU10_SRVREP_AUTH_FAILED;
  Expect(o, nRC, nRefusal);
  if (nRC == kCut) return;
  // A refused session is not logged on: GETUSER is refused as well.
  nRC = c.GetUser(Clerk(0));
  Expect(o, nRC, KADU10_SRVREP_NOLOGON_DENIAL);
  if (nRC == KADU10_SRVREP_NOLOGON_DENIAL) ++o.aDone[kRefused];
}

void GetUserRound(uint16_t nPort, Tally& o) {
  Connection c(nPort);
  const uint8_t nRC = c.Logon(itest::LogonRequest("brindlecot", kAdminPassword));
  Expect(o, nRC, KADU10_SRVREP_OK);
  if (nRC != KADU10_SRVREP_OK) return;
  for (int i = 0; i < kClerks; ++i) {
    const uint8_t nGot = c.GetUser(Clerk(i));
    Expect(o, nGot, KADU10_SRVREP_OK);
    if (nGot == KADU10_SRVREP_OK) ++o.aDone[kGetUser];
  }
}

// Hang-ups at three points: before any request, inside a request's header,
// and before the reply has been read.
void HangUpRound(uint16_t nPort, int n, Tally& o) {
  tcptest::Raw r(nPort);
  if (!r.Connected()) return;
  const tcptest::Bytes a = tcptest::Request(KADU10_SRVREQ_PING, 3, 0);
  if (n % 3 == 1) r.Send(tcptest::Bytes(a.begin(), a.begin() + 10));
  if (n % 3 == 2) r.Send(a);
  ++o.aDone[kHangUp];
}

class ServerUnderLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    KADU10Core_Reset(c());
    c()->psHome = strdup(home_.path().c_str());
    c()->nFlags |= KADU10CORE_FLAG_NOREPLICATION;
    setenv("KADUADMINPASSWORD", kAdminPassword, 1);
    ASSERT_EQ(KADU10Init(c()), 1);
    bInit_ = true;
    for (int i = 0; i <= kClerks; ++i) {
      const std::string s = i < kClerks ? Clerk(i) : std::string(kIntruder);
      const KADUUSER oUser = itest::User();
      ASSERT_EQ(KADU10UserControl_Add(&c()->oUser, s.c_str(), &oUser), 0u) << s;
      ASSERT_EQ(KADU10PasswordControl_Reset(&c()->oPassword, nullptr, nullptr, s.c_str(), KADUEncryptPassword("pw"),
                                            nullptr, 1),
                0u)
          << s;
    }
  }
  void TearDown() override {
    if (bInit_) {
      KADU10Stop(c());
      KADU10Term(c());
    }
    unsetenv("KADUADMINPASSWORD");
  }

  KADU10CORE_CONTROL* c() { return p_.get(); }

  // One supervisor pass at a chosen time, under the supervisor's lock as
  // its own thread runs them: tick 1 holds the heartbeat and the idle pass.
  void IdlePass(time_t tAt) {
    KADU10SUPERVISOR_CONTROL* s = &c()->oSupervisor;
    QELLockGuard oGuard(&s->oLock);
    KADU10SupervisorControl_Pass(s, 1, tAt);
  }

  TempHome home_{"set_cachesize 0 16777216 1\n"};
  std::unique_ptr<KADU10CORE_CONTROL> p_ = std::make_unique<KADU10CORE_CONTROL>();
  bool bInit_ = false;
};

TEST_F(ServerUnderLoad, LogonsGetUserHangUpsIdlePassesAndAStopEndInOrder) {
  KADU10CORE_CONTROL* pCore = c();
  // The port settled from the options is replaced by any free one.
  pCore->nPort = 0;
  QELTCPServer_Init(&pCore->oTCPServer);
  std::atomic<int> nStart{-1};
  std::thread oAccept([&] { nStart = KADU10Start(pCore); });
  const bool bListening = tcptest::WaitFor(
      [&] { return __atomic_load_n(&pCore->oTCPServer.bSocketOK, __ATOMIC_SEQ_CST) != 0 || nStart.load() >= 0; });
  if (!bListening || nStart.load() >= 0) {
    KADU10Stop(pCore);
    oAccept.join();
    FAIL() << "the accept loop did not start";
  }
  sockaddr_in oAddr{};
  socklen_t nSize = sizeof(oAddr);
  getsockname(pCore->oTCPServer.nSocket, reinterpret_cast<sockaddr*>(&oAddr), &nSize);
  const uint16_t nPort = ntohs(oAddr.sin_port);

  Tally oTally;
  std::atomic<bool> bEnd{false};
  const auto tGiveUp = Clock::now() + std::chrono::seconds(60);
  std::vector<std::thread> aWorkers;
  for (int w = 0; w < kWorkers; ++w)
    aWorkers.emplace_back([&, w] {
      for (int n = 0; n < kMaxRounds && !bEnd && Clock::now() < tGiveUp; ++n) {
        switch ((w + n) % kRounds) {
          case kGood:
            GoodRound(nPort, n, oTally);
            break;
          case kRefused:
            RefusedRound(nPort, n, oTally);
            break;
          case kGetUser:
            GetUserRound(nPort, oTally);
            break;
          default:
            HangUpRound(nPort, n, oTally);
            break;
        }
      }
    });
  // Idle passes: most find nobody idle; every fourth is taken 6001 seconds
  // later and times out every session it meets.
  std::atomic<uint32_t> nPasses{0};
  std::thread oIdle([&] {
    for (uint32_t n = 1; !bEnd && Clock::now() < tGiveUp; ++n) {
      IdlePass(time(nullptr) + (n % 4 == 0 ? 6001 : 0));
      ++nPasses;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  });

  // The stop comes under load: once every kind of round has been seen a
  // few times (a loaded machine may take longer) and after two seconds of
  // traffic at least.
  const auto tLoad = Clock::now();
  while (Clock::now() < tGiveUp &&
         (!oTally.AllKinds(3) || nPasses.load() < 4 || Clock::now() - tLoad < std::chrono::seconds(2)))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto tStop = Clock::now();
  EXPECT_EQ(KADU10Stop(pCore), 1);
  oAccept.join();
  bEnd = true;
  oIdle.join();
  for (auto& t : aWorkers) t.join();

  EXPECT_EQ(nStart.load(), 1);
  std::printf("load %.1f s, stop %.1f s: %u logons, %u refused, %u GETUSER, %u hang-ups, %u cut, %u idle passes\n",
              std::chrono::duration<double>(tStop - tLoad).count(),
              std::chrono::duration<double>(Clock::now() - tStop).count(), oTally.aDone[kGood].load(),
              oTally.aDone[kRefused].load(), oTally.aDone[kGetUser].load(), oTally.aDone[kHangUp].load(),
              oTally.nCut.load(), nPasses.load());
  EXPECT_GT(oTally.aDone[kGood].load(), 0u);
  EXPECT_GT(oTally.aDone[kRefused].load(), 0u);
  EXPECT_GT(oTally.aDone[kGetUser].load(), 0u);
  EXPECT_GT(oTally.aDone[kHangUp].load(), 0u);
  EXPECT_EQ(oTally.nWrong.load(), 0u) << oTally.sWrong;
  EXPECT_TRUE(tcptest::WaitFor([&] { return pCore->oThread.oLock.count(&pCore->oThread.oLock, 0) == 0; }))
      << "every connection thread released its slot";
  EXPECT_EQ(KADU10Stop(pCore), 0) << "the second stop only logs";
  EXPECT_EQ(KADU10Term(pCore), 1);
  bInit_ = false;
}

}  // namespace
