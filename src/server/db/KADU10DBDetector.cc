// The environment's lock detector: a pass every few milliseconds while work
// is under way, one a second while none is.
#include <pthread.h>
#include <syslog.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "KADU10LockOrder.h"
#include "db/KADU10DB.h"

namespace {

// A lock wait ends within a pass of its 50 µs / 1 ms time-out. A pass with
// no deadlock to look for and no time-out due takes one short mutex.
constexpr long kPassGapNS = 2L * 1000 * 1000;
// With no work under way no wait of ours needs a pass. This one ends the
// waits of the environment's other users (replication's threads, other
// programs waiting on each other) and meets a panic set from outside.
constexpr time_t kIdleGapS = 1;
// Passes kept at the busy pace after the last work ends, so that requests
// a few milliseconds apart do not put the detector to sleep and wake it
// again each time.
constexpr uint32_t kLingerPasses = 4;

bool Stopping(const KADU10DB_CONTROL* p) { return __atomic_load_n(&p->bStopDetector, __ATOMIC_SEQ_CST) != 0; }

// This thread's work counter: threads take them in turn.
uint32_t* WorkCount(KADU10DB_CONTROL* p) {
  static std::atomic<uint32_t> nNext{0};
  thread_local const uint32_t nCount = nNext.fetch_add(1, std::memory_order_relaxed) % KADU10DB_WORK_COUNTS;
  return &p->aWork[nCount].n;
}

// The start counts as work until the server is ready.
bool Busy(const KADU10DB_CONTROL* p) {
  if ((__atomic_load_n(&p->nFlags, __ATOMIC_SEQ_CST) & KADU10DB_FLAG_READY) == 0) return true;
  uint32_t nSum = 0;
  for (const KADU10DB_WORK_COUNT& o : p->aWork) nSum += __atomic_load_n(&o.n, __ATOMIC_SEQ_CST);
  return nSum != 0;
}

// Sleeps until work begins, the stop, or the idle gap ends; returns
// whether work is under way.
bool WaitForWork(KADU10DB_CONTROL* p) {
  QELLockGuard oGuard(&p->oDetectorWake);
  // Set before the counts are read, as Begin counts before it reads this:
  // either Begin sees the detector asleep and wakes it, or the detector
  // sees Begin's count.
  __atomic_store_n(&p->bDetectorAsleep, 1u, __ATOMIC_SEQ_CST);
  timespec tEnd{};
  clock_gettime(CLOCK_MONOTONIC, &tEnd);
  tEnd.tv_sec += kIdleGapS;
  while (!Stopping(p) && !Busy(p) &&
         pthread_cond_timedwait(&p->oDetectorCond, &p->oDetectorWake.mLock, &tEnd) != ETIMEDOUT) {
  }
  __atomic_store_n(&p->bDetectorAsleep, 0u, __ATOMIC_SEQ_CST);
  return Busy(p);
}

// The policy's pass also expires timed-out waiters (a pass with no deadlock
// to find is an expiry pass): one call does both.
void* Thread(void* pArg) {
  auto* p = static_cast<KADU10DB_CONTROL*>(pArg);
  DB_ENV* pEnv = p->pEnv;
  uint32_t nPolicy = DB_LOCK_MINWRITE;
  if (pEnv->get_lk_detect(pEnv, &nPolicy) != 0 || nPolicy == DB_LOCK_NORUN) nPolicy = DB_LOCK_MINWRITE;
  uint32_t nIdlePasses = 0;
  while (!Stopping(p)) {
    nIdlePasses = Busy(p) ? 0 : (nIdlePasses < kLingerPasses ? nIdlePasses + 1 : nIdlePasses);
    if (nIdlePasses == kLingerPasses && WaitForWork(p)) nIdlePasses = 0;
    // Work's first wait is not due before a gap; the idle pass is, at once.
    if (nIdlePasses < kLingerPasses) {
      timespec oGap{0, kPassGapNS};
      nanosleep(&oGap, nullptr);
    }
    if (Stopping(p)) break;
    pEnv->lock_detect(pEnv, 0, nPolicy, nullptr);
  }
  return nullptr;
}

}  // namespace

int KADU10DBDetector_Start(KADU10DB_CONTROL* p) {
  __atomic_store_n(&p->bStopDetector, 0, __ATOMIC_SEQ_CST);
  __atomic_store_n(&p->bDetectorAsleep, 0u, __ATOMIC_SEQ_CST);
  QELLock_Init(&p->oDetectorWake);
  QELLock_SetRank(&p->oDetectorWake, &kadu10lock::kDetectorWake);
  pthread_condattr_t oAttr;
  pthread_condattr_init(&oAttr);
  pthread_condattr_setclock(&oAttr, CLOCK_MONOTONIC);
  pthread_cond_init(&p->oDetectorCond, &oAttr);
  pthread_condattr_destroy(&oAttr);
  if (const int nRC = pthread_create(&p->tDetector, nullptr, Thread, p); nRC != 0) {
    syslog(LOG_ERR, "Unable to start the lock detector thread: %s", std::strerror(nRC));
    return 0;
  }
  pthread_setname_np(p->tDetector, "Velmorand Locks");
  p->bDetector = 1;
  return 1;
}

void KADU10DBDetector_Stop(KADU10DB_CONTROL* p) {
  if (p->bDetector == 0) return;
  __atomic_store_n(&p->bStopDetector, 1, __ATOMIC_SEQ_CST);
  {
    QELLockGuard oGuard(&p->oDetectorWake);
    pthread_cond_broadcast(&p->oDetectorCond);
  }
  pthread_join(p->tDetector, nullptr);
  p->bDetector = 0;
}

void KADU10DBWork_Begin(KADU10DB_CONTROL* p) {
  if (p == nullptr) return;
  __atomic_fetch_add(WorkCount(p), 1u, __ATOMIC_SEQ_CST);
  if (__atomic_load_n(&p->bDetectorAsleep, __ATOMIC_SEQ_CST) == 0) return;
  QELLockGuard oGuard(&p->oDetectorWake);
  pthread_cond_signal(&p->oDetectorCond);
}

void KADU10DBWork_End(KADU10DB_CONTROL* p) {
  if (p != nullptr) __atomic_fetch_sub(WorkCount(p), 1u, __ATOMIC_SEQ_CST);
}
