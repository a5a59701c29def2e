#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <syslog.h>

#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

#include "server/db_home.h"
#include "server/held_record.h"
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
