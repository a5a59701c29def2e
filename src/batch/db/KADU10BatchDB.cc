// Joining the server's environment and opening a program's databases.
#include "batch/db/KADU10BatchDB.h"

#include <unistd.h>

#include <cstdio>
#include <string>

namespace kadubatch {

namespace {

// Also in microseconds, the unit set_timeout takes: the limit set on each transaction of the
// environment.
constexpr db_timeout_t kLockTimeout = 5000;  // µs: waits for the server's locks become deadlocks
constexpr db_timeout_t kTxnTimeout = 10000;
constexpr int kFileMode = 0664;
// Attempts are counted from 0, so counts 0 to 3 run at once and count 4 (the fifth attempt) and
// every later one first waits in DBRetryPause.
constexpr unsigned kImmediateAttempts = 4;

void SleepOneSecond() { sleep(1); }

template <class... Args>
void Print(QELBATCH_CONTROL* pBatch, int nType, const char* psFormat, Args... args) {
  // Messages are dropped when there is no framework record or no print routine, so these helpers
  // work without a set-up framework.
  if (pBatch != nullptr && pBatch->print != nullptr) pBatch->print(pBatch, nType, 0, psFormat, args...);
}

void CloseRows(DBITEMS* pItems, unsigned nItems) {
  for (unsigned n = 0; n < nItems; ++n) {
    // Only non-null handles are closed, and every row's pointer is cleared so a later DBClose
    // skips it.
    if (pItems[n].pDB != nullptr) pItems[n].pDB->close(pItems[n].pDB, 0);
    pItems[n].pDB = nullptr;
  }
}

// Opens one row; 1 when it is open.
bool OpenRow(QELBATCH_CONTROL* pBatch, DB_ENV* pEnv, DBITEMS* pItem) {
  DB* pDB = nullptr;
  if (int nRC = db_create(&pDB, pEnv, 0); nRC != 0) {
    Print(pBatch, QELBATCH_PRINT_ERROR, "Failed to create Database Handle: %s", db_strerror(nRC));
    return false;
  }
  // Handle flags must be set before the open; a row with 0 asks for none.
  if (pItem->nFlags != 0) pDB->set_flags(pDB, static_cast<uint32_t>(pItem->nFlags));
  // The open runs under the deadlock-retry rule and is made at most DB_RETRY_LIMIT times.
  const int nRC = DBRetry(pEnv, [&] {
    return pDB->open(pDB, nullptr, pItem->psFileName, nullptr, static_cast<DBTYPE>(pItem->nOpenType),
                     static_cast<uint32_t>(pItem->nOpenOptions), kFileMode);
  });
  Print(pBatch, QELBATCH_PRINT_INFO, "Database(%s) File(%s) Open Status: %s", pItem->psFileDescription,
        pItem->psFileName, db_strerror(nRC));
  if (nRC != 0) {
    // A Berkeley DB handle must be closed even when its open fails; the row's pDB stays null.
    pDB->close(pDB, 0);
    return false;
  }
  pItem->pDB = pDB;
  if (pItem->bDoStats) pDB->stat_print(pDB, 0);
  return true;
}

}  // namespace

// Defaults to a one-second sleep; replacing the pointer changes every later pause.
void (*DBRetryPause)() = SleepOneSecond;

int DBDLCheck(DB_ENV* pEnv, int nRC, unsigned nCount) {
  // Any other result, success included, ends the retry loop: 0 means make no further call.
  if (nRC != DB_LOCK_DEADLOCK) return 0;
  // Count 0 is the first attempt and is never announced; count 1 prints Iteration=1 before the
  // second attempt.
  if (pEnv != nullptr && nCount != 0) pEnv->errx(pEnv, "Retrying after deadlock. Iteration=%u", nCount);
  if (nCount >= kImmediateAttempts) DBRetryPause();
  return 1;
}

void DBSizeEnvironment(QELBATCH_CONTROL* pBatch, DB_ENV* pEnv, const char* psDBHome) {
  for (const std::string& s : QELDBEnv_SizeNotes(QELDBEnv_Size(pEnv, psDBHome)))
    Print(pBatch, QELBATCH_PRINT_INFO, "%s", s.c_str());
}

DB_ENV* DBOpen(QELBATCH_CONTROL* pBatch, const char* psDBHome, DBITEMS* pItems, unsigned nItems, int nEnvFlags) {
  Print(pBatch, QELBATCH_PRINT_INFO, "Opening Database Environment");
  // Cleared first so that, whatever fails, CloseRows and DBClose see null for rows never opened.
  for (unsigned n = 0; n < nItems; ++n) pItems[n].pDB = nullptr;
  DB_ENV* pEnv = nullptr;
  if (int nRC = db_env_create(&pEnv, 0); nRC != 0) {
    Print(pBatch, QELBATCH_PRINT_ERROR, "Failed to create Database Environment: %s", db_strerror(nRC));
    return nullptr;
  }
  // Messages from the environment, the retry notes of DBDLCheck among them, go to standard output.
  pEnv->set_errfile(pEnv, stdout);
  pEnv->set_flags(pEnv, DB_CDB_ALLDB, 1);
  pEnv->set_timeout(pEnv, kLockTimeout, DB_SET_LOCK_TIMEOUT);
  pEnv->set_timeout(pEnv, kTxnTimeout, DB_SET_TXN_TIMEOUT);
  // Sizing has to come before the environment's open, the only point where it can take effect.
  DBSizeEnvironment(pBatch, pEnv, psDBHome);
  const int nRC = pEnv->open(pEnv, psDBHome, static_cast<uint32_t>(nEnvFlags), 0);
  Print(pBatch, QELBATCH_PRINT_INFO, "Database Environment Open Status: %s", db_strerror(nRC));
  if (nRC != 0) {
    pEnv->close(pEnv, 0);
    return nullptr;
  }
  for (unsigned n = 0; n < nItems; ++n) {
    if (!OpenRow(pBatch, pEnv, &pItems[n])) {
      // Rows 0 to n-1 are open at this point; row n already closed its own handle in OpenRow.
      CloseRows(pItems, n);
      pEnv->close(pEnv, 0);
      return nullptr;
    }
  }
  return pEnv;
}

void DBClose(QELBATCH_CONTROL*, DB_ENV* pEnv, DBITEMS* pItems, unsigned nItems) {
  CloseRows(pItems, nItems);
  if (pEnv != nullptr) pEnv->close(pEnv, 0);
}

}  // namespace kadubatch
