// Locks taken in one order. A program that keeps an order gives each of its
// locks a rank; a thread takes locks in rising rank only, so no two threads
// can wait for each other. Each thread's ranked holds are kept, so that a
// wait that must hold no lock (a retry's pause) can let them go and take
// them again in order. Built with QEL_LOCK_ORDER_CHECK (the test builds),
// taking a lock out of order, or waiting while holding one, aborts naming
// both; other builds only keep the holds.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <mutex>

// A rank is one object per lock kind, compared by nRank. Rank 0 (or no
// rank) keeps a lock outside the order: neither kept nor checked.
struct QELLOCK_RANK {
  uint32_t nRank;
  const char* pszName;
  // Whether a wait that must hold no lock may give this one back and take
  // it again: its holders stay right if others run meanwhile.
  bool bGivenBackForWaits;
};

// One held lock, and how it is let go and taken again (the lock's own
// operations, which neither keep nor check).
struct QELLOCK_HOLD {
  void* pLock;
  const QELLOCK_RANK* pRank;
  void (*take)(void* pLock);
  void (*give)(void* pLock);
};

inline constexpr uint32_t QELLOCK_HOLDS = 16;  // per thread, more than any road nests

// A lock calls Taking before it may block, Taken once it has the lock and
// Given when it lets it go.
void QELLockOrder_Taking(const QELLOCK_RANK* pRank, const void* pLock);
void QELLockOrder_Taken(const QELLOCK_HOLD& oHold);
void QELLockOrder_Given(const void* pLock);
// The ranked locks this thread holds.
uint32_t QELLockOrder_Held();
// Whether this build checks the order (and aborts on a fault).
bool QELLockOrder_Checked();

// For a wait that must hold no lock (pszWait names it): every lock this
// thread holds, let go newest first and taken again in rank order. Checked
// builds abort instead on a lock whose rank is not given back for waits:
// its holder must end its attempt before such a wait. Other builds give
// that one back too, so that the wait never blocks another thread.
struct QELLOCK_LETGO {
  QELLOCK_HOLD aHolds[QELLOCK_HOLDS];
  uint32_t nHolds;
};
void QELLockOrder_LetGo(QELLOCK_LETGO* p, const char* pszWait);
void QELLockOrder_Retake(const QELLOCK_LETGO* p);

// A std::mutex with a rank, for code inside one file (std::lock_guard and
// std::condition_variable_any take it).
class QELOrderedMutex {
 public:
  explicit constexpr QELOrderedMutex(const QELLOCK_RANK* pRank) : pRank_(pRank) {}
  QELOrderedMutex(const QELOrderedMutex&) = delete;
  QELOrderedMutex& operator=(const QELOrderedMutex&) = delete;
  void lock();
  void unlock();

 private:
  std::mutex m_;
  const QELLOCK_RANK* pRank_;
};

// Scoped holds of a read-write lock with a rank.
class QELOrderedReadGuard {
 public:
  QELOrderedReadGuard(pthread_rwlock_t* p, const QELLOCK_RANK* pRank);
  ~QELOrderedReadGuard();
  QELOrderedReadGuard(const QELOrderedReadGuard&) = delete;
  QELOrderedReadGuard& operator=(const QELOrderedReadGuard&) = delete;

 private:
  pthread_rwlock_t* p_;
};

class QELOrderedWriteGuard {
 public:
  QELOrderedWriteGuard(pthread_rwlock_t* p, const QELLOCK_RANK* pRank);
  ~QELOrderedWriteGuard();
  QELOrderedWriteGuard(const QELOrderedWriteGuard&) = delete;
  QELOrderedWriteGuard& operator=(const QELOrderedWriteGuard&) = delete;

 private:
  pthread_rwlock_t* p_;
};
