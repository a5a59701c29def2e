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
  uint32_t bLockInit;  // set by Init
  int (*term)(QELLOCK_CONTROL* p);
  int (*lock)(QELLOCK_CONTROL* p);
  int (*unlock)(QELLOCK_CONTROL* p);
  uint32_t (*count)(QELLOCK_CONTROL* p, int32_t nDifference);
};

int QELLock_Init(QELLOCK_CONTROL* p);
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
