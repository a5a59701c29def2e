// The deadlock retry rule. A call made without a transaction handle is a
// transaction of its own, so after a deadlock it is simply made again. Work
// inside a transaction cannot be: Berkeley DB wants that transaction aborted,
// so whoever began it aborts it and redoes the whole work in a new one
// (KADU10DBRedo); a transaction owned by a caller gets the deadlock back.
#pragma once

#include <db.h>

#include <cstdint>
#include <functional>
#include <mutex>

#include "QEL/QELLockOrder.h"
#include "db/KADU10DB.h"
#include "db/KADU10DBCommit.h"
#include "db/KADU10DBTxnRules.h"

// 1: make the call (again); 0: stop and keep nResult. Logs each retry and
// pauses before it, unless this thread's request is redone from its start
// (KADU10DB_REDO): then it gives up at once.
int DBDLCheck(DB_ENV* pEnv, int nResult, uint32_t nAttempt);

// A request whose owner redoes it from its start after a deadlock, so that
// the pause is slept with the owner's locks let go. While one is set on the
// thread, a deadlock that would pause makes the call give up with the
// deadlock as its result and sets bGaveUp; every later call under the rule
// (transactions of KADU10DBRedo included) is then not made and answers a
// deadlock, so the request fails its way out changing nothing, and its
// owner pauses and redoes it. Only for requests whose work up to the
// deadlock can be done again; a commit (counted here) before the deadlock
// makes the rule pause where it stands, as before: work that is kept must
// not be done twice.
struct KADU10DB_REDO {
  uint32_t nAttempt;  // of the request, from 1
  uint32_t nCommits;
  bool bGaveUp;
};
// Sets (or with nullptr ends) this thread's redone request.
void KADU10DBSetRedo(KADU10DB_REDO* p);
// The rule's pause before attempt nAttempt (the environment's pause
// operation when it has one), slept holding no lock of ours.
void KADU10DBPause(DB_ENV* pEnv, uint32_t nAttempt);
// A lock this thread holds that other requests queue on (the serialising
// lock): the rule's pause lets it go and takes it again after, so that the
// caller goes on from where it stood. Set (nullptr ends) by its holder.
struct KADU10DB_HELDLOCK {
  void (*letgo)();
  void (*retake)();
};
void KADU10DBSetHeldLock(const KADU10DB_HELDLOCK* p);
// Runs a request's work, redone from its start after a deadlock
// (KADU10DB_REDO): each attempt ends, and lets its locks go, before the
// rule's pause. fnDrop() forgets a failed attempt's reply; after the last
// attempt gave up, fnGaveUp() makes the deadlock its answer.
void KADU10DBRedoRequest(DB_ENV* pEnv, const std::function<void()>& fnWork, const std::function<void()>& fnDrop,
                         const std::function<void()>& fnGaveUp);
// Counts a commit of this thread's redone request, if any.
void KADU10DBNoteCommit();
// Whether this thread's redone request gave up at a deadlock and will be
// run again: a failure on its way out is then no loss.
bool KADU10DBRedoneLater();

// This thread's transaction is open from its begin to its end (every
// transaction of KADU10DBRedoWith): the retry rule's pause would be slept
// holding its locks, so a call under the rule that meets a deadlock
// meanwhile gives it back at once instead, and the attempt that made it is
// aborted and redone as if it had deadlocked itself. The test builds abort
// on a pause reached with one open.
class KADU10DBTxnOpen {
 public:
  KADU10DBTxnOpen();
  ~KADU10DBTxnOpen();
  KADU10DBTxnOpen(const KADU10DBTxnOpen&) = delete;
  KADU10DBTxnOpen& operator=(const KADU10DBTxnOpen&) = delete;
  // Whether a call under the rule gave its deadlock back meanwhile.
  bool GaveUp() const;

 private:
  bool bOuterGaveUp_;
};

// Lock time-outs count as deadlocks: both mean "abort and try again".
inline bool KADU10DBIsDeadlock(int nResult) { return nResult == DB_LOCK_DEADLOCK || nResult == DB_LOCK_NOTGRANTED; }

// Makes call() (returning a Berkeley DB result) at most 100 times while it
// deadlocks. Only for calls without a transaction handle.
template <class Call>
int KADU10DBRetry(DB_ENV* pEnv, Call&& call) {
  int nResult = DB_LOCK_DEADLOCK;
  for (uint32_t nAttempt = 0; nAttempt < KADU10DB_RETRY_LIMIT && DBDLCheck(pEnv, nResult, nAttempt); ++nAttempt)
    nResult = call();
  return nResult;
}

// What one attempt inside a transaction decided.
struct KADU10DB_ATTEMPT {
  int nResult;   // Berkeley DB result of the attempt's last call
  bool bCommit;  // commit (else abort) when nResult is no deadlock
};

enum class KADU10DB_TXNEND { BeginFailed, Committed, CommitFailed, Aborted };

// Runs attempt(txn) in a transaction of its own; after a deadlock the
// transaction is aborted and the attempt redone in a new one under the retry
// rule. *pnResult receives the last Berkeley DB result (of txn_begin, the
// attempt or the commit, as the end says). A session's commit may leave the
// log's flush to its connection thread (KADU10DBCommit). Without the disk's
// reserve no transaction begins: the end is CommitFailed with ENOSPC, as a
// write that filled the disk ends. KADU10DBRedoUnchecked skips that check:
// for reads, and for writes that made it themselves.
// The road of both: commit(txn) ends a successful attempt.
template <class Attempt, class Commit>
KADU10DB_TXNEND KADU10DBRedoWith(DB_ENV* pEnv, Attempt&& attempt, int* pnResult, Commit&& commit,
                                 QELOrderedMutex* pTurn = nullptr) {
  KADU10DB_TXNEND nEnd = KADU10DB_TXNEND::Aborted;
  *pnResult = KADU10DBRetry(pEnv, [&]() -> int {
    // A try's turn ends with it: the pause before the next is slept without it.
    std::unique_lock<QELOrderedMutex> oTurn;
    if (pTurn != nullptr) oTurn = std::unique_lock(*pTurn);
    DB_TXN* pTxn = nullptr;
    if (int nBegin = pEnv->txn_begin(pEnv, nullptr, &pTxn, 0); nBegin != 0) {
      nEnd = KADU10DB_TXNEND::BeginFailed;
      return nBegin;
    }
    const KADU10DBTxnMark oMark(pTxn);
    const KADU10DBTxnOpen oOpen;
    KADU10DB_ATTEMPT oAttempt = attempt(pTxn);
    // What the attempt decided rests on a read that gave up: redone.
    if (oOpen.GaveUp() && !KADU10DBIsDeadlock(oAttempt.nResult)) oAttempt.nResult = DB_LOCK_DEADLOCK;
    // A write of the attempt failed: the first failure is the attempt's
    // answer, whatever the attempt made of it, unless the attempt itself
    // deadlocked (redone); one that asks for a commit meets the commit
    // road's refusal.
    if (const int nDoom = KADU10DBDoomOf(pTxn); nDoom != 0 && !KADU10DBIsDeadlock(oAttempt.nResult))
      oAttempt.nResult = nDoom;
    if (KADU10DBIsDeadlock(oAttempt.nResult) || !oAttempt.bCommit) {
      pTxn->abort(pTxn);
      nEnd = KADU10DB_TXNEND::Aborted;
      return oAttempt.nResult;
    }
    int nCommit = commit(pTxn);
    if (nCommit == 0) KADU10DBNoteCommit();
    nEnd = nCommit == 0 ? KADU10DB_TXNEND::Committed : KADU10DB_TXNEND::CommitFailed;
    return nCommit == 0 ? oAttempt.nResult : nCommit;
  });
  return nEnd;
}

template <class Attempt>
KADU10DB_TXNEND KADU10DBRedoUnchecked(DB_ENV* pEnv, Attempt&& attempt, int* pnResult,
                                      KADU10SESSION* pSession = nullptr) {
  return KADU10DBRedoWith(pEnv, attempt, pnResult, [&](DB_TXN* pTxn) { return KADU10DBCommit(pEnv, pTxn, pSession); });
}

// For a record that many connections rewrite at once (an address's
// connection log, a user's password record, the journal's tail): the
// rewrites take turns at mTurn instead of waiting for the record's lock,
// whose short time-out would make every wait a pause of 100 ms or more.
// Each try holds the turn from its begin to its commit, which does not wait
// for the disk, and lets it go before any pause; the log is flushed once
// the turn is over, so that the next need not wait for the disk too: as
// durable as a plain commit when the call returns, unless bFlush is false:
// the caller then flushes the log itself. The disk's reserve is the
// caller's to check.
template <class Attempt>
KADU10DB_TXNEND KADU10DBRedoInTurn(DB_ENV* pEnv, QELOrderedMutex& mTurn, Attempt&& attempt, int* pnResult,
                                   bool bFlush = true) {
  uint64_t nMark = 0;
  const KADU10DB_TXNEND nEnd = KADU10DBRedoWith(
      pEnv, attempt, pnResult, [&](DB_TXN* pTxn) { return KADU10DBCommitToMark(pEnv, pTxn, &nMark); }, &mTurn);
  if (bFlush && nEnd == KADU10DB_TXNEND::Committed && nMark != 0) {
    if (int nFlush = KADU10DBFlushLog(pEnv, nMark); nFlush != 0) {
      *pnResult = nFlush;
      return KADU10DB_TXNEND::CommitFailed;
    }
  }
  return nEnd;
}

template <class Attempt>
KADU10DB_TXNEND KADU10DBRedo(DB_ENV* pEnv, Attempt&& attempt, int* pnResult, KADU10SESSION* pSession = nullptr) {
  if ((*pnResult = KADU10DBRoomToWrite(pEnv)) != 0) return KADU10DB_TXNEND::CommitFailed;
  return KADU10DBRedoUnchecked(pEnv, attempt, pnResult, pSession);
}

// KADU10DBRetry for a write without a transaction handle (committed on its
// own): refused with ENOSPC, before it is tried, without the disk's reserve.
template <class Call>
int KADU10DBRetryWrite(DB_ENV* pEnv, Call&& call) {
  if (int nRoom = KADU10DBRoomToWrite(pEnv); nRoom != 0) return nRoom;
  return KADU10DBRetry(pEnv, call);
}

// Full statistics of a database (*ppStat for the caller to free), taken in
// a transaction of its own that reads committed data. Its locks end with
// it: a statistics walk outside a transaction can deadlock with another on
// a hash file's meta page unseen and keep its read locks. Redone after a
// deadlock. 0 or the Berkeley DB result.
int KADU10DBStat(DB* pDB, void** ppStat);
