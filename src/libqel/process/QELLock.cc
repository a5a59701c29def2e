#include "QEL/QELLock.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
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

// A waiter sleeps at most this long before it looks at its word again;
// every caller loops on its condition. The protocol loses no wake without
// it: it only shortens a waker's stall (a virtual machine's kernel reported
// a processor stuck for 22 s under a server thread). A release stores the
// lock word, then the parked waiter's state, then wakes it. Stalled between
// the state and the wake, the waiter finds its state changed within 10 ms.
// Stalled between the word and the state, it finds itself still parked and
// sleeps on for the whole stall; in a hand-off the lock is held for it all
// that time, so every thread that wants it waits as long.
constexpr long kWaitNanos = 10'000'000;

void FutexWait(uint32_t* p, uint32_t nValue) {
  const timespec oLimit{0, kWaitNanos};
  syscall(SYS_futex, p, FUTEX_WAIT_PRIVATE, nValue, &oLimit, nullptr, 0);
}

void FutexWake(uint32_t* p) { syscall(SYS_futex, p, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0); }

void FutexWakeAll(uint32_t* p) { syscall(SYS_futex, p, FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0); }

uint32_t LoadSC(const uint32_t* p) { return __atomic_load_n(p, __ATOMIC_SEQ_CST); }

// The gate is held for a few instructions, as the queue is.
void TakeGate(QELLOCK_CONTROL* p) {
  for (uint32_t nTries = 1; !Swap(&p->nGate, 0, 1); ++nTries)
    if (nTries % 64 == 0)
      sched_yield();
    else
      Relax();
}

void LeaveGate(QELLOCK_CONTROL* p) { __atomic_store_n(&p->nGate, 0u, __ATOMIC_RELEASE); }

void LeaveShared(QELLOCK_CONTROL* p) {
  // The count first, then the flag; the holder sets the flag, then reads
  // the count: one of the two sees the other.
  if (__atomic_sub_fetch(&p->nShared, 1u, __ATOMIC_SEQ_CST) == 0 && LoadSC(&p->nHolderIn) != 0) FutexWake(&p->nShared);
}

// The holder keeps new shared holders out and waits for those in to leave.
void KeepSharedOut(QELLOCK_CONTROL* p) {
  TakeGate(p);
  __atomic_store_n(&p->nHolderIn, 1u, __ATOMIC_SEQ_CST);
  LeaveGate(p);
  const int64_t tEnd = Now() + kSpinNanos;
  for (uint32_t n = 1; LoadSC(&p->nShared) != 0; ++n) {
    Relax();
    if (n % 16 == 0 && Now() >= tEnd) break;
  }
  for (uint32_t n; (n = LoadSC(&p->nShared)) != 0;) FutexWait(&p->nShared, n);
}

// Those parked while the holder ran go in, counted before the lock is let
// go, so that the next holder waits for them.
void LetSharedIn(QELLOCK_CONTROL* p) {
  TakeGate(p);
  // Atomic: a long holder reads it outside the gate to see shared turns wait.
  const uint32_t nParked = __atomic_load_n(&p->nSharedParked, __ATOMIC_RELAXED);
  if (nParked != 0) {
    __atomic_add_fetch(&p->nShared, nParked, __ATOMIC_SEQ_CST);
    __atomic_store_n(&p->nSharedParked, 0u, __ATOMIC_RELAXED);
    __atomic_add_fetch(&p->nSharedPhase, 1u, __ATOMIC_SEQ_CST);
  }
  __atomic_store_n(&p->nHolderIn, 0u, __ATOMIC_SEQ_CST);
  LeaveGate(p);
  if (nParked != 0) FutexWakeAll(&p->nSharedPhase);
}

int HandOffLockShared(QELLOCK_CONTROL* p) {
  if (LoadSC(&p->nHolderIn) == 0) {
    __atomic_add_fetch(&p->nShared, 1u, __ATOMIC_SEQ_CST);
    if (LoadSC(&p->nHolderIn) == 0) return 1;
    LeaveShared(p);
  }
  TakeGate(p);
  if (p->nHolderIn == 0) {
    // Let go meanwhile: in, before any holder can read the count.
    __atomic_add_fetch(&p->nShared, 1u, __ATOMIC_SEQ_CST);
    LeaveGate(p);
    return 1;
  }
  __atomic_add_fetch(&p->nSharedParked, 1u, __ATOMIC_RELAXED);
  const uint32_t nPhase = LoadSC(&p->nSharedPhase);
  LeaveGate(p);
  // Let in and counted by the holder's release.
  while (LoadSC(&p->nSharedPhase) == nPhase) FutexWait(&p->nSharedPhase, nPhase);
  return 1;
}

int HandOffLockWord(QELLOCK_CONTROL* p) {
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
      // Stored atomically: a test peeks at the queue's ends.
      __atomic_store_n(&p->pHead, w, __ATOMIC_RELAXED);
      __atomic_store_n(&p->pTail, w, __ATOMIC_RELAXED);
    } else if (bFront) {
      w->pNext = p->pHead;
      __atomic_store_n(&p->pHead, w, __ATOMIC_RELAXED);
    } else {
      p->pTail->pNext = w;
      __atomic_store_n(&p->pTail, w, __ATOMIC_RELAXED);
    }
    __atomic_store_n(&p->nWord, QELLOCK_HELD | QELLOCK_PARKED, __ATOMIC_RELEASE);
    uint32_t nState;
    while ((nState = __atomic_load_n(&w->nState, __ATOMIC_ACQUIRE)) == kParked) FutexWait(&w->nState, kParked);
    if (nState == kHandedOff) return 1;
    bFront = true;
  }
}

int HandOffLockRaw(QELLOCK_CONTROL* p) {
  HandOffLockWord(p);
  KeepSharedOut(p);
  return 1;
}

int HandOffUnlockRaw(QELLOCK_CONTROL* p) {
  LetSharedIn(p);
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
    __atomic_store_n(&p->pHead, w->pNext, __ATOMIC_RELAXED);
    if (p->pHead == nullptr) __atomic_store_n(&p->pTail, static_cast<QELLOCK_WAITER*>(nullptr), __ATOMIC_RELAXED);
  }
  if (bHandOff) p->tHandedOff = tNow;
  __atomic_store_n(&p->nWord, (bHandOff ? QELLOCK_HELD : 0) | (p->pHead != nullptr ? QELLOCK_PARKED : 0),
                   __ATOMIC_RELEASE);
  if (!bWake) return 1;
  __atomic_store_n(&w->nState, bHandOff ? kHandedOff : kWoken, __ATOMIC_RELEASE);
  FutexWake(&w->nState);
  return 1;
}

int HandOffUnlockSharedRaw(QELLOCK_CONTROL* p) {
  LeaveShared(p);
  return 1;
}

int PlainLock(QELLOCK_CONTROL* p) {
  pthread_mutex_lock(&p->mLock);
  return 1;
}

int PlainUnlock(QELLOCK_CONTROL* p) {
  pthread_mutex_unlock(&p->mLock);
  return 1;
}

// The lock's own operations under the order: a ranked lock's holds are
// kept and checked around them.
template <int (*Raw)(QELLOCK_CONTROL*)>
void Call(void* p) {
  Raw(static_cast<QELLOCK_CONTROL*>(p));
}

template <int (*Take)(QELLOCK_CONTROL*), int (*Give)(QELLOCK_CONTROL*)>
int Ordered(QELLOCK_CONTROL* p) {
  if (p->pRank == nullptr) return Take(p);
  QELLockOrder_Taking(p->pRank, p);
  Take(p);
  QELLockOrder_Taken({p, p->pRank, Call<Take>, Call<Give>});
  return 1;
}

template <int (*Give)(QELLOCK_CONTROL*)>
int Released(QELLOCK_CONTROL* p) {
  if (p->pRank != nullptr) QELLockOrder_Given(p);
  return Give(p);
}

constexpr auto HandOffLock = Ordered<HandOffLockRaw, HandOffUnlockRaw>;
constexpr auto HandOffUnlock = Released<HandOffUnlockRaw>;

}  // namespace

namespace {

void Install(QELLOCK_CONTROL* p) {
  std::memset(p, 0, sizeof(*p));
  p->bLockInit = 1;
  p->term = QELLock_Term;
  p->lock = QELLock_Lock;
  p->unlock = QELLock_UnLock;
  p->count = QELLock_Count;
}

}  // namespace

int QELLock_Init(QELLOCK_CONTROL* p) {
  Install(p);
  pthread_mutex_init(&p->mLock, nullptr);
  return 1;
}

int QELLock_InitHandOff(QELLOCK_CONTROL* p) {
  Install(p);
  p->lock = HandOffLock;
  p->unlock = HandOffUnlock;
  return 1;
}

int QELLock_LockShared(QELLOCK_CONTROL* p) {
  if (p->lock != HandOffLock) return p->lock(p);
  return Ordered<HandOffLockShared, HandOffUnlockSharedRaw>(p);
}

int QELLock_UnLockShared(QELLOCK_CONTROL* p) {
  if (p->lock != HandOffLock) return p->unlock(p);
  return Released<HandOffUnlockSharedRaw>(p);
}

int QELLock_SetRank(QELLOCK_CONTROL* p, const QELLOCK_RANK* pRank) {
  p->pRank = pRank;
  return 1;
}

int QELLock_Term(QELLOCK_CONTROL*) { return 1; }

int QELLock_Lock(QELLOCK_CONTROL* p) { return Ordered<PlainLock, PlainUnlock>(p); }

int QELLock_UnLock(QELLOCK_CONTROL* p) { return Released<PlainUnlock>(p); }

uint32_t QELLock_Count(QELLOCK_CONTROL* p, int32_t nDifference) {
  QELLockGuard guard(p);
  p->nCount += static_cast<uint32_t>(nDifference);
  return p->nCount;
}
