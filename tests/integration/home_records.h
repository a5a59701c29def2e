// Records put straight into a database file of a stopped server's home, for
// fixtures that the server's own requests cannot make.
#pragma once

#include <db.h>

#include <cstdint>
#include <memory>
#include <string>

namespace itest {

// One record into "psFile" of the home (created when missing).
inline bool StoreRecord(const std::string& sHome, const char* psFile, const void* pKey, uint32_t nKey,
                        const void* pData, uint32_t nData, DBTYPE nType = DB_BTREE) {
  DB_ENV* pEnv = nullptr;
  if (db_env_create(&pEnv, 0) != 0) return false;
  std::unique_ptr<DB_ENV, void (*)(DB_ENV*)> oEnv(pEnv, [](DB_ENV* p) { p->close(p, 0); });
  if (pEnv->open(pEnv, sHome.c_str(), DB_CREATE | DB_INIT_LOCK | DB_INIT_LOG | DB_INIT_MPOOL | DB_INIT_TXN, 0) != 0)
    return false;
  DB* pDB = nullptr;
  if (db_create(&pDB, pEnv, 0) != 0) return false;
  std::unique_ptr<DB, void (*)(DB*)> oDB(pDB, [](DB* p) { p->close(p, 0); });
  if (pDB->open(pDB, nullptr, psFile, nullptr, nType, DB_AUTO_COMMIT | DB_CREATE, 0660) != 0) return false;
  DBT oKey{};
  oKey.data = const_cast<void*>(pKey);
  oKey.size = nKey;
  DBT oData{};
  oData.data = const_cast<void*>(pData);
  oData.size = nData;
  return pDB->put(pDB, nullptr, &oKey, &oData, DB_AUTO_COMMIT) == 0;
}

}  // namespace itest
