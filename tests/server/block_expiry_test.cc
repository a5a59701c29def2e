/*
 * Tests the sweep KADU10ExpireBlockedAddresses over a server's monitor hash table. Each test adds
 * entries with their own expiry times, runs the sweep at a chosen time with a callback that
 * records each address it is offered, and then checks three things: the number the sweep returns,
 * the addresses offered, and which expiries were cleared to 0.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "QEL/QELTCPServer.h"
#include "core/KADU10BlockExpiry.h"

namespace {

class BlockExpiry : public ::testing::Test {
 protected:
  void SetUp() override { QELTCPServer_Init(&oServer); }
  void TearDown() override { QELTCPServer_Term(&oServer); }

  QELTCPMONITOR_IP* Add(const char* psAddress, time_t tExpiry) {
    // calloc zeroes the entry, so its hash handle starts empty before HASH_ADD links it in.
    auto* p = static_cast<QELTCPMONITOR_IP*>(std::calloc(1, sizeof(QELTCPMONITOR_IP)));
    p->addr.s_addr = inet_addr(psAddress);
    QELTCPMonitor_SetExpiry(p, tExpiry);
    HASH_ADD(hh, oServer.pMonitorHash, addr, sizeof(in_addr), p);
    return p;
  }

  static int Remove(void* pUser, uint32_t nAddress) {
    auto* pSet = static_cast<std::multiset<uint32_t>*>(pUser);
    // A multiset keeps duplicates, so an address offered twice would show up with a count of two.
    pSet->insert(nAddress);
    return pSet->count(inet_addr("10.0.0.9")) == 0 ? 1 : 0;  // that one is not in the map
  }

  QELTCPSERVER_CONTROL oServer{};
  std::multiset<uint32_t> oRemoved;
};

}  // namespace

TEST_F(BlockExpiry, OnlyEndedBlocksAreRemovedAndEachOnlyOnce) {
  const time_t tNow = 1000000;
  QELTCPMONITOR_IP* pEnded = Add("10.0.0.1", tNow - 1);
  QELTCPMONITOR_IP* pRunning = Add("10.0.0.2", tNow + 60);
  // An expiry of 0 is never offered by the sweep.
  QELTCPMONITOR_IP* pNever = Add("10.0.0.3", 0);
  QELTCPMONITOR_IP* pNow = Add("10.0.0.4", tNow);  // not yet in the past
  QELTCPMONITOR_IP* pAbsent = Add("10.0.0.9", tNow - 100);

  EXPECT_EQ(KADU10ExpireBlockedAddresses(&oServer, tNow, Remove, &oRemoved), 2u);
  EXPECT_EQ(oRemoved, (std::multiset<uint32_t>{inet_addr("10.0.0.1"), inet_addr("10.0.0.9")}));
  EXPECT_EQ(QELTCPMonitor_GetExpiry(pEnded), 0);
  EXPECT_EQ(QELTCPMonitor_GetExpiry(pAbsent), 0);  // a failed removal is not offered again
  EXPECT_EQ(QELTCPMonitor_GetExpiry(pRunning), tNow + 60);
  EXPECT_EQ(QELTCPMonitor_GetExpiry(pNever), 0);
  EXPECT_EQ(QELTCPMonitor_GetExpiry(pNow), tNow);

  // The next sweep, a minute later: only the block that has ended since.
  oRemoved.clear();
  // At tNow + 61, expiries tNow + 60 and tNow are now past. The two entries cleared by the first
  // sweep hold 0, so they are skipped.
  EXPECT_EQ(KADU10ExpireBlockedAddresses(&oServer, tNow + 61, Remove, &oRemoved), 2u);
  EXPECT_EQ(oRemoved, (std::multiset<uint32_t>{inet_addr("10.0.0.2"), inet_addr("10.0.0.4")}));
  oRemoved.clear();
  // Every entry now holds 0, so nothing is offered.
  EXPECT_EQ(KADU10ExpireBlockedAddresses(&oServer, tNow + 121, Remove, &oRemoved), 0u);
  EXPECT_TRUE(oRemoved.empty());
}

TEST_F(BlockExpiry, EmptyTableRemovesNothing) {
  EXPECT_EQ(KADU10ExpireBlockedAddresses(&oServer, 12345, Remove, &oRemoved), 0u);
}
