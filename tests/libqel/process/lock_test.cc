#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "QEL/QELByteOrder.h"
#include "QEL/QELLock.h"

TEST(QELLock, CountReturnsValueAfterEachChange) {
  QELLOCK_CONTROL o;
  ASSERT_EQ(QELLock_Init(&o), 1);
  EXPECT_EQ(o.bLockInit, 1u);
  EXPECT_EQ(o.count(&o, 1), 1u);
  EXPECT_EQ(o.count(&o, 5), 6u);
  EXPECT_EQ(o.count(&o, -1), 5u);
  EXPECT_EQ(o.count(&o, -5), 0u);
  EXPECT_EQ(o.term(&o), 1);
}

TEST(QELLock, CountIsExactUnderContention) {
  QELLOCK_CONTROL o;
  QELLock_Init(&o);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&o] {
      for (int i = 0; i < 10000; ++i) {
        o.count(&o, 2);
        o.count(&o, -1);
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(o.nCount, 8u * 10000u);
}

// The hand-off lock ---------------------------------------------------------

namespace {

using SteadyClock = std::chrono::steady_clock;

// Polls until f() holds, for at most 30 s.
template <typename F>
bool Eventually(F f) {
  const auto tEnd = SteadyClock::now() + std::chrono::seconds(30);
  while (!f()) {
    if (SteadyClock::now() > tEnd) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

bool Parked(QELLOCK_CONTROL* p) { return (__atomic_load_n(&p->nWord, __ATOMIC_ACQUIRE) & QELLOCK_PARKED) != 0; }

}  // namespace

TEST(QELLockHandOff, ZeroedAfterInitIsFreeAndCountsLikeAnyLock) {
  QELLOCK_CONTROL o;
  ASSERT_EQ(QELLock_InitHandOff(&o), 1);
  EXPECT_EQ(o.nWord, 0u);
  EXPECT_EQ(o.count(&o, 3), 3u);
  EXPECT_EQ(o.count(&o, -1), 2u);
  EXPECT_EQ(o.nWord, 0u) << "count left the lock held";
}

// More threads than cores, so that waiters park as well as spin; each
// holds the lock across a read, a pause and a write of plain counters.
TEST(QELLockHandOff, OneHolderAtATimeUnderContention) {
  QELLOCK_CONTROL o;
  QELLock_InitHandOff(&o);
  const int nThreads = static_cast<int>(std::max(4u, 2 * std::thread::hardware_concurrency()));
  constexpr int kRounds = 3000;
  uint64_t nTotal = 0;
  int nInside = 0, nMostInside = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < nThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        o.lock(&o);
        nMostInside = std::max(nMostInside, ++nInside);
        const uint64_t n = nTotal;
        if (i % 64 == 0) std::this_thread::yield();  // a holder that is preempted
        nTotal = n + 1;
        --nInside;
        o.unlock(&o);
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(nTotal, uint64_t{kRounds} * static_cast<uint64_t>(nThreads));
  EXPECT_EQ(nMostInside, 1);
  EXPECT_EQ(o.nWord, 0u);
  EXPECT_EQ(o.pHead, nullptr);
}

// A release (the hand-off period has passed since the lock was made) hands
// the lock to the longest-parked waiter: the releaser, taking it straight
// back, gets it only after that waiter has had it and let it go, though a
// lock that goes to whoever asks first would give it back to the releaser
// before the woken waiter ran.
TEST(QELLockHandOff, AReleaseHandsTheLockToTheLongestParkedWaiter) {
  QELLOCK_CONTROL o;
  QELLock_InitHandOff(&o);
  std::atomic<int> nInside{0}, nMostInside{0};
  auto Enter = [&] {
    const int n = ++nInside;
    nMostInside = std::max(nMostInside.load(), n);
  };
  std::mutex mOrder;
  std::vector<char> aOrder;
  auto Waiter = [&](char c) {
    o.lock(&o);
    Enter();
    {
      std::lock_guard<std::mutex> g(mOrder);
      aOrder.push_back(c);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // room for a second holder to show
    --nInside;
    o.unlock(&o);
  };
  o.lock(&o);
  Enter();
  std::thread first(Waiter, 'A');
  ASSERT_TRUE(Eventually([&] { return Parked(&o); }));
  std::thread second(Waiter, 'B');
  ASSERT_TRUE(Eventually(
      [&] { return __atomic_load_n(&o.pTail, __ATOMIC_ACQUIRE) != __atomic_load_n(&o.pHead, __ATOMIC_ACQUIRE); }));
  --nInside;
  o.unlock(&o);
  o.lock(&o);
  Enter();
  std::vector<char> aSeen;
  {
    std::lock_guard<std::mutex> g(mOrder);
    aSeen = aOrder;
  }
  --nInside;
  o.unlock(&o);
  first.join();
  second.join();
  ASSERT_FALSE(aSeen.empty()) << "the releaser took the lock back before any parked waiter had it";
  EXPECT_EQ(aSeen.front(), 'A') << "the waiter parked later was served first";
  EXPECT_EQ(nMostInside.load(), 1);
  EXPECT_EQ(o.nWord, 0u);
}

// Threads that hold the lock in turn and take it again at once, beside
// waiters that come to it now and then: every waiter is served, and none
// waits longer than a bound far above a hand-off period (a waiter that
// is passed over waits until the hogs stop, many seconds).
TEST(QELLockHandOff, EveryWaiterIsServedBesideThreadsThatRetakeAtOnce) {
  QELLOCK_CONTROL o;
  QELLock_InitHandOff(&o);
  std::atomic<bool> bStop{false};
  std::atomic<int> nWaitersDone{0};
  constexpr int kHogs = 4, kWaiters = 8, kTakes = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kHogs; ++t)
    threads.emplace_back([&] {
      while (!bStop) {
        o.lock(&o);
        const auto tUntil = SteadyClock::now() + std::chrono::microseconds(20);
        while (SteadyClock::now() < tUntil) {
        }
        o.unlock(&o);
      }
    });
  std::vector<double> aLongest(kWaiters, 0);
  for (int t = 0; t < kWaiters; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kTakes && !bStop; ++i) {
        const auto t0 = SteadyClock::now();
        o.lock(&o);
        aLongest[static_cast<size_t>(t)] =
            std::max(aLongest[static_cast<size_t>(t)], std::chrono::duration<double>(SteadyClock::now() - t0).count());
        o.unlock(&o);
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
      ++nWaitersDone;
    });
  // The hogs stop when the waiters are done, or after 60 s (a starved waiter).
  const auto tEnd = SteadyClock::now() + std::chrono::seconds(60);
  while (nWaitersDone < kWaiters && SteadyClock::now() < tEnd)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const bool bAllServed = nWaitersDone == kWaiters;
  bStop = true;
  for (auto& th : threads) th.join();
  EXPECT_TRUE(bAllServed);
  const double nLongest = *std::max_element(aLongest.begin(), aLongest.end());
  EXPECT_LT(nLongest, 5.0) << "a waiter was passed over for " << nLongest << " s";
  EXPECT_EQ(o.nWord, 0u);
}

// The hand-off lock's shared side ------------------------------------------

namespace {

uint32_t Shared(QELLOCK_CONTROL* p) { return __atomic_load_n(&p->nShared, __ATOMIC_SEQ_CST); }
uint32_t SharedParked(QELLOCK_CONTROL* p) { return __atomic_load_n(&p->nSharedParked, __ATOMIC_SEQ_CST); }

}  // namespace

// Shared holds go in beside each other at once; a plain lock's "shared"
// hold is its one hold.
TEST(QELLockShared, SharedHoldsGoInBesideEachOther) {
  QELLOCK_CONTROL o;
  QELLock_InitHandOff(&o);
  QELLock_LockShared(&o);
  std::atomic<bool> bIn{false};
  std::thread other([&] {
    QELLock_LockShared(&o);
    bIn = true;
    QELLock_UnLockShared(&o);
  });
  EXPECT_TRUE(Eventually([&] { return bIn.load(); })) << "a second shared hold waited for the first";
  other.join();
  QELLock_UnLockShared(&o);
  EXPECT_EQ(Shared(&o), 0u);
  EXPECT_EQ(o.nWord, 0u);

  QELLOCK_CONTROL oPlain;
  QELLock_Init(&oPlain);
  QELLock_LockShared(&oPlain);
  EXPECT_NE(pthread_mutex_trylock(&oPlain.mLock), 0) << "a plain lock's shared hold is not its hold";
  QELLock_UnLockShared(&oPlain);
  EXPECT_EQ(pthread_mutex_trylock(&oPlain.mLock), 0);
  pthread_mutex_unlock(&oPlain.mLock);
}

// The holder waits for the shared holds in, and keeps new ones out; those
// that came while it waited or ran go in when it lets go, before the next
// holder, which then waits for them.
TEST(QELLockShared, AHolderWaitsForSharedHoldsAndLetsInThoseThatCameMeanwhile) {
  QELLOCK_CONTROL o;
  QELLock_InitHandOff(&o);
  std::mutex mOrder;
  std::vector<std::string> aOrder;
  auto Note = [&](const char* ps) {
    std::lock_guard<std::mutex> g(mOrder);
    aOrder.emplace_back(ps);
  };
  QELLock_LockShared(&o);
  std::thread holder([&] {
    o.lock(&o);
    Note("holder in");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Note("holder out");
    o.unlock(&o);
  });
  ASSERT_TRUE(Eventually([&] { return __atomic_load_n(&o.nHolderIn, __ATOMIC_SEQ_CST) != 0; }));
  std::thread reader([&] {
    QELLock_LockShared(&o);
    Note("reader in");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Note("reader out");
    QELLock_UnLockShared(&o);
  });
  ASSERT_TRUE(Eventually([&] { return SharedParked(&o) == 1; }));
  std::thread next([&] {
    ASSERT_TRUE(Eventually([&] { return Parked(&o); }));
    Note("next waits");
  });
  // The next holder parks behind the first, which holds the word.
  std::thread nextHolder([&] {
    o.lock(&o);
    Note("next in");
    o.unlock(&o);
  });
  next.join();
  {
    std::lock_guard<std::mutex> g(mOrder);
    EXPECT_EQ(aOrder, std::vector<std::string>{"next waits"}) << "the holder went in beside a shared hold";
  }
  QELLock_UnLockShared(&o);
  holder.join();
  reader.join();
  nextHolder.join();
  const std::vector<std::string> aWant = {"next waits", "holder in",  "holder out",
                                          "reader in",  "reader out", "next in"};
  EXPECT_EQ(aOrder, aWant);
  EXPECT_EQ(Shared(&o), 0u);
  EXPECT_EQ(o.nWord, 0u);
  EXPECT_EQ(o.nHolderIn, 0u);
}

// Holders and shared holders of every kind under contention: a holder is
// always alone, each side is served though the other never pauses, and no
// one waits longer than a bound far above a turn (a side passed over waits
// until the other stops, many seconds).
TEST(QELLockShared, HoldersAloneAndBothSidesServedUnderContention) {
  QELLOCK_CONTROL o;
  QELLock_InitHandOff(&o);
  const int nEach = static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
  constexpr int kTakes = 400;
  std::atomic<int> nShared{0}, nHolders{0}, nBad{0};
  std::atomic<int> nDone{0};
  std::vector<double> aLongest(static_cast<size_t>(2 * nEach), 0);
  auto Busy = [](int nMicros) {
    const auto tUntil = SteadyClock::now() + std::chrono::microseconds(nMicros);
    while (SteadyClock::now() < tUntil) {
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 2 * nEach; ++t)
    threads.emplace_back([&, t] {
      const bool bShared = t % 2 == 0;
      double& nLongest = aLongest[static_cast<size_t>(t)];
      for (int i = 0; i < kTakes; ++i) {
        const auto t0 = SteadyClock::now();
        if (bShared) {
          QELLock_LockShared(&o);
          nLongest = std::max(nLongest, std::chrono::duration<double>(SteadyClock::now() - t0).count());
          ++nShared;
          if (nHolders != 0) ++nBad;
          Busy(10);
          --nShared;
          QELLock_UnLockShared(&o);
        } else {
          o.lock(&o);
          nLongest = std::max(nLongest, std::chrono::duration<double>(SteadyClock::now() - t0).count());
          if (++nHolders != 1 || nShared != 0) ++nBad;
          Busy(10);
          --nHolders;
          o.unlock(&o);
        }
      }
      ++nDone;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(nDone.load(), 2 * nEach);
  EXPECT_EQ(nBad.load(), 0) << "a holder ran beside another or beside a shared hold";
  const double nLongest = *std::max_element(aLongest.begin(), aLongest.end());
  EXPECT_LT(nLongest, 5.0) << "a waiter was passed over for " << nLongest << " s";
  EXPECT_EQ(Shared(&o), 0u);
  EXPECT_EQ(o.nSharedParked, 0u);
  EXPECT_EQ(o.nWord, 0u);
}

TEST(QELByteOrder, LittleEndianHelpers) {
  const uint32_t n = 0x11223344;
  uint32_t le = htole32(n);
  const auto* leBytes = reinterpret_cast<const unsigned char*>(&le);
  EXPECT_EQ(leBytes[0], 0x44);
  EXPECT_EQ(letoh32(le), n);
  EXPECT_EQ(letoh16(htole16(0xABCD)), 0xABCD);
  EXPECT_EQ(letoh64(htole64(0x0102030405060708ull)), 0x0102030405060708ull);
  EXPECT_EQ(bswap32(0x11223344u), 0x44332211u);
}
