// The generic read of one record, straight into the reply.
#include "db/KADU10DBRecord.h"
#include "db/KADU10DBRecordKey.h"
#include "db/KADU10DBRetry.h"
#include "request/KADU10Session.h"

// Reads the record keyed by pOp->pKey straight into the reply's data area. Returns 0 only when no
// reply area can be had; every database outcome, failures included, returns 1 with the code set in
// the reply.
int KADU10DBGet(DB* pDB, KADU10DB_OPERATION* pOp) {
  const KADU10DB_ATTRIBUTE& oRow = *KADU10DBGetAttribute(pOp->nRow);
  KADU10SESSION* pSession = pOp->pSession;
  KADU10REP* pReply = pSession->getreplyarea(pSession, 1, oRow.nRecordLength, KADU10_SRVREP_OK, "KADU10DBGet");
  if (pReply == nullptr) return 0;
  pOp->nDBResult = 0;
  // A missing database is answered in the reply rather than by the return value.
  if (pDB == nullptr) {
    KADU10DBSetReply(pReply, KADU10_SRVREP_DB_OPEN_FAILED);
    return 1;
  }
  KADU10DBRecordKey oKey(oRow, pOp->pKey);
  int nResult = KADU10DBRetry(pDB->get_env(pDB), [&]() -> int {
    // The DBT is rebuilt inside the lambda, so each retried get starts from the same empty user
    // buffer.
    DBT oData = KADU10DBUserMem(pReply->var.address, oRow.nRecordLength);
    return pDB->get(pDB, nullptr, oKey.dbt(), &oData, 0);
  });
  pOp->nDBResult = nResult;
  // Lets a client walk the queue.
  if (oRow.nMethod == DB_QUEUE && oKey.record() == 1) pReply->misc = KADU10DBCount(pDB);
  // Each row names its own not-found code.
  if (KADU10DBIsNotFound(nResult)) {
    KADU10DBSetReply(pReply, static_cast<uint32_t>(oRow.nNotFound));
    return 1;
  }
  if (nResult != 0) {
    KADU10DBSetReply(pReply, KADU10_SRVREP_DB_READ_FAILED, nResult);
    return 1;
  }
  if (pOp->oRead.pExit != nullptr) {
    KADU10DB_EXIT oExit = {};
    oExit.pSession = pSession;
    oExit.pContext1 = pOp->pContext1;
    oExit.pContext2 = pOp->pContext2;
    oExit.pKey = pOp->pKey;
    oExit.pCore = pOp->pCore;
    oExit.pContext3 = pOp->oRead.pContext3;
    oExit.pNew = pReply->var.address;
    // The exit sees the record just read as pNew; a nonzero code asks the session for a reply area
    // again, this time carrying that code.
    if (uint32_t nCode = pOp->oRead.pExit(&oExit); nCode != 0) {
      KADU10REP* pFresh = pSession->getreplyarea(pSession, 1, oRow.nRecordLength, nCode, "KADU10DBGet");
      if (pFresh == nullptr) return 0;
    }
  }
  return 1;
}
