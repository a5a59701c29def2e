// QELLOCK_CONTROL: the one mutex object of the system, with a guarded counter.
// Not recursive: a thread that locks it twice blocks for ever.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "QEL/QELLockOrder.h"

struct QELLOCK_CONTROL;
struct QELLOCK_WAITER;  // a parked waiter of a hand-off lock, on its own thread

// Zeroed whole by its owner's Init, so it stays trivially copyable.
struct QELLOCK_CONTROL {
  pthread_mutex_t mLock;  // of a plain lock (QELLock_Init) only
  uint32_t nCount;
  uint32_t bLockInit;  // set by Init
  // The hand-off lock's state (QELLock_InitHandOff); zero is unlocked.
  uint32_t nWord;         // QELLOCK_HELD, QELLOCK_PARKED, QELLOCK_QUEUE
  uint32_t nSpinners;     // waiters spinning now
  QELLOCK_WAITER* pHead;  // parked waiters, the longest parked first
  QELLOCK_WAITER* pTail;
  int64_t tHandedOff;  // monotonic ns of the last release straight to a parked waiter
  // The hand-off lock's shared side (QELLock_LockShared).
  uint32_t nShared;        // shared holders in, those let in by a holder's release included
  uint32_t nHolderIn;      // 1 while the holder keeps shared holders out
  uint32_t nSharedParked;  // shared waiters parked until the holder lets go
  uint32_t nSharedPhase;   // bumped when a holder's release lets the parked ones in
  uint32_t nGate;          // guards the three above against each other
  const QELLOCK_RANK* pRank;  // its place in the lock order (QELLock_SetRank); none by Init
  int (*term)(QELLOCK_CONTROL* p);
  int (*lock)(QELLOCK_CONTROL* p);
  int (*unlock)(QELLOCK_CONTROL* p);
  uint32_t (*count)(QELLOCK_CONTROL* p, int32_t nDifference);
};

inline constexpr uint32_t QELLOCK_HELD = 1;
inline constexpr uint32_t QELLOCK_PARKED = 2;  // pHead is set
inline constexpr uint32_t QELLOCK_QUEUE = 4;   // a thread is changing the queue
// How often a release hands the lock to the longest-parked waiter rather
// than to whoever takes it first.
inline constexpr int64_t QELLOCK_HANDOFF_NANOS = 500'000;

int QELLock_Init(QELLOCK_CONTROL* p);
// A lock that many threads take in turn for a few microseconds each: a
// waiter spins briefly, so that the next holder is mostly running when the
// lock is let go, then parks. A release at least QELLOCK_HANDOFF_NANOS after
// the last hand-off gives the lock straight to the longest-parked waiter,
// so none waits for ever behind others that come and go. It has no mutex
// (mLock stays zeroed): it cannot serve a condition variable.
int QELLock_InitHandOff(QELLOCK_CONTROL* p);
// Shared holds of a hand-off lock: any number at once, never beside its
// holder. A shared waiter parked while a holder runs is let in by that
// holder's release, before the next holder; the next holder then waits only
// for those already in. So neither side waits for more than one turn of the
// other. On any other lock these take it as lock and unlock do.
int QELLock_LockShared(QELLOCK_CONTROL* p);
int QELLock_UnLockShared(QELLOCK_CONTROL* p);
// Puts the lock in the order (QELLockOrder.h): its holds are then kept and,
// in the test builds, checked.
int QELLock_SetRank(QELLOCK_CONTROL* p, const QELLOCK_RANK* pRank);
int QELLock_Term(QELLOCK_CONTROL* p);  // leaves the mutex alone: owners may be zeroed later
int QELLock_Lock(QELLOCK_CONTROL* p);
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
