#include "process/KADU10HomeFiles.h"

#include <syslog.h>

#include <filesystem>
#include <string>

#include "db/KADU10DB.h"
#include "db/KADU10DBHome.h"

namespace {

// The rows whose file holds records: every named row but the indexes.
// Every home this server made has had all of them from its first start; a
// later version that adds a database must leave its row out of the check
// (and let the area make it), or older homes would not start.
bool HoldsRecords(uint32_t nRow) {
  char sName[128];
  return KADU10DBGetName(nRow, sName, sizeof(sName)) == 1 && !KADU10DBIndexRow(nRow);
}

bool Exists(const char* psHome, uint32_t nRow) {
  char sName[128];
  if (KADU10DBGetName(nRow, sName, sizeof(sName)) != 1) return false;
  std::error_code oError;
  return std::filesystem::exists(std::filesystem::path(psHome) / sName, oError);
}

// Makes the file of one row; its area opens it again later.
bool Make(KADU10DB_CONTROL* pDB, uint32_t nRow) {
  DB* p = KADU10DBControl_Open(pDB, nullptr, nRow);
  if (p == nullptr) return false;
  KADU10DBClose(p);
  return true;
}

// The mark of an unfinished first start removed; 0, named, when it cannot be.
int MarkRemoved(const char* psHome) {
  const int nResult = KADU10HomeMaking_End(psHome);
  if (nResult == 0) return 1;
  return KADU10DBStartFailed(KADU10HOMEMAKING_FILE, "remove", nResult);
}

}  // namespace

int KADU10HomeFiles_Check(KADU10DB_CONTROL* pDB) {
  const char* psHome = nullptr;
  if (pDB->pEnv->get_home(pDB->pEnv, &psHome) != 0 || psHome == nullptr) return 1;
  // A replica holds what its master sends.
  if (KADU10DBControl_ReadOnly(pDB)) return MarkRemoved(psHome);
  if (pDB->bHeldData == 0) {
    for (uint32_t nRow = 0; nRow < KADU10DB_ROWS; ++nRow)
      if (nRow != KADU10DB_ROW_OPTIONS && HoldsRecords(nRow) && !Exists(psHome, nRow) && !Make(pDB, nRow)) return 0;
    // The home is whole with the options database, and the first start's
    // mark goes after it (KADU10DBHome.h).
    if (!Exists(psHome, KADU10DB_ROW_OPTIONS) && !Make(pDB, KADU10DB_ROW_OPTIONS)) return 0;
    return MarkRemoved(psHome);
  }
  int nResult = 1;
  for (uint32_t nRow = 0; nRow < KADU10DB_ROWS; ++nRow) {
    if (!HoldsRecords(nRow) || Exists(psHome, nRow)) continue;
    char sName[128];
    KADU10DBGetName(nRow, sName, sizeof(sName));
    syslog(LOG_ERR,
           "The database file %s is missing from the home %s, which has held data: restore the home from a backup "
           "(a start would make the file anew, empty)",
           sName, psHome);
    nResult = 0;
  }
  return nResult;
}
