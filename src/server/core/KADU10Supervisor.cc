/*
 * Runs the supervisor's background thread. The thread alternates a pass, which runs the duties due
 * at the current tick, with a sleep of one interval. oLock covers each whole pass and the stop
 * flag. mWake and cWake let Term cut a sleep short. Start must run before Term, which sets the
 * flag, wakes the thread, joins it and destroys the wake objects. Term is also safe on a block
 * whose thread never started.
 */
#include "core/KADU10Supervisor.h"

#include <syslog.h>

#include <cstring>
#include <ctime>

namespace {

bool StopRequested(KADU10SUPERVISOR_CONTROL* p) { return (p->nFlags & KADU10SUPERVISOR_FLAG_STOP) != 0; }

void RunDue(KADU10SUPERVISOR_CONTROL* p, uint32_t nDue) {
  const KADU10SUPERVISOR_DUTIES& o = p->oDuties;
  if ((nDue & KADU10SUPERVISOR_HEARTBEAT) && o.heartbeat) o.heartbeat(p);
  if ((nDue & KADU10SUPERVISOR_CHECKPOINT) && o.checkpoint) o.checkpoint(p);
  if ((nDue & KADU10SUPERVISOR_TIMEOUT) && o.timeout) o.timeout(p);
  if ((nDue & KADU10SUPERVISOR_REPORT) && o.report) o.report(p);
  if ((nDue & KADU10SUPERVISOR_EXPIRE) && o.expire) o.expire(p);
}

// One pass under the lock; false once the stop flag is seen, before any duty.
bool Pass(KADU10SUPERVISOR_CONTROL* p) {
  QELLockGuard oGuard(&p->oLock);
  if (StopRequested(p)) return false;
  // mapattached is asked on every pass; expiry is due only while it reports a map.
  const bool bMap = p->oDuties.mapattached != nullptr && p->oDuties.mapattached(p) != 0;
  RunDue(p, KADU10SupervisorDue(p->nTicks, bMap));
  // nTicks rises after the duties run, so the first pass is tick 0 and runs nothing; the first
  // duties come one interval later, at tick 1.
  ++p->nTicks;
  return true;
}

// Sleep holds mWake while taking oLock here; Term releases oLock before it takes mWake, so the two
// locks never nest in opposite orders.
bool StopSeen(KADU10SUPERVISOR_CONTROL* p) {
  QELLockGuard oGuard(&p->oLock);
  return StopRequested(p);
}

// Sleeps one interval, or less when Term wakes the thread.
void Sleep(KADU10SUPERVISOR_CONTROL* p) {
  timespec tUntil{};
  clock_gettime(CLOCK_MONOTONIC, &tUntil);
  // Adds the interval to a monotonic deadline. For example, 1500 ms added to tv_nsec 700000000
  // gives 1200000000, which the carry below turns into one more second and 200000000 ns.
  tUntil.tv_sec += p->nIntervalMs / 1000;
  tUntil.tv_nsec += static_cast<long>(p->nIntervalMs % 1000) * 1000000L;
  if (tUntil.tv_nsec >= 1000000000L) {
    tUntil.tv_sec += 1;
    tUntil.tv_nsec -= 1000000000L;
  }
  pthread_mutex_lock(&p->mWake);
  while (!StopSeen(p)) {
    // Any nonzero result, the time-out or an error, ends the sleep. A wake-up that finds no stop
    // loops and waits again until the same deadline.
    if (pthread_cond_timedwait(&p->cWake, &p->mWake, &tUntil) != 0) break;  // time-out
  }
  pthread_mutex_unlock(&p->mWake);
}

void* Thread(void* pArg) {
  auto* p = static_cast<KADU10SUPERVISOR_CONTROL*>(pArg);
  syslog(LOG_INFO, "Supervisor Thread Started");
  while (Pass(p)) Sleep(p);
  return nullptr;
}

void InitWake(KADU10SUPERVISOR_CONTROL* p) {
  pthread_condattr_t oAttr;
  pthread_condattr_init(&oAttr);
  // The condition uses the monotonic clock so that the absolute deadline built in Sleep matches
  // it.
  pthread_condattr_setclock(&oAttr, CLOCK_MONOTONIC);
  pthread_cond_init(&p->cWake, &oAttr);
  pthread_condattr_destroy(&oAttr);
  pthread_mutex_init(&p->mWake, nullptr);
  p->bWake = 1;
}

}  // namespace

// Worked example: tick 1 gets heartbeat and checkpoint, plus expiry with a map. Tick 61 adds
// time-outs, since 61 % 60 is 1. Tick 181 adds the report as well, since 181 % 180, 181 % 60 and
// 181 % 6 are all 1.
uint32_t KADU10SupervisorDue(uint32_t nTick, bool bMapAttached) {
  uint32_t n = 0;
  if (nTick % 6 == 1) n |= KADU10SUPERVISOR_HEARTBEAT | KADU10SUPERVISOR_CHECKPOINT;
  if (nTick % 6 == 1 && bMapAttached) n |= KADU10SUPERVISOR_EXPIRE;
  if (nTick % 60 == 1) n |= KADU10SUPERVISOR_TIMEOUT;
  if (nTick % 180 == 1) n |= KADU10SUPERVISOR_REPORT;
  return n;
}

int KADU10SupervisorControl_Start(KADU10SUPERVISOR_CONTROL* p, KADU10CORE_CONTROL* pCore,
                                  const KADU10SUPERVISOR_DUTIES& oDuties, time_t (*clock)(void),
                                  uint32_t nIntervalMs) {
  syslog(LOG_INFO, "Initiating Supervisor Subsystem");
  // Zeroing leaves bThread and bWake at 0, which is what Term tests.
  std::memset(static_cast<void*>(p), 0, sizeof(*p));
  QELLock_Init(&p->oLock);
  p->term = KADU10SupervisorControl_Term;
  p->pCore = pCore;
  p->oDuties = oDuties;
  // A lambda without captures converts to the plain function pointer the field holds.
  p->clock = clock != nullptr ? clock : [] { return time(nullptr); };
  p->nIntervalMs = nIntervalMs;
  InitWake(p);
  // bWake is already 1 here, so a Term after a failed start still destroys the wake objects and
  // skips the join.
  if (pthread_create(&p->tThread, nullptr, Thread, p) != 0) {
    syslog(LOG_ERR, "Supervisor Thread could not be started");
    return 0;
  }
  p->bThread = 1;
  return 1;
}

int KADU10SupervisorControl_Term(KADU10SUPERVISOR_CONTROL* p) {
  {
    QELLockGuard oGuard(&p->oLock);
    p->nFlags |= KADU10SUPERVISOR_FLAG_STOP;
  }
  // When bWake is 0 there are no wake objects to signal or destroy.
  if (!p->bWake) return 1;  // never started, or ended already
  pthread_mutex_lock(&p->mWake);
  // The broadcast under mWake cannot fall between Sleep's flag check and its wait, because Sleep
  // holds mWake across both.
  pthread_cond_broadcast(&p->cWake);
  pthread_mutex_unlock(&p->mWake);
  if (p->bThread) {
    pthread_join(p->tThread, nullptr);
    p->bThread = 0;
  }
  pthread_cond_destroy(&p->cWake);
  pthread_mutex_destroy(&p->mWake);
  p->bWake = 0;
  return 1;
}
