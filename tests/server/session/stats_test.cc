/*
 * Checks that KADU10STATS_CONTROL keeps its sent, received and request totals in 64 bits and stops
 * adding once term has run.
 */
#include <gtest/gtest.h>

#include "session/KADU10Stats.h"

// Two adds of 4,000,000,000 sent bytes give 8,000,000,000, which no 32-bit total could hold.
// Uptime read straight after Init is 0 or 1 second.
TEST(KADU10Stats, AddsTrafficUntilTerminated) {
  KADU10STATS_CONTROL o;
  ASSERT_EQ(KADU10StatsControl_Init(&o), 1);
  EXPECT_LE(o.uptime(&o), 1u);
  o.add(&o, 4000000000u, 10, 1);
  o.add(&o, 4000000000u, 20, 2);
  EXPECT_EQ(o.nSent, 8000000000u) << "the totals are 64-bit";
  EXPECT_EQ(o.nReceived, 30u);
  EXPECT_EQ(o.nRequests, 3u);
  o.term(&o);
  o.add(&o, 1, 1, 1);
  EXPECT_EQ(o.nRequests, 3u) << "traffic after Term is not counted";
}
