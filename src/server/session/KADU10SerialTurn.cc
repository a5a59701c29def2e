// Turns at the serialising lock.
#include "session/KADU10SerialTurn.h"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "db/KADU10DBKeyMarks.h"
#include "db/KADU10DBRetry.h"

namespace {

// The longest a handler keeps the lock while others wait, in nanoseconds.
constexpr int64_t kTurn = 10'000'000;
// How long one that lets the lock go waits for a waiter to take it: a mutex
// let go is often taken straight back by the thread that let it go.
constexpr int kHandOffChecks = 200;
constexpr useconds_t kHandOffCheck = 50;

// The server has one serialising lock; these count for it.
std::atomic<uint32_t> g_nWaiting{0};
std::atomic<uint64_t> g_nTaken{0};

struct Holder {
  QELLOCK_CONTROL* pLock;
  int64_t nSince;
  bool bShared;  // a handler that writes nothing, beside others of its kind
};
thread_local Holder* tl_pHolder = nullptr;
thread_local Holder tl_oHolder{};

int64_t Now() {
  timespec o{};
  clock_gettime(CLOCK_MONOTONIC, &o);
  return static_cast<int64_t>(o.tv_sec) * 1'000'000'000 + o.tv_nsec;
}

// A shared turn only waits for the holder in, which lets it in when it
// leaves: it is not counted as waiting for a turn of its own.
void Lock(QELLOCK_CONTROL* pLock, bool bShared) {
  if (bShared) {
    QELLock_LockShared(pLock);
    return;
  }
  g_nWaiting.fetch_add(1);
  pLock->lock(pLock);
  g_nWaiting.fetch_sub(1);
  g_nTaken.fetch_add(1);
}

void Unlock(QELLOCK_CONTROL* pLock, bool bShared) {
  if (bShared)
    QELLock_UnLockShared(pLock);
  else
    pLock->unlock(pLock);
}

void Leave(QELLOCK_CONTROL* pLock);
void Take(QELLOCK_CONTROL* pLock, bool bShared);

// The retry rule's pause lets the lock go and takes it again after.
void LetGoForPause() { Leave(tl_oHolder.pLock); }
void RetakeAfterPause() { Take(tl_oHolder.pLock, tl_oHolder.bShared); }
constexpr KADU10DB_HELDLOCK kHeld{LetGoForPause, RetakeAfterPause};

void Take(QELLOCK_CONTROL* pLock, bool bShared) {
  Lock(pLock, bShared);
  tl_oHolder = Holder{pLock, Now(), bShared};
  tl_pHolder = &tl_oHolder;
  KADU10DBSetHeldLock(&kHeld);
  KADU10DBSetReadOnly(bShared);
}

void Leave(QELLOCK_CONTROL* pLock) {
  if (tl_pHolder == nullptr) return;  // let go already
  tl_pHolder = nullptr;
  KADU10DBSetHeldLock(nullptr);
  KADU10DBSetReadOnly(false);
  Unlock(pLock, tl_oHolder.bShared);
}

// Whether another request waits for the lock that this turn keeps.
bool Waited(const Holder* p) {
  if (p->bShared) return __atomic_load_n(&p->pLock->nHolderIn, __ATOMIC_SEQ_CST) != 0;
  return g_nWaiting.load(std::memory_order_relaxed) != 0 ||
         __atomic_load_n(&p->pLock->nSharedParked, __ATOMIC_RELAXED) != 0;
}

}  // namespace

void KADU10SerialTurn_LetGo() { Leave(tl_oHolder.pLock); }

bool KADU10SerialTurn_Due() {
  const Holder* p = tl_pHolder;
  return p != nullptr && Waited(p) && Now() - p->nSince >= kTurn;
}

void KADU10SerialTurn_LetIn() {
  if (!KADU10SerialTurn_Due()) return;
  Holder* p = tl_pHolder;
  if (p->bShared) {
    // The holder waiting has the lock once this turn is out; taking it
    // shared again then waits for that holder's release.
    Unlock(p->pLock, true);
    Lock(p->pLock, true);
    p->nSince = Now();
    return;
  }
  const uint64_t nTaken = g_nTaken.load();
  p->pLock->unlock(p->pLock);
  for (int i = 0; i < kHandOffChecks && g_nTaken.load() == nTaken && g_nWaiting.load() != 0; ++i) usleep(kHandOffCheck);
  Lock(p->pLock, false);
  p->nSince = Now();
}

void KADU10SerialTurn_Run(QELLOCK_CONTROL* pLock, DB_ENV* pEnv, bool bRedo, const std::function<void()>& fnWork,
                          const std::function<void()>& fnDrop, const std::function<void()>& fnGaveUp) {
  KADU10SerialTurn_RunAs(pLock, pEnv, bRedo, false, fnWork, fnDrop, fnGaveUp);
}

void KADU10SerialTurn_RunAs(QELLOCK_CONTROL* pLock, DB_ENV* pEnv, bool bRedo, bool bShared,
                            const std::function<void()>& fnWork, const std::function<void()>& fnDrop,
                            const std::function<void()>& fnGaveUp) {
  // Held already, or no lock set up (an area run on its own): just run it.
  if (tl_pHolder != nullptr || pLock == nullptr || pLock->lock == nullptr) return fnWork();
  const auto fnTurn = [&] {
    Take(pLock, bShared);
    fnWork();
    Leave(pLock);
  };
  if (bRedo)
    KADU10DBRedoRequest(pEnv, fnTurn, fnDrop, fnGaveUp);
  else
    fnTurn();
}

void KADU10SerialTurn_Outside(const std::function<void()>& fnWait) {
  if (tl_pHolder == nullptr) return fnWait();
  QELLOCK_CONTROL* pLock = tl_pHolder->pLock;
  const bool bShared = tl_pHolder->bShared;
  Leave(pLock);
  fnWait();
  Take(pLock, bShared);
}
