// Writing users: the insert of ADDUSER and the read-check-write of
// UPDATEUSER, with the reply codes of the user database's row.
#include <syslog.h>

#include <cstring>

#include "access/KADU10UserKey.h"
#include "access/users/KADU10User.h"
#include "db/KADU10DB.h"
#include "db/KADU10DBRetry.h"
#include "kadu10/KADU10Codes.h"
#include "request/KADU10UpdateStamp.h"

namespace {

// The stored stamp is later than the one the client's record carries.
bool IsStale(const KADUUSER& oStored, const KADUUSER& oNew) {
  // Only a result of exactly 1 counts as stale; any other result lets the write go on to the
  // caller's check.
  return IsUpdateOld(&oStored.update.time, &oNew.update.time) == 1;
}

// Whether another user holds the record's indexed e-mail address. Berkeley
// DB refuses such a put only with EINVAL, which says nothing, so the index
// is asked first, inside the writer's transaction.
int EmailTaken(KADU10USER_CONTROL* p, DB_TXN* pTxn, const char* psUserID, KADUUSER& oRecord, bool* pbTaken) {
  *pbTaken = false;
  // Without an e-mail index there is nothing to clash with, so the address counts as free.
  if (p->pEmail == nullptr) return 0;
  DBT oData = KADU10RecordDBT(&oRecord, sizeof(oRecord));
  DBT oIndexKey = {};
  // The index's own extractor derives the address key from the record; when it returns nonzero
  // nothing is looked up and the address counts as free.
  if (KADU10UserControl_EmailCallBack(p->pEmail, nullptr, &oData, &oIndexKey) != 0) return 0;
  char sOwner[KADUUSER_IDSIZE] = {};
  DBT oOwner = KADU10RecordDBT(sOwner, sizeof(sOwner));
  // The partial flag on a zero-length buffer asks pget for none of the primary record's bytes;
  // only the owning User-ID in oOwner is wanted.
  uint8_t nNone = 0;
  DBT oNone = KADU10RecordDBT(&nNone, 0);
  oNone.flags |= DB_DBT_PARTIAL;
  const int nResult = p->pEmail->pget(p->pEmail, pTxn, &oIndexKey, &oOwner, &oNone, 0);
  if (nResult == DB_NOTFOUND) return 0;
  // The address is taken only when another key owns it; the user's own row holding it, as when an
  // update keeps the address, is no clash. Other lookup errors are returned to the caller.
  if (nResult == 0) *pbTaken = memcmp(sOwner, psUserID, sizeof(sOwner)) != 0;
  return nResult;
}

// DB_KEYEXIST comes from Add's DB_NOOVERWRITE put on an existing User-ID. Every other error is
// logged and reported as a write failure.
uint32_t PutFailure(int nResult) {
  if (nResult == DB_KEYEXIST) return KADU10_SRVREP_USERID_ALREADY_KNOWN;
  syslog(LOG_INFO, "Write Error: %s", db_strerror(nResult));
  return KADU10_SRVREP_DB_WRITE_FAILED;
}

// The reply of a write once its transaction has ended.
uint32_t Settle(KADU10DB_TXNEND nEnd, int nDBResult, uint32_t nReply) {
  // A failed begin or commit overrides whatever the attempt set. An abort whose last result was a
  // deadlock reports a write failure, because attempts leave nReply untouched on deadlocks.
  // Otherwise the attempt's own reply stands, including refusals.
  if (nEnd == KADU10DB_TXNEND::BeginFailed) return KADU10_SRVREP_DB_TRANSACTION_FAILED;
  if (nEnd == KADU10DB_TXNEND::CommitFailed) return PutFailure(nDBResult);
  if (nEnd == KADU10DB_TXNEND::Aborted && KADU10DBIsDeadlock(nDBResult)) return KADU10_SRVREP_DB_WRITE_FAILED;
  return nReply;
}

}  // namespace

// Add with no extra check inside the transaction.
uint32_t KADU10UserControl_Add(KADU10USER_CONTROL* p, const char* psUserID, const KADUUSER* pRecord) {
  return KADU10UserControl_AddChecked(p, psUserID, pRecord, nullptr, nullptr);
}

uint32_t KADU10UserControl_AddChecked(KADU10USER_CONTROL* p, const char* psUserID, const KADUUSER* pRecord,
                                      KADU10USER_ADDCHECK check, void* pContext) {
  DB* pDB = p->pUser;
  // Refusals come before any transaction: no user database handle, or a read-only handle as a
  // replication client opens.
  if (pDB == nullptr) return KADU10_SRVREP_DB_OPEN_FAILED;
  if (KADU10DBIsReadOnly(pDB)) return KADU10_SRVREP_DB_WRITE_FAILED;
  KADU10UserKey oKey(psUserID);
  // The key form oKey.sID is what the row stores, so that is what gets validated, not the caller's
  // string.
  if (KADU10DBIsValidKey4(oKey.sID, sizeof(oKey.sID)) == 0) return KADU10_SRVREP_ILLEGAL_KEY;
  // A local copy, because EmailTaken's extractor takes a non-const record; the caller's record
  // stays as passed.
  KADUUSER oRecord = *pRecord;
  uint32_t nReply = KADU10_SRVREP_OK;
  int nDBResult = 0;
  // Each attempt gets a transaction from KADU10DBRedo. The lambda returns its Berkeley DB result
  // and a flag that is true only after a successful put. nReply carries the outcome to Settle.
  const KADU10DB_TXNEND nEnd = KADU10DBRedo(
      pDB->get_env(pDB),
      [&](DB_TXN* pTxn) -> KADU10DB_ATTEMPT {
        bool bTaken = false;
        // Reset on every attempt so that a redone attempt carries no reply from an earlier one.
        nReply = KADU10_SRVREP_OK;
        if (check != nullptr) {
          int nCheck = 0;
          nReply = check(pContext, pTxn, &nCheck);
          // A deadlock from the check's own reads is returned as it is, so the attempt can be
          // redone. Any other refusal ends without a write.
          if (KADU10DBIsDeadlock(nCheck)) return {nCheck, false};
          if (nReply != KADU10_SRVREP_OK) return {nCheck, false};
        }
        // The address check runs inside the same transaction as the put that follows it.
        if (const int nIndex = EmailTaken(p, pTxn, oKey.sID, oRecord, &bTaken); nIndex != 0) {
          nReply = KADU10_SRVREP_DB_READ_FAILED;
          return {nIndex, false};
        }
        if (bTaken) {
          nReply = KADU10_SRVREP_USERID_ALREADY_KNOWN;
          return {0, false};
        }
        DBT k = oKey.dbt();
        DBT d = KADU10RecordDBT(&oRecord, sizeof(oRecord));
        // DB_NOOVERWRITE makes an existing User-ID fail with DB_KEYEXIST instead of replacing the
        // row.
        const int nPut = pDB->put(pDB, pTxn, &k, &d, DB_NOOVERWRITE);
        if (nPut != 0 && !KADU10DBIsDeadlock(nPut)) nReply = PutFailure(nPut);
        return {nPut, nPut == 0};
      },
      &nDBResult);
  return Settle(nEnd, nDBResult, nReply);
}

uint32_t KADU10UserControl_Rewrite(KADU10USER_CONTROL* p, const char* psUserID, KADUUSER* pRecord,
                                   const KADUUPDATEID* pStamp, KADUUSER* pStored, KADU10USER_CHECK check,
                                   void* pContext) {
  DB* pDB = p->pUser;
  if (pDB == nullptr) return KADU10_SRVREP_DB_OPEN_FAILED;
  if (KADU10DBIsReadOnly(pDB)) return KADU10_SRVREP_DB_WRITE_FAILED;
  KADU10UserKey oKey(psUserID);
  if (KADU10DBIsValidKey4(oKey.sID, sizeof(oKey.sID)) == 0) return KADU10_SRVREP_ILLEGAL_KEY;
  // oSent keeps the client's record, and each attempt restores pRecord from it. An attempt that
  // stamped pRecord and then deadlocked must not pass that stamp to the comparison of the next
  // attempt.
  const KADUUSER oSent = *pRecord;
  uint32_t nReply = KADU10_SRVREP_OK;
  int nDBResult = 0;
  const KADU10DB_TXNEND nEnd = KADU10DBRedo(
      pDB->get_env(pDB),
      [&](DB_TXN* pTxn) -> KADU10DB_ATTEMPT {
        *pRecord = oSent;
        // Cleared so that no bytes from an earlier attempt's read stay in pStored.
        memset(pStored, 0, sizeof(*pStored));
        DBT k = oKey.dbt();
        DBT d = KADU10RecordDBT(pStored, sizeof(*pStored));
        // DB_RMW takes a write lock at the read, so two rewrites of one user queue here rather
        // than both holding read locks until the put.
        const int nGet = pDB->get(pDB, pTxn, &k, &d, DB_RMW);
        if (nGet == DB_NOTFOUND) nReply = KADU10_SRVREP_UNKNOWN_USERID;
        if (nGet != 0 && nGet != DB_NOTFOUND) nReply = KADU10_SRVREP_DB_READ_FAILED;
        if (nGet != 0) return {nGet, false};
        // The order matters. Identical bytes give NO_CHANGE before the stamp test, so a resent
        // copy of the stored record is not called old. Next comes staleness: a stored update.time
        // later than the sent one gives REQUEST_UPDATE_OLD. Only then does the caller's check run.
        if (memcmp(pStored, pRecord, sizeof(*pRecord)) == 0) {
          nReply = KADU10_SRVREP_NO_CHANGE;
        } else if (IsStale(*pStored, *pRecord)) {
          nReply = KADU10_SRVREP_REQUEST_UPDATE_OLD;
        } else {
          nReply = check != nullptr ? check(pContext, *pStored, *pRecord) : KADU10_SRVREP_OK;
        }
        // A refusal aborts with result 0, so Settle passes nReply through unchanged.
        if (nReply != KADU10_SRVREP_OK) return {0, false};
        bool bTaken = false;
        // When the address is taken nIndex is 0, so the abort is a plain refusal. A nonzero nIndex
        // is a lookup failure, and a deadlock there lets the attempt be redone.
        if (const int nIndex = EmailTaken(p, pTxn, oKey.sID, *pRecord, &bTaken); nIndex != 0 || bTaken) {
          nReply = bTaken ? KADU10_SRVREP_USERID_ALREADY_KNOWN : KADU10_SRVREP_DB_READ_FAILED;
          return {nIndex, false};
        }
        // The server's stamp goes on only after the comparisons, which used the client's own
        // stamp.
        if (pStamp != nullptr) pRecord->update = *pStamp;
        d = KADU10RecordDBT(pRecord, sizeof(*pRecord));
        // Flag 0 overwrites the row that was read and locked above.
        const int nPut = pDB->put(pDB, pTxn, &k, &d, 0);
        if (nPut != 0 && !KADU10DBIsDeadlock(nPut)) nReply = PutFailure(nPut);
        return {nPut, nPut == 0};
      },
      &nDBResult);
  return Settle(nEnd, nDBResult, nReply);
}
