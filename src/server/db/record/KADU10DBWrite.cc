// The generic write: insert, overwrite, or read-compare update of one record.
#include <syslog.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "db/KADU10DBRecord.h"
#include "db/KADU10DBRecordKey.h"
#include "db/KADU10DBRetry.h"
#include "db/KADU10DBTxnRules.h"
#include "request/KADU10Session.h"
#include "request/KADU10UpdateStamp.h"

namespace {

// Bytes to store: the given length or the row's, less the unused tail of the
// record's last text field.
uint32_t DataSize(const KADU10DB_ATTRIBUTE& oRow, const KADU10DB_WRITEFORM& oForm) {
  uint32_t nSize = oForm.nLength != 0 ? oForm.nLength : oRow.nRecordLength;
  if (oForm.psTrailing != nullptr && oForm.nTrailingMax != 0) {
    const uint32_t nUnused = oForm.nTrailingMax - static_cast<uint32_t>(strnlen(oForm.psTrailing, oForm.nTrailingMax));
    nSize = nSize > nUnused ? nSize - nUnused : 0;
  }
  return nSize;
}

class WriteAttempt {
 public:
  WriteAttempt(DB* pDB, KADU10DB_OPERATION* pOp, KADU10REP* pReply)
      : pDB_(pDB),
        pOp_(pOp),
        oForm_(pOp->oWrite),
        oRow_(*KADU10DBGetAttribute(pOp->nRow)),
        pReply_(pReply),
        nSize_(DataSize(oRow_, oForm_)),
        nOldSize_(oRow_.nRecordLength != 0 ? oRow_.nRecordLength : nSize_) {}

  // Read, compare, exits and put in pTxn; the reply holds the outcome.
  KADU10DB_ATTEMPT Run(DB_TXN* pTxn) {
    KADU10DBResetReply(pReply_);
    KADU10DB_EXIT oExit = MakeExit(pTxn);
    // The exit before belongs to the read-compare step: it judges the change
    // against the stored record, which an insert or overwrite does not read.
    if (oForm_.nFlags & KADU10DB_WRITE_COMPARE) {
      if (KADU10DB_ATTEMPT oStop; !Compare(pTxn, &oStop)) return oStop;
    }
    if ((oForm_.nFlags & KADU10DB_WRITE_COMPARE) && oForm_.pExitBefore != nullptr) {
      uint32_t nCode = oForm_.pExitBefore(&oExit);
      if (KADU10DBIsDeadlock(oExit.nDBResult)) return ExitDeadlocked(oExit.nDBResult);
      if (nCode != 0) {
        KADU10DBSetReply(pReply_, nCode, oExit.nDBResult);
        Log("%s: Exit1 returned bad return code(%s) database(%s)", nCode);
        return {0, false};
      }
    }
    SetUpdate(pOp_->pCore, pOp_->pSession, oForm_.pStamp);
    int nResult = Put(pTxn);
    if (pReply_->rc == 0 && oForm_.pExitAfter != nullptr) {
      oExit.nReplyCode = 0;
      uint32_t nCode = oForm_.pExitAfter(&oExit);
      if (KADU10DBIsDeadlock(oExit.nDBResult)) return ExitDeadlocked(oExit.nDBResult);
      // A refusal for a failed write says why, as the delete's does, and as
      // the exit before does.
      const bool bRefused = nCode != 0 && nCode != KADU10_SRVREP_INTERVENTION;
      KADU10DBSetReply(pReply_, nCode, bRefused ? oExit.nDBResult : 0);
      if (bRefused)
        Log("%s: Exit2 returned bad return code(%s) database(%s)", nCode);
    }
    return {nResult, pReply_->rc == 0 || pReply_->rc == KADU10_SRVREP_INTERVENTION};
  }

 private:
  KADU10DB_EXIT MakeExit(DB_TXN* pTxn) const {
    KADU10DB_EXIT oExit = {};
    oExit.nLength = oRow_.nRecordLength;
    oExit.pOld = oForm_.pOld;
    oExit.pNew = oForm_.pRecord;
    oExit.pSession = pOp_->pSession;
    oExit.pContext1 = pOp_->pContext1;
    oExit.pContext2 = pOp_->pContext2;
    oExit.pKey = pOp_->pKey;
    oExit.pCore = pOp_->pCore;
    oExit.pContext3 = oForm_.pContext3;
    oExit.pTxn = pTxn;
    return oExit;
  }

  // false when the write stops here; *pStop then says how.
  bool Compare(DB_TXN* pTxn, KADU10DB_ATTEMPT* pStop) {
    // Zeroed, so a record stored shorter than the row compares on its own bytes.
    memset(oForm_.pOld, 0, nOldSize_);
    KADU10DBRecordKey oKey(oRow_, pOp_->pKey);
    DBT oOld = KADU10DBUserMem(oForm_.pOld, nOldSize_);
    int nResult = pDB_->get(pDB_, pTxn, oKey.dbt(), &oOld, DB_RMW);
    if (KADU10DBIsNotFound(nResult) && (oForm_.nFlags & KADU10DB_WRITE_MISSINGEMPTY)) nResult = 0;
    if (KADU10DBIsNotFound(nResult)) return Stop(pStop, static_cast<uint32_t>(oRow_.nNotFound), 0);
    if (nResult != 0) return Stop(pStop, KADU10_SRVREP_DB_READ_FAILED, nResult);
    if (SameAsStored()) return Stop(pStop, KADU10_SRVREP_NO_CHANGE, 0);
    if (IsStale()) return Stop(pStop, KADU10_SRVREP_REQUEST_UPDATE_OLD, 0);
    return true;
  }

  // The zero-padded stored record against the new one as it would be stored
  // and read back: its bytes, then zeros to the row's length. The stored size
  // does not matter, so a short record resent padded with zeros is no change.
  bool SameAsStored() const {
    if (nSize_ > nOldSize_) return false;
    const auto* pOld = static_cast<const uint8_t*>(oForm_.pOld);
    if (memcmp(pOld, oForm_.pRecord, nSize_) != 0) return false;
    return std::all_of(pOld + nSize_, pOld + nOldSize_, [](uint8_t b) { return b == 0; });
  }

  // Redone by the caller; should the redo never succeed, the reply says so.
  KADU10DB_ATTEMPT ExitDeadlocked(int nResult) {
    KADU10DBSetReply(pReply_, KADU10_SRVREP_DB_WRITE_FAILED, nResult);
    return {nResult, false};
  }

  bool Stop(KADU10DB_ATTEMPT* pStop, uint32_t nCode, int nResult) {
    KADU10DBSetReply(pReply_, nCode, nResult);
    *pStop = {nResult, false};
    return false;
  }

  // The stored stamp is later than the one the request carries.
  bool IsStale() const {
    if (oForm_.pStamp == nullptr || (oForm_.nFlags & KADU10DB_WRITE_NOSTAMPCHECK)) return false;
    const ptrdiff_t nOffset = reinterpret_cast<const char*>(oForm_.pStamp) - static_cast<const char*>(oForm_.pRecord);
    if (nOffset < 0 || static_cast<size_t>(nOffset) + sizeof(KADUUPDATEID) > nOldSize_) return false;
    KADUUPDATEID oStored;
    memcpy(&oStored, static_cast<const char*>(oForm_.pOld) + nOffset, sizeof(oStored));
    return IsUpdateOld(&oStored.time, &oForm_.pStamp->time) == 1;
  }

  int Put(DB_TXN* pTxn) {
    KADU10DBRecordKey oKey(oRow_, pOp_->pKey);
    const bool bQueue = oRow_.nMethod == DB_QUEUE;
    uint32_t nFlags = 0;
    if (bQueue && oKey.record() == 0)
      nFlags = DB_APPEND;
    else if (!(oForm_.nFlags & (KADU10DB_WRITE_COMPARE | KADU10DB_WRITE_OVERWRITE)))
      nFlags = DB_NOOVERWRITE;
    DBT oData = {};
    oData.data = oForm_.pRecord;
    oData.size = nSize_;
    int nResult = pDB_->put(pDB_, pTxn, oKey.dbt(), &oData, nFlags);
    if (nResult == DB_KEYEXIST) {
      KADU10DBSetReply(pReply_, static_cast<uint32_t>(oRow_.nExists));
    } else if (nResult != 0) {
      syslog(LOG_INFO, "Write Error: %s", db_strerror(nResult));
      KADU10DBSetReply(pReply_, KADU10_SRVREP_DB_WRITE_FAILED, nResult);
    } else if (bQueue) {
      pReply_->misc = oKey.record();
    }
    return nResult;
  }

  void Log(const char* psFormat, uint32_t nCode) const {
    KADU10DBReplyText oText(nCode);
    pDB_->errx(pDB_, psFormat, "KADU10DBWrite", oText.sText, oRow_.psDescription);
  }

  DB* pDB_;
  KADU10DB_OPERATION* pOp_;
  KADU10DB_WRITEFORM& oForm_;
  const KADU10DB_ATTRIBUTE& oRow_;
  KADU10REP* pReply_;
  const uint32_t nSize_;
  const uint32_t nOldSize_;
};

void LogAbort(DB* pDB, const KADU10REP* pReply, int nResult) {
  KADU10DBReplyText oText(pReply->rc);
  pDB->err(pDB, nResult, "%s: aborting transaction on request from exit (%s)", "KADU10DBWrite", oText.sText);
}

// The write began the transaction: a deadlock redoes the whole write.
int WriteInOwnTransaction(DB* pDB, WriteAttempt& oAttempt, KADU10REP* pReply, KADU10SESSION* pSession) {
  int nResult = 0;
  KADU10DB_TXNEND nEnd = KADU10DBRedo(
      pDB->get_env(pDB),
      [&](DB_TXN* pTxn) {
        KADU10DB_ATTEMPT oResult = oAttempt.Run(pTxn);
        if (!oResult.bCommit && !KADU10DBIsDeadlock(oResult.nResult)) LogAbort(pDB, pReply, oResult.nResult);
        return oResult;
      },
      &nResult, pSession);
  if (nEnd == KADU10DB_TXNEND::BeginFailed) KADU10DBSetReply(pReply, KADU10_SRVREP_DB_TRANSACTION_FAILED);
  // Given up at a deadlock before the attempt could say so: nothing stored.
  if (nEnd == KADU10DB_TXNEND::Aborted && KADU10DBIsDeadlock(nResult) && pReply->rc == 0)
    KADU10DBSetReply(pReply, KADU10_SRVREP_DB_WRITE_FAILED, nResult);
  if (nEnd == KADU10DB_TXNEND::CommitFailed) {
    syslog(LOG_INFO, "Write Error: %s", db_strerror(nResult));
    KADU10DBSetReply(pReply, KADU10_SRVREP_DB_WRITE_FAILED, nResult);
  }
  return nResult;
}

// The caller owns the transaction: a deadlock is the caller's to redo.
int WriteInCallerTransaction(DB* pDB, WriteAttempt& oAttempt, KADU10REP* pReply, DB_TXN* pTxn, bool bEnd,
                             KADU10SESSION* pSession) {
  KADU10DB_ATTEMPT oResult = oAttempt.Run(pTxn);
  if (!bEnd) return oResult.nResult;
  if (!oResult.bCommit || KADU10DBIsDeadlock(oResult.nResult)) {
    LogAbort(pDB, pReply, oResult.nResult);
    pTxn->abort(pTxn);
    return oResult.nResult;
  }
  if (int nCommit = KADU10DBCommit(pDB->get_env(pDB), pTxn, pSession); nCommit != 0) {
    syslog(LOG_INFO, "Write Error: %s", db_strerror(nCommit));
    KADU10DBSetReply(pReply, KADU10_SRVREP_DB_WRITE_FAILED, nCommit);
    return nCommit;
  }
  return oResult.nResult;
}

}  // namespace

int KADU10DBWrite(DB* pDB, KADU10DB_OPERATION* pOp) {
  KADU10DB_WRITEFORM& oForm = pOp->oWrite;
  KADU10REP* pReply = pOp->pSession->getreplyarea(pOp->pSession, 0, 0, KADU10_SRVREP_OK, "KADU10DBWrite");
  if (pReply == nullptr) return 0;
  pOp->nDBResult = 0;
  const KADU10DB_ATTRIBUTE& oRow = *KADU10DBGetAttribute(pOp->nRow);
  if ((oForm.nFlags & KADU10DB_WRITE_COMPARE) && oForm.pOld == nullptr) {
    KADU10DBSetReply(pReply, KADU10_SRVREP_INTERNALERROR);
    return 0;
  }
  if (KADU10DBRefusesKey(oRow, pOp->pKey)) {
    KADU10DBSetReply(pReply, KADU10_SRVREP_ILLEGAL_KEY);
    return 0;
  }
  if (pDB == nullptr) {
    KADU10DBSetReply(pReply, KADU10_SRVREP_DB_OPEN_FAILED);
    return 0;
  }
  // Nothing is read for the update, locked or tried; a transaction the
  // caller handed over to end is ended as a failed write ends it.
  if (KADU10DBIsReadOnly(pDB)) {
    KADU10DBLogReadOnly("KADU10DBWrite");
    KADU10DBSetReply(pReply, KADU10_SRVREP_DB_WRITE_FAILED, KADU10DB_READONLY_ERROR);
    pOp->nDBResult = KADU10DB_READONLY_ERROR;
    if (oForm.pTxn != nullptr && (oForm.nFlags & KADU10DB_WRITE_ENDTXN)) oForm.pTxn->abort(oForm.pTxn);
    oForm.nFlags &= static_cast<uint8_t>(~KADU10DB_WRITE_ENDTXN);
    return 0;
  }
  WriteAttempt oAttempt(pDB, pOp, pReply);
  if (oForm.pTxn == nullptr)
    pOp->nDBResult = WriteInOwnTransaction(pDB, oAttempt, pReply, pOp->pSession);
  else
    pOp->nDBResult = WriteInCallerTransaction(pDB, oAttempt, pReply, oForm.pTxn,
                                              (oForm.nFlags & KADU10DB_WRITE_ENDTXN) != 0, pOp->pSession);
  oForm.nFlags &= static_cast<uint8_t>(~KADU10DB_WRITE_ENDTXN);
  return pReply->rc == 0 ? 1 : 0;
}
