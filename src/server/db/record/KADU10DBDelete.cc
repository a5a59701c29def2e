// The generic delete of one record, with its exits in the same transaction.
#include <cstdlib>
#include <memory>

#include "db/KADU10DBRecord.h"
#include "db/KADU10DBRecordKey.h"
#include "db/KADU10DBRetry.h"
#include "request/KADU10Session.h"

namespace {

// One attempt of the delete; KADU10DBRedo calls Run once per attempt, and Run resets the reply
// first so a redone attempt starts clean.
class DeleteAttempt {
 public:
  DeleteAttempt(DB* pDB, KADU10DB_OPERATION* pOp, KADU10REP* pReply)
      : pDB_(pDB), pOp_(pOp), oForm_(pOp->oDelete), oRow_(*KADU10DBGetAttribute(pOp->nRow)), pReply_(pReply) {}

  KADU10DB_ATTEMPT Run(DB_TXN* pTxn) {
    KADU10DBResetReply(pReply_);
    KADU10DBRecordKey oKey(oRow_, pOp_->pKey);
    // Frees a record Berkeley DB allocated (DB_DBT_MALLOC) when Run returns, after the exits have
    // read it through oExit.pOld.
    std::unique_ptr<void, decltype(&free)> oAllocated(nullptr, free);
    KADU10DB_EXIT oExit = MakeExit(pTxn);
    int nResult = 0;
    // The old record is read only when a buffer or the before exit wants it; DB_RMW takes the
    // write lock at the read, ahead of the delete.
    if (oForm_.pOld != nullptr || oForm_.pExitBefore != nullptr) {
      nResult = Read(pTxn, oKey, &oAllocated, &oExit.pOld);
      if (nResult != 0) return Finish(nResult);
    }
    if (oForm_.pExitBefore != nullptr) {
      uint32_t nCode = oForm_.pExitBefore(&oExit);
      // A deadlock met inside the exit wins over its code, so the retry road redoes the whole
      // attempt.
      if (KADU10DBIsDeadlock(oExit.nDBResult)) return Finish(oExit.nDBResult);
      // A refusal keeps its code, and nothing is deleted.
      if (nCode != 0) {
        KADU10DBSetReply(pReply_, nCode);
        // Result 0 with no commit: the transaction is aborted, and since 0 is no deadlock,
        // LogAbort records it.
        return {0, false};
      }
    }
    nResult = pDB_->del(pDB_, pTxn, oKey.dbt(), 0);
    KADU10DB_ATTEMPT oResult = Finish(nResult);
    // The after exit runs only when the delete itself succeeded; Finish left rc at 0.
    if (pReply_->rc == 0 && oForm_.pExitAfter != nullptr) {
      oExit.nReplyCode = 0;
      uint32_t nCode = oForm_.pExitAfter(&oExit);
      if (KADU10DBIsDeadlock(oExit.nDBResult)) return Finish(oExit.nDBResult);
      // A refusal for a failed write says why, as the delete's own does.
      KADU10DBSetReply(pReply_, nCode, nCode != 0 ? oExit.nDBResult : 0);
      oResult.bCommit = nCode == 0;
      // The attempt then answers the exit's Berkeley DB result, which may be 0 when the exit
      // refused without a failed write.
      if (nCode != 0) oResult.nResult = oExit.nDBResult;
    }
    return oResult;
  }

 private:
  KADU10DB_EXIT MakeExit(DB_TXN* pTxn) const {
    KADU10DB_EXIT oExit = {};
    oExit.pSession = pOp_->pSession;
    oExit.pContext1 = pOp_->pContext1;
    oExit.pContext2 = pOp_->pContext2;
    oExit.pKey = pOp_->pKey;
    oExit.pCore = pOp_->pCore;
    oExit.pContext3 = oForm_.pContext3;
    oExit.pOld = oForm_.pOld;
    oExit.pTxn = pTxn;
    return oExit;
  }

  // Into the caller's buffer (zeroed first), else into one Berkeley DB allocates.
  int Read(DB_TXN* pTxn, KADU10DBRecordKey& oKey, std::unique_ptr<void, decltype(&free)>* pAllocated, void** ppOld) {
    DBT oData = {};
    if (oForm_.pOld != nullptr) {
      memset(oForm_.pOld, 0, oRow_.nRecordLength);
      oData = KADU10DBUserMem(oForm_.pOld, oRow_.nRecordLength);
    } else {
      oData.flags = DB_DBT_MALLOC;
    }
    // With DB_DBT_MALLOC the buffer is handed to pAllocated even when get fails, so nothing leaks.
    int nResult = pDB_->get(pDB_, pTxn, oKey.dbt(), &oData, DB_RMW);
    if (oForm_.pOld == nullptr) {
      pAllocated->reset(oData.data);
      *ppOld = oData.data;
    }
    return nResult;
  }

  // A not-found result becomes the row's own not-found code, any other failure DB_DELETE_FAILED
  // with the result; only 0 commits. E.g. a missing key answers nNotFound and aborts.
  KADU10DB_ATTEMPT Finish(int nResult) {
    if (KADU10DBIsNotFound(nResult))
      KADU10DBSetReply(pReply_, static_cast<uint32_t>(oRow_.nNotFound));
    else if (nResult != 0)
      KADU10DBSetReply(pReply_, KADU10_SRVREP_DB_DELETE_FAILED, nResult);
    return {nResult, nResult == 0};
  }

  DB* pDB_;
  KADU10DB_OPERATION* pOp_;
  KADU10DB_DELETEFORM& oForm_;
  const KADU10DB_ATTRIBUTE& oRow_;
  KADU10REP* pReply_;
};

// Written on the database's error channel with the text of the reply code the exit or Finish set.
void LogAbort(DB* pDB, const KADU10REP* pReply, int nResult) {
  KADU10DBReplyText oText(pReply->rc);
  pDB->err(pDB, nResult, "%s: aborting transaction on request from exit (%s)", "KADU10DBDelete", oText.sText);
}

}  // namespace

int KADU10DBDelete(DB* pDB, KADU10DB_OPERATION* pOp) {
  // Without a reply area there is nothing to answer, so the call returns 0 at once.
  KADU10REP* pReply = pOp->pSession->getreplyarea(pOp->pSession, 0, 0, KADU10_SRVREP_OK, "KADU10DBDelete");
  if (pReply == nullptr) return 0;
  pOp->nDBResult = 0;
  if (pDB == nullptr) {
    KADU10DBSetReply(pReply, KADU10_SRVREP_DB_OPEN_FAILED);
    return 0;
  }
  if (KADU10DBIsReadOnly(pDB)) {
    KADU10DBLogReadOnly("KADU10DBDelete");
    KADU10DBSetReply(pReply, KADU10_SRVREP_DB_DELETE_FAILED, KADU10DB_READONLY_ERROR);
    pOp->nDBResult = KADU10DB_READONLY_ERROR;
    return 0;
  }
  DeleteAttempt oAttempt(pDB, pOp, pReply);
  int nResult = 0;
  KADU10DB_TXNEND nEnd = KADU10DBRedo(
      pDB->get_env(pDB),
      [&](DB_TXN* pTxn) {
        KADU10DB_ATTEMPT oResult = oAttempt.Run(pTxn);
        // Every abort but a deadlock's is logged; deadlocks are redone by KADU10DBRedo.
        if (!oResult.bCommit && !KADU10DBIsDeadlock(oResult.nResult)) LogAbort(pDB, pReply, oResult.nResult);
        return oResult;
      },
      &nResult, pOp->pSession);
  if (nEnd == KADU10DB_TXNEND::BeginFailed) KADU10DBSetReply(pReply, KADU10_SRVREP_DB_TRANSACTION_FAILED);
  // Given up at a deadlock before the attempt could say so: nothing deleted.
  if (nEnd == KADU10DB_TXNEND::Aborted && KADU10DBIsDeadlock(nResult) && pReply->rc == 0)
    KADU10DBSetReply(pReply, KADU10_SRVREP_DB_DELETE_FAILED, nResult);
  if (nEnd == KADU10DB_TXNEND::CommitFailed) KADU10DBSetReply(pReply, KADU10_SRVREP_DB_DELETE_FAILED, nResult);
  pOp->nDBResult = nResult;
  // 1 only when the reply code is still 0; nDBResult keeps the Berkeley DB result for the caller.
  return pReply->rc == 0 ? 1 : 0;
}
