// The supervisor area: one background thread that every 10 seconds runs the
// periodic duties that are due (heartbeat and checkpoint, idle-session
// time-outs, the disk and memory report, expiry of blocked addresses).
// Term sets the stop flag and waits for the thread, so no pass runs against
// areas that are being closed.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <ctime>
#include <type_traits>

#include "QEL/QELLock.h"

struct KADU10CORE_CONTROL;
struct KADU10SUPERVISOR_CONTROL;

inline constexpr uint8_t KADU10SUPERVISOR_FLAG_STOP = 1;
inline constexpr uint32_t KADU10SUPERVISOR_INTERVAL_MS = 10000;

// Duties a pass may run, as bits of KADU10SupervisorDue.
enum KADU10SUPERVISOR_DUTY : uint32_t {
  KADU10SUPERVISOR_HEARTBEAT = 1,
  KADU10SUPERVISOR_CHECKPOINT = 2,
  KADU10SUPERVISOR_TIMEOUT = 4,
  KADU10SUPERVISOR_REPORT = 8,
  KADU10SUPERVISOR_EXPIRE = 16,
};

// What each duty does; the server installs its own, tests stand-ins.
using KADU10SUPERVISOR_PROC = void (*)(KADU10SUPERVISOR_CONTROL* p);
struct KADU10SUPERVISOR_DUTIES {
  KADU10SUPERVISOR_PROC heartbeat;
  KADU10SUPERVISOR_PROC checkpoint;
  KADU10SUPERVISOR_PROC timeout;
  KADU10SUPERVISOR_PROC report;
  KADU10SUPERVISOR_PROC expire;
  int (*mapattached)(KADU10SUPERVISOR_CONTROL* p);  // expiry runs only with a map
};

struct KADU10SUPERVISOR_CONTROL {
  KADU10CORE_CONTROL* pCore;
  QELLOCK_CONTROL oLock;  // held for a whole pass and around the stop flag
  int (*term)(KADU10SUPERVISOR_CONTROL* p);
  uint8_t nFlags;   // KADU10SUPERVISOR_FLAG_STOP
  uint32_t nTicks;  // passes so far
  KADU10SUPERVISOR_DUTIES oDuties;
  time_t (*clock)(void);  // the time duties measure idleness against
  uint32_t nIntervalMs;
  // The sleep between passes, so that Term need not wait for it to run out.
  pthread_mutex_t mWake;
  pthread_cond_t cWake;
  pthread_t tThread;
  uint8_t bThread;  // a thread was started and not yet joined
  uint8_t bWake;    // mWake and cWake exist
};
static_assert(std::is_trivially_copyable_v<KADU10SUPERVISOR_CONTROL>);

// The duties due at pass nTick (counted from 0, one pass per interval): the
// 1st pass of every 6 (heartbeat, checkpoint, expiry with a map attached),
// of every 60 (time-outs) and of every 180 (report).
uint32_t KADU10SupervisorDue(uint32_t nTick, bool bMapAttached);

// Zeroes the block and starts the thread with the given duties, clock
// (NULL: time) and pass interval. 1; 0 when the thread could not start.
int KADU10SupervisorControl_Start(KADU10SUPERVISOR_CONTROL* p, KADU10CORE_CONTROL* pCore,
                                  const KADU10SUPERVISOR_DUTIES& oDuties, time_t (*clock)(void),
                                  uint32_t nIntervalMs);
// Sets the stop flag under the lock, wakes the thread and waits for it. 1.
int KADU10SupervisorControl_Term(KADU10SUPERVISOR_CONTROL* p);

// The server's duties on the core's areas.
const KADU10SUPERVISOR_DUTIES& KADU10SupervisorServerDuties();
// Starts the thread with the server's duties, a pass every 10 seconds.
int KADU10SupervisorControl_Init(KADU10SUPERVISOR_CONTROL* p, KADU10CORE_CONTROL* pCore);
