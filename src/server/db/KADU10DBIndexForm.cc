#include "db/KADU10DBIndexForm.h"

#include <syslog.h>

#include <cstring>

#include "db/KADU10DB.h"
#include "db/KADU10DBIndexFill.h"

namespace {

// None, unsorted or sorted: Berkeley DB gives DB_DUP with DB_DUPSORT.
int Duplicates(uint32_t nFlags) { return (nFlags & DB_DUPSORT) != 0 ? 2 : (nFlags & DB_DUP) != 0 ? 1 : 0; }

// The duplicate settings the file was made with.
int FileDuplicates(DB_ENV* pEnv, const char* psFile, uint32_t* pnFlags) {
  DB* pDB = nullptr;
  int nResult = db_create(&pDB, pEnv, 0);
  if (nResult != 0) return nResult;
  nResult = pDB->open(pDB, nullptr, psFile, nullptr, DB_UNKNOWN, DB_RDONLY, 0);
  uint32_t nFlags = 0;
  if (nResult == 0) nResult = pDB->get_flags(pDB, &nFlags);
  pDB->close(pDB, 0);
  *pnFlags = nFlags;
  return nResult;
}

}  // namespace

int KADU10DBIndex_RecordOrder(DB*, const DBT* pA, const DBT* pB) {
  db_recno_t nA = 0, nB = 0;
  std::memcpy(&nA, pA->data, pA->size < sizeof(nA) ? pA->size : sizeof(nA));
  std::memcpy(&nB, pB->data, pB->size < sizeof(nB) ? pB->size : sizeof(nB));
  return nA < nB ? -1 : nA > nB ? 1 : 0;
}

int KADU10DBIndex_Reform(KADU10DB_CONTROL* pDB, uint32_t nRow) {
  char sName[256];
  if (nRow >= KADU10DB_ROWS || KADU10DBGetName(nRow, sName, sizeof(sName)) != 1) return EINVAL;
  if (KADU10DBControl_ReadOnly(pDB) || !KADU10DBIndex_InHome(pDB->pEnv, sName)) return 0;
  uint32_t nFlags = 0;
  if (const int nResult = FileDuplicates(pDB->pEnv, sName, &nFlags); nResult != 0) return nResult;
  const uint32_t nWanted = pDB->pTable[nRow].nSetFlags;
  if (Duplicates(nFlags) == Duplicates(nWanted)) return 0;
  syslog(LOG_NOTICE, "Converting the index %s to %s duplicates: it is made again from its database", sName,
         (nWanted & DB_DUPSORT) != 0 ? "sorted" : "unsorted");
  const int nResult = pDB->pEnv->dbremove(pDB->pEnv, nullptr, sName, nullptr, DB_AUTO_COMMIT);
  if (nResult != 0) syslog(LOG_ERR, "Converting the index %s failed: %s", sName, db_strerror(nResult));
  return nResult;
}
