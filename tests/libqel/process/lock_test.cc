#include <gtest/gtest.h>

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
