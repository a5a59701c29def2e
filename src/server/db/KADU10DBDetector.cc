// The environment's lock detector: a pass every few milliseconds.
#include <pthread.h>
#include <syslog.h>

#include <cstring>
#include <ctime>

#include "db/KADU10DB.h"

namespace {

// A lock wait ends within a pass of its 50 µs / 1 ms time-out. A pass with
// no deadlock to look for and no time-out due takes one short mutex.
constexpr long kPassGapNS = 2L * 1000 * 1000;

bool Stopping(const KADU10DB_CONTROL* p) { return __atomic_load_n(&p->bStopDetector, __ATOMIC_SEQ_CST) != 0; }

// The policy's pass also expires timed-out waiters (a pass with no deadlock
// to find is an expiry pass): one call does both.
void* Thread(void* pArg) {
  auto* p = static_cast<KADU10DB_CONTROL*>(pArg);
  DB_ENV* pEnv = p->pEnv;
  uint32_t nPolicy = DB_LOCK_MINWRITE;
  if (pEnv->get_lk_detect(pEnv, &nPolicy) != 0 || nPolicy == DB_LOCK_NORUN) nPolicy = DB_LOCK_MINWRITE;
  while (!Stopping(p)) {
    pEnv->lock_detect(pEnv, 0, nPolicy, nullptr);
    timespec oGap{0, kPassGapNS};
    nanosleep(&oGap, nullptr);
  }
  return nullptr;
}

}  // namespace

int KADU10DBDetector_Start(KADU10DB_CONTROL* p) {
  __atomic_store_n(&p->bStopDetector, 0, __ATOMIC_SEQ_CST);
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
  pthread_join(p->tDetector, nullptr);
  p->bDetector = 0;
}
