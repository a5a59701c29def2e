// A new home made whole, as the server's first start makes it, for fixtures
// that seed records into a home before the server first starts on it: a
// home that holds some files of the table and lacks others is refused.
#pragma once

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "KADU10Core.h"
#include "process/KADU10HomeFiles.h"

namespace itest {

// 1 when the home holds every file (made now when it was new).
inline bool MakeHome(const std::string& sHome) {
  if (std::filesystem::exists(sHome + "/KADU10.options")) return true;
  auto pCore = std::make_unique<KADU10CORE_CONTROL>();
  std::memset(pCore.get(), 0, sizeof(KADU10CORE_CONTROL));
  pCore->psHome = strdup(sHome.c_str());
  pCore->nFlags = KADU10CORE_FLAG_NOREPLICATION;
  bool bMade = KADU10DBControl_Init(&pCore->oDB, pCore.get()) == 1;
  if (bMade) {
    bMade = KADU10HomeFiles_Check(&pCore->oDB) == 1;
    // As a clean stop leaves it: the next recovery starts past the making.
    DB_ENV* pEnv = pCore->oDB.pEnv;
    bMade = bMade && pEnv->txn_checkpoint(pEnv, 0, 0, DB_FORCE) == 0;
    KADU10DBControl_Term(&pCore->oDB);
  }
  free(pCore->psHome);
  return bMade;
}

}  // namespace itest
