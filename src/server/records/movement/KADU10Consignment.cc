#include "records/movement/KADU10Consignment.h"

#include <syslog.h>

#include <cstring>

#include "db/KADU10DB.h"
#include "db/KADU10DBCursor.h"
#include "db/KADU10DBRecordKey.h"
#include "kadu10/KADUConsignment.h"

namespace {

constexpr const char* kStatusText[KADUCONSIGNMENT_STATUSES] = {"Open", "Cast", "Accepted", "Sent", "Closed"};

bool IsOpen(uint8_t nStatus) {
  const uint8_t n = nStatus & KADUCONSIGNMENT_STATUSMASK;
  return n == KADUCONSIGNMENT_CAST || n == KADUCONSIGNMENT_ACCEPTED;
}

// Statuses only step forward: an Open record may still be cast, one that
// is Sent or beyond never counts again.
bool MayCount(uint8_t nStatus) { return (nStatus & KADUCONSIGNMENT_STATUSMASK) <= KADUCONSIGNMENT_ACCEPTED; }

// The highest record number in the queue: 1 and it, 0 when empty or unread.
int LastRecord(KADU10DBCursor& oCursor, db_recno_t* pnLast) {
  KADUCONSIGNMENT oRecord;
  DBT oKey = KADU10DBUserMem(pnLast, sizeof(*pnLast));
  DBT oData = KADU10DBUserMem(&oRecord, sizeof(oRecord));
  return oCursor.Step(&oKey, &oData, DB_LAST) == 0 ? 1 : 0;
}

}  // namespace

const char* GetConsignmentStatusText(uint32_t nStatus) {
  return kStatusText[nStatus < KADUCONSIGNMENT_STATUSES ? nStatus : uint32_t{KADUCONSIGNMENT_CLOSED}];
}

int KADU10ConsignmentControl_Init(KADU10CONSIGNMENT_CONTROL* p, KADU10DB_CONTROL* pDB) {
  syslog(LOG_INFO, "Initiating Consignment Subsystem");
  std::memset(p, 0, sizeof(*p));
  p->term = KADU10ConsignmentControl_Term;
  p->count = KADU10ConsignmentControl_Count;
  p->nStart = 1;
  p->pConsignment = pDB->open(pDB, nullptr, KADU10DB_ROW_CONSIGNMENT);
  return p->pConsignment != nullptr ? 1 : 0;
}

int KADU10ConsignmentControl_Term(KADU10CONSIGNMENT_CONTROL* p) {
  syslog(LOG_INFO, "Terminating Consignment Subsystem");
  KADU10DBClose(p->pConsignment);
  p->pConsignment = nullptr;
  return 1;
}

uint32_t KADU10ConsignmentControl_Count(KADU10CONSIGNMENT_CONTROL* p) {
  KADU10DBCursor oCursor(p->pConsignment, "KADU10ConsignmentControl_Count");
  if (!oCursor.Open()) return __atomic_load_n(&p->nOpen, __ATOMIC_RELAXED);
  const db_recno_t nStart = __atomic_load_n(&p->nStart, __ATOMIC_RELAXED);
  // Compared with the highest number, not the number of records: aborted
  // appends leave holes.
  db_recno_t nLast = 0;
  if (!LastRecord(oCursor, &nLast) || nLast < nStart) {
    __atomic_store_n(&p->nOpen, 0u, __ATOMIC_RELAXED);
    return 0;
  }
  uint32_t nCount = 0;
  db_recno_t nFirstLive = 0;
  db_recno_t nRecord = nStart;
  db_recno_t nRead = nStart - 1;
  // DB_SET_RANGE passes over a hole at the start; DB_NEXT over later ones.
  for (uint32_t nFlag = DB_SET_RANGE;; nFlag = DB_NEXT) {
    KADUCONSIGNMENT oRecord;
    DBT oKey = KADU10DBUserMem(&nRecord, sizeof(nRecord));
    DBT oData = KADU10DBUserMem(&oRecord, sizeof(oRecord));
    const int nResult = oCursor.Step(&oKey, &oData, nFlag);
    if (KADU10DBIsNotFound(nResult)) break;
    if (nResult != 0) {
      syslog(LOG_ERR, "%s: %s (%s)", "KADU10ConsignmentControl_Count", db_strerror(nResult), "Walk failed");
      return __atomic_load_n(&p->nOpen, __ATOMIC_RELAXED);
    }
    nRead = nRecord;
    if (nFirstLive == 0 && MayCount(oRecord.status)) nFirstLive = nRecord;
    if (IsOpen(oRecord.status)) ++nCount;
  }
  __atomic_store_n(&p->nStart, nFirstLive != 0 ? nFirstLive : nRead + 1, __ATOMIC_RELAXED);
  __atomic_store_n(&p->nOpen, nCount, __ATOMIC_RELAXED);
  return nCount;
}
