// Scoped holds of the read-write lock that guards a live option table:
// readers share it, a replacement takes it alone.
#pragma once

#include <pthread.h>

class KADU10TableReadGuard {
 public:
  explicit KADU10TableReadGuard(pthread_rwlock_t* p) : p_(p) { pthread_rwlock_rdlock(p_); }
  ~KADU10TableReadGuard() { pthread_rwlock_unlock(p_); }
  KADU10TableReadGuard(const KADU10TableReadGuard&) = delete;
  KADU10TableReadGuard& operator=(const KADU10TableReadGuard&) = delete;

 private:
  pthread_rwlock_t* p_;
};

class KADU10TableWriteGuard {
 public:
  explicit KADU10TableWriteGuard(pthread_rwlock_t* p) : p_(p) { pthread_rwlock_wrlock(p_); }
  ~KADU10TableWriteGuard() { pthread_rwlock_unlock(p_); }
  KADU10TableWriteGuard(const KADU10TableWriteGuard&) = delete;
  KADU10TableWriteGuard& operator=(const KADU10TableWriteGuard&) = delete;

 private:
  pthread_rwlock_t* p_;
};
