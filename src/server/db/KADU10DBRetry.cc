// The retry rule's check and its pause.
#include "db/KADU10DBRetry.h"

#include <syslog.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

constexpr uint32_t kLongPauseAttempt = 50;

void SleepMilliseconds(uint32_t nMilliseconds) {
  struct timespec oPause = {static_cast<time_t>(nMilliseconds / 1000),
                            static_cast<long>(nMilliseconds % 1000) * 1000 * 1000};
  while (nanosleep(&oPause, &oPause) != 0) {
  }
}

}  // namespace

// Random, so that colliding threads do not retry in step: 100-999 ms, with
// 100-199 twice as likely, and 5 seconds more before the 50th attempt.
void KADU10DBControl_Pause(KADU10DB_CONTROL*, uint32_t nAttempt) {
  uint32_t nMilliseconds = static_cast<uint32_t>(rand()) % 1000;
  if (nMilliseconds < 100) nMilliseconds += 100;
  if (nAttempt == kLongPauseAttempt) nMilliseconds += 5000;
  SleepMilliseconds(nMilliseconds);
}

namespace {

thread_local KADU10DB_REDO* pRedo = nullptr;
thread_local const KADU10DB_HELDLOCK* pHeld = nullptr;

struct OpenTransactions {
  uint32_t nOpen;
  bool bGaveUp;  // of the innermost
};
thread_local OpenTransactions tTxn;

}  // namespace

KADU10DBTxnOpen::KADU10DBTxnOpen() : bOuterGaveUp_(tTxn.bGaveUp) {
  ++tTxn.nOpen;
  tTxn.bGaveUp = false;
}

// An inner transaction's give-up is the outer's too: its redo could not
// pause either, and what it answered the outer attempt rests on nothing.
KADU10DBTxnOpen::~KADU10DBTxnOpen() {
  --tTxn.nOpen;
  tTxn.bGaveUp = bOuterGaveUp_ || tTxn.bGaveUp;
}

bool KADU10DBTxnOpen::GaveUp() const { return tTxn.bGaveUp; }

void KADU10DBSetRedo(KADU10DB_REDO* p) { pRedo = p; }

bool KADU10DBRedoneLater() {
  return pRedo != nullptr && pRedo->bGaveUp && pRedo->nCommits == 0 && pRedo->nAttempt < KADU10DB_RETRY_LIMIT;
}

void KADU10DBNoteCommit() {
  if (pRedo != nullptr) ++pRedo->nCommits;
}

void KADU10DBSetHeldLock(const KADU10DB_HELDLOCK* p) { pHeld = p; }

void KADU10DBPause(DB_ENV* pEnv, uint32_t nAttempt) {
  if (QELLockOrder_Checked() && tTxn.nOpen != 0) {
    fprintf(stderr, "Lock order: the retry rule's pause with a transaction of this thread open\n");
    fflush(stderr);
    abort();
  }
  KADU10DB_CONTROL* p = KADU10DBControl_FromEnv(pEnv);
  // Nothing of ours is held through the pause: a lock kept while another is
  // let go is one whose next holder waits, holding the other, for ever.
  const KADU10DB_HELDLOCK* pLetGo = pHeld;
  if (pLetGo != nullptr) pLetGo->letgo();
  QELLOCK_LETGO oHeld;
  QELLockOrder_LetGo(&oHeld, "the retry rule's pause");
  if (p != nullptr && p->pause != nullptr)
    p->pause(p, nAttempt);
  else
    KADU10DBControl_Pause(p, nAttempt);
  if (pLetGo != nullptr) pLetGo->retake();
  QELLockOrder_Retake(&oHeld);
}

void KADU10DBRedoRequest(DB_ENV* pEnv, const std::function<void()>& fnWork, const std::function<void()>& fnDrop,
                         const std::function<void()>& fnGaveUp) {
  for (uint32_t nAttempt = 1;; ++nAttempt) {
    KADU10DB_REDO oRedo{nAttempt, 0, false};
    KADU10DBSetRedo(&oRedo);
    fnWork();
    KADU10DBSetRedo(nullptr);
    if (!oRedo.bGaveUp || oRedo.nCommits != 0) return;
    // As under the rule, the deadlock of the last attempt is the answer,
    // whatever the work made of the reads it let fail.
    if (nAttempt >= KADU10DB_RETRY_LIMIT) {
      if (fnGaveUp) fnGaveUp();
      return;
    }
    if (fnDrop) fnDrop();
    KADU10DBPause(pEnv, nAttempt);
  }
}

int DBDLCheck(DB_ENV* pEnv, int nResult, uint32_t nAttempt) {
  const bool bRedone = pRedo != nullptr && pRedo->nCommits == 0;
  // Once given up, a request to be redone makes no more calls (the first
  // keeps the deadlock it starts with): nothing it does on the way out
  // rests on a read that failed.
  if (bRedone && pRedo->bGaveUp) return 0;
  if (!KADU10DBIsDeadlock(nResult)) return 0;
  if (nAttempt == 0) return 1;
  if (bRedone) {
    if (pRedo->nAttempt < KADU10DB_RETRY_LIMIT)
      pEnv->errx(pEnv, "Retrying after deadlock. Iteration=%u", pRedo->nAttempt);
    pRedo->bGaveUp = true;
    if (tTxn.nOpen != 0) tTxn.bGaveUp = true;  // nothing of the attempt is kept
    return 0;
  }
  // The transaction's owner pauses, once it has ended it.
  if (tTxn.nOpen != 0) {
    tTxn.bGaveUp = true;
    return 0;
  }
  pEnv->errx(pEnv, "Retrying after deadlock. Iteration=%u", nAttempt);
  KADU10DBPause(pEnv, nAttempt);
  return 1;
}
