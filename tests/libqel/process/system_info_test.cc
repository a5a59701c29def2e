/*
 * Checks QELGetDiskSpace and QELGetMemeoryUsage against the running system, comparing the memory
 * figures with the VmRSS line of /proc/self/status that StatusResidentBytes reads.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "QEL/QELSystemInfo.h"

namespace {

// VmRSS of /proc/self/status, in bytes.
uint64_t StatusResidentBytes() {
  FILE* p = std::fopen("/proc/self/status", "r");
  if (p == nullptr) return 0;
  char sLine[256];
  unsigned long long nKB = 0;
  while (std::fgets(sLine, sizeof(sLine), p))
    if (std::sscanf(sLine, "VmRSS: %llu kB", &nKB) == 1) break;
  std::fclose(p);
  return nKB * 1024;
}

TEST(QELGetDiskSpace, FiguresAreConsistent) {
  uint64_t nTotal = 1, nFree = 1, nAvailable = 1;
  ASSERT_EQ(QELGetDiskSpace("/", &nTotal, &nFree, &nAvailable), 1);
  EXPECT_GT(nTotal, 0u);
  EXPECT_LE(nFree, nTotal);
  EXPECT_LE(nAvailable, nFree);
  EXPECT_EQ(QELGetDiskSpace("/", nullptr, nullptr, nullptr), 1);
}

TEST(QELGetDiskSpace, FailureClearsEveryFigure) {
  // The figures start at 1, so a sum of 0 shows that each one was cleared.
  uint64_t nTotal = 1, nFree = 1, nAvailable = 1;
  EXPECT_EQ(QELGetDiskSpace("/no/such/path/anywhere", &nTotal, &nFree, &nAvailable), 0);
  EXPECT_EQ(nTotal + nFree + nAvailable, 0u);
}

TEST(QELGetMemeoryUsage, ReportsCurrentAndPeakResidentBytes) {
  uint64_t nSize = 0, nPeak = 0;
  ASSERT_EQ(QELGetMemeoryUsage(&nSize, &nPeak), 1);
  const uint64_t nBefore = nSize;

  constexpr size_t nBlock = 64u << 20;
  std::vector<char> aBlock(nBlock);
  // Writing every byte of the 64 MiB block makes it resident; half of it is the lower bound, to
  // allow for other changes.
  std::memset(aBlock.data(), 1, aBlock.size());
  ASSERT_EQ(QELGetMemeoryUsage(&nSize, &nPeak), 1);
  EXPECT_GE(nSize, nBefore + nBlock / 2);
  EXPECT_GE(nPeak, nSize);
  // The same figure the kernel shows, in bytes (not kilobytes).
  const uint64_t nStatus = StatusResidentBytes();
  // 16 MiB of slack covers the drift between the two readings.
  EXPECT_NEAR(static_cast<double>(nSize), static_cast<double>(nStatus), 16.0 * (1 << 20));

  aBlock = std::vector<char>();
  uint64_t nAfter = 0, nPeakAfter = 0;
  ASSERT_EQ(QELGetMemeoryUsage(&nAfter, &nPeakAfter), 1);
  EXPECT_GE(nPeakAfter, nBefore + nBlock / 2);  // the peak stays after the memory is returned
}

}  // namespace
