/*
 * Checks whether an index file on disk still has its row's form, and removes it when not, so that
 * its area's associate fills it anew. FileForm opens the file read-only beside the environment and
 * reads its duplicate flags and the length of its first key. Reform compares those with the row
 * and removes a mismatched file through the environment; errors gathered while FileForm runs give
 * KADU10DBStartFailed its first reason.
 */
#include <syslog.h>

#include <cstring>
#include <string>
#include <vector>

#include "db/KADU10DB.h"
#include "db/KADU10DBIndexFill.h"
#include "db/KADU10DBWriteRight.h"

namespace {

// None, unsorted or sorted: Berkeley DB gives DB_DUP with DB_DUPSORT.
int Duplicates(uint32_t nFlags) { return (nFlags & DB_DUPSORT) != 0 ? 2 : (nFlags & DB_DUP) != 0 ? 1 : 0; }

// The duplicate settings the file was made with, and the length of its
// first key (0 when it is empty).
int FileForm(DB_ENV* pEnv, const char* psFile, uint32_t* pnFlags, uint32_t* pnKey) {
  DB* pDB = nullptr;
  int nResult = db_create(&pDB, pEnv, 0);
  if (nResult != 0) return nResult;
  // DB_UNKNOWN takes the file's own access method; DB_RDONLY keeps the check from writing.
  nResult = pDB->open(pDB, nullptr, psFile, nullptr, DB_UNKNOWN, DB_RDONLY, 0);
  uint32_t nFlags = 0;
  if (nResult == 0) nResult = pDB->get_flags(pDB, &nFlags);
  *pnKey = 0;
  DBC* pCursor = nullptr;
  if (nResult == 0) nResult = pDB->cursor(pDB, nullptr, &pCursor, 0);
  if (nResult == 0) {
    DBT oKey{}, oData{};
    oKey.flags = DB_DBT_USERMEM;  // a length of 0 asks only its size
    oData.flags = DB_DBT_PARTIAL;
    nResult = pCursor->get(pCursor, &oKey, &oData, DB_FIRST);
    // DB_BUFFER_SMALL still sets the key's size, so a 5-byte first key gives *pnKey 5 with no byte
    // copied; DB_NOTFOUND leaves 0 for an empty file.
    if (nResult == 0 || nResult == DB_BUFFER_SMALL) *pnKey = oKey.size;
    if (nResult == DB_BUFFER_SMALL || nResult == DB_NOTFOUND) nResult = 0;
    pCursor->close(pCursor);
  }
  // Reached on every path after db_create, so the handle is closed even when its open failed.
  pDB->close(pDB, 0);
  *pnFlags = nFlags;
  return nResult;
}

}  // namespace

int KADU10DBIndex_Reform(KADU10DB_CONTROL* pDB, uint32_t nRow) {
  char sName[256];
  if (nRow >= KADU10DB_ROWS || KADU10DBGetName(nRow, sName, sizeof(sName)) != 1) return EINVAL;
  if (KADU10DBControl_ReadOnly(pDB) || !KADU10DBIndex_InHome(pDB->pEnv, sName)) return 0;
  uint32_t nFlags = 0, nKey = 0;
  std::vector<std::string> aReasons;
  KADU10DBControl_KeepErrors(&aReasons);
  const int nForm = FileForm(pDB->pEnv, sName, &nFlags, &nKey);
  KADU10DBControl_KeepErrors(nullptr);
  if (nForm != 0) {
    KADU10DBStartFailed(sName, "form check", nForm, aReasons.empty() ? nullptr : aReasons.front().c_str(), true);
    return nForm;
  }
  const KADU10DB_ATTRIBUTE& oRow = pDB->pTable[nRow];
  // A zero on either side fits any length: an empty file, or a row with no fixed key length. A
  // first key of 8 bytes where the row says 12 does not fit, and the file is removed.
  const bool bKeyFits = nKey == 0 || oRow.nKeyLength == 0 || nKey == oRow.nKeyLength;
  // Only the kind of duplicates is compared, so DB_DUP|DB_DUPSORT and DB_DUPSORT alone both count
  // as sorted.
  if (Duplicates(nFlags) == Duplicates(oRow.nSetFlags) && bKeyFits) return 0;
  syslog(LOG_NOTICE, "Converting the index %s to its present form: it is made again from its database", sName);
  const int nResult = pDB->pEnv->dbremove(pDB->pEnv, nullptr, sName, nullptr, DB_AUTO_COMMIT);
  if (nResult != 0) {
    syslog(LOG_ERR, "Converting the index %s failed: %s", sName, db_strerror(nResult));
    KADU10DBStartFailed(sName, "conversion", nResult);
  }
  return nResult;
}
