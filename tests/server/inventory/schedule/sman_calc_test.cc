// The date calculation of movement-rule schedules, in a zone with daylight
// saving (Europe/Berlin: clocks change on 31 March and 27 October 2024), with
// both weekends.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "QEL/QELDate.h"
#include "db/KADU10DB.h"
#include "inventory/schedule/KADU10Holiday.h"
#include "inventory/schedule/KADU10SMAN.h"
#include "inventory/schedule/KADU10SMANSchedule.h"
#include "server/inventory/schedule/sman_schedule.h"

namespace {

using smantest::Day;
using smantest::Encode;
using smantest::Fields;

// Runs the movement-rule schedule calculation in Europe/Berlin time. SetUp sets the zone first,
// then builds a holiday control and a database stub, and gives both to the SMAN control. Calc
// packs a Fields value into the stored 12 bytes with Encode and passes it to
// KADU10SMANControl_Calc with the start time, the strictly-after flag, the weekend choice and a
// customer. When no customer is given, an empty customer is passed instead. The SMAN control keeps
// the holiday control handed to it, so a table put into pHoliday_ later is what Calc consults.
// TearDown ends the holiday control and then restores the process's time zone.
class SMANCalc : public ::testing::Test {
 protected:
  void SetUp() override {
    // tzset is needed after setenv so that mktime and localtime take the Berlin rules; without it,
    // the daylight-saving changes would not fall on the dates the cases cross.
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    pHoliday_ = std::make_unique<KADU10HOLIDAY_CONTROL>();
    // The holiday control has to exist before the SMAN control is initialised, because its pointer
    // is handed over in the next step.
    KADU10HolidayControl_Init(pHoliday_.get(), nullptr);
    // Only open is filled in on the stub; every other member keeps its zero value.
    oDBStub_.open = KADU10DBControl_Open;
    KADU10SMANControl_Init(&oSMAN_, &oDBStub_, pHoliday_.get());
  }
  void TearDown() override {
    // The holiday control is ended while the zone is still set, and the zone is cleared afterwards
    // so later tests see the process default again.
    pHoliday_->term(pHoliday_.get());
    unsetenv("TZ");
    tzset();
  }
  // pCustomer may be null; oNone lives only for this one call, which is enough because Calc
  // returns a plain time.
  time_t Calc(const Fields& f, time_t tStart, int bAfter, int bFriSat, const KADUCUSTOMER* pCustomer = nullptr) {
    const KADUSMANSCHEDULE o = Encode(f);
    const KADUCUSTOMER oNone{};
    return KADU10SMANControl_Calc(&oSMAN_, &o, tStart, bAfter, bFriSat, pCustomer ? pCustomer : &oNone);
  }
  std::unique_ptr<KADU10HOLIDAY_CONTROL> pHoliday_;
  KADU10DB_CONTROL oDBStub_{};  // no environment: row 41 stays closed
  KADU10SMAN_CONTROL oSMAN_{};
};

// Calc answers 0 when it finds no date. Printing "none" and the weekday name makes a failed
// comparison readable: a result one day off shows up as, for example, "Sat" against "Fri".
std::string Text(time_t t) { return t == 0 ? "none" : QELTimeAsString64(t, "%Y-%m-%d %a"); }

// Every field gets a non-zero value, so a shift or mask error in any single field shows up. The
// anchor is compared through letoh32 because Encode lays each word out as little-endian bytes.
TEST(SMANSchedule, DecodesEveryFieldFromItsBits) {
  Fields f;
  // The negative offset travels as 9-bit two's complement: -25 is stored as 512 - 25 = 487, and
  // decoding must sign-extend it back to -25.
  f.type = 3, f.weekday = 5, f.week = 4, f.days = 4095, f.anchored = 1, f.day = 366, f.yearly = 1, f.offset = -25;
  // 0x41 is the same excluded-day mask that the anchored test uses for the Saturday-Sunday
  // weekend.
  f.monthend = 6, f.holiday = 1, f.excluded = 0x41, f.business = 1, f.repeat = 15, f.mode = 3, f.target = 7;
  f.anchor = 0xC7E80514;
  const KADU10SMAN_SCHEDULE s = KADU10SMANSchedule_Decode(Encode(f));
  EXPECT_EQ(s.nType, 3);
  EXPECT_EQ(s.nWeekday, 5);
  EXPECT_EQ(s.nWeek, 4);
  EXPECT_EQ(s.nDays, 4095);
  EXPECT_TRUE(s.bAnchored);
  EXPECT_EQ(s.nDay, 366);
  EXPECT_TRUE(s.bYearly);
  EXPECT_EQ(s.nOffset, -25);
  EXPECT_EQ(s.nMonthEnd, 6);
  EXPECT_TRUE(s.bHolidayCheck);
  EXPECT_EQ(s.nExcluded, 0x41);
  EXPECT_TRUE(s.bBusinessDays);
  EXPECT_EQ(s.nRepeat, 15);
  EXPECT_EQ(s.nAdjustMode, 3);
  EXPECT_EQ(s.nAdjustTo, 7);
  EXPECT_EQ(letoh32(s.oAnchor.nWord), 0xC7E80514u);
}

TEST(SMANSchedule, FieldsDoNotBleedAndLimitsApply) {
  // One field at a time at its widest: every other field reads 0.
  Fields f;
  // Encode masks each field to its width but does not clamp it. Weekday 7 and week 7 fit in 3
  // bits, and day 400 fits in 9 bits (at most 511), so any clamping seen here comes from the
  // decoder.
  f.weekday = 7, f.week = 7, f.day = 400;
  KADU10SMAN_SCHEDULE s = KADU10SMANSchedule_Decode(Encode(f));
  EXPECT_EQ(s.nWeekday, 6);   // above 6 counts as 6
  EXPECT_EQ(s.nWeek, 5);      // above 5 counts as 5
  EXPECT_EQ(s.nDay, 31);      // a day of the month above 31 counts as 31
  EXPECT_EQ(s.nType, 0);
  EXPECT_EQ(s.nDays, 0);
  EXPECT_FALSE(s.bAnchored);
  // 255 and -256 are the ends of the 9-bit signed range. Yearly sits in the bit below the offset
  // and month-end in the bits above it, so both must stay 0.
  Fields g;
  g.offset = 255;
  s = KADU10SMANSchedule_Decode(Encode(g));
  EXPECT_EQ(s.nOffset, 255);
  EXPECT_EQ(s.nMonthEnd, 0);
  EXPECT_EQ(s.bYearly, false);
  g.offset = -256;
  EXPECT_EQ(KADU10SMANSchedule_Decode(Encode(g)).nOffset, -256);
  // All seven excluded bits are set; the holiday, business and repeat fields on either side must
  // not pick any of them up.
  Fields h;
  h.excluded = 0x7F;
  s = KADU10SMANSchedule_Decode(Encode(h));
  EXPECT_EQ(s.nExcluded, 0x7F);
  EXPECT_FALSE(s.bBusinessDays);
  EXPECT_FALSE(s.bHolidayCheck);
  EXPECT_EQ(s.nRepeat, 0);
}

// A zero in tSatSun or tFriSat means Calc is expected to find no date.
struct CalcCase {
  const char* psName;
  Fields f;
  time_t tStart;
  int bAfter;
  time_t tSatSun;  // with the Saturday-Sunday weekend
  time_t tFriSat;  // with the Friday-Saturday weekend
};

// Type 1. w is the weekday, k the week of the month (0 for every week), and r the repeat; the
// cases show a repeat of 2 skipping two occurrences.
Fields Weekday(uint32_t w, uint32_t k = 0, uint32_t r = 0, int32_t nOffset = 0) {
  Fields f;
  f.type = 1, f.weekday = w, f.week = k, f.repeat = r, f.offset = nOffset;
  return f;
}
// Type 3, a day of the month; the decoder clamps it to 31 unless the yearly bit is set.
Fields Monthly(uint32_t d, uint32_t r = 0) {
  Fields f;
  f.type = 3, f.day = d, f.repeat = r;
  return f;
}
// With the yearly bit set, the same 9-bit day is a day of the year; the decode test keeps 366 as
// it is.
Fields Yearly(uint32_t d) {
  Fields f = Monthly(d);
  f.yearly = 1;
  return f;
}
Fields EveryDays(uint32_t n) {
  Fields f;
  f.type = 2, f.days = n;
  return f;
}
// The anchor is stored as the raw QEL_DATE word and the offset as a signed day count from each
// date in the series.
Fields Anchored(uint32_t n, const QEL_DATE& oAnchor, int32_t nOffset) {
  Fields f = EveryDays(n);
  f.anchored = 1, f.anchor = oAnchor.nWord, f.offset = nOffset;
  return f;
}
// In the cases, mode 1 moves a date forward, 2 moves it back and 3 takes the nearer side. Target 7
// means off the weekend, and targets 1 to 6 name a weekday.
Fields With(Fields f, uint32_t mode, uint32_t target) {
  f.mode = mode, f.target = target;
  return f;
}
Fields MonthEnd(Fields f, uint32_t e) {
  f.monthend = e;
  return f;
}
Fields Business(Fields f) {
  f.business = 1;
  return f;
}
Fields Excluding(Fields f, uint32_t mask) {
  f.excluded = mask;
  return f;
}

TEST_F(SMANCalc, SchedulesGiveTheirDatesWithEitherWeekend) {
  // 1 January 2024 is a Monday, so a 7-day series anchored there lands on Mondays; 28 October is
  // one of them, and an offset of -3 moves it to Friday 25 October.
  const QEL_DATE oMonday = smantest::Date(2024, 1, 1);
  // The cases whose two expected dates differ show the weekend choice at work. Saturday 15 June
  // moves forward to Monday 17 when the weekend is Saturday-Sunday, or to Sunday 16 when it is
  // Friday-Saturday. Under "nearest" it goes to Friday 14 (one day back beats two forward), or to
  // Sunday 16 (one forward beats two back). Likewise, with a Friday-Saturday weekend one business
  // day after Thursday 28 March is Sunday 31, and the last business day of May is Thursday 30,
  // which leaves Friday 31 in the series. With R 2, strictly after 25 March passes over 1 and 8
  // April and lands on 15 April.
  const std::vector<CalcCase> aCases = {
      {"Monday after a Monday, across spring", Weekday(1), Day(2024, 3, 25), 1, Day(2024, 4, 1), Day(2024, 4, 1)},
      {"Monday on a Monday, not after", Weekday(1), Day(2024, 3, 25), 0, Day(2024, 3, 25), Day(2024, 3, 25)},
      {"Monday, R 2, after", Weekday(1, 0, 2), Day(2024, 3, 25), 1, Day(2024, 4, 15), Day(2024, 4, 15)},
      {"Monday, R 2, not after: R has no effect", Weekday(1, 0, 2), Day(2024, 3, 25), 0, Day(2024, 3, 25),
       Day(2024, 3, 25)},
      {"second Tuesday", Weekday(2, 2), Day(2024, 3, 20), 1, Day(2024, 4, 9), Day(2024, 4, 9)},
      {"second Tuesday in autumn", Weekday(2, 2), Day(2024, 10, 9), 1, Day(2024, 11, 12), Day(2024, 11, 12)},
      {"fifth Thursday", Weekday(4, 5), Day(2024, 10, 20), 1, Day(2024, 10, 31), Day(2024, 10, 31)},
      {"second Tuesday, offset -1", Weekday(2, 2, 0, -1), Day(2024, 3, 20), 1, Day(2024, 4, 8), Day(2024, 4, 8)},
      {"day 31 from April", Monthly(31), Day(2024, 4, 10), 1, Day(2024, 5, 31), Day(2024, 5, 31)},
      {"day 15, R 1, from 20 November", Monthly(15, 1), Day(2024, 11, 20), 1, Day(2025, 1, 15), Day(2025, 1, 15)},
      {"yearly day 60, leap", Yearly(60), Day(2024, 1, 10), 1, Day(2024, 2, 29), Day(2024, 2, 29)},
      {"yearly day 60, other", Yearly(60), Day(2023, 1, 10), 1, Day(2023, 3, 1), Day(2023, 3, 1)},
      {"yearly day 61, leap", Yearly(61), Day(2024, 1, 10), 1, Day(2024, 3, 2), Day(2024, 3, 2)},
      {"yearly day 61, other", Yearly(61), Day(2023, 1, 10), 1, Day(2023, 3, 2), Day(2023, 3, 2)},
      {"anchored 7 days across autumn", Anchored(7, oMonday, 0), Day(2024, 10, 23), 1, Day(2024, 10, 28),
       Day(2024, 10, 28)},
      {"anchored 7 days, offset -3", Anchored(7, oMonday, -3), Day(2024, 10, 23), 1, Day(2024, 10, 25),
       Day(2024, 10, 25)},
      {"anchored 7 days, offset -3, after its Friday", Anchored(7, oMonday, -3), Day(2024, 10, 26), 1,
       Day(2024, 11, 1), Day(2024, 11, 1)},
      {"one business day from Thursday", Business(EveryDays(1)), Day(2024, 3, 28), 1, Day(2024, 3, 29),
       Day(2024, 3, 31)},
      {"every day without the weekend days", Excluding(EveryDays(1), 0x41), Day(2024, 3, 29), 1, Day(2024, 4, 1),
       Day(2024, 4, 1)},
      {"Fridays without the last business day", MonthEnd(Weekday(5), 2), Day(2024, 5, 28), 1, Day(2024, 6, 7),
       Day(2024, 5, 31)},
      {"Fridays without the last Friday", MonthEnd(Weekday(5), 4), Day(2024, 5, 28), 1, Day(2024, 6, 7),
       Day(2024, 6, 7)},
      {"day 15 off the weekend, forward", With(Monthly(15), 1, 7), Day(2024, 6, 1), 1, Day(2024, 6, 17),
       Day(2024, 6, 16)},
      {"day 15 off the weekend, backward", With(Monthly(15), 2, 7), Day(2024, 6, 1), 1, Day(2024, 6, 14),
       Day(2024, 6, 13)},
      {"day 15 off the weekend, nearest", With(Monthly(15), 3, 7), Day(2024, 6, 1), 1, Day(2024, 6, 14),
       Day(2024, 6, 16)},
      {"day 15 to Monday, forward", With(Monthly(15), 1, 1), Day(2024, 6, 1), 1, Day(2024, 6, 17), Day(2024, 6, 17)},
      {"day 15 to Monday, backward", With(Monthly(15), 2, 1), Day(2024, 6, 1), 1, Day(2024, 6, 10),
       Day(2024, 6, 10)},
      {"day 15 to Thursday, nearest goes back from 5 days", With(Monthly(15), 3, 4), Day(2024, 6, 1), 1,
       Day(2024, 6, 13), Day(2024, 6, 13)},
      {"no type", Fields{}, Day(2024, 6, 1), 1, 0, 0},
      {"type 5", [] { Fields f; f.type = 5; return f; }(), Day(2024, 6, 1), 1, 0, 0},
      {"N days 0", EveryDays(0), Day(2024, 6, 1), 1, 0, 0},
  };
  for (const CalcCase& c : aCases) {
    EXPECT_EQ(Text(Calc(c.f, c.tStart, c.bAfter, 0)), Text(c.tSatSun)) << c.psName << " (Saturday-Sunday)";
    EXPECT_EQ(Text(Calc(c.f, c.tStart, c.bAfter, 1)), Text(c.tFriSat)) << c.psName << " (Friday-Saturday)";
    // The raw times are compared as well, because Text would hide a result that has the right date
    // but the wrong time of day.
    EXPECT_EQ(Calc(c.f, c.tStart, c.bAfter, 0), c.tSatSun) << c.psName << ": the day's 01:00:01";
  }
}

TEST_F(SMANCalc, TheStartTimeOfDayDoesNotMatter) {
  // 23:30 on Sunday 31 March, hours after the clocks went forward.
  tm o{};
  // tm_isdst of -1 lets mktime work out for itself that summer time applies after the change that
  // morning.
  o.tm_year = 124, o.tm_mon = 2, o.tm_mday = 31, o.tm_hour = 23, o.tm_min = 30, o.tm_isdst = -1;
  // Strictly after a Sunday late evening gives the next day, Monday 1 April; the hour of the start
  // plays no part.
  EXPECT_EQ(Text(Calc(Weekday(1), mktime(&o), 1, 0)), Text(Day(2024, 4, 1)));
}

// The holiday check: a holiday candidate moves on, with strictly-after; and
// without it, the same candidate comes back until the passes run out.
TEST_F(SMANCalc, HolidaysMoveTheDateOnlyForTheirCustomers) {
  // The table has one entry whose calendar pattern "AC*" marks Monday 1 April; the count is stored
  // little-endian.
  auto pTable = std::make_unique<KADUHOLIDAYTABLE>();
  pTable->header.count = htole32(1);
  memcpy(pTable->items[0].pattern, "AC*", 3);
  pTable->items[0].days[0].date = smantest::Date(2024, 4, 1);
  pHoliday_->replace(pHoliday_.get(), pTable.get());
  KADUCUSTOMER oAcme{};
  memcpy(oAcme.holidaycalendar, "ACMECAL1", 8);  // full, no NUL
  KADUCUSTOMER oOther{};
  memcpy(oOther.holidaycalendar, "OTHER", 5);
  Fields f = Weekday(1);
  f.holiday = 1;
  // ACME's calendar matches "AC*", so the holiday on Monday 1 April moves the result to the next
  // Monday, while OTHER's calendar does not match and keeps 1 April.
  EXPECT_EQ(Text(Calc(f, Day(2024, 3, 25), 1, 0, &oAcme)), Text(Day(2024, 4, 8)));
  EXPECT_EQ(Text(Calc(f, Day(2024, 3, 25), 1, 0, &oOther)), Text(Day(2024, 4, 1)));
  // A start on the holiday itself without strictly-after ends with 0, the no-date answer.
  EXPECT_EQ(Calc(f, Day(2024, 4, 1), 0, 0, &oAcme), 0);
  f.holiday = 0;
  // With the holiday check off, ACME gets the holiday date itself.
  EXPECT_EQ(Text(Calc(f, Day(2024, 3, 25), 1, 0, &oAcme)), Text(Day(2024, 4, 1)));
}

// The anchored business-day series from an anchor of 0 (1970): the dates of
// the walk one step at a time, a thousand of them, promptly.
TEST_F(SMANCalc, AnchoredBusinessDaysFromAnOldAnchorMatchTheStepWalk) {
  for (int bFriSat = 0; bFriSat <= 1; ++bFriSat) {
    for (uint32_t n : {1u, 3u, 7u}) {
      // The anchor word 0 and an offset of 0, with business-day steps of n.
      Fields f = Business(Anchored(n, QEL_DATE{0}, 0));
      // The same excluded-day masks that Calc picks for the two weekend choices: 0x41 for
      // Saturday-Sunday and 0x60 for Friday-Saturday.
      const uint32_t nMask = bFriSat ? 0x60 : 0x41;
      const time_t tStart = Day(2024, 3, 20);
      // The reference: the anchor's series walked one step at a time.
      time_t a = 0;
      std::vector<time_t> aExpected;
      while (aExpected.size() < 1000) {
        // The returned day count is turned into seconds and added, so a advances by one series
        // step of n business days under the same mask.
        a += static_cast<time_t>(QELTimeWeekdays2Days(&a, n, nMask)) * 86400;
        // Only the steps that QELTimeDayDiff places after the start are kept, each moved to the
        // start of its day so they compare with Calc's results as dates.
        if (QELTimeDayDiff(tStart, a) > 0) aExpected.push_back(QELTimeBOD(a));
      }
      // The clock covers only the 1000 chained Calc calls; building the reference above is left
      // out.
      const auto tBegin = std::chrono::steady_clock::now();
      time_t t = tStart;
      for (size_t i = 0; i < aExpected.size(); ++i) {
        const time_t x = Calc(f, t, 1, bFriSat);
        ASSERT_EQ(Text(x), Text(aExpected[i])) << "date " << i << " N " << n << " weekend " << bFriSat;
        // Each result becomes the next start with strictly-after set, so the loop walks the series
        // one date at a time, in order.
        t = x;
      }
      EXPECT_LT(std::chrono::steady_clock::now() - tBegin, std::chrono::seconds(3)) << "N " << n;
    }
  }
}

}  // namespace
