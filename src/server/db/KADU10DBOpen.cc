// Opening, closing and counting the databases of the table, and the
// refusal of a write on one opened read-only.
#include <syslog.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "db/KADU10DB.h"
#include "db/KADU10DBKeyMarks.h"
#include "db/KADU10DBRecord.h"
#include "db/KADU10DBRecordKey.h"
#include "db/KADU10DBRetry.h"
#include "db/KADU10DBWriteRight.h"
#include "request/KADU10Session.h"

namespace {

constexpr int kFileMode = 0660;  // the password database holds digests and keys
constexpr uint32_t kWritableOpen = DB_AUTO_COMMIT | DB_THREAD | DB_CREATE;
constexpr uint32_t kReadOnlyOpen = DB_AUTO_COMMIT | DB_THREAD | DB_RDONLY;
static_assert(kWritableOpen == 0x121 && kReadOnlyOpen == 0x520);

void Configure(DB* pDB, const KADU10DB_ATTRIBUTE& oRow) {
  if (oRow.nMethod == DB_QUEUE) pDB->set_re_len(pDB, oRow.nRecordLength);
  if (oRow.nPageSize != 0) {
    if (int nResult = pDB->set_pagesize(pDB, oRow.nPageSize); nResult != 0)
      syslog(LOG_INFO, "%s: %s (%s)", "KADU10DBControl_Open", db_strerror(nResult), "Set Pagesize");
  }
  if (oRow.nSetFlags != 0) pDB->set_flags(pDB, oRow.nSetFlags);
  if (oRow.pBtCompare != nullptr) pDB->set_bt_compare(pDB, oRow.pBtCompare);
  if (oRow.pDupCompare != nullptr) pDB->set_dup_compare(pDB, oRow.pDupCompare);
}

// The open of both; *psReason gets Berkeley DB's first reason for a failure.
int OpenRow(KADU10DB_CONTROL* p, const char* psFile, uint32_t nRow, DB** ppDB, std::string* psReason) {
  *ppDB = nullptr;
  // Nothing is created when there is no environment, the row is past the table, or the row has no
  // name: each gives EINVAL, and the caller's handle stays null.
  if (p->pEnv == nullptr || nRow >= p->nRows || p->pTable[nRow].psName == nullptr) {
    syslog(LOG_ERR, "%s: no database at row %u", "KADU10DBControl_Open", nRow);
    return EINVAL;
  }
  KADU10DB_ATTRIBUTE& oRow = p->pTable[nRow];
  // The row's handle is cleared before any try, so a failed open leaves no earlier handle in the
  // row.
  oRow.pDB = nullptr;
  char sName[256];
  // With no file given, the row's own name is the file; psFile then points into sName, which lives
  // until the open returns.
  if (psFile == nullptr) {
    KADU10DBGetName(nRow, sName, sizeof(sName));
    psFile = sName;
  }
  p->pEnv->errx(p->pEnv, "File Open %s (%s)", psFile, oRow.psDescription);
  syslog(LOG_DEBUG, "Open (%s) Type=%s", psFile, oRow.psDescription);

  // A read-only control opens with DB_RDONLY and without DB_CREATE, so a missing file fails there
  // instead of being made.
  const uint32_t nFlags = KADU10DBControl_ReadOnly(p) ? kReadOnlyOpen : kWritableOpen;
  DB* pDB = nullptr;
  std::vector<std::string> aReasons;
  // Berkeley DB's messages are gathered into aReasons only while the tries run; gathering stops as
  // soon as the retry returns.
  KADU10DBControl_KeepErrors(&aReasons);
  // A handle whose open failed cannot be opened again: each try makes its own.
  int nResult = KADU10DBRetry(p->pEnv, [&]() -> int {
    // The handle of a failed earlier try is closed here before a new one is made.
    if (pDB != nullptr) pDB->close(pDB, 0);
    pDB = nullptr;
    if (int nCreate = db_create(&pDB, p->pEnv, 0); nCreate != 0) {
      syslog(LOG_INFO, "%s: %s (%s)", "KADU10DBControl_Open", db_strerror(nCreate), "Database Create");
      pDB = nullptr;
      return nCreate;
    }
    Configure(pDB, oRow);
    // A null transaction with DB_AUTO_COMMIT makes the open its own transaction.
    return pDB->open(pDB, nullptr, psFile, nullptr, static_cast<DBTYPE>(oRow.nMethod), nFlags, kFileMode);
  });
  KADU10DBControl_KeepErrors(nullptr);
  // On failure every gathered reason is logged, the first goes back through psReason, and the last
  // try's handle is closed.
  if (nResult != 0) {
    // Berkeley DB's reason (a file past the end of the log, say) is
    // otherwise only in the error channel.
    for (const std::string& s : aReasons) syslog(LOG_ERR, "Open %s: %s", psFile, s.c_str());
    syslog(LOG_INFO, "%s: %s (%s)", "Open", db_strerror(nResult), psFile);
    if (!aReasons.empty()) *psReason = aReasons.front();
    if (pDB != nullptr) pDB->close(pDB, 0);
    return nResult;
  }
  // Only a handle that opened is given its cache priority, wrapped for key tracking and stored in
  // the row.
  pDB->set_priority(pDB, static_cast<DB_CACHE_PRIORITY>(oRow.nCachePriority));
  KADU10DBTrackHandle(pDB, nRow);
  oRow.pDB = pDB;
  *ppDB = pDB;
  return 0;
}

}  // namespace

// The same open as KADU10DBControl_Open, but a failure is not reported as a failed start; Berkeley
// DB's reason is only logged.
int KADU10DBControl_OpenAs(KADU10DB_CONTROL* p, const char* psFile, uint32_t nRow, DB** ppDB) {
  std::string sReason;
  return OpenRow(p, psFile, nRow, ppDB, &sReason);
}

DB* KADU10DBControl_Open(KADU10DB_CONTROL* p, const char* psFile, uint32_t nRow) {
  DB* pDB = nullptr;
  std::string sReason;
  const int nResult = OpenRow(p, psFile, nRow, &pDB, &sReason);
  // Later opens are their callers' own.
  if (nResult == 0 || (__atomic_load_n(&p->nFlags, __ATOMIC_SEQ_CST) & KADU10DB_FLAG_READY) != 0) return pDB;
  char sName[256] = "a database";
  if (psFile == nullptr) KADU10DBGetName(nRow, sName, sizeof(sName));
  // Whether the row is an index chooses the advice given for EINVAL and DB_OLD_VERSION.
  KADU10DBStartFailed(psFile != nullptr ? psFile : sName, nullptr, nResult, sReason.empty() ? nullptr : sReason.c_str(),
                      KADU10DBIndexRow(nRow));
  return nullptr;
}

// Maps the error of a failed start to a step for the operator; any error not listed gives an empty
// string, and the message then carries no advice.
const char* KADU10DBStartAdvice(int nError, bool bIndex) {
  switch (nError) {
    case ENOSPC:
    case EDQUOT:
      return "free room on the file system of the home and start it again";
    case EIO:
      return "check the disk of the home and start it again";
    // Berkeley DB's answer when a page finds no room in the cache.
    case ENOMEM:
      return "raise set_cachesize in the DB_CONFIG of the home and start it again";
    case DB_LOCK_NOTGRANTED:
    case DB_LOCK_DEADLOCK:
      return "another process holds a lock on the file: end it and start the server again";
    // What Berkeley DB answers for a file that is not a database of the
    // kind its row names (garbage, emptied, another access method).
    case EINVAL:
    case DB_OLD_VERSION:
      // An index file may simply be removed, because the start rebuilds it; a damaged database
      // needs the home restored.
      return bIndex ? "remove that index file and start again: the start builds it anew from its database"
                    : "restore the home from its backup set";
    default:
      return "";
  }
}

// With psStep "associate", EIO and no detail, the cause is "associate: " followed by
// db_strerror(EIO), and the check-the-disk advice is added after "; ".
int KADU10DBStartFailed(const char* psFile, const char* psStep, int nError, const char* psDetail, bool bIndex) {
  std::string sCause = psStep != nullptr ? std::string(psStep) + ": " : std::string();
  sCause += db_strerror(nError);
  if (psDetail != nullptr) sCause += std::string(" (") + psDetail + ")";
  const char* psAdvice = KADU10DBStartAdvice(nError, bIndex);
  syslog(LOG_ERR, "The database %s: %s: the server cannot start%s%s", psFile, sCause.c_str(),
         *psAdvice != '\0' ? "; " : "", psAdvice);
  return 0;
}

// The associate is retried through KADU10DBRetry; a final failure is reported as a failed start of
// the index file, or of "an index" when its name cannot be had.
int KADU10DBAssociate(KADU10DB_CONTROL* p, DB* pPrimary, DB* pIndex, KADU10DB_EXTRACT extract, uint32_t nFlags) {
  const int nResult =
      KADU10DBRetry(p->pEnv, [&]() -> int { return pPrimary->associate(pPrimary, nullptr, pIndex, extract, nFlags); });
  if (nResult == 0) return 0;
  const char* psFile = nullptr;
  const char* psDatabase = nullptr;
  if (pIndex->get_dbname(pIndex, &psFile, &psDatabase) != 0 || psFile == nullptr) psFile = "an index";
  KADU10DBStartFailed(psFile, "associate", nResult);
  return nResult;
}

void KADU10DBClose(DB* pDB) {
  if (pDB == nullptr) return;
  const char* psFile = nullptr;
  const char* psDatabase = nullptr;
  if (pDB->get_dbname(pDB, &psFile, &psDatabase) == 0 && psFile != nullptr) pDB->errx(pDB, "Closing File: %s", psFile);
  // The row must not keep a handle that is gone.
  for (uint32_t nRow = 0; nRow < KADU10DB_ROWS; ++nRow)
    if (KADU10DBControl_DBTable[nRow].pDB == pDB) KADU10DBControl_DBTable[nRow].pDB = nullptr;
  // The environment and a copy of the file name are taken before the close, because the handle
  // cannot be used after it.
  KADU10DB_CONTROL* p = KADU10DBControl_FromEnv(pDB->get_env(pDB));
  const std::string sFile = psFile != nullptr ? psFile : "a database";
  // The close writes the file's pages out: a full disk fails it.
  if (int nResult = pDB->close(pDB, 0); nResult != 0 && p != nullptr) {
    syslog(LOG_ERR, "%s: %s (%s)", "KADU10DBClose", db_strerror(nResult), sFile.c_str());
    // A failed close is logged, and recorded as an unclean close, only when the environment maps
    // back to a control.
    KADU10DBControl_NoteUnclean(p, ("the close of " + sFile).c_str(), nResult);
  }
}

// Gives 1 only for a non-null handle whose open flags include DB_RDONLY; a failed flags query
// counts as writable.
int KADU10DBIsReadOnly(DB* pDB) {
  uint32_t nFlags = 0;
  return pDB != nullptr && pDB->get_open_flags(pDB, &nFlags) == 0 && (nFlags & DB_RDONLY) != 0 ? 1 : 0;
}

int KADU10DBStat(DB* pDB, void** ppStat) {
  *ppStat = nullptr;
  if (pDB == nullptr) return EINVAL;
  int nResult = 0;
  // Each redo first frees the buffer of the try before it, so only the last try's statistics
  // remain.
  KADU10DBRedoUnchecked(
      pDB->get_env(pDB),
      [&](DB_TXN* pTxn) -> KADU10DB_ATTEMPT {
        free(*ppStat);
        *ppStat = nullptr;
        const int n = pDB->stat(pDB, pTxn, ppStat, DB_READ_COMMITTED);
        return {n, n == 0};
      },
      &nResult);
  // On any failure *ppStat is left null; a success that gave no buffer is reported as EINVAL.
  if (nResult != 0 || *ppStat == nullptr) {
    free(*ppStat);
    *ppStat = nullptr;
    return nResult != 0 ? nResult : EINVAL;
  }
  return 0;
}

// The item count of a hash, queue or B-tree is read from its own statistics, and any other type is
// read as a B-tree's; a failed stat gives 0, the same as an empty database.
uint32_t KADU10DBCount(DB* pDB) {
  void* pStat = nullptr;
  if (KADU10DBStat(pDB, &pStat) != 0) return 0;
  // The statistics buffer is freed on every return after this line.
  std::unique_ptr<void, decltype(&free)> oStat(pStat, free);
  DBTYPE nType = DB_UNKNOWN;
  pDB->get_type(pDB, &nType);
  switch (nType) {
    case DB_HASH:
      return static_cast<DB_HASH_STAT*>(pStat)->hash_ndata;
    case DB_QUEUE:
      return static_cast<DB_QUEUE_STAT*>(pStat)->qs_ndata;
    default:
      return static_cast<DB_BTREE_STAT*>(pStat)->bt_ndata;
  }
}

// The refusal of a write on a read-only database (a replication client's).
void KADU10DBLogReadOnly(const char* psCaller) {
  syslog(LOG_INFO, "%s: %s", psCaller, "write refused: the database is read-only");
}

// A writable database gives 0 and no reply; a read-only one is logged and answered with the
// read-only error, and gives 1 even when no reply area could be had.
int KADU10DBRefuseReadOnly(DB* pDB, KADU10SESSION* pSession, uint32_t nCode, const char* psCaller) {
  if (!KADU10DBIsReadOnly(pDB)) return 0;
  KADU10DBLogReadOnly(psCaller);
  KADU10REP* pReply = pSession->getreplyarea(pSession, 0, 0, nCode, psCaller);
  if (pReply != nullptr) KADU10DBSetReply(pReply, nCode, KADU10DB_READONLY_ERROR);
  return 1;
}
