// Packed calendar dates and the time stamps of records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

// A calendar date packed into one 32-bit little-endian word:
// bits 0-15 year, 16-19 month, 20-23 filler, 24-29 day, 30 valid, 31 flag.
// A nonzero word with bit 31 clear is a legacy time value; 0 is "no date".
struct QEL_DATE {
  uint32_t nWord;
};
static_assert(sizeof(QEL_DATE) == 4);

inline constexpr uint32_t QEL_DATE_YEAR_MASK = 0x0000FFFFu;
inline constexpr uint32_t QEL_DATE_MONTH_MASK = 0x000F0000u;
inline constexpr uint32_t QEL_DATE_FILLER_MASK = 0x00F00000u;
inline constexpr uint32_t QEL_DATE_DAY_MASK = 0x3F000000u;
inline constexpr uint32_t QEL_DATE_VALID = 0x40000000u;
inline constexpr uint32_t QEL_DATE_FLAG = 0x80000000u;

// Seconds and microseconds: the time part of the update stamps on records.
struct timeval32 {
  uint32_t tv_sec;
  uint32_t tv_usec;
};
static_assert(sizeof(timeval32) == 8);

// ---------------------------------------------------------------------------
// Packed dates. Results are 1 for success and 0 for failure unless noted.
// Every conversion of a date to a time value lands at 01:00:01 local time of
// that date (daylight-saving flag 0), so day differences and comparisons
// never cross midnight when daylight saving begins or ends.

// Stores the three fields with both marker bits; values are not range-tested
// (each is cut to its field's width).
int QELDateMake(QEL_DATE* pDate, int nYear, int nMonth, int nDay);
// Reads the three fields back whatever the marker bits say; outs may be NULL.
int QELDateUnMake(const QEL_DATE* pDate, int* pnYear, int* pnMonth, int* pnDay);
// Bit 31: the word is a packed date (not 0, not a legacy time value).
int QELDate_IsValid(const QEL_DATE* pDate);
// The local calendar date of tTime (0 means now). 0 leaves *pDate unchanged.
int QELTime2Date(QEL_DATE* pDate, time_t tTime);
// The time value of a date: 01:00:01 of a packed date with the daylight-saving
// flag 0; 0 for the word 0; for a legacy word 01:00:01 of its local date
// (daylight-saving flag as converted), 0 when it cannot be converted.
time_t QELDate(const QEL_DATE* pDate);

// ---------------------------------------------------------------------------
// Time values.

int QELTimeTOD(timeval32* pTime);  // current time of day; returns 1
// 01:00:01 (daylight-saving flag 0) of the local date of tTime (0 means now);
// tTime itself when it cannot be converted.
time_t QELTimeBOD(time_t tTime);
// Whole days from the beginning of day of tFirst to that of tEnd (0 = now).
int QELTimeDayDiff(time_t tFirst, time_t tEnd);
// Sign of pT1 - pT2: seconds first, then microseconds. Differences beyond the
// range of int are clamped, so the sign is always right.
int QELTimeCompare(const timeval32* pT1, const timeval32* pT2);
// Calendar days needed to cover nDays working days counted from the day after
// *pFrom. Bits 0-6 of nWeekendFlags (Sunday..Saturday) mark days not worked;
// with none or all of them set, or *pFrom not convertible, nDays itself.
uint32_t QELTimeWeekdays2Days(const time_t* pFrom, uint32_t nDays, uint32_t nWeekendFlags);

// ---------------------------------------------------------------------------
// Texts. The forms without R return one static 128-byte buffer each, which
// the next call overwrites (one thread at a time); the R forms write the
// caller's buffer of nLength bytes and return it.

inline constexpr size_t QEL_TIMETEXT_SIZE = 128;
inline constexpr const char* QEL_TIME_DEFAULT_FORMAT = "%A, %B %d, %Y - %H:%M:%S";
inline constexpr const char* QEL_DATE_DEFAULT_FORMAT = "%A, %B %d, %Y";

// Time 0 gives "Not-Set", an unconvertible time "**ERROR**"; a NULL format
// means QEL_TIME_DEFAULT_FORMAT.
const char* QELTimeAsString(uint32_t tTime, const char* psFormat);
const char* QELTimeAsString64(time_t tTime, const char* psFormat);
char* QELTimeAsStringR(uint32_t tTime, char* psBuffer, size_t nLength, const char* psFormat);
char* QELTimeAsStringR64(time_t tTime, char* psBuffer, size_t nLength, const char* psFormat);

// The local date of QELDate(pDate) (the word 0 prints the date of time 0);
// a NULL format means QEL_DATE_DEFAULT_FORMAT.
const char* QELDateAsString(const QEL_DATE* pDate, const char* psFormat);
char* QELDateAsStringR(const QEL_DATE* pDate, char* psBuffer, size_t nLength, const char* psFormat);

// "%u days, %u hours, %u minutes, %u seconds".
const char* QELSecondsAsString(uint32_t nSeconds);
char* QELSecondsAsStringR(uint32_t nSeconds, char* psBuffer, size_t nLength);
