// Records put straight into a database file of a stopped server's home, for
// fixtures that the server's own requests cannot make, and the journal read
// back from one.
#pragma once

#include <db.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "kadu10/KADU10StatData.h"
#include "made_home.h"
#include "server_process.h"

namespace itest {

// One record into "psFile" of the home (created when missing).
inline bool StoreRecord(const std::string& sHome, const char* psFile, const void* pKey, uint32_t nKey,
                        const void* pData, uint32_t nData, DBTYPE nType = DB_BTREE) {
  if (!MakeHome(sHome)) return false;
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

// The journal's records (type and payload) in the order written, read with
// db5.3_dump while the server is stopped.
inline std::vector<std::pair<uint16_t, std::vector<uint8_t>>> Journal(const std::string& sHome) {
  const std::string sOut = sHome + "/journal.dump";
  std::vector<std::pair<uint16_t, std::vector<uint8_t>>> a;
  const std::string sCommand = "db5.3_dump -h '" + sHome + "' -f '" + sOut + "' KADU10.journal >/dev/null 2>&1";
  if (std::system(sCommand.c_str()) != 0) return a;
  std::istringstream oLines(itest::ReadFile(sOut));
  bool bData = false;
  for (std::string s; std::getline(oLines, s);) {
    if (s == "HEADER=END") bData = true;
    if (!bData || s.empty() || s[0] != ' ') continue;
    std::vector<uint8_t> b;
    for (size_t i = 1; i + 1 < s.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
    if (b.size() < KADU10_STATDATA_HEAD) continue;
    const uint16_t nType = static_cast<uint16_t>(b[4] | b[5] << 8);
    const uint16_t nLength = static_cast<uint16_t>(b[6] | b[7] << 8);
    a.emplace_back(nType, std::vector<uint8_t>(b.begin() + KADU10_STATDATA_HEAD,
                                b.begin() + std::min<size_t>(b.size(), KADU10_STATDATA_HEAD + nLength)));
  }
  return a;
}

}  // namespace itest
