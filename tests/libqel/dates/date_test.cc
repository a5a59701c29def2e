/*
 * Checks the packed date word and the local-time helpers around it. QELDateMake and QELDateUnMake
 * pack and unpack year, month and day, and QELDate_IsValid tells packed words from legacy time
 * values. QELDate, QELTime2Date, QELTimeBOD, QELTimeDayDiff and QELTimeWeekdays2Days convert
 * between time_t and local calendar days, with a zero time argument standing for now. Each
 * zone-dependent case runs under a ScopedTZ for the zone it names. Weekdays2Days is checked
 * against a table and also against WalkWeekdays, a day-by-day reference walk.
 */
#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstring>
#include <vector>

#include "QEL/QELDate.h"
#include "libqel/scoped_tz.h"

namespace {

// Copies the raw in-memory bytes, so the expected arrays check the stored byte layout itself
// rather than the word's numeric value.
std::array<unsigned char, 4> Bytes(const QEL_DATE& o) {
  std::array<unsigned char, 4> a{};
  std::memcpy(a.data(), &o, 4);
  return a;
}

// Returns the word QELDateMake fills in a zero-initialised QEL_DATE; Make's return value is not
// checked here.
QEL_DATE Packed(int nYear, int nMonth, int nDay) {
  QEL_DATE o{};
  QELDateMake(&o, nYear, nMonth, nDay);
  return o;
}

// A word as it lies in a record (little-endian bytes).
QEL_DATE Stored(uint32_t nWord) {
  QEL_DATE o{};
  // The byte order is spelled out with shifts instead of copying nWord, so 0x1F0C07E9 becomes the
  // bytes E9 07 0C 1F on hosts of either byte order.
  const unsigned char a[4] = {static_cast<unsigned char>(nWord), static_cast<unsigned char>(nWord >> 8),
                              static_cast<unsigned char>(nWord >> 16), static_cast<unsigned char>(nWord >> 24)};
  std::memcpy(&o, a, 4);
  return o;
}

}  // namespace

TEST(QELDate, MakeStoresLittleEndianBytesAndUnMakeReadsThemBack) {
  struct Case {
    int y, m, d;
    std::array<unsigned char, 4> bytes;
  };
  // The cases show the layout: year in bytes 0-1, month in the low 4 bits of byte 2, day in the
  // low 6 bits of byte 3, and both top bits (0xC0) set by Make. For 2025-12-31, 2025 = 0x07E9, 12
  // = 0x0C and 31 = 0x1F, so 0x1F | 0xC0 = 0xDF. In the last case 0x12345 keeps 0x2345, 0x1F keeps
  // 0x0F and 0x7F keeps 0x3F.
  const Case cases[] = {
      {2025, 12, 31, {0xE9, 0x07, 0x0C, 0xDF}},
      {1999, 1, 1, {0xCF, 0x07, 0x01, 0xC1}},
      {2024, 2, 29, {0xE8, 0x07, 0x02, 0xDD}},
      {65535, 15, 63, {0xFF, 0xFF, 0x0F, 0xFF}},
      // Out-of-range values are not refused but never spill into the
      // neighbouring fields or the filler.
      {0x12345, 0x1F, 0x7F, {0x45, 0x23, 0x0F, 0xFF}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.y << "-" << c.m << "-" << c.d);
    QEL_DATE o{};
    EXPECT_EQ(QELDateMake(&o, c.y, c.m, c.d), 1);
    EXPECT_EQ(Bytes(o), c.bytes);
    // Even the masked out-of-range values read back as valid, because each of these words has the
    // top marker bit that IsValid reads.
    EXPECT_EQ(QELDate_IsValid(&o), 1);
  }
  int y = 0, m = 0, d = 0;
  const QEL_DATE o = Packed(2025, 12, 31);
  EXPECT_EQ(QELDateUnMake(&o, &y, &m, &d), 1);
  EXPECT_EQ(y, 2025);
  EXPECT_EQ(m, 12);
  EXPECT_EQ(d, 31);
}

TEST(QELDate, UnMakeIgnoresMarkerBits) {
  const QEL_DATE o = Stored(0x1F0C07E9);  // 2025-12-31 without valid and flag
  int y = 0, m = 0, d = 0;
  QELDateUnMake(&o, &y, &m, &d);
  EXPECT_EQ(y, 2025);
  EXPECT_EQ(m, 12);
  EXPECT_EQ(d, 31);
  // With bit 31 clear the word is not valid, yet UnMake still decodes its fields, so UnMake alone
  // cannot tell a packed date from something else.
  EXPECT_EQ(QELDate_IsValid(&o), 0);
}

TEST(QELDate, IsValidIsBit31Only) {
  struct Case {
    uint32_t nWord;
    int nValid;
  };
  // Only bit 31 counts. 1735689600 is below 2^31, so a legacy time value of that size reads as not
  // valid. QEL_DATE_VALID with a date gives 0, while QEL_DATE_FLAG alone gives 1.
  const Case cases[] = {
      {0, 0},
      {1735689600, 0},  // legacy time value
      {QEL_DATE_VALID | 0x0C07E9, 0},
      {QEL_DATE_FLAG, 1},
      {0xDF0C07E9, 1},
  };
  for (const auto& c : cases) {
    const QEL_DATE o = Stored(c.nWord);
    EXPECT_EQ(QELDate_IsValid(&o), c.nValid) << std::hex << c.nWord;
  }
}

// Packed dates land on 01:00:01 with the daylight-saving flag 0 (02:00:01
// local in summer); legacy words on 01:00:01 local time of their date.
TEST(QELDate, TimeValueOfPackedZeroAndLegacyWords) {
  struct Case {
    const char* psZone;
    QEL_DATE oDate;
    time_t tExpected;
  };
  // A New York trace: the legacy word holds 2025-07-01 02:00 UTC, which is 22:00 EDT on June 30.
  // That date's 01:00:01 EDT is 05:00:01 UTC. A zero word gives 0, not a time on 1970-01-01.
  const Case cases[] = {
      {kTzUtc, Packed(2025, 12, 31), UtcTime(2025, 12, 31, 1, 0, 1)},
      {kTzUtc, Stored(0), 0},
      {kTzUtc, Stored(static_cast<uint32_t>(UtcTime(2025, 1, 1, 15, 30))), UtcTime(2025, 1, 1, 1, 0, 1)},
      {kTzBerlin, Packed(2025, 1, 15), UtcTime(2025, 1, 15, 0, 0, 1)},
      {kTzBerlin, Packed(2025, 7, 1), UtcTime(2025, 7, 1, 0, 0, 1)},
      {kTzBerlin, Packed(2025, 3, 30), UtcTime(2025, 3, 30, 0, 0, 1)},
      {kTzBerlin, Stored(static_cast<uint32_t>(UtcTime(2025, 7, 1, 12))), UtcTime(2025, 6, 30, 23, 0, 1)},
      {kTzNewYork, Packed(2025, 7, 1), UtcTime(2025, 7, 1, 6, 0, 1)},
      {kTzNewYork, Stored(static_cast<uint32_t>(UtcTime(2025, 7, 1, 2))), UtcTime(2025, 6, 30, 5, 0, 1)},
  };
  for (const auto& c : cases) {
    ScopedTZ tz(c.psZone);
    SCOPED_TRACE(testing::Message() << c.psZone << " word " << std::hex << c.oDate.nWord);
    EXPECT_EQ(QELDate(&c.oDate), c.tExpected);
  }
}

TEST(QELDate, Time2DateTakesTheLocalCalendarDate) {
  const time_t t = UtcTime(2025, 12, 31, 23, 30);
  struct Case {
    const char* psZone;
    std::array<unsigned char, 4> bytes;
  };
  // 23:30 UTC on New Year's Eve is 18:30 in New York, still 2025-12-31. In Berlin it is 00:30 on
  // 2026-01-01: 2026 = 0x07EA, month 1, and day 1 | 0xC0 = 0xC1.
  const Case cases[] = {
      {kTzUtc, {0xE9, 0x07, 0x0C, 0xDF}},
      {kTzNewYork, {0xE9, 0x07, 0x0C, 0xDF}},
      {kTzBerlin, {0xEA, 0x07, 0x01, 0xC1}},  // already 2026-01-01 there
  };
  for (const auto& c : cases) {
    ScopedTZ tz(c.psZone);
    QEL_DATE o{};
    EXPECT_EQ(QELTime2Date(&o, t), 1) << c.psZone;
    EXPECT_EQ(Bytes(o), c.bytes) << c.psZone;
  }
}

TEST(QELDate, Time2DateOfNowAndOfAnUnconvertibleTime) {
  ScopedTZ tz(kTzUtc);
  const time_t tBefore = time(nullptr);
  QEL_DATE o{};
  // Time 0 means now. The result is compared with QELTimeBOD of the clock read on either side,
  // because midnight may pass between the two reads.
  ASSERT_EQ(QELTime2Date(&o, 0), 1);
  const time_t tAfter = time(nullptr);
  const time_t tDate = QELDate(&o);
  EXPECT_TRUE(tDate == QELTimeBOD(tBefore) || tDate == QELTimeBOD(tAfter));

  QEL_DATE oKept = Packed(2020, 2, 2);
  // LLONG_MAX cannot be turned into a calendar time, so Time2Date returns 0 and leaves the
  // caller's date as it was.
  EXPECT_EQ(QELTime2Date(&oKept, LLONG_MAX), 0);
  EXPECT_EQ(Bytes(oKept), Bytes(Packed(2020, 2, 2)));
}

TEST(QELTime, BeginningOfDayFollowsTheOneAmOneRule) {
  {
    ScopedTZ tz(kTzBerlin);
    // Sunday of the March change: 00:30 CET and 23:50 CEST of the same day.
    EXPECT_EQ(QELTimeBOD(UtcTime(2025, 3, 29, 23, 30)), UtcTime(2025, 3, 30, 0, 0, 1));
    // 21:50 UTC is 23:50 CEST on the short March day, and its beginning is still 00:00:01 UTC,
    // that is 01:00:01 with no daylight saving.
    EXPECT_EQ(QELTimeBOD(UtcTime(2025, 3, 30, 21, 50)), UtcTime(2025, 3, 30, 0, 0, 1));
    // 22:59 UTC on October 26 is 23:59 CET. The day's beginning is 00:00:01 UTC, which the clocks
    // showed as 02:00:01 CEST while daylight saving still held.
    EXPECT_EQ(QELTimeBOD(UtcTime(2025, 10, 26, 22, 59)), UtcTime(2025, 10, 26, 0, 0, 1));
  }
  ScopedTZ tz(kTzUtc);
  const time_t tBefore = time(nullptr);
  const time_t tNow = QELTimeBOD(0);
  EXPECT_TRUE(tNow == QELTimeBOD(tBefore) || tNow == QELTimeBOD(time(nullptr)));
  EXPECT_EQ(QELTimeBOD(LLONG_MAX), LLONG_MAX);  // unconvertible: unchanged
}

TEST(QELTime, DayDiffCountsWholeLocalDays) {
  struct Case {
    const char* psZone;
    int aFrom[5];
    int aTo[5];
    int nDays;
  };
  // Days are counted across local midnights, not by 24-hour spans: 23:30 to 00:30 is one day. For
  // the reverse Berlin span, March 29 to October 27 is 2 + 30 + 31 + 30 + 31 + 31 + 30 + 27 = 212
  // days, so the backward direction gives -212.
  const Case cases[] = {
      {kTzUtc, {2025, 6, 10, 0, 0}, {2025, 6, 10, 23, 59}, 0},
      {kTzUtc, {2025, 6, 10, 23, 30}, {2025, 6, 11, 0, 30}, 1},
      {kTzUtc, {2025, 6, 11, 0, 30}, {2025, 6, 10, 23, 30}, -1},
      {kTzUtc, {2025, 1, 1, 12, 0}, {2025, 12, 31, 12, 0}, 364},
      {kTzUtc, {2024, 2, 28, 0, 0}, {2024, 3, 1, 0, 0}, 2},
      // Berlin: the day of the March change has 23 hours, October's 25.
      {kTzBerlin, {2025, 3, 30, 0, 10}, {2025, 3, 30, 23, 50}, 0},
      {kTzBerlin, {2025, 3, 29, 23, 30}, {2025, 3, 30, 0, 30}, 1},
      {kTzBerlin, {2025, 3, 29, 12, 0}, {2025, 4, 2, 12, 0}, 4},
      {kTzBerlin, {2025, 3, 30, 23, 30}, {2025, 3, 31, 0, 30}, 1},
      {kTzBerlin, {2025, 10, 25, 23, 30}, {2025, 10, 27, 0, 30}, 2},
      {kTzBerlin, {2025, 10, 27, 0, 30}, {2025, 3, 29, 23, 30}, -212},
      {kTzNewYork, {2025, 3, 8, 23, 30}, {2025, 3, 9, 23, 30}, 1},
      {kTzNewYork, {2025, 11, 1, 23, 30}, {2025, 11, 2, 0, 30}, 1},
  };
  for (const auto& c : cases) {
    ScopedTZ tz(c.psZone);
    const time_t tFrom = LocalTime(c.aFrom[0], c.aFrom[1], c.aFrom[2], c.aFrom[3], c.aFrom[4]);
    const time_t tTo = LocalTime(c.aTo[0], c.aTo[1], c.aTo[2], c.aTo[3], c.aTo[4]);
    EXPECT_EQ(QELTimeDayDiff(tFrom, tTo), c.nDays)
        << c.psZone << " " << c.aFrom[1] << "/" << c.aFrom[2] << " -> " << c.aTo[1] << "/" << c.aTo[2];
  }
}

TEST(QELTime, DayDiffWithZeroMeansNow) {
  ScopedTZ tz(kTzUtc);
  const time_t tNow = time(nullptr);
  const int nDiff = QELTimeDayDiff(0, tNow + 3 * 86400);
  EXPECT_TRUE(nDiff == 3 || nDiff == 2);  // 2 only when midnight passes in between
  EXPECT_EQ(QELTimeDayDiff(tNow - 10 * 86400, tNow), 10);
}

TEST(QELTime, CompareSecondsThenMicroseconds) {
  struct Case {
    timeval32 a, b;
    int nSign;
  };
  // Only the sign of QELTimeCompare is checked here, because the difference 0x90000000 - 1 is
  // beyond INT_MAX yet must still come out positive. When the difference fits, the seconds
  // difference itself comes back: 200 against 150 gives 50.
  const Case cases[] = {
      {{100, 5}, {100, 5}, 0},
      {{101, 0}, {100, 999999}, 1},
      {{100, 999999}, {101, 0}, -1},
      {{100, 7}, {100, 5}, 1},
      {{100, 5}, {100, 7}, -1},
      // Differences beyond the range of int keep their sign.
      {{0xFFFFFFFFu, 0}, {0, 0}, 1},
      {{0, 0}, {0xFFFFFFFFu, 0}, -1},
      {{0x90000000u, 0}, {1, 0}, 1},
  };
  for (const auto& c : cases) {
    const int n = QELTimeCompare(&c.a, &c.b);
    // (n > 0) - (n < 0) folds any magnitude into -1, 0 or 1 before it is compared with the
    // expected sign.
    EXPECT_EQ((n > 0) - (n < 0), c.nSign) << c.a.tv_sec << "." << c.a.tv_usec << " vs " << c.b.tv_sec;
  }
  const timeval32 a{200, 0}, b{150, 0};
  EXPECT_EQ(QELTimeCompare(&a, &b), 50);
}

TEST(QELTime, TimeOfDayIsNow) {
  const time_t tBefore = time(nullptr);
  timeval32 o{};
  EXPECT_EQ(QELTimeTOD(&o), 1);
  EXPECT_GE(static_cast<time_t>(o.tv_sec), tBefore);
  // time() reads a coarse clock that may trail gettimeofday by a tick.
  EXPECT_LE(static_cast<time_t>(o.tv_sec), time(nullptr) + 1);
  // tv_usec is the fraction of the current second, so it stays below one million.
  EXPECT_LT(o.tv_usec, 1000000u);
}

namespace {

// The walk as described: one step per calendar day.
uint32_t WalkWeekdays(int nStartWeekday, uint32_t nDays, uint32_t nMask) {
  // nResult starts at nDays and grows by one for each masked day passed. It ends as the number of
  // calendar days needed to pass nDays unmasked days.
  uint32_t nResult = nDays, nCounted = 0;
  int nWeekday = nStartWeekday;
  while (nCounted < nDays) {
    // Weekdays run from 0 = Sunday to 6 = Saturday, and the start day itself is never counted.
    // With all seven bits masked, this loop would never end.
    nWeekday = (nWeekday + 1) % 7;
    if (nMask & (1u << nWeekday))
      ++nResult;
    else
      ++nCounted;
  }
  return nResult;
}

}  // namespace

TEST(QELTime, Weekdays2DaysTable) {
  ScopedTZ tz(kTzUtc);
  const time_t tWednesday = UtcTime(2025, 12, 31, 12);
  const time_t tFriday = UtcTime(2026, 1, 2, 12);
  const time_t tThursday = UtcTime(2026, 1, 1, 12);
  const time_t tMonday = UtcTime(2025, 12, 29, 12);
  struct Case {
    time_t tFrom;
    uint32_t nDays, nMask, nExpected;
  };
  // Mask bit n skips weekday n, so 0x41 skips Saturday and Sunday. From Friday, 1 day skips
  // Saturday and Sunday and counts Monday, giving 3. With 0x3F only Saturday counts, so from
  // Monday 1 day takes 5 and 2 days take 12. A mask of all seven days is ignored, and the result
  // is nDays.
  const Case cases[] = {
      {tWednesday, 0, 0x41, 0}, {tWednesday, 5, 0, 5},     {tWednesday, 5, 0x7F, 5},
      {tWednesday, 5, 0xFF, 5},  // bit 7 is no weekday
      {tFriday, 1, 0x41, 3},    {tWednesday, 2, 0x41, 2},  {tWednesday, 3, 0x41, 5},
      {tThursday, 1, 0x60, 3},                                                     // Friday-Saturday weekend
      {tMonday, 10, 0x41, 14},  {tMonday, 100, 0x41, 140}, {tMonday, 1, 0x3F, 5},  // only Saturday is worked
      {tMonday, 2, 0x3F, 12},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QELTimeWeekdays2Days(&c.tFrom, c.nDays, c.nMask), c.nExpected)
        << "from " << c.tFrom << " days " << c.nDays << " mask " << std::hex << c.nMask;
  }
  // A null start, or one that cannot be converted, returns nDays unchanged.
  EXPECT_EQ(QELTimeWeekdays2Days(nullptr, 4, 0x41), 4u);
  const time_t tFar = LLONG_MAX;
  EXPECT_EQ(QELTimeWeekdays2Days(&tFar, 4, 0x41), 4u);
  // Adding the skipped days to UINT32_MAX would wrap around, so the result is capped at UINT32_MAX
  // instead.
  EXPECT_EQ(QELTimeWeekdays2Days(&tMonday, UINT32_MAX, 0x41), UINT32_MAX);  // saturates
}

// Whole weeks are skipped arithmetically; they must agree with the walk.
TEST(QELTime, Weekdays2DaysAgreesWithTheDayByDayWalk) {
  ScopedTZ tz(kTzUtc);
  // nMask stops below 0x7F, so WalkWeekdays never gets an all-masked week it could not finish.
  for (int nStart = 0; nStart < 7; ++nStart) {
    // 4 + nStart makes nStart equal to the weekday number, and noon keeps each start well away
    // from midnight.
    const time_t tFrom = UtcTime(2026, 1, 4 + nStart, 12);  // 2026-01-04 is a Sunday
    for (uint32_t nMask = 1; nMask < 0x7F; ++nMask)
      for (uint32_t nDays = 1; nDays <= 30; ++nDays)
        ASSERT_EQ(QELTimeWeekdays2Days(&tFrom, nDays, nMask), WalkWeekdays(nStart, nDays, nMask))
            << "start " << nStart << " mask " << nMask << " days " << nDays;
  }
}

TEST(QELTime, Weekdays2DaysUsesTheLocalWeekday) {
  // 2025-03-29 23:30 UTC is Saturday in UTC, Sunday 00:30 in Berlin.
  const time_t t = UtcTime(2025, 3, 29, 23, 30);
  {
    ScopedTZ tz(kTzUtc);
    // In UTC the start is Saturday, so Sunday is skipped and Monday counted: 2.
    EXPECT_EQ(QELTimeWeekdays2Days(&t, 1, 0x41), 2u);
  }
  ScopedTZ tz(kTzBerlin);
  // In Berlin the start is already Sunday, so Monday is the first day after it: 1.
  EXPECT_EQ(QELTimeWeekdays2Days(&t, 1, 0x41), 1u);
  const time_t tFriday = LocalTime(2025, 3, 28, 12);
  EXPECT_EQ(QELTimeWeekdays2Days(&tFriday, 1, 0x41), 3u);
  // From Friday: the weekend is skipped, Monday to Friday count 5, the next weekend is skipped,
  // and the next Monday counts the sixth, giving 10 calendar days.
  EXPECT_EQ(QELTimeWeekdays2Days(&tFriday, 6, 0x41), 10u);
}
