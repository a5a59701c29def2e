#include "QEL/QELLock.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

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

int QELLock_Term(QELLOCK_CONTROL*) { return 1; }

namespace {

// More spinners than cores would take the holder's core.
uint32_t MaxSpinners() {
  static const uint32_t n = [] {
    const long nCores = sysconf(_SC_NPROCESSORS_ONLN);
    return nCores > 1 ? static_cast<uint32_t>(nCores) : 1u;
  }();
  return n;
}

uint64_t MonotonicNanos() {
  timespec o;
  clock_gettime(CLOCK_MONOTONIC, &o);
  return static_cast<uint64_t>(o.tv_sec) * 1000000000u + static_cast<uint64_t>(o.tv_nsec);
}

void Relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

constexpr uint64_t kSpinNanos = 1000000;

// Holds that may be taken past a sleeping waiter before spinners queue too.
constexpr uint32_t kMaxPassed = 8;

// Whether a waiter may spin now.
bool SpinWorthIt(const QELLOCK_CONTROL* p) {
  return __atomic_load_n(&p->nPassed, __ATOMIC_RELAXED) < kMaxPassed &&
         __atomic_load_n(&p->nHoldNanos, __ATOMIC_RELAXED) < uint64_t{p->nSpinMicros} * 1000u;
}

// Reads the held flag before each try, so that spinners do not take the
// holder's cache line away from it.
bool SpinFor(QELLOCK_CONTROL* p) {
  const uint64_t tEnd = MonotonicNanos() + kSpinNanos;
  for (uint32_t n = 1;; ++n) {
    if (__atomic_load_n(&p->bHeld, __ATOMIC_RELAXED) == 0 && pthread_mutex_trylock(&p->mLock) == 0) return true;
    Relax();
    if (n % 32 == 0 && (MonotonicNanos() >= tEnd || !SpinWorthIt(p))) return false;
  }
}

}  // namespace

void QELLock_SetSpin(QELLOCK_CONTROL* p, uint32_t nMicros) { p->nSpinMicros = nMicros; }

int QELLock_Lock(QELLOCK_CONTROL* p) {
  if (p->nSpinMicros == 0) {
    pthread_mutex_lock(&p->mLock);
    return 1;
  }
  bool bHave = pthread_mutex_trylock(&p->mLock) == 0;
  if (!bHave && SpinWorthIt(p)) {
    if (__atomic_fetch_add(&p->nSpinners, 1u, __ATOMIC_RELAXED) < MaxSpinners()) bHave = SpinFor(p);
    __atomic_fetch_sub(&p->nSpinners, 1u, __ATOMIC_RELAXED);
  }
  if (bHave) {
    if (__atomic_load_n(&p->nSleepers, __ATOMIC_RELAXED) != 0)
      __atomic_store_n(&p->nPassed, __atomic_load_n(&p->nPassed, __ATOMIC_RELAXED) + 1, __ATOMIC_RELAXED);
  } else {
    __atomic_fetch_add(&p->nSleepers, 1u, __ATOMIC_RELAXED);
    pthread_mutex_lock(&p->mLock);
    __atomic_fetch_sub(&p->nSleepers, 1u, __ATOMIC_RELAXED);
    __atomic_store_n(&p->nPassed, 0u, __ATOMIC_RELAXED);
  }
  __atomic_store_n(&p->bHeld, 1u, __ATOMIC_RELAXED);
  p->tAcquired = MonotonicNanos();
  return 1;
}

int QELLock_UnLock(QELLOCK_CONTROL* p) {
  if (p->nSpinMicros != 0) {
    const uint64_t nHeld = std::min<uint64_t>(MonotonicNanos() - p->tAcquired, UINT32_MAX);
    const uint64_t nAverage = (uint64_t{p->nHoldNanos} * 7 + nHeld) / 8;
    __atomic_store_n(&p->nHoldNanos, static_cast<uint32_t>(nAverage), __ATOMIC_RELAXED);
    __atomic_store_n(&p->bHeld, 0u, __ATOMIC_RELAXED);
  }
  pthread_mutex_unlock(&p->mLock);
  return 1;
}

uint32_t QELLock_Count(QELLOCK_CONTROL* p, int32_t nDifference) {
  QELLockGuard guard(p);
  p->nCount += static_cast<uint32_t>(nDifference);
  return p->nCount;
}
