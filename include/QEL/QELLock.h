// QELLOCK_CONTROL: the one mutex object of the system, with a guarded counter.
// Not recursive: a thread that locks it twice blocks for ever.
#pragma once

#include <pthread.h>
#include <cstdint>

struct QELLOCK_CONTROL;

// Zeroed whole by its owner's Init, so it stays trivially copyable.
struct QELLOCK_CONTROL {
  pthread_mutex_t mLock;
  uint32_t nCount;
  uint32_t bLockInit;   // set by Init
  uint32_t nSpinMicros;  // QELLock_SetSpin; 0: a waiter sleeps at once
  uint32_t bHeld;        // the rest is kept only while spinning is on
  uint32_t nSpinners;
  uint32_t nSleepers;
  uint32_t nPassed;      // holds taken past a sleeping waiter
  uint32_t nHoldNanos;   // recent average hold
  uint64_t tAcquired;
  int (*term)(QELLOCK_CONTROL* p);
  int (*lock)(QELLOCK_CONTROL* p);
  int (*unlock)(QELLOCK_CONTROL* p);
  uint32_t (*count)(QELLOCK_CONTROL* p, int32_t nDifference);
};

int QELLock_Init(QELLOCK_CONTROL* p);
int QELLock_Term(QELLOCK_CONTROL* p);  // leaves the mutex alone: owners may be zeroed later
int QELLock_Lock(QELLOCK_CONTROL* p);
// A lock held briefly by many threads in turn: while its recent holds
// average under nMicros, a waiter spins (up to a millisecond) before it
// sleeps, so the next holder need not be woken first. No more waiters spin
// than there are cores, and once spinners have taken the lock a few times
// past a sleeping waiter, none spins until a sleeper has had it. Set before
// any use.
void QELLock_SetSpin(QELLOCK_CONTROL* p, uint32_t nMicros);
int QELLock_UnLock(QELLOCK_CONTROL* p);
uint32_t QELLock_Count(QELLOCK_CONTROL* p, int32_t nDifference);

// Scope guard over a QELLOCK_CONTROL, for code inside one function.
class QELLockGuard {
 public:
  explicit QELLockGuard(QELLOCK_CONTROL* p) : p_(p) { p_->lock(p_); }
  ~QELLockGuard() { p_->unlock(p_); }
  QELLockGuard(const QELLockGuard&) = delete;
  QELLockGuard& operator=(const QELLockGuard&) = delete;

 private:
  QELLOCK_CONTROL* p_;
};
