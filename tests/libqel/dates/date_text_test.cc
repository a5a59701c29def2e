/*
 * Checks the text forms of times, packed dates and second counts. Each plain helper returns a text
 * it holds itself, while each R form writes into a caller's buffer of a given length and returns
 * the text. A time of 0 reads as Not-Set and a time that cannot be converted reads as **ERROR**. A
 * null format gives the long weekday, month, day and year form, and each case runs under a
 * ScopedTZ for its zone.
 */
#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <string>

#include "QEL/QELByteOrder.h"
#include "QEL/QELDate.h"
#include "libqel/scoped_tz.h"

TEST(QELTimeText, TimeTexts) {
  const time_t t2025 = UtcTime(2025, 1, 1);
  struct Case {
    const char* psZone;
    time_t t;
    const char* psFormat;
    const char* psExpected;
  };
  // A zero time gives Not-Set whatever the format. In the Berlin summer case, 12:00 UTC on July 1
  // is 14:00 CEST.
  const Case cases[] = {
      {kTzUtc, 0, nullptr, "Not-Set"},
      {kTzUtc, 0, "%Y", "Not-Set"},
      {kTzUtc, t2025, nullptr, "Wednesday, January 01, 2025 - 00:00:00"},
      {kTzBerlin, t2025, nullptr, "Wednesday, January 01, 2025 - 01:00:00"},
      {kTzNewYork, t2025, nullptr, "Tuesday, December 31, 2024 - 19:00:00"},
      {kTzBerlin, UtcTime(2025, 7, 1, 12), "%Y-%m-%d %H:%M %Z", "2025-07-01 14:00 CEST"},
      {kTzUtc, t2025, "", ""},
  };
  for (const auto& c : cases) {
    ScopedTZ tz(c.psZone);
    SCOPED_TRACE(testing::Message() << c.psZone << " " << c.t);
    EXPECT_STREQ(QELTimeAsString64(c.t, c.psFormat), c.psExpected);
    // The 32-bit forms get the same cases through a cast, which works only because each time here
    // fits in 32 bits.
    EXPECT_STREQ(QELTimeAsString(static_cast<uint32_t>(c.t), c.psFormat), c.psExpected);
    std::array<char, QEL_TIMETEXT_SIZE> a{};
    EXPECT_STREQ(QELTimeAsStringR64(c.t, a.data(), a.size(), c.psFormat), c.psExpected);
    EXPECT_STREQ(QELTimeAsStringR(static_cast<uint32_t>(c.t), a.data(), a.size(), c.psFormat), c.psExpected);
  }
}

TEST(QELTimeText, ThirtyTwoBitTimesAreUnsignedAndHugeTimesFail) {
  ScopedTZ tz(kTzUtc);
  // The 32-bit argument is unsigned, so 0xFFFFFFFF is 4294967295 seconds after 1970, a date in
  // 2106 rather than one before 1970.
  EXPECT_STREQ(QELTimeAsString(0xFFFFFFFFu, nullptr), "Sunday, February 07, 2106 - 06:28:15");
  EXPECT_STREQ(QELTimeAsString64(LLONG_MAX, nullptr), "**ERROR**");
}

// The R forms never write past the caller's length and always terminate.
TEST(QELTimeText, ShortBuffersAreCutOrLeftEmpty) {
  ScopedTZ tz(kTzUtc);
  struct Case {
    size_t nLength;
    time_t t;
    const char* psExpected;
  };
  // At length 4, "Not-Set" is cut to "Not" plus its NUL. At length 10 the default date text is far
  // longer, so strftime produces nothing and the buffer is left empty.
  const Case cases[] = {
      {4, 0, "Not"},
      {8, 0, "Not-Set"},
      {5, LLONG_MAX, "**ER"},
      {10, UtcTime(2025, 1, 1), ""},  // strftime does not fit: empty, not garbage
  };
  for (const auto& c : cases) {
    std::array<char, 64> a;
    a.fill('#');
    QELTimeAsStringR64(c.t, a.data(), c.nLength, nullptr);
    EXPECT_STREQ(a.data(), c.psExpected) << c.nLength;
    // The byte at the given length keeps its '#', so nothing is written past it.
    EXPECT_EQ(a[c.nLength], '#') << c.nLength;
  }
  char c = '#';
  // At length zero none of the R forms writes anything, not even a NUL.
  QELTimeAsStringR64(0, &c, 0, nullptr);
  const QEL_DATE oDate{};
  QELDateAsStringR(&oDate, &c, 0, nullptr);
  QELSecondsAsStringR(5, &c, 0);
  EXPECT_EQ(c, '#');
}

TEST(QELTimeText, DateTexts) {
  QEL_DATE oPacked{}, oLegacy{}, oZero{};
  QELDateMake(&oPacked, 2025, 12, 31);
  // htole32 puts the legacy time word in record byte order on any host.
  oLegacy.nWord = htole32(static_cast<uint32_t>(UtcTime(2025, 7, 1, 2)));
  struct Case {
    const char* psZone;
    const QEL_DATE* pDate;
    const char* psFormat;
    const char* psExpected;
  };
  // A zero word is formatted as time 0 rather than Not-Set, so New York shows December 31, 1969.
  // The legacy word is 02:00 UTC on July 1, which in New York is still June 30, hence 2025-06-30
  // 01:00:01.
  const Case cases[] = {
      {kTzUtc, &oPacked, nullptr, "Wednesday, December 31, 2025"},
      {kTzBerlin, &oPacked, "%d.%m.%Y %H:%M:%S", "31.12.2025 01:00:01"},
      {kTzUtc, &oZero, nullptr, "Thursday, January 01, 1970"},
      {kTzBerlin, &oZero, nullptr, "Thursday, January 01, 1970"},
      {kTzNewYork, &oZero, nullptr, "Wednesday, December 31, 1969"},
      {kTzUtc, &oLegacy, "%Y-%m-%d %H:%M:%S", "2025-07-01 01:00:01"},
      {kTzNewYork, &oLegacy, "%Y-%m-%d %H:%M:%S", "2025-06-30 01:00:01"},
  };
  for (const auto& c : cases) {
    ScopedTZ tz(c.psZone);
    SCOPED_TRACE(c.psZone);
    EXPECT_STREQ(QELDateAsString(c.pDate, c.psFormat), c.psExpected);
    std::array<char, 40> a{};
    EXPECT_STREQ(QELDateAsStringR(c.pDate, a.data(), a.size(), c.psFormat), c.psExpected);
  }
}

TEST(QELTimeText, EachTextHelperKeepsItsOwnBuffer) {
  ScopedTZ tz(kTzUtc);
  QEL_DATE o{};
  QELDateMake(&o, 2025, 12, 31);
  // All four texts are fetched before any is read, and each must still hold its own value
  // afterwards.
  const char* psTime = QELTimeAsString(0, nullptr);
  const char* psTime64 = QELTimeAsString64(UtcTime(2025, 1, 1), "%Y");
  const char* psDate = QELDateAsString(&o, "%d");
  const char* psSeconds = QELSecondsAsString(61);
  EXPECT_STREQ(psTime, "Not-Set");
  EXPECT_STREQ(psTime64, "2025");
  EXPECT_STREQ(psDate, "31");
  EXPECT_STREQ(psSeconds, "0 days, 0 hours, 1 minutes, 1 seconds");
}

TEST(QELTimeText, SecondsTexts) {
  struct Case {
    uint32_t n;
    const char* psExpected;
  };
  // For UINT32_MAX: 4294967295 = 49710 × 86400 + 23295, and 23295 = 6 × 3600 + 28 × 60 + 15.
  const Case cases[] = {
      {0, "0 days, 0 hours, 0 minutes, 0 seconds"},     {59, "0 days, 0 hours, 0 minutes, 59 seconds"},
      {3600, "0 days, 1 hours, 0 minutes, 0 seconds"},  {86399, "0 days, 23 hours, 59 minutes, 59 seconds"},
      {90061, "1 days, 1 hours, 1 minutes, 1 seconds"}, {UINT32_MAX, "49710 days, 6 hours, 28 minutes, 15 seconds"},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(QELSecondsAsString(c.n), c.psExpected);
    std::array<char, QEL_TIMETEXT_SIZE> a{};
    EXPECT_STREQ(QELSecondsAsStringR(c.n, a.data(), a.size()), c.psExpected);
  }
  std::array<char, 8> a{};
  // Eight bytes hold seven characters and the NUL, so the text is cut after "1 days,".
  EXPECT_STREQ(QELSecondsAsStringR(90061, a.data(), a.size()), "1 days,");
}
