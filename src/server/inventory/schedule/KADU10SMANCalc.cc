// The date calculation of a movement-rule schedule. All calendar work is in
// local time; a day is 86400 seconds from the day's 01:00:01 (daylight
// saving flag 0), so days never slip across midnight when the clocks change.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <ctime>

#include "QEL/QELDate.h"
#include "inventory/schedule/KADU10Holiday.h"
#include "inventory/schedule/KADU10SMAN.h"
#include "inventory/schedule/KADU10SMANSchedule.h"

namespace {

constexpr time_t kDay = 86400;
constexpr int kMonthPasses = 201;
constexpr int kWeekSearch = 1000;  // weeks searched for the week of the month asked

struct Weekend {
  int nFirst;   // Saturday, or Friday with the option
  int nSecond;  // Sunday, or Saturday with the option
  uint32_t nMask;
};

Weekend WeekendOf(int bFriSat) { return bFriSat ? Weekend{5, 6, 0x60} : Weekend{6, 0, 0x41}; }

tm Local(time_t t) {
  tm o{};
  localtime_r(&t, &o);
  return o;
}

int WeekdayOf(time_t t) { return Local(t).tm_wday; }

time_t Days(time_t t, long nDays) { return t + static_cast<time_t>(nDays) * kDay; }

int DaysInMonth(int nYear, int nMonth) {
  tm o{};
  o.tm_year = nYear;
  o.tm_mon = nMonth + 1;
  o.tm_mday = 0;
  o.tm_hour = 12;
  o.tm_isdst = -1;
  mktime(&o);
  return o.tm_mday;
}

bool IsLeap(int nYear) { return (nYear % 4 == 0 && nYear % 100 != 0) || nYear % 400 == 0; }

// Type 1: the W-th weekday, in week K of its month, R times over.
time_t WeekdayStep(KADU10SMAN_SCHEDULE& s, time_t c, int bAfter) {
  while (true) {
    int d = s.nWeekday - WeekdayOf(c);
    if (d < 0 || (d == 0 && bAfter)) d += 7;
    c = Days(c, d);
    if (s.nWeek != 0) {
      int nWeeks = 0;
      while ((Local(c).tm_mday - 1) / 7 + 1 != s.nWeek) {
        if (++nWeeks > kWeekSearch) return 0;
        c = Days(c, 7);
      }
    }
    if (s.nRepeat == 0) break;
    --s.nRepeat;
  }
  if (s.nWeek != 0 && s.nOffset >= -25) c = Days(c, s.nOffset);
  return c;
}

uint32_t BusinessStep(time_t t, uint32_t nDays, uint32_t nMask) { return QELTimeWeekdays2Days(&t, nDays, nMask); }

// The first business-day step of the anchor's series after the day of c.
// A step's length depends only on its weekday, so the steps' weekdays come
// round in a cycle of whole weeks: whole cycles before c are skipped at
// once, then the walk ends as a walk from the anchor would.
time_t AnchoredBusinessDays(time_t a, time_t c, uint32_t nDays, uint32_t nMask) {
  std::array<int, 7> aSeen;
  aSeen.fill(-1);
  std::array<long, 8> aTotal{};  // days walked after k steps
  time_t x = a;
  for (int k = 0; QELTimeDayDiff(c, x) <= 0; ++k) {
    const int nWeekday = WeekdayOf(x);
    if (aSeen[nWeekday] >= 0) {
      const long nCycle = aTotal[k] - aTotal[aSeen[nWeekday]];
      const long nSkip = nCycle > 0 ? QELTimeDayDiff(x, c) / nCycle - 1 : 0;
      if (nSkip > 0) {
        const time_t y = Days(x, nSkip * nCycle);
        if (WeekdayOf(y) == nWeekday) x = y;
      }
      break;
    }
    aSeen[nWeekday] = k;
    const long nStep = BusinessStep(x, nDays, nMask);
    x = Days(x, nStep);
    aTotal[k + 1] = aTotal[k] + nStep;
  }
  while (QELTimeDayDiff(c, x) <= 0) x = Days(x, BusinessStep(x, nDays, nMask));
  return x;
}

time_t Adjust(const KADU10SMAN_SCHEDULE& s, time_t c, const Weekend& w) {
  if (s.nAdjustMode == KADU10SMAN_ADJUST_NONE) return c;
  const int nWeekday = WeekdayOf(c);
  if (s.nAdjustTo != KADU10SMAN_TARGET_OFFWEEKEND) {
    if (nWeekday == s.nAdjustTo) return c;
    int d = s.nAdjustTo - nWeekday;
    if (d <= 0) d += 7;
    const time_t nForward = static_cast<time_t>(d) * kDay;
    c += nForward;
    if (s.nAdjustMode == KADU10SMAN_ADJUST_BACKWARD || (s.nAdjustMode == KADU10SMAN_ADJUST_NEAREST && nForward > 431999))
      c = Days(c, -7);
    return c;
  }
  if (nWeekday == w.nSecond) {
    if (s.nAdjustMode == KADU10SMAN_ADJUST_NEAREST || s.nAdjustMode == KADU10SMAN_ADJUST_FORWARD) return Days(c, 1);
    if (s.nAdjustMode == KADU10SMAN_ADJUST_BACKWARD) return Days(c, -2);
  } else if (nWeekday == w.nFirst) {
    if (s.nAdjustMode == KADU10SMAN_ADJUST_NEAREST) return Days(c, -1);
    if (s.nAdjustMode == KADU10SMAN_ADJUST_FORWARD) return Days(c, 2);
    if (s.nAdjustMode == KADU10SMAN_ADJUST_BACKWARD) return Days(c, -1);
  }
  return c;
}

// Type 2: every N days, or N business days; from c or from the anchor.
time_t NDaysStep(const KADU10SMAN_SCHEDULE& s, time_t c, const Weekend& w) {
  const uint32_t n = s.nDays;
  if (n == 0) return 0;
  if (!s.bAnchored) {
    c = Days(c, s.bBusinessDays ? static_cast<long>(BusinessStep(c, n, w.nMask)) : static_cast<long>(n));
    return Adjust(s, c, w);
  }
  // An anchor of 0 is the epoch's date; the time helpers read 0 as "now".
  time_t a = std::max<time_t>(QELDate(&s.oAnchor), 1);
  if (s.bBusinessDays) {
    a = AnchoredBusinessDays(a, c, n, w.nMask);
  } else {
    const long f = QELTimeDayDiff(a, c);
    const long nN = static_cast<long>(n);
    const long g = f == 0 ? 1 : f > 0 ? f / nN + 1 : -(std::labs(f) / nN);
    a = Days(a, g * nN);
  }
  if (s.nOffset != 0 && (s.nOffset > 0 || std::abs(s.nOffset) < static_cast<int>(n))) a = Days(a, s.nOffset);
  return Adjust(s, a, w);
}

// Type 3: day D of the month, or of the year, R months or years on.
time_t MonthYearStep(const KADU10SMAN_SCHEDULE& s, time_t c, int bAfter, const Weekend& w) {
  for (int nPass = 0; nPass < kMonthPasses; ++nPass) {
    tm o = Local(c);
    if (s.bYearly) {
      if (o.tm_yday - s.nDay + bAfter > 0) ++o.tm_year;
      o.tm_mon = 0;
    } else if (o.tm_mday - s.nDay + bAfter > 0) {
      if (++o.tm_mon > 11) {
        o.tm_mon = 0;
        ++o.tm_year;
      }
    }
    o.tm_mday = s.nDay;
    if (s.bYearly)
      o.tm_year += s.nRepeat;
    else
      o.tm_mon += s.nRepeat;
    const int nAimed = o.tm_mon % 12;
    o.tm_hour = 1;
    o.tm_min = 0;
    o.tm_sec = 1;
    o.tm_isdst = 0;
    const time_t x = mktime(&o);
    if (x == -1) return 0;
    if (!s.bYearly && o.tm_mon != nAimed) {
      c = x;  // the day does not exist in that month
      continue;
    }
    time_t r = QELTimeBOD(x);
    if (s.bYearly) {
      const tm oDay = Local(r);
      if (IsLeap(oDay.tm_year + 1900) && oDay.tm_yday >= 60) r = Days(r, 1);
    }
    return Adjust(s, Days(r, s.nOffset), w);
  }
  return 0;
}

// The last day of x's month at 00:00:00.
time_t LastDayOfMonth(time_t x, int* pnDay) {
  tm o = Local(x);
  o.tm_mday = DaysInMonth(o.tm_year, o.tm_mon);
  *pnDay = o.tm_mday;
  o.tm_hour = 0;
  o.tm_min = 0;
  o.tm_sec = 0;
  o.tm_isdst = -1;
  return mktime(&o);
}

// Weekday of the month-end exclusions 3 to 7.
constexpr std::array<int, 8> kLastWeekday = {-1, -1, -1, 4, 5, 6, 0, 1};

// A restart time when the candidate x is excluded, else 0.
time_t Skip(const KADU10SMAN_SCHEDULE& s, time_t x, const Weekend& w) {
  const int nWeekday = WeekdayOf(x);
  if (s.nExcluded != 0 && s.nExcluded != 0x7F &&
      (s.nType == KADU10SMAN_TYPE_NDAYS || s.nType == KADU10SMAN_TYPE_MONTHYEAR) && (s.nExcluded & (1u << nWeekday)))
    return x + kDay + 1;
  if (s.nMonthEnd == 0) return 0;
  int nLast = 0;
  const time_t tLast = LastDayOfMonth(x, &nLast);
  int nExcluded = nLast;
  if (s.nMonthEnd <= 2) {
    if (s.nType == KADU10SMAN_TYPE_WEEKDAY && s.nWeekday == (w.nFirst + 6) % 7 && s.nWeek == 4) return 0;
    if (s.nMonthEnd == 2) {
      const int nLastWeekday = WeekdayOf(tLast);
      if (nLastWeekday == w.nSecond) nExcluded -= 2;
      if (nLastWeekday == w.nFirst) nExcluded -= 1;
    }
  } else {
    const int nTarget = kLastWeekday[s.nMonthEnd];
    if (s.nType == KADU10SMAN_TYPE_WEEKDAY && s.nWeekday == nTarget && s.nWeek == 5) return 0;
    nExcluded -= (WeekdayOf(tLast) - nTarget + 7) % 7;
  }
  return Local(x).tm_mday == nExcluded ? tLast + 3601 : 0;
}

}  // namespace

time_t KADU10SMANControl_Calc(KADU10SMAN_CONTROL* p, const KADUSMANSCHEDULE* pSchedule, time_t tStart, int bAfter,
                              int bFriSat, const KADUCUSTOMER* pCustomer) {
  const KADU10SMAN_SCHEDULE oStored = KADU10SMANSchedule_Decode(*pSchedule);
  const Weekend w = WeekendOf(bFriSat);
  bAfter = bAfter ? 1 : 0;
  time_t t = tStart;
  for (uint32_t nPass = 0; nPass < KADU10SMAN_PASSES; ++nPass) {
    KADU10SMAN_SCHEDULE s = oStored;
    const time_t c = QELTimeBOD(t);
    time_t x = 0;
    switch (s.nType) {
      case KADU10SMAN_TYPE_WEEKDAY:
        x = WeekdayStep(s, c, bAfter);
        break;
      case KADU10SMAN_TYPE_NDAYS:
        x = NDaysStep(s, c, w);
        break;
      case KADU10SMAN_TYPE_MONTHYEAR:
        x = MonthYearStep(s, c, bAfter, w);
        break;
      default:
        return 0;
    }
    if (x == 0) return 0;
    if (s.nMonthEnd != 0 || s.nExcluded != 0) {
      if (const time_t tRestart = Skip(s, x, w); tRestart != 0) {
        t = tRestart;
        continue;
      }
    }
    if (s.bHolidayCheck && pCustomer != nullptr && p->pHoliday != nullptr &&
        p->pHoliday->match(p->pHoliday, pCustomer, x, nullptr)) {
      t = x;
      continue;
    }
    const int nDiff = QELTimeDayDiff(t, x);
    if (nDiff < 0 || (nDiff == 0 && bAfter)) {
      t += kDay;
      continue;
    }
    return QELTimeBOD(x);
  }
  return 0;
}
