/*
 * Builds the file of index row nRow under the row's name plus ".build" and fills it from pPrimary
 * with extract. Only a complete fill is renamed to the row's name. Any failure after the open
 * removes the build file.
 */
#include "inventory/volume/KADU10VolumeRebuild.h"

#include <string>

#include "db/KADU10DB.h"
#include "db/KADU10DBIndexFill.h"

int KADU10VolumeRebuild_Build(KADU10DB_CONTROL* pDB, DB* pPrimary, uint32_t nRow, KADU10DB_EXTRACTOR extract) {
  char sName[256];
  if (KADU10DBGetName(nRow, sName, sizeof(sName)) != 1) return EINVAL;
  DB_ENV* pEnv = pDB->pEnv;
  const std::string sBuild = std::string(sName) + ".build";
  // What a start that stopped half way had built.
  if (KADU10DBIndex_InHome(pEnv, sBuild.c_str())) pEnv->dbremove(pEnv, nullptr, sBuild.c_str(), nullptr, DB_AUTO_COMMIT);
  DB* pIndex = nullptr;
  int nResult = KADU10DBControl_OpenAs(pDB, sBuild.c_str(), nRow, &pIndex);
  if (nResult != 0) return nResult;
  nResult = KADU10DBIndex_Fill(pPrimary, pIndex, extract);
  // Closed before the rename or remove, because both act on the file by name.
  KADU10DBClose(pIndex);
  if (nResult == 0) nResult = pEnv->dbrename(pEnv, nullptr, sBuild.c_str(), nullptr, sName, DB_AUTO_COMMIT);
  if (nResult != 0) pEnv->dbremove(pEnv, nullptr, sBuild.c_str(), nullptr, DB_AUTO_COMMIT);
  return nResult;
}
