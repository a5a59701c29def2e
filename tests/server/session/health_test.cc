/*
 * Checks the health texts' formatting and the measuring of a home directory's disk space and the
 * process's memory. Sizes print as whole gigabytes or bytes with thousands separators, while the
 * used percentage comes from the byte counts. A path that cannot be measured reports 0 and leaves
 * the totals at zero; with a zeroed database control Init still succeeds but measures nothing.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "server/db_home.h"
#include "session/KADU10Health.h"

TEST(HealthText, FreeSpaceInGigabytesOfTheTotal) {
  struct Row {
    uint64_t nTotal, nFree;
    const char* psText;
  };
  const uint64_t G = uint64_t{1} << 30;
  const Row aRows[] = {
      {100 * G, 25 * G, "Free Space: 25 GB of 100 GB available [75.00% used]"},
      {4096 * G, 4096 * G, "Free Space: 4,096 GB of 4,096 GB available [0.00% used]"},
      {G - 1, 0, "Free Space: 0 GB of 0 GB available [100.00% used]"},
      {0, 0, "Free Space: 0 GB of 0 GB available [ERR% used]"},
  };
  for (const Row& r : aRows) EXPECT_EQ(KADU10HealthFreeSpaceText(r.nTotal, r.nFree), r.psText);
}

TEST(HealthText, MemoryInBytes) {
  EXPECT_EQ(KADU10HealthMemoryText(123456789, 987654321),
            "Memory Usage: WorkingSet 123,456,789 bytes, PeakWorkingSet 987,654,321 bytes");
}

TEST(Health, MeasuresAReadableHomeAndNothingElse) {
  KADU10HEALTH_CONTROL o{};
  EXPECT_EQ(KADU10HealthControl_MeasureHome(&o, "/nonexistent/velmorand-home"), 0);
  EXPECT_EQ(KADU10HealthControl_MeasureHome(&o, nullptr), 0);
  EXPECT_EQ(o.nTotal, 0u);
  ASSERT_EQ(KADU10HealthControl_MeasureHome(&o, "/tmp"), 1);
  EXPECT_GT(o.nTotal, 0u);
  EXPECT_LE(o.nFree, o.nTotal);
  // Available space never exceeds free space, which never exceeds the total.
  EXPECT_LE(o.nAvailable, o.nFree);
  EXPECT_EQ(KADU10HealthControl_GetMemoryUsage(&o), 1);
}

TEST(Health, InitMeasuresTheDatabaseHome) {
  OpenHome oHome;
  ASSERT_EQ(oHome.Open(), 1);
  KADU10HEALTH_CONTROL o;
  ASSERT_EQ(KADU10HealthControl_Init(&o, oHome.db()), 1);
  EXPECT_GT(o.nTotal, 0u);
  EXPECT_EQ(o.getfreespace(&o), 1);
  EXPECT_EQ(o.getmemoryusage(&o), 1);
  EXPECT_EQ(o.term(&o), 1);
}

TEST(Health, WithoutAnEnvironmentNothingIsMeasured) {
  KADU10DB_CONTROL oDB{};
  KADU10HEALTH_CONTROL o;
  ASSERT_EQ(KADU10HealthControl_Init(&o, &oDB), 1);
  EXPECT_EQ(o.nTotal, 0u);
  EXPECT_EQ(o.getfreespace(&o), 0);
}
