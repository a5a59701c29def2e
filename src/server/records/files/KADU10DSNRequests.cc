/*
 * Serves the data-set requests. Listing reads outside any transaction through the DSN control, and
 * adding writes one more duplicate under the volume key. Erasing deletes every duplicate of a
 * volume in one transaction: KADU10DBRedo begins the transaction and hands it to EraseAttempt on
 * each try. EraseOutcome carries back what that try met, so the reply code can be chosen.
 */
#include "records/files/KADU10DSNRequests.h"

#include <syslog.h>

#include <cstring>
#include <memory>

#include "KADU10Core.h"
#include "QEL/QELArray.h"
#include "db/KADU10DBRecord.h"
#include "db/KADU10DBRecordKey.h"
#include "db/KADU10DBRetry.h"
#include "db/record/KADU10DBJobRoom.h"
#include "kadu10/KADU10Codes.h"
#include "kadu10/KADUDataSet.h"
#include "records/files/KADU10DSN.h"
#include "request/KADU10RequestArgument.h"
#include "session/KADU10Validate.h"

namespace {

constexpr uint32_t kListInitial = 10000;
constexpr uint32_t kListGrowBy = 10;

// Closes the cursor on every return path of EraseAttempt.
struct CursorCloser {
  void operator()(DBC* p) const { p->close(p); }
};
using Cursor = std::unique_ptr<DBC, CursorCloser>;

// What one attempt of an erase met.
struct EraseOutcome {
  bool bNoCursor = false;  // the cursor could not be opened
  // Reset at the start of each attempt, so it counts only the last attempt.
  uint32_t nDeleted = 0;
};

// Deletes every duplicate under the key in pTxn; any failed step aborts the
// whole erase, none leaves nothing to commit.
KADU10DB_ATTEMPT EraseAttempt(DB* pDB, DB_TXN* pTxn, const KADUVOLSKey& oVolume, EraseOutcome* pOut) {
  *pOut = EraseOutcome{};
  DBC* pRaw = nullptr;
  if (int nOpen = pDB->cursor(pDB, pTxn, &pRaw, 0); nOpen != 0) {
    syslog(LOG_INFO, "%s: %s (%s)", "EraseDSN", db_strerror(nOpen), "Failed to create cursor");
    pOut->bNoCursor = true;
    return {nOpen, false};
  }
  Cursor oCursor(pRaw);
  KADUVOLSKey oKey = oVolume;
  DBT k = KADU10DBUserMem(&oKey, sizeof(oKey));
  DBT d = {};
  // A partial DBT with zero length and no buffer positions the cursor without copying any data.
  d.flags = DB_DBT_USERMEM | DB_DBT_PARTIAL;
  int nResult = pRaw->get(pRaw, &k, &d, DB_SET);
  // With no records there is nothing to delete or commit; EraseDSN reads an abort with a zero
  // result as success.
  if (nResult == DB_NOTFOUND) return {0, false};
  if (nResult != 0) return {nResult, false};
  db_recno_t nCount = 0;
  // The count is taken once, so the loop deletes exactly that many records: the one DB_SET found,
  // then each following duplicate.
  if (nResult = pRaw->count(pRaw, &nCount, 0); nResult != 0) return {nResult, false};
  for (db_recno_t i = 0; i < nCount; ++i) {
    if (i > 0) {
      nResult = pRaw->get(pRaw, &k, &d, DB_NEXT_DUP);
      if (nResult != 0) return {nResult, false};
    }
    if (nResult = pRaw->del(pRaw, 0); nResult != 0) return {nResult, false};
    ++pOut->nDeleted;
  }
  // Every duplicate was deleted, so the attempt asks for a commit.
  return {0, true};
}

}  // namespace

void ListDSN(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  const KADUVOLSKey oKey = KADU10RequestArgument<KADUVOLSKey>(pRequest);
  QELARRAY_CONTROL oArray;
  if (QELArray_Init(&oArray, sizeof(KADUDATASET), kListInitial, kListGrowBy, 0, 0) != 1)
    return KADU10Answer(pSession, KADU10_SRVREP_OUTOFMEMORY, "ListDSN");
  KADU10DSN_CONTROL* p = &pCore->oDSN;
  // Listed with no transaction, so each cursor step is retried on its own.
  const uint32_t nCode = p->list(p, &oArray, &oKey, nullptr);
  if (nCode != KADU10_SRVREP_OK) {
    oArray.term(&oArray);
    return KADU10Answer(pSession, nCode, "ListDSN");
  }
  pSession->getreplyarea2(pSession, &oArray, KADU10_SRVREP_OK, "ListDSN", 1);
}

void EraseDSN(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  const KADUVOLSKey oKey = KADU10RequestArgument<KADUVOLSKey>(pRequest);
  DB* pDB = pCore->oDSN.pDataSet;
  if (pDB == nullptr) return KADU10Answer(pSession, KADU10_SRVREP_DB_OPEN_FAILED, "EraseDSN");
  // The read-only refusal is given the session, its code and the caller's name, so returning here
  // needs no further answer.
  if (KADU10DBRefuseReadOnly(pDB, pSession, KADU10_SRVREP_DB_DELETE_FAILED, "EraseDSN")) return;
  // One transaction deletes them all: judged against the room it needs.
  KADU10DB_JOB oJob{};
  KADU10DBJobCount(pDB, &oKey, sizeof(oKey), false, &oJob);
  if (KADU10DBRefuseWithoutRoom(pDB->get_env(pDB), oJob, pSession, KADU10_SRVREP_DB_DELETE_FAILED, "EraseDSN")) return;
  EraseOutcome oOutcome;
  int nResult = 0;
  const KADU10DB_TXNEND nEnd = KADU10DBRedo(
      pDB->get_env(pDB), [&](DB_TXN* pTxn) { return EraseAttempt(pDB, pTxn, oKey, &oOutcome); }, &nResult);
  uint32_t nCode = KADU10_SRVREP_DB_DELETE_FAILED;
  // Committed, or aborted with no error, is success. A failed begin is logged, and a cursor that
  // would not open gets the cursor code unless the cause was a deadlock. Anything else stays a
  // delete failure.
  if (nEnd == KADU10DB_TXNEND::Committed || (nEnd == KADU10DB_TXNEND::Aborted && nResult == 0))
    nCode = KADU10_SRVREP_OK;  // every record went, or there were none
  else if (nEnd == KADU10DB_TXNEND::BeginFailed)
    syslog(LOG_INFO, "%s: %s (%s)", "EraseDSN", db_strerror(nResult), "Transaction Failed");
  else if (oOutcome.bNoCursor && !KADU10DBIsDeadlock(nResult))
    nCode = KADU10_SRVREP_DB_CURSOR_FAILED;
  KADU10REP* pReply = pSession->getreplyarea(pSession, 0, 0, nCode, "EraseDSN");
  // On failure the database result goes into the reply along with the code.
  if (pReply != nullptr && nCode != KADU10_SRVREP_OK) KADU10DBSetReply(pReply, nCode, nResult);
}

void AddDSN(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  KADUDATASETEx oArg = KADU10RequestArgument<KADUDATASETEx>(pRequest);
  KADU10DB_OPERATION oOp;
  memset(&oOp, 0, sizeof(oOp));
  oOp.pCore = pCore;
  oOp.pSession = pSession;
  oOp.nRow = KADU10DB_ROW_DATASET;
  oOp.pKey = &oArg.key;
  // A further duplicate: no insert test, no stamp comparison.
  oOp.oWrite.pRecord = &oArg.record;
  oOp.oWrite.pStamp = &oArg.record.update;
  oOp.oWrite.psTrailing = oArg.record.name;
  oOp.oWrite.nTrailingMax = KADUDATASET_NAMESIZE;
  oOp.oWrite.nFlags = KADU10DB_WRITE_OVERWRITE;
  KADU10DBWrite(pCore->oDSN.pDataSet, &oOp);
}
