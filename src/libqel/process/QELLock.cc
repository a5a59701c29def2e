#include "QEL/QELLock.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

// A parked waiter. One per thread: a thread parks on one lock at a time, and
// a waker's late futex wake then finds a word that its waits loop around.
struct QELLOCK_WAITER {
  uint32_t nState;  // kParked until a release wakes it or hands it the lock
  QELLOCK_WAITER* pNext;
};

namespace {

constexpr uint32_t kParked = 0, kWoken = 1, kHandedOff = 2;
// A waiter spins about this long for the lock before it parks: a few holds
// of a short request.
constexpr int64_t kSpinNanos = 20'000;
// One spinner catches a release; more only take cores from the holder.
constexpr uint32_t kMaxSpinners = 2;

thread_local QELLOCK_WAITER tl_oWaiter;

int64_t Now() {
  timespec o{};
  clock_gettime(CLOCK_MONOTONIC, &o);
  return static_cast<int64_t>(o.tv_sec) * 1'000'000'000 + o.tv_nsec;
}

void Relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

uint32_t Load(const uint32_t* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }

bool Swap(uint32_t* p, uint32_t nFrom, uint32_t nTo) {
  return __atomic_compare_exchange_n(p, &nFrom, nTo, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
}

// Takes the lock when it is free at this moment.
bool TryTake(QELLOCK_CONTROL* p) {
  uint32_t n = Load(&p->nWord);
  while ((n & QELLOCK_HELD) == 0)
    if (__atomic_compare_exchange_n(&p->nWord, &n, n | QELLOCK_HELD, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
      return true;
  return false;
}

bool Spin(QELLOCK_CONTROL* p) {
  static const bool bOneCore = sysconf(_SC_NPROCESSORS_ONLN) < 2;
  if (bOneCore) return false;
  if (__atomic_fetch_add(&p->nSpinners, 1u, __ATOMIC_RELAXED) >= kMaxSpinners) {
    __atomic_fetch_sub(&p->nSpinners, 1u, __ATOMIC_RELAXED);
    return false;
  }
  const int64_t tEnd = Now() + kSpinNanos;
  bool bHave = false;
  for (uint32_t n = 1; !bHave; ++n) {
    // Reads before it writes, so as not to take the holder's cache line.
    bHave = (Load(&p->nWord) & QELLOCK_HELD) == 0 && TryTake(p);
    Relax();
    if (n % 16 == 0 && Now() >= tEnd) break;
  }
  __atomic_fetch_sub(&p->nSpinners, 1u, __ATOMIC_RELAXED);
  return bHave;
}

// Sets QELLOCK_QUEUE; the queue is this thread's until it clears it. Held
// for a few instructions, so waiting for it spins.
uint32_t TakeQueue(QELLOCK_CONTROL* p) {
  for (uint32_t nTries = 1;; ++nTries) {
    uint32_t n = Load(&p->nWord);
    if ((n & QELLOCK_QUEUE) == 0 && Swap(&p->nWord, n, n | QELLOCK_QUEUE)) return n | QELLOCK_QUEUE;
    if (nTries % 64 == 0)
      sched_yield();  // its holder may have been preempted
    else
      Relax();
  }
}

void FutexWait(uint32_t* p, uint32_t nValue) { syscall(SYS_futex, p, FUTEX_WAIT_PRIVATE, nValue, nullptr, nullptr, 0); }

void FutexWake(uint32_t* p) { syscall(SYS_futex, p, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0); }

int HandOffLock(QELLOCK_CONTROL* p) {
  // A waiter woken and beaten to the lock parks again at the front: it has
  // waited longest.
  bool bFront = false;
  for (;;) {
    if (TryTake(p) || Spin(p)) return 1;
    QELLOCK_WAITER* w = &tl_oWaiter;
    const uint32_t n = TakeQueue(p);
    if ((n & QELLOCK_HELD) == 0) {
      // Let go meanwhile; with the queue ours, nobody else sets the word
      // but to take the lock.
      if (TryTake(p)) {
        __atomic_fetch_and(&p->nWord, ~QELLOCK_QUEUE, __ATOMIC_RELEASE);
        return 1;
      }
    }
    // Held, and with the queue ours the holder cannot let it go: the word
    // stays as it is until we clear QELLOCK_QUEUE.
    __atomic_store_n(&w->nState, kParked, __ATOMIC_RELAXED);
    w->pNext = nullptr;
    if (p->pHead == nullptr) {
      p->pHead = p->pTail = w;
    } else if (bFront) {
      w->pNext = p->pHead;
      p->pHead = w;
    } else {
      p->pTail->pNext = w;
      p->pTail = w;
    }
    __atomic_store_n(&p->nWord, QELLOCK_HELD | QELLOCK_PARKED, __ATOMIC_RELEASE);
    uint32_t nState;
    while ((nState = __atomic_load_n(&w->nState, __ATOMIC_ACQUIRE)) == kParked) FutexWait(&w->nState, kParked);
    if (nState == kHandedOff) return 1;
    bFront = true;
  }
}

int HandOffUnlock(QELLOCK_CONTROL* p) {
  if (Swap(&p->nWord, QELLOCK_HELD, 0)) return 1;  // nobody parked
  TakeQueue(p);
  // Held, ours to let go, and the queue ours: nobody else sets the word.
  QELLOCK_WAITER* w = p->pHead;
  if (w == nullptr) {
    __atomic_store_n(&p->nWord, 0u, __ATOMIC_RELEASE);
    return 1;
  }
  const int64_t tNow = Now();
  const bool bHandOff = tNow - p->tHandedOff >= QELLOCK_HANDOFF_NANOS;
  // Woken while there is room for another spinner, so that one is running
  // when the next holder lets go; a hand-off always wakes.
  const bool bWake = bHandOff || __atomic_load_n(&p->nSpinners, __ATOMIC_RELAXED) < kMaxSpinners;
  if (bWake) {
    p->pHead = w->pNext;
    if (p->pHead == nullptr) p->pTail = nullptr;
  }
  if (bHandOff) p->tHandedOff = tNow;
  __atomic_store_n(&p->nWord, (bHandOff ? QELLOCK_HELD : 0) | (p->pHead != nullptr ? QELLOCK_PARKED : 0),
                   __ATOMIC_RELEASE);
  if (!bWake) return 1;
  __atomic_store_n(&w->nState, bHandOff ? kHandedOff : kWoken, __ATOMIC_RELEASE);
  FutexWake(&w->nState);
  return 1;
}

}  // namespace

int QELLock_Init(QELLOCK_CONTROL* p) {
  std::memset(p, 0, sizeof(*p));
  pthread_mutex_init(&p->mLock, nullptr);
  p->bLockInit = 1;
  p->term = QELLock_Term;
  p->lock = QELLock_Lock;
  p->unlock = QELLock_UnLock;
  p->count = QELLock_Count;
  return 1;
}

int QELLock_InitHandOff(QELLOCK_CONTROL* p) {
  QELLock_Init(p);
  p->lock = HandOffLock;
  p->unlock = HandOffUnlock;
  return 1;
}

int QELLock_Term(QELLOCK_CONTROL*) { return 1; }

int QELLock_Lock(QELLOCK_CONTROL* p) {
  pthread_mutex_lock(&p->mLock);
  return 1;
}

int QELLock_UnLock(QELLOCK_CONTROL* p) {
  pthread_mutex_unlock(&p->mLock);
  return 1;
}

uint32_t QELLock_Count(QELLOCK_CONTROL* p, int32_t nDifference) {
  QELLockGuard guard(p);
  p->nCount += static_cast<uint32_t>(nDifference);
  return p->nCount;
}
