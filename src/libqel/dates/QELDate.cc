// Packed dates and the day arithmetic of the movement rules.
#include "QEL/QELDate.h"

#include <sys/time.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>

#include "QEL/QELByteOrder.h"

namespace {

// Bit offsets of year, month and day in the packed word; the header's masks bound each field.
constexpr int kYearShift = 0;
constexpr int kMonthShift = 16;
constexpr int kDayShift = 24;
constexpr double kSecondsPerDay = 86400.0;

// A zero time stands for the current time in the functions below.
time_t NowIfZero(time_t t) { return t != 0 ? t : time(nullptr); }

// mktime of 01:00:01 on the given local calendar day; -1 when it fails.
time_t OneAmOne(int nYear, int nMonth, int nDay, int nIsDst) {
  tm oTm{};
  oTm.tm_year = nYear - 1900;
  oTm.tm_mon = nMonth - 1;
  oTm.tm_mday = nDay;
  oTm.tm_hour = 1;
  oTm.tm_min = 0;
  oTm.tm_sec = 1;
  oTm.tm_isdst = nIsDst;
  return mktime(&oTm);
}

}  // namespace

// Each part is shifted and masked, so bits beyond its field are dropped. The valid and flag bits
// are always set, and the word is stored little-endian. Always returns 1.
int QELDateMake(QEL_DATE* pDate, int nYear, int nMonth, int nDay) {
  const uint32_t nWord = ((static_cast<uint32_t>(nYear) << kYearShift) & QEL_DATE_YEAR_MASK) |
                         ((static_cast<uint32_t>(nMonth) << kMonthShift) & QEL_DATE_MONTH_MASK) |
                         ((static_cast<uint32_t>(nDay) << kDayShift) & QEL_DATE_DAY_MASK) | QEL_DATE_VALID |
                         QEL_DATE_FLAG;
  pDate->nWord = htole32(nWord);
  return 1;
}

// Any out pointer may be null to skip that part; the flag bit is not checked. Always returns 1.
int QELDateUnMake(const QEL_DATE* pDate, int* pnYear, int* pnMonth, int* pnDay) {
  const uint32_t nWord = letoh32(pDate->nWord);
  if (pnYear) *pnYear = static_cast<int>((nWord & QEL_DATE_YEAR_MASK) >> kYearShift);
  if (pnMonth) *pnMonth = static_cast<int>((nWord & QEL_DATE_MONTH_MASK) >> kMonthShift);
  if (pnDay) *pnDay = static_cast<int>((nWord & QEL_DATE_DAY_MASK) >> kDayShift);
  return 1;
}

int QELDate_IsValid(const QEL_DATE* pDate) { return (letoh32(pDate->nWord) & QEL_DATE_FLAG) ? 1 : 0; }

// Returns 0 only when localtime_r fails.
int QELTime2Date(QEL_DATE* pDate, time_t tTime) {
  const time_t t = NowIfZero(tTime);
  tm oTm{};
  if (!localtime_r(&t, &oTm)) return 0;
  return QELDateMake(pDate, oTm.tm_year + 1900, oTm.tm_mon + 1, oTm.tm_mday);
}

// An all-zero word gives 0, as does a failing mktime.
time_t QELDate(const QEL_DATE* pDate) {
  const uint32_t nWord = letoh32(pDate->nWord);
  if (nWord == 0) return 0;
  if (nWord & QEL_DATE_FLAG) {
    int nYear = 0, nMonth = 0, nDay = 0;
    QELDateUnMake(pDate, &nYear, &nMonth, &nDay);
    // tm_isdst 0 makes mktime read 01:00:01 as standard time.
    const time_t t = OneAmOne(nYear, nMonth, nDay, 0);
    return t == -1 ? 0 : t;
  }
  // A legacy word holds seconds since the epoch.
  const time_t tLegacy = static_cast<time_t>(nWord);
  tm oTm{};
  if (!localtime_r(&tLegacy, &oTm)) return 0;
  // The legacy moment's own daylight-saving state is kept for its day.
  const time_t t = OneAmOne(oTm.tm_year + 1900, oTm.tm_mon + 1, oTm.tm_mday, oTm.tm_isdst);
  return t == -1 ? 0 : t;
}

// Seconds and microseconds are cut to 32 bits; always returns 1.
int QELTimeTOD(timeval32* pTime) {
  timeval oNow{};
  gettimeofday(&oNow, nullptr);
  pTime->tv_sec = static_cast<uint32_t>(oNow.tv_sec);
  pTime->tv_usec = static_cast<uint32_t>(oNow.tv_usec);
  return 1;
}

// On failure the argument comes back unchanged, so 0 stays 0 rather than becoming now.
time_t QELTimeBOD(time_t tTime) {
  const time_t t = NowIfZero(tTime);
  tm oTm{};
  if (!localtime_r(&t, &oTm)) return tTime;
  const time_t tBod = OneAmOne(oTm.tm_year + 1900, oTm.tm_mon + 1, oTm.tm_mday, 0);
  return tBod == -1 ? tTime : tBod;
}

// Both ends are moved to their day's start first, so the time of day never counts: Monday 23:00 to
// Wednesday 00:30 gives 2, and the reverse gives -2. The result is clamped to int.
int QELTimeDayDiff(time_t tFirst, time_t tEnd) {
  const double fDays = std::trunc(static_cast<double>(QELTimeBOD(tEnd) - QELTimeBOD(tFirst)) / kSecondsPerDay);
  return static_cast<int>(std::clamp(fDays, static_cast<double>(INT_MIN), static_cast<double>(INT_MAX)));
}

int QELTimeCompare(const timeval32* pT1, const timeval32* pT2) {
  int64_t nDiff = static_cast<int64_t>(pT1->tv_sec) - static_cast<int64_t>(pT2->tv_sec);
  if (nDiff == 0) nDiff = static_cast<int64_t>(pT1->tv_usec) - static_cast<int64_t>(pT2->tv_usec);
  return static_cast<int>(std::clamp<int64_t>(nDiff, INT_MIN, INT_MAX));
}

// Calendar days from *pFrom to the nDays-th working day after it, where bit n (tm_wday order, 0
// for Sunday) of nWeekendFlags marks a day off. With no days off, all seven off, a null pFrom or a
// failing localtime_r, nDays comes back unchanged.
uint32_t QELTimeWeekdays2Days(const time_t* pFrom, uint32_t nDays, uint32_t nWeekendFlags) {
  if (nDays == 0) return 0;
  const uint32_t nMask = nWeekendFlags & 0x7Fu;
  const int nOffDays = std::popcount(nMask);
  if (nOffDays == 0 || nOffDays == 7) return nDays;
  tm oTm{};
  if (!pFrom || !localtime_r(pFrom, &oTm)) return nDays;

  // Whole weeks skip the same days whatever the start, so only the last
  // (partial) week is walked: at most seven steps.
  const uint64_t nWorkPerWeek = 7 - static_cast<uint64_t>(nOffDays);
  // One working day is always left for the walk, so the count ends on a working day, never on a
  // trailing day off. With Saturday and Sunday off (0x41), a Friday start and nDays 10: one week
  // of 5 with 2 skipped, then Saturday and Sunday are skipped and Monday to Friday walked, giving
  // 10 + 4 = 14.
  const uint64_t nWeeks = (nDays - 1) / nWorkPerWeek;
  uint64_t nSkipped = nWeeks * static_cast<uint64_t>(nOffDays);
  uint64_t nLeft = nDays - nWeeks * nWorkPerWeek;
  int nWeekday = oTm.tm_wday;
  while (nLeft > 0) {
    nWeekday = (nWeekday + 1) % 7;
    if (nMask & (1u << nWeekday))
      ++nSkipped;
    else
      --nLeft;
  }
  // Saturates at UINT32_MAX.
  return static_cast<uint32_t>(std::min<uint64_t>(nDays + nSkipped, UINT32_MAX));
}
