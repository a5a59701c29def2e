/*
 * Keeps the data-set table (row 44) open between Init and Term, and lists every duplicate stored
 * under a volume key. Its cursor helpers run either inside a caller's transaction, with no retry
 * because that transaction's owner redoes the work, or on their own under KADU10DBRetry.
 */
#include "records/files/KADU10DSN.h"

#include <syslog.h>

#include <cerrno>
#include <cstring>

#include "QEL/QELArray.h"
#include "db/KADU10DB.h"
#include "db/KADU10DBRecordKey.h"
#include "db/KADU10DBRetry.h"
#include "kadu10/KADU10Codes.h"
#include "kadu10/KADUDataSet.h"

namespace {

// A cursor in the caller's transaction (no retry there: the owner of the
// transaction redoes its work) or on its own (retried).
int OpenCursor(DB* pDB, DB_TXN* pTxn, DBC** ppCursor) {
  *ppCursor = nullptr;
  // A table that was never opened yields EINVAL, which List reports as a cursor failure.
  if (pDB == nullptr) return EINVAL;
  if (pTxn != nullptr) return pDB->cursor(pDB, pTxn, ppCursor, 0);
  return KADU10DBRetry(pDB->get_env(pDB), [&]() -> int { return pDB->cursor(pDB, nullptr, ppCursor, 0); });
}

int Step(DBC* pCursor, DB_TXN* pTxn, DBT* pKey, DBT* pData, uint32_t nFlags) {
  if (pTxn != nullptr) return pCursor->get(pCursor, pKey, pData, nFlags);
  return KADU10DBRetry(pCursor->dbp->get_env(pCursor->dbp),
                       [&]() -> int { return pCursor->get(pCursor, pKey, pData, nFlags); });
}

}  // namespace

int KADU10DSNControl_Init(KADU10DSN_CONTROL* p, KADU10DB_CONTROL* pDB) {
  syslog(LOG_INFO, "Initiating DSN Management Subsystem");
  memset(p, 0, sizeof(*p));
  p->pDBControl = pDB;
  p->term = KADU10DSNControl_Term;
  p->list = KADU10DSNControl_List;
  p->pDataSet = pDB->open(pDB, nullptr, KADU10DB_ROW_DATASET);
  return p->pDataSet != nullptr ? 1 : 0;
}

int KADU10DSNControl_Term(KADU10DSN_CONTROL* p) {
  syslog(LOG_INFO, "Terminating DSN Subsystem");
  KADU10DBClose(p->pDataSet);
  p->pDataSet = nullptr;
  return 1;
}

uint32_t KADU10DSNControl_List(KADU10DSN_CONTROL* p, QELARRAY_CONTROL* pArray, const KADUVOLSKey* pKey,
                               DB_TXN* pTxn) {
  DBC* pCursor = nullptr;
  if (int nOpen = OpenCursor(p->pDataSet, pTxn, &pCursor); nOpen != 0) {
    syslog(LOG_INFO, "%s: %s (%s)", "KADU10DSNControl_List", db_strerror(nOpen), "Failed to create cursor");
    return KADU10_SRVREP_DB_CURSOR_FAILED;
  }
  KADUVOLSKey oKey = *pKey;
  // DB_SET lands on the first duplicate of the key, and DB_NEXT_DUP then steps through the rest;
  // DB_NOTFOUND from either step is the normal end.
  uint32_t nStep = DB_SET;
  int nResult = 0;
  while (true) {
    KADUDATASET oRecord{};
    DBT k = KADU10DBUserMem(&oKey, sizeof(oKey));
    DBT d = KADU10DBUserMem(&oRecord, sizeof(oRecord));
    nResult = Step(pCursor, pTxn, &k, &d, nStep);
    if (nResult != 0) break;
    // A failed append stops the walk as ENOMEM, which is reported as a read failure.
    if (pArray->append(pArray, &oRecord, "KADU10DSNControl_List", __LINE__) != 1) {
      nResult = ENOMEM;
      break;
    }
    nStep = DB_NEXT_DUP;
  }
  pCursor->close(pCursor);
  // DB_NOTFOUND on the very first step means the volume has no data sets, which gives OK with
  // nothing appended.
  if (nResult == DB_NOTFOUND) return KADU10_SRVREP_OK;
  syslog(LOG_INFO, "%s: %s (%s)", "KADU10DSNControl_List", db_strerror(nResult), "Cursor walk failed");
  return KADU10_SRVREP_DB_READ_FAILED;
}
