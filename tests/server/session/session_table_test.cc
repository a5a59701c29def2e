// The session table on its own: slots handed out and released by many
// threads at once, without a server around it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "QEL/QELTCPServer.h"
#include "session/KADU10Thread.h"

// Sessions ending together each log the allocator's figures. Under a
// sanitizer the very first reading set glibc's malloc state up without a
// lock and crashed now and then; the control record is not Init'ed here, so
// nothing has taken a reading before the threads do.
TEST(KADU10SessionTable, SessionsEndingTogetherReadTheMemoryFiguresSafely) {
  auto p = std::make_unique<KADU10THREAD_CONTROL>();
  std::memset(p.get(), 0, sizeof(*p));
  p->nFlags = KADU10THREAD_FLAG_TERMINATED;  // Free stops before the table lock
  constexpr int kThreads = 8;
  std::atomic<int> nReady{0};
  std::vector<std::thread> aThreads;
  for (int i = 0; i < kThreads; ++i)
    aThreads.emplace_back([&, i] {
      ++nReady;
      while (nReady.load() < kThreads) std::this_thread::yield();
      KADU10ThreadControl_Free(p.get(), &p->aSlots[i]);
    });
  for (std::thread& t : aThreads) t.join();
  SUCCEED();
}

// Scans stop at the highest slot ever handed out. A session in a high slot
// is still found after the ones below it have ended, and a freed slot is
// handed out again first.
TEST(KADU10SessionTable, ScansReachEverySlotEverHandedOut) {
  auto p = std::make_unique<KADU10THREAD_CONTROL>();
  std::memset(p.get(), 0, sizeof(*p));
  ASSERT_EQ(KADU10ThreadControl_Init(p.get(), nullptr), 1);
  auto pServer = std::make_unique<QELTCPSERVER_CONTROL>();
  std::memset(pServer.get(), 0, sizeof(*pServer));
  QELLock_Init(&pServer->oLock);
  EXPECT_TRUE(KADU10ThreadControl_SlotsSeen(p.get()).empty());
  KADU10THREAD_SLOT* aSlot[3];
  for (KADU10THREAD_SLOT*& pSlot : aSlot) {
    pSlot = KADU10ThreadControl_Alloc(p.get());
    ASSERT_NE(pSlot, nullptr);
    pSlot->oConnection.pServer = pServer.get();
    pSlot->oConnection.nSocket = -1;
    pSlot->nSlotFlags |= KADU10THREAD_SLOT_LIVE;
    std::memcpy(pSlot->oSession.oLogon.userid, "scanner", 7);
  }
  EXPECT_EQ(KADU10ThreadControl_SlotsSeen(p.get()).size(), 3u);
  KADU10ThreadControl_Free(p.get(), aSlot[0]);
  KADU10ThreadControl_Free(p.get(), aSlot[1]);
  EXPECT_EQ(KADU10ThreadControl_CountLoggedOn(p.get(), "scanner"), 1u);
  EXPECT_EQ(KADU10ThreadControl_Alloc(p.get()), aSlot[0]);
  EXPECT_EQ(KADU10ThreadControl_SlotsSeen(p.get()).size(), 3u);
  aSlot[2]->oConnection.oStats.tLastTime = 1000;
  ASSERT_EQ(KADU10ThreadControl_TimeoutAt(p.get(), 1000 + KADU10THREAD_IDLE_EXEMPT + 1), 1);
  EXPECT_NE(aSlot[2]->nSlotFlags & KADU10THREAD_SLOT_CLOSING, 0);
  p->term(p.get());
  QELLock_Term(&pServer->oLock);
}
