#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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

// Without spinning, with short holds spun for, and with every hold "long".
class QELLockSpin : public ::testing::TestWithParam<uint32_t> {};

TEST_P(QELLockSpin, CountIsExactUnderContention) {
  QELLOCK_CONTROL o;
  QELLock_Init(&o);
  QELLock_SetSpin(&o, GetParam());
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

INSTANTIATE_TEST_SUITE_P(Modes, QELLockSpin, ::testing::Values(0u, 50u, 1u));

// Once holds have been long, a waiter sleeps at once rather than spinning.
TEST(QELLock, AWaiterBehindLongHoldsSleeps) {
  QELLOCK_CONTROL o;
  QELLock_Init(&o);
  QELLock_SetSpin(&o, 50);
  for (int i = 0; i < 3; ++i) {
    o.lock(&o);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    o.unlock(&o);
  }
  o.lock(&o);
  std::atomic<bool> bWaiting{false};
  std::thread waiter([&] {
    bWaiting = true;
    o.lock(&o);
    o.unlock(&o);
  });
  while (!bWaiting) std::this_thread::yield();
  uint32_t nMostSpinning = 0;
  const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (__atomic_load_n(&o.nSleepers, __ATOMIC_RELAXED) == 0 && std::chrono::steady_clock::now() < tEnd)
    nMostSpinning = std::max(nMostSpinning, __atomic_load_n(&o.nSpinners, __ATOMIC_RELAXED));
  EXPECT_EQ(__atomic_load_n(&o.nSleepers, __ATOMIC_RELAXED), 1u);
  o.unlock(&o);
  waiter.join();
  EXPECT_EQ(nMostSpinning, 0u);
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
