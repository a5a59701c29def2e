// The session table on its own: slots handed out and released by many
// threads at once, without a server around it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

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
