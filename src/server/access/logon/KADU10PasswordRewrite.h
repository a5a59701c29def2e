// One read-change-write of a password record inside one transaction. The
// read takes the write lock at once (DB_RMW), so two changes of one record
// run one after the other instead of both reading the same count; after a
// deadlock the whole change is redone on a fresh read. On a read-only
// database, and while the disk's reserve is short, the record is read
// plainly and the change never stored.
#pragma once

#include <db.h>

#include <cstdint>
#include <mutex>

#include "access/KADU10UserKey.h"
#include "KADU10LockOrder.h"
#include "access/logon/KADU10Password.h"
#include "db/KADU10DB.h"
#include "db/KADU10DBRetry.h"
#include "kadu10/KADU10Codes.h"

struct KADU10PASSWORD_REWRITE {
  uint32_t nChange;  // what the change answered (nInitial when it never ran)
  uint32_t nStore;   // 0, 44 read failed, 27 write failed, 88 no transaction
  int nDBResult;     // the Berkeley DB result behind nStore
};

// The rewrites of the server take turns here: the logons of one user all
// rewrite one record.
inline QELOrderedMutex& KADU10PasswordRewriteTurn() {
  static QELOrderedMutex m(&kadu10lock::kPasswordTurn);
  return m;
}

// change(record, found, write) sees the stored record (zeros when missing),
// changes it, sets write when it must be stored and returns a reply code.
template <class Change>
KADU10PASSWORD_REWRITE KADU10PasswordRewrite(KADU10PASSWORD_CONTROL* p, const char* psUserID, uint32_t nInitial,
                                             Change&& change) {
  KADU10PASSWORD_REWRITE oOutcome = {nInitial, KADU10_SRVREP_DB_OPEN_FAILED, 0};
  DB* pDB = p->pPassword;
  if (pDB == nullptr) return oOutcome;
  KADU10UserKey oKey(psUserID);
  bool bWrite = false;
  const int nNoWrite = KADU10DBIsReadOnly(pDB) ? KADU10DB_READONLY_ERROR : KADU10DBRoomToWrite(pDB->get_env(pDB));
  if (nNoWrite != 0) {
    // A plain read: the change is judged on the stored record and not stored.
    KADUPASSWORD oRecord = {};
    const int nGet = KADU10UserKeyGet(pDB, psUserID, &oRecord, sizeof(oRecord));
    oOutcome.nDBResult = nGet;
    if (nGet != 0 && nGet != DB_NOTFOUND) {
      oOutcome.nStore = KADU10_SRVREP_DB_READ_FAILED;
      return oOutcome;
    }
    oOutcome.nChange = change(oRecord, nGet == 0, bWrite);
    oOutcome.nStore = bWrite ? KADU10_SRVREP_DB_WRITE_FAILED : KADU10_SRVREP_OK;
    oOutcome.nDBResult = bWrite ? nNoWrite : 0;
    return oOutcome;
  }
  // The room was checked above.
  const KADU10DB_TXNEND nEnd = KADU10DBRedoInTurn(
      pDB->get_env(pDB), KADU10PasswordRewriteTurn(),
      [&](DB_TXN* pTxn) -> KADU10DB_ATTEMPT {
        KADUPASSWORD oRecord = {};
        DBT k = oKey.dbt();
        DBT d = KADU10RecordDBT(&oRecord, sizeof(oRecord));
        const int nGet = pDB->get(pDB, pTxn, &k, &d, DB_RMW);
        if (nGet != 0 && nGet != DB_NOTFOUND) {
          oOutcome.nStore = KADU10_SRVREP_DB_READ_FAILED;
          return {nGet, false};
        }
        if (nGet == DB_NOTFOUND) oRecord = {};
        bWrite = false;
        oOutcome.nChange = change(oRecord, nGet == 0, bWrite);
        oOutcome.nStore = KADU10_SRVREP_OK;
        if (!bWrite) return {0, false};
        d = KADU10RecordDBT(&oRecord, sizeof(oRecord));
        const int nPut = pDB->put(pDB, pTxn, &k, &d, 0);
        if (nPut != 0) oOutcome.nStore = KADU10_SRVREP_DB_WRITE_FAILED;
        return {nPut, nPut == 0};
      },
      &oOutcome.nDBResult);
  if (nEnd == KADU10DB_TXNEND::BeginFailed) oOutcome.nStore = KADU10_SRVREP_DB_TRANSACTION_FAILED;
  if (nEnd == KADU10DB_TXNEND::CommitFailed) oOutcome.nStore = KADU10_SRVREP_DB_WRITE_FAILED;
  return oOutcome;
}

// Appends the PWCHANGE journal record of a reset made through a session.
void KADU10PasswordJournalChange(KADU10CORE_CONTROL* pCore, KADU10SESSION* pSession, const char* psUserID);
