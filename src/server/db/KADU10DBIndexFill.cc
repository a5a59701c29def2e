#include "db/KADU10DBIndexFill.h"

#include <syslog.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "db/KADU10DB.h"
#include "db/KADU10DBRetry.h"
#include "db/KADU10DBTxnRules.h"

namespace {

constexpr uint64_t kMB = 1u << 20;

struct CursorCloser {
  void operator()(DBC* p) const { p->close(p); }
};
using Cursor = std::unique_ptr<DBC, CursorCloser>;

// Frees what the extractor allocated, as Berkeley DB would after its put.
void Release(DBT* pResult) {
  if ((pResult->flags & DB_DBT_MULTIPLE) != 0)
    for (DBT& o : std::span(static_cast<DBT*>(pResult->data), pResult->size))
      if ((o.flags & DB_DBT_APPMALLOC) != 0) std::free(o.data);
  if ((pResult->flags & DB_DBT_APPMALLOC) != 0) std::free(pResult->data);
}

// What a walk of the primary found: the index entries its records give,
// and their keys' and data's bytes.
struct Tally {
  uint64_t nEntries = 0;
  uint64_t nBytes = 0;
};

// The index entries of one primary record, put into pIndex when bPut, else
// only counted. An entry already there (a record giving one key twice) is
// the entry wanted.
int PutKeys(DB* pIndex, DB_TXN* pTxn, KADU10DB_EXTRACTOR extract, bool bPut, DBT* pKey, DBT* pData, Tally* pTally) {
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
    if (bPut && (nResult = pIndex->put(pIndex, pTxn, &oSecondary, pKey, 0)) == DB_KEYEXIST) nResult = 0;
    if (nResult != 0) break;
    ++pTally->nEntries;
    pTally->nBytes += oSecondary.size + pKey->size;
  }
  Release(&oResult);
  return nResult;
}

// Where the batch after the key sLast starts: only a B-tree finds the next
// key by range; in the others the last key read is still there, as nothing
// else writes while an index is filled.
int Resume(DBC* p, DB* pPrimary, DBT* pKey, DBT* pData, const std::string& sLast, bool bStarted) {
  if (!bStarted) return p->get(p, pKey, pData, DB_FIRST);
  DBTYPE nType = DB_UNKNOWN;
  pPrimary->get_type(pPrimary, &nType);
  int nResult = p->get(p, pKey, pData, nType == DB_BTREE ? DB_SET_RANGE : DB_SET);
  if (nResult == 0 && pKey->size == sLast.size() && std::memcmp(pKey->data, sLast.data(), sLast.size()) == 0)
    nResult = p->get(p, pKey, pData, DB_NEXT);
  return nResult;
}

// One batch after the key sLast (from the first record when bStarted is
// false): *psNext gets the last key it read, *pbEnd whether the primary
// ends. A batch that only counts is aborted: it wrote nothing.
KADU10DB_ATTEMPT Batch(DB* pPrimary, DB* pIndex, DB_TXN* pTxn, KADU10DB_EXTRACTOR extract, bool bPut,
                       const std::string& sLast, bool bStarted, std::string* psNext, bool* pbEnd, Tally* pTally) {
  DBC* p = nullptr;
  if (int n = pPrimary->cursor(pPrimary, pTxn, &p, 0); n != 0) return {n, false};
  Cursor oCursor(p);
  std::string sKey = sLast;
  DBT oKey = {};
  DBT oData = {};
  oKey.data = sKey.data();
  oKey.size = static_cast<uint32_t>(sKey.size());
  int nResult = Resume(p, pPrimary, &oKey, &oData, sLast, bStarted);
  uint32_t nCount = 0;
  for (; nResult == 0 && nCount < KADU10DB_FILLBATCH; ++nCount) {
    if ((nResult = PutKeys(pIndex, pTxn, extract, bPut, &oKey, &oData, pTally)) != 0) break;
    psNext->assign(static_cast<const char*>(oKey.data), oKey.size);
    if (nCount + 1 < KADU10DB_FILLBATCH) nResult = p->get(p, &oKey, &oData, DB_NEXT);
  }
  *pbEnd = nResult == DB_NOTFOUND;
  if (*pbEnd) nResult = 0;
  return {nResult, bPut && nResult == 0};
}

// Walks the whole primary in batches, each a transaction of its own:
// putting the index entries of its records (bPut; each batch judged for
// the disk's reserve), or only counting them (nothing written). 0 and
// *pTally, or the Berkeley DB result that stopped it.
int Walk(DB* pPrimary, DB* pIndex, KADU10DB_EXTRACTOR extract, bool bPut, Tally* pTally) {
  DB_ENV* pEnv = pPrimary->get_env(pPrimary);
  std::string sLast;
  bool bStarted = false;
  *pTally = {};
  for (bool bEnd = false; !bEnd;) {
    std::string sNext = sLast;
    int nResult = 0;
    Tally oBatch;
    auto attempt = [&](DB_TXN* pTxn) {
      sNext = sLast;
      oBatch = {};
      return Batch(pPrimary, pIndex, pTxn, extract, bPut, sLast, bStarted, &sNext, &bEnd, &oBatch);
    };
    const KADU10DB_TXNEND nEnd =
        bPut ? KADU10DBRedo(pEnv, attempt, &nResult) : KADU10DBRedoUnchecked(pEnv, attempt, &nResult);
    if (nEnd != (bPut ? KADU10DB_TXNEND::Committed : KADU10DB_TXNEND::Aborted) || nResult != 0)
      return nResult != 0 ? nResult : EINVAL;
    pTally->nEntries += oBatch.nEntries;
    pTally->nBytes += oBatch.nBytes;
    if (sNext == sLast && bStarted && !bEnd) return EINVAL;  // no progress: never loop
    sLast = std::move(sNext);
    bStarted = bStarted || !sLast.empty();
  }
  return 0;
}

// Whether the home's file system holds what putting the counted entries
// writes (their pages and log records) beside the disk's reserve; a
// refusal says how much is needed, and where.
int Room(DB_ENV* pEnv, const Tally& o) {
  KADU10DB_JOB oJob{};
  oJob.nWritten = o.nEntries;
  oJob.nWrittenBytes = o.nBytes;
  KADU10DB_ROOM oRoom{};
  const int nResult = KADU10DBRoomFor(pEnv, KADU10DBJobBytes(oJob), &oRoom);
  const char* psHome = nullptr;
  if (nResult == ENOSPC && oRoom.nNeeded != 0 && pEnv->get_home(pEnv, &psHome) == 0 && psHome != nullptr)
    syslog(LOG_ERR, "Not enough space for the database environment in %s: %llu MB needed, %llu MB free", psHome,
           static_cast<unsigned long long>((oRoom.nNeeded + kMB - 1) / kMB),
           static_cast<unsigned long long>(oRoom.nAvailable / kMB));
  return nResult;
}

// Puts the entries, once they are counted and found room for.
int Put(DB* pPrimary, DB* pIndex, KADU10DB_EXTRACTOR extract, const char* psAnnounce, uint64_t* pnEntries) {
  if (psAnnounce != nullptr) syslog(LOG_INFO, "Rebuilding the index %s from its database", psAnnounce);
  Tally oPut;
  const int nResult = Walk(pPrimary, pIndex, extract, true, &oPut);
  if (pnEntries != nullptr) *pnEntries = oPut.nEntries;
  return nResult;
}

// Up to a batch of the index's entries gone; *pbEnd when none is left.
KADU10DB_ATTEMPT ClearBatch(DB* pIndex, DB_TXN* pTxn, bool* pbEnd) {
  DBC* p = nullptr;
  if (int n = pIndex->cursor(pIndex, pTxn, &p, 0); n != 0) return {n, false};
  Cursor oCursor(p);
  DBT oKey = {};
  DBT oData = {};
  oData.flags = DB_DBT_PARTIAL;
  int nResult = p->get(p, &oKey, &oData, DB_FIRST);
  for (uint32_t nCount = 0; nResult == 0 && nCount < KADU10DB_FILLBATCH; ++nCount) {
    if ((nResult = p->del(p, 0)) != 0) break;
    nResult = p->get(p, &oKey, &oData, DB_NEXT);
  }
  *pbEnd = nResult == DB_NOTFOUND;
  if (*pbEnd) nResult = 0;
  return {nResult, nResult == 0};
}

int Clear(DB* pIndex) {
  DB_ENV* pEnv = pIndex->get_env(pIndex);
  for (bool bEnd = false; !bEnd;) {
    int nResult = 0;
    const KADU10DB_TXNEND nEnd =
        KADU10DBRedo(pEnv, [&](DB_TXN* pTxn) { return ClearBatch(pIndex, pTxn, &bEnd); }, &nResult);
    if (nEnd != KADU10DB_TXNEND::Committed) return nResult != 0 ? nResult : EINVAL;
  }
  return 0;
}

// 0 when the database holds no record, DB_KEYEXIST when it holds one.
int Empty(DB* pDB) {
  DBC* p = nullptr;
  int nResult = KADU10DBRetry(pDB->get_env(pDB), [&]() -> int { return pDB->cursor(pDB, nullptr, &p, 0); });
  if (nResult != 0) return nResult;
  Cursor oCursor(p);
  DBT oKey = {};
  DBT oData = {};
  oData.flags = DB_DBT_PARTIAL;
  nResult = KADU10DBRetry(pDB->get_env(pDB), [&]() -> int { return p->get(p, &oKey, &oData, DB_FIRST); });
  return nResult == 0 ? DB_KEYEXIST : nResult == DB_NOTFOUND ? 0 : nResult;
}

// The mark of a fill under way: a database of its own, made and removed
// through the log, so that it stands on disk before any entry of the fill
// and goes only after the last.
int Mark(DB_ENV* pEnv, const std::string& sMark, uint32_t nRow) {
  KADU10DB_CONTROL* pDB = KADU10DBControl_FromEnv(pEnv);
  if (pDB == nullptr || nRow >= KADU10DB_ROWS) return EINVAL;
  // The row keeps the handle of the index itself.
  DB* pIndex = pDB->pTable[nRow].pDB;
  DB* pMark = nullptr;
  const int nResult = KADU10DBControl_OpenAs(pDB, sMark.c_str(), nRow, &pMark);
  KADU10DBClose(pMark);
  pDB->pTable[nRow].pDB = pIndex;
  return nResult;
}

}  // namespace

int KADU10DBIndex_Fill(DB* pPrimary, DB* pIndex, KADU10DB_EXTRACTOR extract, const char* psAnnounce,
                       uint64_t* pnEntries) {
  if (pnEntries != nullptr) *pnEntries = 0;
  Tally oCounted;
  if (const int nResult = Walk(pPrimary, pIndex, extract, false, &oCounted); nResult != 0) return nResult;
  if (oCounted.nEntries == 0) return 0;
  if (const int nResult = Room(pPrimary->get_env(pPrimary), oCounted); nResult != 0) return nResult;
  return Put(pPrimary, pIndex, extract, psAnnounce, pnEntries);
}

bool KADU10DBIndex_InHome(DB_ENV* pEnv, const char* psFile) {
  const char* psHome = nullptr;
  std::error_code oError;
  return pEnv->get_home(pEnv, &psHome) == 0 && psHome != nullptr &&
         std::filesystem::exists(std::filesystem::path(psHome) / psFile, oError);
}

int KADU10DBIndex_Build(DB* pPrimary, DB* pIndex, uint32_t nRow, KADU10DB_EXTRACTOR extract) {
  DB_ENV* pEnv = pIndex->get_env(pIndex);
  const char* psFile = nullptr;
  const char* psDatabase = nullptr;
  if (pIndex->get_dbname(pIndex, &psFile, &psDatabase) != 0 || psFile == nullptr) return EINVAL;
  const std::string sMark = std::string(psFile) + ".fill";
  const bool bCutShort = KADU10DBIndex_InHome(pEnv, sMark.c_str());
  // An index with entries and no mark was made whole: its fill removed the
  // mark only after its last entry.
  if (!bCutShort)
    if (const int nIndex = Empty(pIndex); nIndex != 0) return nIndex == DB_KEYEXIST ? 0 : nIndex;
  Tally oCounted;
  int nResult = Walk(pPrimary, pIndex, extract, false, &oCounted);
  // An empty one is whole when no record gives it a key: nothing is written.
  if (nResult == 0 && oCounted.nEntries == 0 && !bCutShort) return 0;
  if (nResult == 0) nResult = Room(pEnv, oCounted);
  if (nResult == 0 && bCutShort) {
    syslog(LOG_INFO, "Emptying the index %s: a rebuild before was cut short", psFile);
    nResult = Clear(pIndex);
  } else if (nResult == 0) {
    nResult = Mark(pEnv, sMark, nRow);
  }
  uint64_t nEntries = 0;
  if (nResult == 0 && oCounted.nEntries != 0) nResult = Put(pPrimary, pIndex, extract, psFile, &nEntries);
  if (nResult == 0) nResult = pEnv->dbremove(pEnv, nullptr, sMark.c_str(), nullptr, DB_AUTO_COMMIT);
  if (nResult != 0) {
    syslog(LOG_ERR, "Rebuilding the index %s failed: %s", psFile, db_strerror(nResult));
    return nResult;
  }
  syslog(LOG_INFO, "Rebuilt the index %s: %llu entries", psFile, static_cast<unsigned long long>(nEntries));
  return 0;
}
