#include "inventory/volume/KADU10VolumeRebuild.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "db/KADU10DB.h"
#include "db/KADU10DBRetry.h"

namespace {

using Extractor = int (*)(DB*, const DBT*, const DBT*, DBT*);

struct CursorCloser {
  void operator()(DBC* p) const { p->close(p); }
};

// Frees what the extractor allocated, as Berkeley DB would after its put.
void Release(DBT* pResult) {
  if ((pResult->flags & DB_DBT_MULTIPLE) != 0)
    for (DBT& o : std::span(static_cast<DBT*>(pResult->data), pResult->size))
      if ((o.flags & DB_DBT_APPMALLOC) != 0) std::free(o.data);
  if ((pResult->flags & DB_DBT_APPMALLOC) != 0) std::free(pResult->data);
}

// The index entries of one primary record.
int PutKeys(DB* pIndex, DB_TXN* pTxn, Extractor extract, DBT* pKey, DBT* pData) {
  DBT oResult = {};
  int nResult = extract(pIndex, pKey, pData, &oResult);
  if (nResult == DB_DONOTINDEX) return 0;
  if (nResult != 0) return nResult;
  const bool bMany = (oResult.flags & DB_DBT_MULTIPLE) != 0;
  std::span<DBT> aKeys = bMany ? std::span(static_cast<DBT*>(oResult.data), oResult.size) : std::span(&oResult, 1);
  for (DBT& oIndexKey : aKeys) {
    DBT oSecondary = {};
    oSecondary.data = oIndexKey.data;
    oSecondary.size = oIndexKey.size;
    if ((nResult = pIndex->put(pIndex, pTxn, &oSecondary, pKey, 0)) != 0) break;
  }
  Release(&oResult);
  return nResult;
}

// One batch after the key sLast (from the first record when bStarted is
// false): *psNext gets the last key it read, *pbEnd whether the primary ends.
KADU10DB_ATTEMPT Batch(DB* pPrimary, DB* pIndex, DB_TXN* pTxn, Extractor extract, const std::string& sLast,
                       bool bStarted, std::string* psNext, bool* pbEnd) {
  DBC* p = nullptr;
  if (int n = pPrimary->cursor(pPrimary, pTxn, &p, 0); n != 0) return {n, false};
  std::unique_ptr<DBC, CursorCloser> oCursor(p);
  std::string sKey = sLast;
  DBT oKey = {};
  DBT oData = {};
  oKey.data = sKey.data();
  oKey.size = static_cast<uint32_t>(sKey.size());
  int nResult = bStarted ? p->get(p, &oKey, &oData, DB_SET_RANGE) : p->get(p, &oKey, &oData, DB_FIRST);
  // The range starts at the last key read, which the batch before put in.
  if (nResult == 0 && bStarted && oKey.size == sLast.size() && std::memcmp(oKey.data, sLast.data(), sLast.size()) == 0)
    nResult = p->get(p, &oKey, &oData, DB_NEXT);
  uint32_t nCount = 0;
  for (; nResult == 0 && nCount < KADU10VOLUME_REBUILDBATCH; ++nCount) {
    if ((nResult = PutKeys(pIndex, pTxn, extract, &oKey, &oData)) != 0) break;
    psNext->assign(static_cast<const char*>(oKey.data), oKey.size);
    if (nCount + 1 < KADU10VOLUME_REBUILDBATCH) nResult = p->get(p, &oKey, &oData, DB_NEXT);
  }
  *pbEnd = nResult == DB_NOTFOUND;
  if (*pbEnd) nResult = 0;
  return {nResult, nResult == 0};
}

// Every record of pPrimary into pIndex, a batch a transaction.
int Fill(DB* pPrimary, DB* pIndex, Extractor extract) {
  DB_ENV* pEnv = pPrimary->get_env(pPrimary);
  std::string sLast;
  bool bStarted = false;
  for (bool bEnd = false; !bEnd;) {
    std::string sNext = sLast;
    int nResult = 0;
    const KADU10DB_TXNEND nEnd = KADU10DBRedo(
        pEnv,
        [&](DB_TXN* pTxn) {
          sNext = sLast;
          return Batch(pPrimary, pIndex, pTxn, extract, sLast, bStarted, &sNext, &bEnd);
        },
        &nResult);
    if (nEnd != KADU10DB_TXNEND::Committed) return nResult != 0 ? nResult : EINVAL;
    if (sNext == sLast && bStarted && !bEnd) return EINVAL;  // no progress: never loop
    sLast = std::move(sNext);
    bStarted = bStarted || !sLast.empty();
  }
  return 0;
}

bool InHome(DB_ENV* pEnv, const std::string& sFile) {
  const char* psHome = nullptr;
  std::error_code oError;
  return pEnv->get_home(pEnv, &psHome) == 0 && psHome != nullptr &&
         std::filesystem::exists(std::filesystem::path(psHome) / sFile, oError);
}

}  // namespace

int KADU10VolumeRebuild_Build(KADU10DB_CONTROL* pDB, DB* pPrimary, uint32_t nRow, Extractor extract) {
  char sName[256];
  if (KADU10DBGetName(nRow, sName, sizeof(sName)) != 1) return EINVAL;
  DB_ENV* pEnv = pDB->pEnv;
  const std::string sBuild = std::string(sName) + ".build";
  // What a start that stopped half way had built.
  if (InHome(pEnv, sBuild)) pEnv->dbremove(pEnv, nullptr, sBuild.c_str(), nullptr, DB_AUTO_COMMIT);
  DB* pIndex = pDB->open(pDB, sBuild.c_str(), nRow);
  if (pIndex == nullptr) return EINVAL;
  int nResult = Fill(pPrimary, pIndex, extract);
  KADU10DBClose(pIndex);
  if (nResult == 0) nResult = pEnv->dbrename(pEnv, nullptr, sBuild.c_str(), nullptr, sName, DB_AUTO_COMMIT);
  if (nResult != 0) pEnv->dbremove(pEnv, nullptr, sBuild.c_str(), nullptr, DB_AUTO_COMMIT);
  return nResult;
}
