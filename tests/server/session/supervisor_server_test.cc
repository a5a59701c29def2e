// The supervisor's passes on a real database home.
#include <gtest/gtest.h>

#include "KADU10Core.h"
#include "server/db_home.h"
#include "session/KADU10Supervisor.h"

// With six ticks a minute, ticks 1 to 12 hold two heartbeats (1 and 7), each a row in pHeartbeat.
// Tick 1 also measures the home; after nTotal is reset, ticks 2 to 180 leave it at 0 and tick 181,
// half an hour of ticks on, measures again.
TEST(SupervisorServer, HeartbeatEachMinuteAndHealthReportEachHalfHour) {
  OpenHome oHome;
  ASSERT_EQ(oHome.Open(), 1);
  KADU10CORE_CONTROL* pCore = oHome.core();
  ASSERT_EQ(KADU10HealthControl_Init(&pCore->oHealth, &pCore->oDB), 1);
  KADU10BPFMap_Init(&pCore->oBPFMap);
  ASSERT_NE(pCore->oDB.pHeartbeat, nullptr);
  KADU10SUPERVISOR_CONTROL& o = pCore->oSupervisor;
  o.pCore = pCore;
  pCore->oHealth.nTotal = 0;

  const time_t tNow = time(nullptr);
  for (uint32_t nTick = 1; nTick <= 12; ++nTick) KADU10SupervisorControl_Pass(&o, nTick, tNow);
  EXPECT_EQ(KADU10DBCount(pCore->oDB.pHeartbeat), 2u);  // ticks 1 and 7
  EXPECT_GT(pCore->oHealth.nTotal, 0u);                 // tick 1 measured the home

  pCore->oHealth.nTotal = 0;
  for (uint32_t nTick = 2; nTick <= 180; ++nTick) KADU10SupervisorControl_Pass(&o, nTick, tNow);
  EXPECT_EQ(pCore->oHealth.nTotal, 0u);
  KADU10SupervisorControl_Pass(&o, 181, tNow);
  EXPECT_GT(pCore->oHealth.nTotal, 0u);
}
