// The supervisor area: one background thread that every 10 seconds runs the
// periodic duties that are due: the connection counts kept for later each
// pass, heartbeat and checkpoint each minute, the expiry of blocked
// addresses in the eBPF map each minute, session time-outs each 10
// minutes, the disk and memory report each 30 minutes.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <type_traits>

#include "QEL/QELLock.h"

struct KADU10CORE_CONTROL;

inline constexpr uint8_t KADU10SUPERVISOR_FLAG_STOP = 1;
inline constexpr uint32_t KADU10SUPERVISOR_PERIOD_MS = 10000;

struct KADU10SUPERVISOR_CONTROL {
  KADU10CORE_CONTROL* pCore;
  QELLOCK_CONTROL oLock;  // held for each pass, and around the stop flag
  int (*term)(KADU10SUPERVISOR_CONTROL* p);
  uint8_t nFlags;
  uint32_t nTicks;  // passes so far
  // The thread sleeps on this condition, so Term can wake it and wait for it.
  pthread_cond_t oWake;
  pthread_t tThread;
  uint32_t bThread;
  uint32_t bInCheckpoint;  // read by Term without the lock
};
static_assert(std::is_trivially_copyable_v<KADU10SUPERVISOR_CONTROL>);

// Starts the thread (a failure to start it is logged, not reported).
int KADU10SupervisorControl_Init(KADU10SUPERVISOR_CONTROL* p, KADU10CORE_CONTROL* pCore);
// Stops the thread and waits until it has ended, so no duty runs into an
// area that closes after it. Returns 1.
int KADU10SupervisorControl_Term(KADU10SUPERVISOR_CONTROL* p);
// The duties of pass nTick (counted from 1), at time tNow.
void KADU10SupervisorControl_Pass(KADU10SUPERVISOR_CONTROL* p, uint32_t nTick, time_t tNow);
