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
