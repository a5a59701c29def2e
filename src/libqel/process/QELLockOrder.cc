/*
 * Checks, per thread, that ranked locks are taken in strictly rising rank and keeps a thread-local
 * list of the locks held, each with its own take and give functions. Take runs Taking to check the
 * order, then the real lock, then Taken to record it. Give drops the record and then unlocks.
 * LetGo gives back everything held before a wait, and Retake takes it all again in rank order.
 * Without QEL_LOCK_ORDER_CHECK nothing faults, but records are still kept so that LetGo and Retake
 * keep working.
 */
#include "QEL/QELLockOrder.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {

// Holds of this thread in the order they were taken; only the first nHolds entries are valid.
struct Held {
  QELLOCK_HOLD aHolds[QELLOCK_HOLDS];
  uint32_t nHolds;
};
thread_local Held tl_oHeld;

#ifdef QEL_LOCK_ORDER_CHECK
constexpr bool kChecked = true;
#else
constexpr bool kChecked = false;
#endif

// Prints the clashing pair, or only the held lock when pTaking is null as LetGo passes it, then
// aborts the process.
[[noreturn]] void Fault(const char* pszWhat, const QELLOCK_RANK* pTaking, const QELLOCK_RANK* pHeld) {
  if (pTaking != nullptr)
    fprintf(stderr, "Lock order: %s %s (rank %u) while holding %s (rank %u)\n", pszWhat, pTaking->pszName,
            pTaking->nRank, pHeld->pszName, pHeld->nRank);
  else
    fprintf(stderr, "Lock order: %s while holding %s (rank %u)\n", pszWhat, pHeld->pszName, pHeld->nRank);
  fflush(stderr);
  abort();
}

// A null rank or rank 0 marks a lock that is neither checked nor recorded.
bool Ranked(const QELLOCK_RANK* pRank) { return pRank != nullptr && pRank->nRank != 0; }

}  // namespace

bool QELLockOrder_Checked() { return kChecked; }

// An equal rank faults too: holding rank 5, taking 5 or 3 aborts, while taking 6 passes.
void QELLockOrder_Taking(const QELLOCK_RANK* pRank, const void*) {
  if (!kChecked || !Ranked(pRank)) return;
  const Held& o = tl_oHeld;
  for (uint32_t i = 0; i < o.nHolds; ++i)
    if (o.aHolds[i].pRank->nRank >= pRank->nRank) Fault("taking", pRank, o.aHolds[i].pRank);
}

void QELLockOrder_Taken(const QELLOCK_HOLD& oHold) {
  if (!Ranked(oHold.pRank)) return;
  Held& o = tl_oHeld;
  // A full list faults in checked builds; otherwise the hold is dropped without a record.
  if (o.nHolds == QELLOCK_HOLDS) {
    if (kChecked) Fault("taking more than 16 locks:", oHold.pRank, o.aHolds[o.nHolds - 1].pRank);
    return;  // not kept, so not given back for a wait either
  }
  o.aHolds[o.nHolds++] = oHold;
}

// Searches from the newest hold and closes the gap while keeping the order; a lock with no record
// is ignored.
void QELLockOrder_Given(const void* pLock) {
  Held& o = tl_oHeld;
  for (uint32_t i = o.nHolds; i-- > 0;)
    if (o.aHolds[i].pLock == pLock) {
      std::copy(o.aHolds + i + 1, o.aHolds + o.nHolds, o.aHolds + i);
      --o.nHolds;
      return;
    }
}

uint32_t QELLockOrder_Held() { return tl_oHeld.nHolds; }

// Must be paired with Retake on the same p, which receives a copy of the holds before each lock is
// given back, newest first.
void QELLockOrder_LetGo(QELLOCK_LETGO* p, const char* pszWait) {
  Held& o = tl_oHeld;
  if (kChecked)
    for (uint32_t i = 0; i < o.nHolds; ++i)
      if (!o.aHolds[i].pRank->bGivenBackForWaits) Fault(pszWait, nullptr, o.aHolds[i].pRank);
  p->nHolds = o.nHolds;
  std::copy(o.aHolds, o.aHolds + o.nHolds, p->aHolds);
  for (uint32_t i = o.nHolds; i-- > 0;) o.aHolds[i].give(o.aHolds[i].pLock);
  o.nHolds = 0;
}

void QELLockOrder_Retake(const QELLOCK_LETGO* p) {
  QELLOCK_HOLD aHolds[QELLOCK_HOLDS];
  std::copy(p->aHolds, p->aHolds + p->nHolds, aHolds);
  // Sorting by rank makes retaking follow rising order; each lock passes Taking and Taken again.
  std::stable_sort(aHolds, aHolds + p->nHolds,
                   [](const QELLOCK_HOLD& a, const QELLOCK_HOLD& b) { return a.pRank->nRank < b.pRank->nRank; });
  for (uint32_t i = 0; i < p->nHolds; ++i) {
    QELLockOrder_Taking(aHolds[i].pRank, aHolds[i].pLock);
    aHolds[i].take(aHolds[i].pLock);
    QELLockOrder_Taken(aHolds[i]);
  }
}

namespace {

void TakeMutex(void* p) { static_cast<std::mutex*>(p)->lock(); }
void GiveMutex(void* p) { static_cast<std::mutex*>(p)->unlock(); }
void TakeRead(void* p) { pthread_rwlock_rdlock(static_cast<pthread_rwlock_t*>(p)); }
void TakeWrite(void* p) { pthread_rwlock_wrlock(static_cast<pthread_rwlock_t*>(p)); }
void GiveRW(void* p) { pthread_rwlock_unlock(static_cast<pthread_rwlock_t*>(p)); }

// The check runs before the lock is taken, so a wrong order aborts instead of blocking in a
// deadlock.
void Take(void* pLock, const QELLOCK_RANK* pRank, void (*take)(void*), void (*give)(void*)) {
  QELLockOrder_Taking(pRank, pLock);
  take(pLock);
  QELLockOrder_Taken({pLock, pRank, take, give});
}

// The record goes first, so the list never shows a lock this thread has already let go.
void Give(void* pLock, void (*give)(void*)) {
  QELLockOrder_Given(pLock);
  give(pLock);
}

}  // namespace

void QELOrderedMutex::lock() { Take(&m_, pRank_, TakeMutex, GiveMutex); }
void QELOrderedMutex::unlock() { Give(&m_, GiveMutex); }

QELOrderedReadGuard::QELOrderedReadGuard(pthread_rwlock_t* p, const QELLOCK_RANK* pRank) : p_(p) {
  Take(p_, pRank, TakeRead, GiveRW);
}
QELOrderedReadGuard::~QELOrderedReadGuard() { Give(p_, GiveRW); }

QELOrderedWriteGuard::QELOrderedWriteGuard(pthread_rwlock_t* p, const QELLOCK_RANK* pRank) : p_(p) {
  Take(p_, pRank, TakeWrite, GiveRW);
}
QELOrderedWriteGuard::~QELOrderedWriteGuard() { Give(p_, GiveRW); }
