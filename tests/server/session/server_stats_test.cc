// GETSTATS over a real socket: where each count lands in the item, the
// inventory totals read as the thread left them, and the request rate at
// the edges of the uptime.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ctime>

#include "QEL/QELByteOrder.h"
#include "kadu10/KADUServerInfo.h"
#include "server/user_road.h"
#include "session/KADU10ServerRequests.h"

namespace {

TEST(RequestsPerMinute, Edges) {
  struct {
    uint64_t nRequests;
    uint32_t nUptime;
    uint32_t nRate;
  } aCases[] = {
      {0, 0, 0},
      {500, 0, 0},  // no uptime yet
      {120, 60, 120},
      {10, 30, 20},  // under a minute multiplies
      {7, 3600, 0},
      {99, 61, 97},                 // truncated
      {UINT64_MAX, 1, UINT32_MAX},  // saturates
      {uint64_t{1} << 40, 60, UINT32_MAX},
  };
  for (const auto& c : aCases)
    EXPECT_EQ(KADU10RequestsPerMinute(c.nRequests, c.nUptime), c.nRate) << c.nRequests << "/" << c.nUptime;
}

class ServerStats : public userroad::Road {};

TEST_F(ServerStats, ItemCarriesEachCountAtItsOffset) {
  KADU10CORE_CONTROL* c = core();
  const uint32_t aTotals[KADU10INVENTORY_TOTALS] = {1001, 1002, 1003, 1004, 1005};
  for (uint32_t n = 0; n < KADU10INVENTORY_TOTALS; ++n) c->oInventory.aTotals[n] = aTotals[n];
  c->oInventory.nOpenConsignments = 1006;
  c->oStats.add(&c->oStats, 300, 200, 120);
  c->oStats.tStart = time(nullptr) - 60;
  auto pAdmin = LogOn("brindlecot");
  const tcptest::Reply r = pAdmin->Call(KADU10_SRVREQ_GETSTATS);
  ASSERT_EQ(r.oHead.rc, 0);
  ASSERT_EQ(r.aPayload.size(), 152u);
  auto u32 = [&](size_t n) {
    uint32_t v;
    std::memcpy(&v, r.aPayload.data() + n, 4);
    return letoh32(v);
  };
  auto u64 = [&](size_t n) {
    uint64_t v;
    std::memcpy(&v, r.aPayload.data() + n, 8);
    return letoh64(v);
  };
  EXPECT_EQ(u64(0), 120u);
  EXPECT_EQ(u64(8), 300u);
  EXPECT_EQ(u64(16), 200u);
  EXPECT_GE(u32(24), 60u);
  EXPECT_LE(u32(28), 120u);
  EXPECT_GE(u32(28), 100u);
  EXPECT_EQ(u32(44), 1000u);
  EXPECT_EQ(u32(56), c->oUser.count(&c->oUser));
  EXPECT_EQ(u32(60), 1u);  // this session
  EXPECT_EQ(u32(52), 1001u);
  EXPECT_EQ(u32(76), 1002u);
  EXPECT_EQ(u32(64), 1003u);
  EXPECT_EQ(u32(68), 1004u);
  EXPECT_EQ(u32(72), 1005u);
  EXPECT_EQ(u32(80), 1006u);
  for (size_t n : {32, 36, 40, 48}) EXPECT_EQ(u32(n), 0u) << n;  // no customer area here
  for (size_t n = 84; n < 152; n += 4) EXPECT_EQ(u32(n), 0u) << n;
}

}  // namespace
