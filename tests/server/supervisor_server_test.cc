// The supervisor's duties on a real database home.
#include <gtest/gtest.h>

#include "core/KADU10Core.h"
#include "core/KADU10Supervisor.h"
#include "db_home.h"

TEST(SupervisorServer, HeartbeatOnTheDatabase) {
  OpenHome oHome;
  ASSERT_EQ(oHome.Open(), 1);
  KADU10CORE_CONTROL* pCore = oHome.core();
  ASSERT_EQ(KADU10HealthControl_Init(&pCore->oHealth, &pCore->oDB), 1);
  ASSERT_NE(pCore->oDB.pHeartbeat, nullptr);
  const uint32_t nBefore = KADU10DBCount(pCore->oDB.pHeartbeat);

  // A pass every 5 ms: the heartbeat of the pass after the first.
  ASSERT_EQ(KADU10SupervisorControl_Start(&pCore->oSupervisor, pCore, KADU10SupervisorServerDuties(), nullptr, 5), 1);
  EXPECT_TRUE(WaitFor([&] { return KADU10DBCount(pCore->oDB.pHeartbeat) > nBefore; }));
  KADU10SupervisorControl_Term(&pCore->oSupervisor);
}
