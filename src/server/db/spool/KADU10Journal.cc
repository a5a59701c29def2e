// The journal area.
#include "db/spool/KADU10Journal.h"

#include <syslog.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

#include "KADU10Core.h"
#include "KADU10LockOrder.h"
#include "QEL/QELByteOrder.h"
#include "QEL/QELFilter.h"
#include "db/KADU10DBRetry.h"
#include "db/KADU10DBTxnRules.h"
#include "kadu10/KADU10StatData.h"

namespace {

constexpr size_t kCustomerOffset = offsetof(KADU10STATVOLUME, key) + offsetof(KADUVOLSKey, customerID);
static_assert(kCustomerOffset == 12 && offsetof(KADU10STATVOLMOVE, key) == 12);

bool IsVolumeEvent(uint16_t nType) {
  return nType == KADU10_STATTYPE_VOLMOVE || nType == KADU10_STATTYPE_VOLDEL || nType == KADU10_STATTYPE_VOLADD;
}

// Volume events of customers that match the -J filter are not journalled.
bool IsExcluded(const KADU10JOURNAL_CONTROL* p, uint16_t nType, const void* pPayload) {
  if (p->psFilter == nullptr || !IsVolumeEvent(nType)) return false;
  const char* psCustomer = static_cast<const char*>(pPayload) + kCustomerOffset;
  return QELFilter(p->psFilter, psCustomer, strlen(p->psFilter), strnlen(psCustomer, 4)) == 1;
}

int Put(DB* pJournal, const KADU10STATDATA& oRecord, uint32_t nSize, DB_TXN* pTxn) {
  db_recno_t nRecord = 0;
  DBT oKey = {};
  oKey.data = &nRecord;
  oKey.ulen = sizeof(nRecord);
  oKey.flags = DB_DBT_USERMEM;
  DBT oData = {};
  oData.data = const_cast<KADU10STATDATA*>(&oRecord);
  oData.size = nSize;
  return pJournal->put(pJournal, pTxn, &oKey, &oData, DB_APPEND);
}

// Set while a KADU10JournalFlushAfter lives on the thread.
thread_local bool tl_bFlushAfter = false;

// An append of its own (a logon, a logoff, a note): every append locks the
// journal's tail until its commit, so these take turns, and a volume write
// waits for one at most as long as it takes to commit without the disk.
int AppendAlone(DB* pJournal, const KADU10STATDATA& oRecord, uint32_t nSize) {
  static QELOrderedMutex s_mTurn(&kadu10lock::kJournalTurn);
  DB_ENV* pEnv = pJournal->get_env(pJournal);
  if (int nRoom = KADU10DBRoomToWrite(pEnv); nRoom != 0) return nRoom;
  int nResult = 0;
  KADU10DBRedoInTurn(
      pEnv, s_mTurn,
      [&](DB_TXN* pTxn) -> KADU10DB_ATTEMPT {
        const int n = Put(pJournal, oRecord, nSize, pTxn);
        return {n, n == 0};
      },
      &nResult, !tl_bFlushAfter);
  return nResult;
}

int Append(DB* pJournal, const KADU10STATDATA& oRecord, uint32_t nSize, DB_TXN* pTxn) {
  // Inside the writer's transaction a deadlock is the writer's to redo.
  return pTxn != nullptr ? Put(pJournal, oRecord, nSize, pTxn) : AppendAlone(pJournal, oRecord, nSize);
}

}  // namespace

KADU10JournalFlushAfter::KADU10JournalFlushAfter(KADU10JOURNAL_CONTROL* p)
    : pEnv_(p->pJournal != nullptr ? p->pJournal->get_env(p->pJournal) : nullptr), bOuter_(!tl_bFlushAfter) {
  tl_bFlushAfter = true;
}

KADU10JournalFlushAfter::~KADU10JournalFlushAfter() {
  if (!bOuter_) return;
  tl_bFlushAfter = false;
  // A failure is the flush road's to judge; the reply's flush meets it again.
  if (pEnv_ != nullptr) KADU10DBFlushAll(pEnv_);
}

int KADU10Journal_Write(KADU10JOURNAL_CONTROL* p, uint16_t nType, const void* pPayload, DB_TXN* pTxn) {
  if (p->nFlags & (KADU10JOURNAL_FLAG_CLOSED | KADU10JOURNAL_FLAG_READONLY)) return 0;
  if (IsExcluded(p, nType, pPayload)) return 0;
  int32_t nLength = KADU10StatPayloadLength(nType);
  if (nLength < 0) {
    syslog(LOG_DEBUG, "Unknown Statistics Type: %d", nType);
    return -1;
  }
  if (p->pJournal == nullptr) return EINVAL;
  if (KADU10StatIsArgs(nType)) nLength = static_cast<int32_t>(strnlen(static_cast<const char*>(pPayload), nLength));

  KADU10STATDATA oRecord = {};
  oRecord.time = htole32(static_cast<uint32_t>(time(nullptr)));
  oRecord.type = htole16(nType);
  oRecord.length = htole16(static_cast<uint16_t>(nLength));
  memcpy(oRecord.data, pPayload, nLength);
  int nResult = Append(p->pJournal, oRecord, KADU10_STATDATA_HEAD + nLength, pTxn);
  if (nResult == 0 || (pTxn == nullptr && KADU10DBRedoneLater())) return nResult;
  p->pJournal->err(p->pJournal, nResult, "%s: put", "KADU10Journal_Write");
  // Inside a transaction the writer fails with it; alone, the record is lost.
  if (pTxn == nullptr) syslog(LOG_ERR, "Journal record of type %u lost: %s", nType, db_strerror(nResult));
  return nResult;
}

int KADU10Journal_Write_Dummy(KADU10JOURNAL_CONTROL*, uint16_t, const void*, DB_TXN*) { return 0; }

int KADU10JournalControl_Init(KADU10CORE_CONTROL* pCore, KADU10JOURNAL_CONTROL* p, KADU10DB_CONTROL* pDB) {
  syslog(LOG_INFO, "Initiating Journal Subsystem");
  memset(p, 0, sizeof(*p));
  p->term = KADU10JournalControl_Term;
  const char* psJournal = pCore->psJournalFilter;
  if (psJournal != nullptr && strcmp(psJournal, KADU10JOURNAL_OFF) == 0) {
    p->write = KADU10Journal_Write_Dummy;
    pCore->nFlags |= KADU10CORE_FLAG_NOJOURNAL;
  } else {
    p->write = KADU10Journal_Write;
    p->psFilter = psJournal;
  }
  if (KADU10DBControl_ReadOnly(pDB)) {
    p->nFlags |= KADU10JOURNAL_FLAG_READONLY;
    return 1;
  }
  p->pJournal = pDB->open(pDB, nullptr, KADU10DB_ROW_JOURNAL);
  if (p->pJournal == nullptr) return 0;
  // Straight to the real write: a switched-off journal still records why.
  if (psJournal != nullptr && *psJournal != '\0')
    KADU10Journal_Write(p, KADU10_STATTYPE_JOURNALARGS, psJournal, nullptr);
  const char* psHistory = pCore->psHistoryFilter;
  if (psHistory != nullptr && *psHistory != '\0')
    KADU10Journal_Write(p, KADU10_STATTYPE_HISTORYARGS, psHistory, nullptr);
  return 1;
}

int KADU10JournalControl_Term(KADU10JOURNAL_CONTROL* p) {
  syslog(LOG_INFO, "Terminating Journal subsystem");
  p->nFlags |= KADU10JOURNAL_FLAG_CLOSED;
  if (!(p->nFlags & KADU10JOURNAL_FLAG_READONLY)) {
    KADU10DBClose(p->pJournal);
    KADU10DBClose(p->pSecond);
  }
  p->pJournal = nullptr;
  p->pSecond = nullptr;
  syslog(LOG_INFO, "Journal subsystem now closed");
  return 0;
}
