#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <syslog.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

#include "KADU10Core.h"
#include "server/db_home.h"
#include "server/held_record.h"
#include "session/KADU10IPLog.h"
#include "session/KADU10Supervisor.h"
#include "session/KADU10Thread.h"

namespace {

struct IPRecord {
  int64_t tLast;
  int64_t tFirst;
  uint64_t nCount;
  bool bFound;
};

IPRecord Read(DB* pDB, uint32_t nAddress) {
  uint8_t aRecord[KADU10THREAD_IPLOG_SIZE] = {};
  DBT oKey{};
  oKey.data = &nAddress;
  oKey.size = sizeof(nAddress);
  DBT oData{};
  oData.data = aRecord;
  oData.ulen = sizeof(aRecord);
  oData.flags = DB_DBT_USERMEM;
  IPRecord o{};
  o.bFound = pDB->get(pDB, nullptr, &oKey, &oData, 0) == 0 && oData.size == sizeof(aRecord);
  std::memcpy(&o.tLast, aRecord, 8);
  std::memcpy(&o.tFirst, aRecord + 8, 8);
  std::memcpy(&o.nCount, aRecord + 16, 8);
  return o;
}

// The server's lines while fn runs, through syslog's copy to stderr.
template <class Fn>
std::string LinesOf(Fn&& fn) {
  openlog("velmorand", LOG_PERROR, LOG_LOCAL1);
  testing::internal::CaptureStderr();
  fn();
  std::string sLog = testing::internal::GetCapturedStderr();
  openlog(nullptr, 0, LOG_USER);
  closelog();
  return sLog;
}

// A second handle on the connection log, as another program holds its
// record with: the table's own closes at Term.
class OtherHandle {
 public:
  explicit OtherHandle(DB_ENV* pEnv) {
    EXPECT_EQ(db_create(&p_, pEnv, 0), 0);
    EXPECT_EQ(p_->open(p_, nullptr, "KADU10.ip-connect", nullptr, DB_UNKNOWN, DB_AUTO_COMMIT | DB_THREAD, 0), 0);
  }
  ~OtherHandle() { p_->close(p_, 0); }
  OtherHandle(const OtherHandle&) = delete;
  OtherHandle& operator=(const OtherHandle&) = delete;
  DB* get() const { return p_; }

 private:
  DB* p_ = nullptr;
};

}  // namespace

TEST(KADU10IPLog, SecondConnectionCountsAndKeepsTheFirstTime) {
  OpenHome oHome;
  ASSERT_EQ(oHome.Open(), 1);
  KADU10THREAD_CONTROL* p = &oHome.core()->oThread;
  ASSERT_EQ(KADU10ThreadControl_Init(p, oHome.db()), 1);
  ASSERT_NE(p->pIPLog, nullptr);
  const uint32_t nAddress = inet_addr("192.0.2.44");
  const int64_t tBefore = time(nullptr);
  p->logconnect(p, &nAddress);
  const IPRecord oFirst = Read(p->pIPLog, nAddress);
  ASSERT_TRUE(oFirst.bFound);
  EXPECT_EQ(oFirst.nCount, 1u);
  EXPECT_GE(oFirst.tFirst, tBefore);
  EXPECT_EQ(oFirst.tLast, oFirst.tFirst);
  p->logconnect(p, &nAddress);
  const IPRecord oSecond = Read(p->pIPLog, nAddress);
  EXPECT_EQ(oSecond.nCount, 2u);
  EXPECT_EQ(oSecond.tFirst, oFirst.tFirst);
  EXPECT_GE(oSecond.tLast, oFirst.tLast);
  EXPECT_FALSE(Read(p->pIPLog, inet_addr("192.0.2.45")).bFound) << "one record per address";
  EXPECT_EQ(p->term(p), 1);
  EXPECT_NE(p->nFlags & KADU10THREAD_FLAG_TERMINATED, 0);
}

// Connections from one address at the same time each count: the read and
// the rewrite are one transaction.
TEST(KADU10IPLog, ConcurrentConnectionsFromOneAddressAllCount) {
  OpenHome oHome;
  ASSERT_EQ(oHome.Open(), 1);
  KADU10THREAD_CONTROL* p = &oHome.core()->oThread;
  ASSERT_EQ(KADU10ThreadControl_Init(p, oHome.db()), 1);
  ASSERT_NE(p->pIPLog, nullptr);
  const uint32_t nAddress = inet_addr("192.0.2.50");
  constexpr int kThreads = 4;
  constexpr int kEach = 50;
  std::vector<std::thread> aThreads;
  for (int i = 0; i < kThreads; ++i)
    aThreads.emplace_back([&] {
      for (int n = 0; n < kEach; ++n) p->logconnect(p, &nAddress);
    });
  for (std::thread& t : aThreads) t.join();
  EXPECT_EQ(Read(p->pIPLog, nAddress).nCount, uint64_t{kThreads * kEach});
  EXPECT_EQ(p->term(p), 1);
}

// An increment that no try can store is lost, but never silently, and the
// log goes on counting once the record comes free.
// A connection whose count meets a lock held elsewhere waits for no retry:
// one try, and it is counted with the address's next connection.
TEST(KADU10IPLog, AnIncrementLockedOutIsCountedWithTheNextConnection) {
  OpenHome oHome;
  ASSERT_EQ(oHome.Open(), 1);
  KADU10THREAD_CONTROL* p = &oHome.core()->oThread;
  ASSERT_EQ(KADU10ThreadControl_Init(p, oHome.db()), 1);
  ASSERT_NE(p->pIPLog, nullptr);
  uint32_t nAddress = inet_addr("192.0.2.47");
  p->logconnect(p, &nAddress);
  openlog("velmorand", LOG_PERROR, LOG_LOCAL1);
  std::string sLog;
  {
    HeldRecord oHeld(p->pIPLog, &nAddress, sizeof(nAddress));
    testing::internal::CaptureStderr();
    p->logconnect(p, &nAddress);
    p->logconnect(p, &nAddress);
    sLog = testing::internal::GetCapturedStderr();
  }
  openlog(nullptr, 0, LOG_USER);
  closelog();
  EXPECT_EQ(CountLines(sLog, "not counted"), 0u) << sLog;
  EXPECT_EQ(oHome.ErrorFile().find("Iteration="), std::string::npos) << "no try after the first";
  EXPECT_EQ(Read(p->pIPLog, nAddress).nCount, 1u);
  p->logconnect(p, &nAddress);
  EXPECT_EQ(Read(p->pIPLog, nAddress).nCount, 4u);
  p->logconnect(p, &nAddress);
  EXPECT_EQ(Read(p->pIPLog, nAddress).nCount, 5u);
  // Another address keeps its own count.
  uint32_t nOther = inet_addr("192.0.2.48");
  p->logconnect(p, &nOther);
  EXPECT_EQ(Read(p->pIPLog, nOther).nCount, 1u);
  EXPECT_EQ(p->term(p), 1);
}

TEST(KADU10IPLog, AReadOnlySiteKeepsNoLog) {
  OpenHome oHome;
  ASSERT_EQ(oHome.Open(), 1);
  KADU10THREAD_CONTROL* p = &oHome.core()->oThread;
  ASSERT_EQ(KADU10ThreadControl_Init(p, oHome.db()), 1);
  EXPECT_EQ(p->term(p), 1);
  oHome.db()->nFlags |= KADU10DB_FLAG_READONLY;
  ASSERT_EQ(KADU10ThreadControl_Init(p, oHome.db()), 1);
  ASSERT_NE(p->pIPLog, nullptr);
  const uint32_t nAddress = inet_addr("192.0.2.46");
  p->logconnect(p, &nAddress);
  EXPECT_FALSE(Read(p->pIPLog, nAddress).bFound);
  EXPECT_EQ(p->term(p), 1);
  const std::string sErrors = oHome.ErrorFile();
  EXPECT_EQ(sErrors.find("dirty flag"), std::string::npos) << sErrors;
  EXPECT_EQ(sErrors.find("read-only database"), std::string::npos) << sErrors;
}

// Counts kept while the record is held are written by the supervisor's next
// pass once it comes free, with no connection from the address meanwhile;
// a pass while it is still held keeps them and says nothing.
TEST(KADU10IPLog, TheSupervisorsPassWritesTheCountsKept) {
  OpenHome oHome;
  ASSERT_EQ(oHome.Open(), 1);
  KADU10CORE_CONTROL* pCore = oHome.core();
  KADU10THREAD_CONTROL* p = &pCore->oThread;
  ASSERT_EQ(KADU10ThreadControl_Init(p, oHome.db()), 1);
  KADU10BPFMap_Init(&pCore->oBPFMap);
  KADU10SUPERVISOR_CONTROL& oSupervisor = pCore->oSupervisor;
  oSupervisor.pCore = pCore;
  uint32_t nAddress = inet_addr("192.0.2.60");
  p->logconnect(p, &nAddress);
  const int64_t tFirst = Read(p->pIPLog, nAddress).tFirst;
  HeldRecord oHeld(p->pIPLog, &nAddress, sizeof(nAddress));
  const std::string sLog = LinesOf([&] {
    for (int n = 0; n < 3; ++n) p->logconnect(p, &nAddress);
    KADU10SupervisorControl_Pass(&oSupervisor, 2, time(nullptr));
  });
  EXPECT_EQ(CountLines(sLog, "not counted"), 0u) << sLog;
  oHeld.Release();
  EXPECT_EQ(Read(p->pIPLog, nAddress).nCount, 1u);
  KADU10SupervisorControl_Pass(&oSupervisor, 3, time(nullptr));
  const IPRecord oAfter = Read(p->pIPLog, nAddress);
  EXPECT_EQ(oAfter.nCount, 4u);
  EXPECT_EQ(oAfter.tFirst, tFirst);
  // Written once: neither the next pass nor the next connection adds them again.
  KADU10SupervisorControl_Pass(&oSupervisor, 4, time(nullptr));
  p->logconnect(p, &nAddress);
  EXPECT_EQ(Read(p->pIPLog, nAddress).nCount, 5u);
  EXPECT_EQ(p->term(p), 1);
}

// The stop's last try: a count kept is written when the record is free, and
// logged with its address and number when it is not. Either way the stop
// takes one try, not the retry rule's pauses.
TEST(KADU10IPLog, TheStopWritesTheCountsKeptOrSaysWhichItCouldNot) {
  OpenHome oHome;
  ASSERT_EQ(oHome.Open(), 1);
  KADU10THREAD_CONTROL* p = &oHome.core()->oThread;
  for (const bool bHeldThroughTheStop : {false, true}) {
    SCOPED_TRACE(bHeldThroughTheStop ? "held through the stop" : "let go before the stop");
    ASSERT_EQ(KADU10ThreadControl_Init(p, oHome.db()), 1);
    uint32_t nAddress = inet_addr(bHeldThroughTheStop ? "192.0.2.71" : "192.0.2.70");
    uint32_t nOther = inet_addr("192.0.2.72");
    p->logconnect(p, &nAddress);
    const uint64_t nOtherBefore = Read(p->pIPLog, nOther).nCount;
    std::string sLog;
    {
      const OtherHandle oOther(oHome.env());
      HeldRecord oHeld(oOther.get(), &nAddress, sizeof(nAddress));
      sLog = LinesOf([&] {
        for (int n = 0; n < 3; ++n) p->logconnect(p, &nAddress);
        if (!bHeldThroughTheStop) oHeld.Release();
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(p->term(p), 1);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
        if (!bHeldThroughTheStop) {
          EXPECT_EQ(Read(oOther.get(), nAddress).nCount, 4u) << "written by the stop";
        }
        // After the stop's try nothing is kept for later: said at once.
        p->pIPLog = oOther.get();
        p->logconnect(p, &nAddress);
        p->pIPLog = nullptr;
      });
    }
    EXPECT_EQ(oHome.ErrorFile().find("Iteration="), std::string::npos) << "no try after the first";
    ASSERT_EQ(KADU10ThreadControl_Init(p, oHome.db()), 1);
    const uint64_t nStored = Read(p->pIPLog, nAddress).nCount;
    char sLine[128];
    if (bHeldThroughTheStop) {
      EXPECT_EQ(nStored, 1u);
      snprintf(sLine, sizeof(sLine), "Connections from 192.0.2.71 not counted: 3 (");
      EXPECT_EQ(CountLines(sLog, sLine), 1u) << sLog;
      snprintf(sLine, sizeof(sLine), "Connections from 192.0.2.71 not counted: 1 (");
      EXPECT_EQ(CountLines(sLog, sLine), 1u) << sLog;
    } else {
      EXPECT_EQ(nStored, 5u) << "the three kept and the one after the stop";
      EXPECT_EQ(CountLines(sLog, "not counted"), 0u) << sLog;
    }
    EXPECT_EQ(Read(p->pIPLog, nOther).nCount, nOtherBefore) << "no other address gains a count";
    EXPECT_EQ(p->term(p), 1);
  }
}

// A count kept is added to the record once, however many connections from
// the address are counted at the same time as it is written: the kept
// number is read and settled in one turn.
TEST(KADU10IPLog, ACountKeptIsWrittenOnceBesideConnectionsAtOnce) {
  OpenHome oHome;
  ASSERT_EQ(oHome.Open(), 1);
  KADU10THREAD_CONTROL* p = &oHome.core()->oThread;
  ASSERT_EQ(KADU10ThreadControl_Init(p, oHome.db()), 1);
  uint32_t nAddress = inet_addr("192.0.2.80");
  p->logconnect(p, &nAddress);
  constexpr int kRounds = 30, kKept = 3, kThreads = 8, kEach = 4;
  uint64_t nExpected = 1;
  for (int nRound = 0; nRound < kRounds; ++nRound) {
    {
      HeldRecord oHeld(p->pIPLog, &nAddress, sizeof(nAddress));
      for (int n = 0; n < kKept; ++n) p->logconnect(p, &nAddress);
    }
    std::atomic<int> nReady{0};
    std::vector<std::thread> aThreads;
    for (int i = 0; i < kThreads; ++i)
      aThreads.emplace_back([&] {
        ++nReady;
        while (nReady.load() < kThreads) std::this_thread::yield();
        for (int n = 0; n < kEach; ++n) p->logconnect(p, &nAddress);
      });
    for (std::thread& t : aThreads) t.join();
    nExpected += kKept + kThreads * kEach;
    ASSERT_EQ(Read(p->pIPLog, nAddress).nCount, nExpected) << "round " << nRound;
  }
  EXPECT_EQ(p->term(p), 1);
}

// A stop that leaves the areas open to requests still running writes
// nothing: it names each count kept, and keeps none after it.
TEST(KADU10IPLog, AStopThatLeavesTheAreasOpenNamesTheCountsKept) {
  OpenHome oHome;
  ASSERT_EQ(oHome.Open(), 1);
  KADU10THREAD_CONTROL* p = &oHome.core()->oThread;
  ASSERT_EQ(KADU10ThreadControl_Init(p, oHome.db()), 1);
  uint32_t nAddress = inet_addr("192.0.2.90");
  p->logconnect(p, &nAddress);
  std::string sLog;
  {
    HeldRecord oHeld(p->pIPLog, &nAddress, sizeof(nAddress));
    sLog = LinesOf([&] {
      p->logconnect(p, &nAddress);
      p->logconnect(p, &nAddress);
      KADU10IPLog_DropKept();
      p->logconnect(p, &nAddress);
    });
  }
  EXPECT_EQ(CountLines(sLog, "Connections from 192.0.2.90 not counted: 2 (requests still running at the stop)"), 1u)
      << sLog;
  EXPECT_EQ(CountLines(sLog, "Connections from 192.0.2.90 not counted: 1 ("), 1u) << sLog;
  p->logconnect(p, &nAddress);
  EXPECT_EQ(Read(p->pIPLog, nAddress).nCount, 2u) << "what was named is not added after all";
  EXPECT_EQ(p->term(p), 1);
}
