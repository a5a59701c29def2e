// QELDATERANGE_CONTROL: the days a batch program works on, from[:to].
// Until set succeeds every date is in range (bIgnoreRange).
#pragma once

#include <cstddef>
#include <ctime>

#include "QEL/QELDate.h"

struct QELBATCH_CONTROL;

inline constexpr int QELDATERANGE_PAST = 1;    // "P"
inline constexpr int QELDATERANGE_FUTURE = 2;  // "F"
inline constexpr int QELDATERANGE_YEAR = 4;    // a year alone

struct QELDATERANGE_CONTROL {
  QEL_DATE oFrom;
  QEL_DATE oTo;
  size_t nTotalSecs;
  int nFromFlags;
  int nToFlags;
  unsigned bIgnoreRange : 1;
  QELBATCH_CONTROL* pBatch;  // print target; NULL is silent
  int (*set)(QELDATERANGE_CONTROL* p, const char* psRange);
  int (*testdate)(QELDATERANGE_CONTROL* p, const QEL_DATE* pDate);
  int (*testtime)(QELDATERANGE_CONTROL* p, time_t tTime);
  int (*loadoffsetfile)(QELDATERANGE_CONTROL* p, const char* psFile);
};

// Clears the dates, sets bIgnoreRange, stores pBatch and installs the
// operations. set parses from[:to]; testdate/testtime answer 1 in range;
// loadoffsetfile shifts the dates by the low:high days of a file's first line.
void QELDateRange_Init(QELDATERANGE_CONTROL* p, QELBATCH_CONTROL* pBatch);

// 1 or 0 for the PAST (tested first) or FUTURE meaning of nFlags against now;
// -1 when neither bit is set.
int QELDateRange_TestSpecial(const QEL_DATE* pDate, int nFlags);

// One date term ("P", "F", YYYY-MM-DD[+-n], a year, M m Y y W with +-n and an
// optional day offset, "*" with an optional +-n). 1, or 0 when the term is
// not understood, a number is not finite or beyond +-100000, or the result
// lies outside the years 1000 to 9999.
int QELParseDate(const char* psDate, QEL_DATE* pDate, int* pnFlags);

// low:high, ":high" or "low"; values not named are left alone. 0 only when
// memory runs out.
int QELParseRange(const char* psRange, int* pnLow, int* pnHigh);

// The clock of the relative terms and of the PAST/FUTURE tests; tests replace it.
extern time_t (*QELDateRangeNow)();
