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

}  // namespace

DB* KADU10DBControl_Open(KADU10DB_CONTROL* p, const char* psFile, uint32_t nRow) {
  if (p->pEnv == nullptr || nRow >= p->nRows || p->pTable[nRow].psName == nullptr) {
    syslog(LOG_ERR, "%s: no database at row %u", "KADU10DBControl_Open", nRow);
    return nullptr;
  }
  KADU10DB_ATTRIBUTE& oRow = p->pTable[nRow];
  oRow.pDB = nullptr;
  char sName[256];
  if (psFile == nullptr) {
    KADU10DBGetName(nRow, sName, sizeof(sName));
    psFile = sName;
  }
  p->pEnv->errx(p->pEnv, "File Open %s (%s)", psFile, oRow.psDescription);
  syslog(LOG_DEBUG, "Open (%s) Type=%s", psFile, oRow.psDescription);

  const uint32_t nFlags = KADU10DBControl_ReadOnly(p) ? kReadOnlyOpen : kWritableOpen;
  DB* pDB = nullptr;
  std::vector<std::string> aReasons;
  KADU10DBControl_KeepErrors(&aReasons);
  // A handle whose open failed cannot be opened again: each try makes its own.
  int nResult = KADU10DBRetry(p->pEnv, [&]() -> int {
    if (pDB != nullptr) pDB->close(pDB, 0);
    pDB = nullptr;
    if (int nCreate = db_create(&pDB, p->pEnv, 0); nCreate != 0) {
      syslog(LOG_INFO, "%s: %s (%s)", "KADU10DBControl_Open", db_strerror(nCreate), "Database Create");
      pDB = nullptr;
      return nCreate;
    }
    Configure(pDB, oRow);
    return pDB->open(pDB, nullptr, psFile, nullptr, static_cast<DBTYPE>(oRow.nMethod), nFlags, kFileMode);
  });
  KADU10DBControl_KeepErrors(nullptr);
  if (nResult != 0) {
    // Berkeley DB's reason (a file past the end of the log, say) is
    // otherwise only in the error channel.
    for (const std::string& s : aReasons) syslog(LOG_ERR, "Open %s: %s", psFile, s.c_str());
    syslog(LOG_INFO, "%s: %s (%s)", "Open", db_strerror(nResult), psFile);
    std::string sReason = db_strerror(nResult);
    if (!aReasons.empty()) sReason += " (" + aReasons.front() + ")";
    KADU10DBControl_NoteStartFailure(p, psFile, sReason.c_str());
    if (pDB != nullptr) pDB->close(pDB, 0);
    return nullptr;
  }
  pDB->set_priority(pDB, static_cast<DB_CACHE_PRIORITY>(oRow.nCachePriority));
  KADU10DBTrackHandle(pDB, nRow);
  oRow.pDB = pDB;
  return pDB;
}

void KADU10DBClose(DB* pDB) {
  if (pDB == nullptr) return;
  const char* psFile = nullptr;
  const char* psDatabase = nullptr;
  if (pDB->get_dbname(pDB, &psFile, &psDatabase) == 0 && psFile != nullptr) pDB->errx(pDB, "Closing File: %s", psFile);
  // The row must not keep a handle that is gone.
  for (uint32_t nRow = 0; nRow < KADU10DB_ROWS; ++nRow)
    if (KADU10DBControl_DBTable[nRow].pDB == pDB) KADU10DBControl_DBTable[nRow].pDB = nullptr;
  KADU10DB_CONTROL* p = KADU10DBControl_FromEnv(pDB->get_env(pDB));
  const std::string sFile = psFile != nullptr ? psFile : "a database";
  // The close writes the file's pages out: a full disk fails it.
  if (int nResult = pDB->close(pDB, 0); nResult != 0 && p != nullptr) {
    syslog(LOG_ERR, "%s: %s (%s)", "KADU10DBClose", db_strerror(nResult), sFile.c_str());
    KADU10DBControl_NoteUnclean(p, ("the close of " + sFile).c_str(), nResult);
  }
}

int KADU10DBIsReadOnly(DB* pDB) {
  uint32_t nFlags = 0;
  return pDB != nullptr && pDB->get_open_flags(pDB, &nFlags) == 0 && (nFlags & DB_RDONLY) != 0 ? 1 : 0;
}

int KADU10DBStat(DB* pDB, void** ppStat) {
  *ppStat = nullptr;
  if (pDB == nullptr) return EINVAL;
  int nResult = 0;
  KADU10DBRedoUnchecked(
      pDB->get_env(pDB),
      [&](DB_TXN* pTxn) -> KADU10DB_ATTEMPT {
        free(*ppStat);
        *ppStat = nullptr;
        const int n = pDB->stat(pDB, pTxn, ppStat, DB_READ_COMMITTED);
        return {n, n == 0};
      },
      &nResult);
  if (nResult != 0 || *ppStat == nullptr) {
    free(*ppStat);
    *ppStat = nullptr;
    return nResult != 0 ? nResult : EINVAL;
  }
  return 0;
}

uint32_t KADU10DBCount(DB* pDB) {
  void* pStat = nullptr;
  if (KADU10DBStat(pDB, &pStat) != 0) return 0;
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

int KADU10DBRefuseReadOnly(DB* pDB, KADU10SESSION* pSession, uint32_t nCode, const char* psCaller) {
  if (!KADU10DBIsReadOnly(pDB)) return 0;
  KADU10DBLogReadOnly(psCaller);
  KADU10REP* pReply = pSession->getreplyarea(pSession, 0, 0, nCode, psCaller);
  if (pReply != nullptr) KADU10DBSetReply(pReply, nCode, KADU10DB_READONLY_ERROR);
  return 1;
}
