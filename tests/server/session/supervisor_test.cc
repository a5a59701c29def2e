/*
 * Drives KADU10SupervisorControl_Pass by hand with chosen tick numbers and clock values, so each
 * duty's schedule is checked without the supervisor thread or real time. The core is zeroed and
 * only the parts a duty touches are set up. A separate case starts the thread through Init and
 * checks that term stops it at once.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "KADU10Core.h"
#include "session/KADU10Supervisor.h"

namespace {

// Counts heartbeat calls; it stands in for oDB.heartbeat so no database is needed.
int g_nHeartbeats = 0;
int Heartbeat(KADU10DB_CONTROL*) { return ++g_nHeartbeats; }

}  // namespace

// Thirteen passes hold three heartbeat ticks: 1, 7 and 13.
TEST(KADU10Supervisor, DutiesFollowTheTicks) {
  auto pCore = std::make_unique<KADU10CORE_CONTROL>();
  std::memset(pCore.get(), 0, sizeof(*pCore));
  KADU10BPFMap_Init(&pCore->oBPFMap);
  pCore->oDB.heartbeat = Heartbeat;
  KADU10SUPERVISOR_CONTROL& o = pCore->oSupervisor;
  o.pCore = pCore.get();
  g_nHeartbeats = 0;
  // The heartbeat falls on ticks 1, 7, 13, ...: once a minute.
  for (uint32_t nTick = 1; nTick <= 13; ++nTick) KADU10SupervisorControl_Pass(&o, nTick, 0);
  EXPECT_EQ(g_nHeartbeats, 3);
}

// term returns 1 well inside 5 seconds and leaves bThread and nTicks at 0.
TEST(KADU10Supervisor, TermEndsTheThreadAtOnce) {
  auto pCore = std::make_unique<KADU10CORE_CONTROL>();
  std::memset(pCore.get(), 0, sizeof(*pCore));
  KADU10SUPERVISOR_CONTROL& o = pCore->oSupervisor;
  ASSERT_EQ(KADU10SupervisorControl_Init(&o, pCore.get()), 1);
  ASSERT_EQ(o.bThread, 1u);
  const auto tStart = std::chrono::steady_clock::now();
  EXPECT_EQ(o.term(&o), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - tStart, std::chrono::seconds(5)) << "Term waits no full period";
  EXPECT_EQ(o.bThread, 0u);
  EXPECT_EQ(o.nTicks, 0u);
}

// The time-out check falls on ticks 1, 61, 121, ...: every 10 minutes, with
// the pass's own clock.
TEST(KADU10Supervisor, IdleSessionsTimeOutOnTheirTicks) {
  auto pCore = std::make_unique<KADU10CORE_CONTROL>();
  std::memset(pCore.get(), 0, sizeof(*pCore));
  KADU10BPFMap_Init(&pCore->oBPFMap);
  // The slot's connection points at this server, so its lock must be set up before a time-out pass
  // touches the slot.
  QELLock_Init(&pCore->oTCPServer.oLock);
  ASSERT_EQ(KADU10ThreadControl_Init(&pCore->oThread, nullptr), 1);
  KADU10THREAD_SLOT* pSlot = KADU10ThreadControl_Alloc(&pCore->oThread);
  ASSERT_NE(pSlot, nullptr);
  KADU10THREAD_SLOT& oSlot = *pSlot;
  oSlot.nSlotFlags = KADU10THREAD_SLOT_INUSE | KADU10THREAD_SLOT_LIVE;
  oSlot.oConnection.pServer = &pCore->oTCPServer;
  oSlot.oConnection.nSocket = -1;
  oSlot.oConnection.oStats.tLastTime = 1000;
  KADU10SUPERVISOR_CONTROL& o = pCore->oSupervisor;
  o.pCore = pCore.get();
  // One second past the idle limit; with a last request at 1000 this is the first time that counts
  // as idle.
  const time_t tIdle = 1000 + KADU10THREAD_IDLE + 1;
  for (uint32_t nTick = 2; nTick <= 60; ++nTick) KADU10SupervisorControl_Pass(&o, nTick, tIdle);
  EXPECT_EQ(oSlot.nSlotFlags & KADU10THREAD_SLOT_CLOSING, 0) << "no check between its ticks";
  // Tick 61 is a check tick, but at tIdle - 1 the slot has been idle for exactly KADU10THREAD_IDLE
  // seconds, which is not yet enough.
  KADU10SupervisorControl_Pass(&o, 61, tIdle - 1);
  EXPECT_EQ(oSlot.nSlotFlags & KADU10THREAD_SLOT_CLOSING, 0) << "600 seconds is not yet idle";
  // Tick 121 is the next check tick; one second later the slot is marked closing.
  KADU10SupervisorControl_Pass(&o, 121, tIdle);
  EXPECT_EQ(oSlot.nSlotFlags & KADU10THREAD_SLOT_CLOSING, KADU10THREAD_SLOT_CLOSING);
  pCore->oThread.term(&pCore->oThread);
}
