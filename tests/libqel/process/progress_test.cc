/*
 * Drives the batch progress counter with explicit clock values through QELBatchProgress_ClickAt
 * and compares the notice lines that FakeBatch captures. Init must come first, and the first click
 * only starts the clock. A later click prints once more than the interval has passed since the
 * last line. Each line gives the total, the count and rate since the last line, and either rates
 * or percent complete and time left.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "QEL/QELBatchProgress.h"
#include "libqel/fake_batch.h"

namespace {

constexpr time_t T0 = 1700000000;  // the fixed clock of these tests

}  // namespace

TEST(QELBatchProgress, InitSetsTheDefaults) {
  // Any value of KADUPROGRESSDISABLE, even an empty one, makes Init silent, so it is cleared
  // first.
  unsetenv("KADUPROGRESSDISABLE");
  FakeBatch batch;
  QELBATCHPROGRESS_CONTROL o;
  // Filling with 0xAB first shows that Init writes every field checked below.
  std::memset(&o, 0xAB, sizeof(o));
  ASSERT_EQ(QELBatchProgress_Init(&o, batch.get(), 60), 1);
  EXPECT_EQ(o.pBatch, batch.get());
  EXPECT_EQ(o.nSeconds, 60u);
  EXPECT_EQ(o.nCounter, 0u);
  EXPECT_EQ(o.nGoal, 0u);
  EXPECT_EQ(o.nIntegerFlags, 0);
  EXPECT_EQ(o.tStart, 0);
  EXPECT_STREQ(o.sTask, "Main-Task");
  EXPECT_STREQ(o.sNoun, "items");
  EXPECT_EQ(static_cast<unsigned>(o.bSilent), 0u);
  EXPECT_EQ(o.click, &QELBatchProgress_Click);
}

TEST(QELBatchProgress, FirstClickNeverPrints) {
  for (uint32_t nSeconds : {0u, 1u, 30u}) {
    FakeBatch batch;
    QELBATCHPROGRESS_CONTROL o;
    QELBatchProgress_Init(&o, batch.get(), nSeconds);
    EXPECT_EQ(QELBatchProgress_ClickAt(&o, 5, T0), 0);
    EXPECT_EQ(o.nCounter, 5u);
    EXPECT_EQ(o.tStart, T0);
    EXPECT_EQ(o.tLastMessage, T0);
    EXPECT_TRUE(batch.messages().empty()) << nSeconds;
  }
}

TEST(QELBatchProgress, ClickedEverySecondPrintsOnlyAfterTheInterval) {
  FakeBatch batch;
  QELBATCHPROGRESS_CONTROL o;
  QELBatchProgress_Init(&o, batch.get(), 30);
  std::vector<int> printedAt;
  // A line prints only when more than nSeconds have passed since the last one. At 30 the gap
  // equals the interval and nothing prints; at 31 a line prints, and the next gap of 31 lands on
  // 62.
  for (int n = 0; n <= 70; ++n)
    if (QELBatchProgress_ClickAt(&o, 1, T0 + n)) printedAt.push_back(n);
  EXPECT_EQ(printedAt, (std::vector<int>{31, 62}));
  // The recent rate divides the count since the last line by the interval, not by the real gap: 32
  // / 30 = 1.07. The average uses the time since tStart: 32 / 31 = 1.03. The second line gives 31
  // / 30 = 1.03 and 63 / 62 = 1.02.
  const std::vector<CapturedMessage> expected = {
      {QELBATCH_PRINT_NOTICE, 0,
       "[Main-Task] Progress point: 32 items processed in S31. 32 in the last 30 seconds "
       "(1.07/second - 1.03/second-average)"},
      {QELBATCH_PRINT_NOTICE, 0,
       "[Main-Task] Progress point: 63 items processed in M1:02. 31 in the last 30 seconds "
       "(1.03/second - 1.02/second-average)"},
  };
  EXPECT_EQ(batch.messages(), expected);
  EXPECT_EQ(o.nCounterLastMesage, 63u);
  EXPECT_EQ(o.tLastMessage, T0 + 62);
  EXPECT_EQ(o.tStart, T0);
}

// Two clicks: the first starts the clock, the second (later than the
// interval) prints one line.
TEST(QELBatchProgress, ProgressLineTable) {
  struct Case {
    uint64_t nGoal;
    int nFlags;
    uint64_t nFirst, nSecond;
    time_t tAfter;
    const char* psExpected;
  };
  // The first click does not move nCounterLastMesage, so the recent count equals the total. With a
  // goal, time left is the remainder at the average rate: 8,765,433 left at 1,234,567 per 3600
  // seconds is 25,560 seconds, H7:06:00. Flags 2 drops the thousands separators, and elapsed time
  // is written as S, M, H or D by its size.
  const Case cases[] = {
      {1000, 0, 250, 250, 100,
       "[Main-Task] Progress point: 500 items processed in M1:40. 500 in the last 30 seconds "
       "(50.00% complete. M1:40 remaining)"},
      {10000000, 0, 1000000, 234567, 3600,
       "[Main-Task] Progress point: 1,234,567 items processed in H1:00:00. 1,234,567 in the last 30 seconds "
       "(12.35% complete. H7:06:00 remaining)"},
      {10000000, 2, 1000000, 234567, 3600,
       "[Main-Task] Progress point: 1234567 items processed in H1:00:00. 1234567 in the last 30 seconds "
       "(12.35% complete. H7:06:00 remaining)"},
      // Past the goal the remaining time is 0, never a wrapped negative.
      {100, 0, 150, 150, 40,
       "[Main-Task] Progress point: 300 items processed in S40. 300 in the last 30 seconds "
       "(300.00% complete. S0 remaining)"},
      // A goal with nothing done yet reports rates instead.
      {100, 0, 0, 0, 31,
       "[Main-Task] Progress point: 0 items processed in S31. 0 in the last 30 seconds "
       "(0.00/second - 0.00/second-average)"},
      {0, 0, 90000, 10000, 86400,
       "[Main-Task] Progress point: 100,000 items processed in D1:00:00:00. 100,000 in the last 30 seconds "
       "(3333.33/second - 1.16/second-average)"},
  };
  for (const auto& c : cases) {
    FakeBatch batch;
    QELBATCHPROGRESS_CONTROL o;
    QELBatchProgress_Init(&o, batch.get(), 30);
    o.nGoal = c.nGoal;
    o.nIntegerFlags = c.nFlags;
    QELBatchProgress_ClickAt(&o, c.nFirst, T0);
    EXPECT_EQ(QELBatchProgress_ClickAt(&o, c.nSecond, T0 + c.tAfter), 1);
    ASSERT_EQ(batch.messages().size(), 1u);
    EXPECT_EQ(batch.messages()[0], (CapturedMessage{QELBATCH_PRINT_NOTICE, 0, c.psExpected}));
  }
}

TEST(QELBatchProgress, FullTaskAndNounFieldsArePrintedBounded) {
  FakeBatch batch;
  QELBATCHPROGRESS_CONTROL o;
  QELBatchProgress_Init(&o, batch.get(), 10);
  // Filling the name fields with no terminator shows the line prints at most 32 characters of
  // each.
  std::memset(o.sTask, 'T', sizeof(o.sTask));
  std::memset(o.sNoun, 'N', sizeof(o.sNoun));
  QELBatchProgress_ClickAt(&o, 5, T0);
  QELBatchProgress_ClickAt(&o, 5, T0 + 20);
  ASSERT_EQ(batch.messages().size(), 1u);
  EXPECT_EQ(batch.texts()[0], "[" + std::string(32, 'T') + "] Progress point: 10 " + std::string(32, 'N') +
                                  " processed in S20. 10 in the last 10 seconds (1.00/second - 0.50/second-average)");
}

// Silent counters still count and move the time of the last message.
TEST(QELBatchProgress, SilentCountersCountWithoutPrinting) {
  // Only the environment variable sets bSilent; a null batch or a zero interval prints nothing
  // without it.
  enum Mode { kEnvironment, kNoBatch, kNoInterval };
  for (Mode mode : {kEnvironment, kNoBatch, kNoInterval}) {
    FakeBatch batch;
    QELBATCHPROGRESS_CONTROL o;
    if (mode == kEnvironment) setenv("KADUPROGRESSDISABLE", "", 1);
    QELBatchProgress_Init(&o, mode == kNoBatch ? nullptr : batch.get(), mode == kNoInterval ? 0 : 30);
    // Cleared right after Init, so the silence tested below is what Init recorded.
    unsetenv("KADUPROGRESSDISABLE");
    EXPECT_EQ(static_cast<unsigned>(o.bSilent), mode == kEnvironment ? 1u : 0u);
    QELBatchProgress_ClickAt(&o, 3, T0);
    EXPECT_EQ(QELBatchProgress_ClickAt(&o, 4, T0 + 100), 0);
    EXPECT_EQ(o.nCounter, 7u);
    EXPECT_EQ(o.tLastMessage, T0 + 100);
    EXPECT_EQ(o.nCounterLastMesage, 7u);
    EXPECT_TRUE(batch.messages().empty()) << mode;
  }
}

TEST(QELBatchProgress, ClickUsesTheCurrentTime) {
  QELBATCHPROGRESS_CONTROL o;
  QELBatchProgress_Init(&o, nullptr, 30);
  const time_t tBefore = time(nullptr);
  // o.click, which Init sets to QELBatchProgress_Click, reads the clock itself, so tStart must
  // fall between the two readings.
  EXPECT_EQ(o.click(&o, 2), 0);
  EXPECT_GE(o.tStart, tBefore);
  EXPECT_LE(o.tStart, time(nullptr));
  EXPECT_EQ(o.tLastMessage, o.tStart);
  EXPECT_EQ(o.nCounter, 2u);
}
