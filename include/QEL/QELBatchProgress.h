// QELBATCHPROGRESS_CONTROL: counts the items of a long run and prints a
// "Progress point" notice (message number 0) at most once per interval.
// One thread at a time; with KADUPROGRESSDISABLE set it counts silently.
#pragma once

#include <cstdint>
#include <ctime>
#include <type_traits>


struct QELBATCH_CONTROL;

inline constexpr size_t QELBATCHPROGRESS_NAME_SIZE = 32;

struct QELBATCHPROGRESS_CONTROL;

struct QELBATCHPROGRESS_CONTROL {
  QELBATCH_CONTROL* pBatch;                // print target; NULL keeps the counter silent
  uint64_t nCounter;                       // items counted so far
  uint64_t nGoal;                          // expected total, 0 when unknown
  uint64_t nCounterLastMesage;             // nCounter at the last message
  int nIntegerFlags;                       // QELInt2StringR flags of the printed counts
  uint32_t nSeconds;                       // interval between messages; 0 never prints
  time_t tLastMessage;                     // last message, or the first click
  time_t tStart;                           // first click
  char sTask[QELBATCHPROGRESS_NAME_SIZE];  // NUL-padded, may be full
  char sNoun[QELBATCHPROGRESS_NAME_SIZE];  // NUL-padded, may be full
  uint32_t bSilent : 1;
  int (*click)(QELBATCHPROGRESS_CONTROL* p, uint64_t nItems);
};
static_assert(std::is_trivially_copyable_v<QELBATCHPROGRESS_CONTROL>);

// Zeroes the control; task "Main-Task", noun "items"; returns 1.
int QELBatchProgress_Init(QELBATCHPROGRESS_CONTROL* p, QELBATCH_CONTROL* pBatch, uint32_t nSeconds);

// Counts nItems more; returns 1 when a progress line was printed.
int QELBatchProgress_Click(QELBATCHPROGRESS_CONTROL* p, uint64_t nItems);

// Click with the caller's clock (Click passes the current time).
int QELBatchProgress_ClickAt(QELBATCHPROGRESS_CONTROL* p, uint64_t nItems, time_t tNow);
