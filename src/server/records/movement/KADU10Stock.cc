#include "records/movement/KADU10Stock.h"

#include <endian.h>
#include <syslog.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "QEL/QELByteOrder.h"
#include "QEL/QELFilter.h"
#include "db/KADU10DB.h"
#include "db/KADU10DBCursor.h"
#include "db/KADU10DBIndexFill.h"
#include "db/KADU10DBRecordKey.h"
#include "db/KADU10DBRetry.h"
#include "kadu10/KADU10Codes.h"

namespace {

bool IsStockID(uint32_t nStockID) { return nStockID >= 1 && nStockID <= KADUSTOCK_MAX; }

// A filter that is set and refuses the text (both fixed width).
bool Refuses(const char* psFilter, size_t nFilter, const char* psText, size_t nText) {
  if (psFilter[0] == '\0') return false;
  return QELFilter(psFilter, psText, nFilter, nText) != 1;
}

void Close(DB** ppDB) {
  KADU10DBClose(*ppDB);
  *ppDB = nullptr;
}

struct Remembered {
  db_recno_t nRecord;
  KADUSTOCKRECORD oRecord;
};

// Rewrites the records whose balance-before the recount corrected: 0, or
// the result of the first that could not be rewritten, which stops it.
int Rewrite(DB* pDB, std::vector<Remembered>& aFixes) {
  for (Remembered& o : aFixes) {
    const int nResult = KADU10DBRetryWrite(pDB->get_env(pDB), [&]() -> int {
      DBT oKey = KADU10DBUserMem(&o.nRecord, sizeof(o.nRecord));
      DBT oData = KADU10DBUserMem(&o.oRecord, sizeof(o.oRecord));
      return pDB->put(pDB, nullptr, &oKey, &oData, 0);
    });
    if (nResult != 0) {
      pDB->err(pDB, nResult, "%s: put", "KADU10StockControl_Count");
      return nResult;
    }
  }
  return 0;
}

// Replays the records of a stock id: 0 and the balance, or the result that
// stopped the walk. With paFixes it gets each record whose balance-before
// differs from the balance before it.
int Replay(KADU10STOCK_CONTROL* p, uint32_t nStockID, std::vector<Remembered>* paFixes, uint32_t* pnBalance) {
  *pnBalance = 0;
  KADU10DBCursor oCursor(p->pStockID, "KADU10StockControl_Count");
  if (!oCursor.Open()) return oCursor.OpenResult() != 0 ? oCursor.OpenResult() : EINVAL;
  const uint16_t nID = htole16(static_cast<uint16_t>(nStockID));
  for (bool bFirst = true;; bFirst = false) {
    Remembered o{};
    const int nResult = KADU10DBRetry(p->pStockID->get_env(p->pStockID), [&]() -> int {
      return KADU10StockControl_Step(oCursor.Get(), nID, bFirst, 0, &o.nRecord, &o.oRecord);
    });
    if (nResult == DB_NOTFOUND) return 0;
    if (nResult != 0) {
      syslog(LOG_ERR, "%s: %s (%s)", "KADU10StockControl_Count", db_strerror(nResult), "Walk failed");
      return nResult;
    }
    // The balance before the record, whatever its type.
    if (paFixes != nullptr && letoh32(o.oRecord.balance) != *pnBalance) {
      o.oRecord.balance = htole32(*pnBalance);
      paFixes->push_back(o);
    }
    KADU10StockControl_Work(&o.oRecord, pnBalance);
  }
}

// The recount of one id: its balance from its records, their balance-before
// fields corrected with bCorrect. 0, or the result of the walk or of the
// rewrite that failed; *pbWalked whether the walk ended (the rewrite failed).
int Recount(KADU10STOCK_CONTROL* p, uint32_t nStockID, bool bCorrect, uint32_t* pnBalance, bool* pbWalked) {
  std::vector<Remembered> aFixes;
  *pbWalked = false;
  if (const int nResult = Replay(p, nStockID, bCorrect ? &aFixes : nullptr, pnBalance); nResult != 0) return nResult;
  *pbWalked = true;
  // After the walk: its cursor must be closed before the records are written.
  if (!aFixes.empty() && !KADU10DBIsReadOnly(p->pStock)) return Rewrite(p->pStock, aFixes);
  return 0;
}

// The start's recount of every id; the first that fails ends the start.
int RecountAll(KADU10STOCK_CONTROL* p) {
  for (uint32_t n = 1; n <= KADUSTOCK_MAX; ++n) {
    uint32_t nBalance = 0;
    bool bWalked = false;
    if (const int nResult = Recount(p, n, true, &nBalance, &bWalked); nResult != 0) {
      const std::string sStep = "recount of stock id " + std::to_string(n);
      return KADU10DBStartFailed(bWalked ? "KADU10.stock" : "KADU10.stock-id", sStep.c_str(), nResult);
    }
    KADU10StockControl_SetBalance(p, n, nBalance);
  }
  return 1;
}

}  // namespace

void KADU10StockControl_EmptyTable(KADUSTOCKTABLE* pTable) {
  std::memset(pTable, 0, sizeof(*pTable));
  pTable->header.totalsize = htole16(sizeof(KADUSTOCKTABLE));
  pTable->header.entrysize = htole16(sizeof(KADUSTOCKDEF));
  pTable->header.maxentries = htole16(KADUSTOCK_MAX);
}

uint32_t KADU10StockControl_Balance(const KADU10STOCK_CONTROL* p, uint32_t nStockID) {
  if (!IsStockID(nStockID)) return 0;
  return letoh32(__atomic_load_n(&p->oTable.entries[nStockID - 1].balance, __ATOMIC_RELAXED));
}

void KADU10StockControl_SetBalance(KADU10STOCK_CONTROL* p, uint32_t nStockID, uint32_t nBalance) {
  if (!IsStockID(nStockID)) return;
  __atomic_store_n(&p->oTable.entries[nStockID - 1].balance, htole32(nBalance), __ATOMIC_RELAXED);
}

uint32_t KADU10StockControl_Changes(const KADU10STOCK_CONTROL* p, uint32_t nStockID) {
  return IsStockID(nStockID) ? __atomic_load_n(&p->aChanges[nStockID], __ATOMIC_SEQ_CST) : 0;
}

void KADU10StockControl_Changed(KADU10STOCK_CONTROL* p, uint32_t nStockID) {
  if (IsStockID(nStockID)) __atomic_fetch_add(&p->aChanges[nStockID], 1u, __ATOMIC_SEQ_CST);
}

uint32_t KADU10StockControl_Validate(const KADUSTOCKDEF* pDef, const KADUVOLSKey* pKey) {
  if ((letoh32(pDef->flags) & KADUSTOCK_FLAG_ENABLED) == 0) return KADU10_SRVREP_STOCKDISABLED;
  if (Refuses(pDef->customerfilter, sizeof(pDef->customerfilter), pKey->customerID, sizeof(pKey->customerID)) ||
      Refuses(pDef->mediafilter, sizeof(pDef->mediafilter), pKey->mediaID, sizeof(pKey->mediaID)) ||
      Refuses(pDef->volumefilter, sizeof(pDef->volumefilter), pKey->volumeID, sizeof(pKey->volumeID)))
    return KADU10_SRVREP_STOCKFILTERERROR;
  if (__atomic_load_n(&pDef->balance, __ATOMIC_RELAXED) == 0) return KADU10_SRVREP_INSUFFICIENTSTOCK;
  return KADU10_SRVREP_OK;
}

void KADU10StockControl_Work(const KADUSTOCKRECORD* pRecord, uint32_t* pnBalance) {
  const uint32_t nType = letoh32(pRecord->type);
  const uint32_t nAmount = letoh32(pRecord->amount);
  if (nType & KADUSTOCK_TYPE_ADD) {
    // A balance never wraps round to a small one.
    *pnBalance = nAmount > UINT32_MAX - *pnBalance ? UINT32_MAX : *pnBalance + nAmount;
  } else if (nType & KADUSTOCK_TYPE_SET) {
    *pnBalance = nAmount;
  } else if ((nType & KADUSTOCK_TYPE_TAKE) && *pnBalance > 0) {
    --*pnBalance;
  }
}

uint32_t KADU10StockControl_Search(KADU10STOCK_CONTROL* p, const KADUVOLSKey* pKey) {
  for (uint32_t n = 1; n <= KADUSTOCK_MAX; ++n)
    if (KADU10StockControl_Validate(&p->oTable.entries[n - 1], pKey) == KADU10_SRVREP_OK) return n;
  return 0;
}

uint32_t KADU10StockControl_AddVolume_Pre(KADU10STOCK_CONTROL* p, const KADUVOLSEx* pVolume) {
  const uint32_t nStockID = pVolume->data.stockid;
  if (!IsStockID(nStockID)) return KADU10_SRVREP_NOSTOCKID;
  const uint32_t nCode = KADU10StockControl_Validate(&p->oTable.entries[nStockID - 1], &pVolume->key);
  if (nCode != KADU10_SRVREP_OK) return nCode;
  KADU10StockControl_SetBalance(p, nStockID, KADU10StockControl_Balance(p, nStockID) - 1);
  KADU10StockControl_Changed(p, nStockID);
  return KADU10_SRVREP_OK;
}

void KADU10StockControl_GiveBack(KADU10STOCK_CONTROL* p, uint32_t nStockID) {
  if (!IsStockID(nStockID)) return;
  const uint32_t nBalance = KADU10StockControl_Balance(p, nStockID);
  if (nBalance < UINT32_MAX) KADU10StockControl_SetBalance(p, nStockID, nBalance + 1);
  KADU10StockControl_Changed(p, nStockID);
}

int KADU10StockControl_AddVolume_Post(KADU10STOCK_CONTROL* p, const KADUSTOCKRECORD* pTake, DB_TXN* pTxn) {
  DB* pDB = p->pStock;
  if (pDB == nullptr) return EINVAL;
  KADUSTOCKRECORD oTake = *pTake;
  db_recno_t nRecord = 0;
  DBT oKey = KADU10DBUserMem(&nRecord, sizeof(nRecord));
  DBT oData = KADU10DBUserMem(&oTake, sizeof(oTake));
  const int nResult = pDB->put(pDB, pTxn, &oKey, &oData, DB_APPEND);
  if (nResult != 0) pDB->err(pDB, nResult, "%s: put", "KADU10StockControl_AddVolume_Post");
  return nResult;
}

uint32_t KADU10StockControl_Count(KADU10STOCK_CONTROL* p, uint32_t nStockID, int bRecount, int bCorrect) {
  if (!IsStockID(nStockID)) return 0;
  if (!bRecount) return KADU10StockControl_Balance(p, nStockID);
  uint32_t nBalance = 0;
  bool bWalked = false;
  // A failed walk leaves no units to draw on rather than too many; a
  // record not rewritten keeps its old balance-before.
  if (Recount(p, nStockID, bCorrect != 0, &nBalance, &bWalked) != 0 && !bWalked) nBalance = 0;
  KADU10StockControl_SetBalance(p, nStockID, nBalance);
  return nBalance;
}

int KADU10StockControl_ReplayIn(KADU10STOCK_CONTROL* p, uint32_t nStockID, DB_TXN* pTxn, uint32_t* pnBalance) {
  *pnBalance = 0;
  DB* pDB = p->pStockID;
  if (pDB == nullptr) return EINVAL;
  // A committed read: each record's read lock ends when the walk moves on,
  // so an id of any length fits the lock table. It still waits for (and
  // times out on) a record whose writer has not committed, never reading
  // it; and every writer of stock records appends and commits under the
  // volume lock, which the caller holds, so what it walks cannot change
  // under it and the balance is exact.
  DBC* pCursor = nullptr;
  if (int nResult = pDB->cursor(pDB, pTxn, &pCursor, DB_READ_COMMITTED); nResult != 0) return nResult;
  const uint16_t nID = htole16(static_cast<uint16_t>(nStockID));
  int nResult = 0;
  for (bool bFirst = true;; bFirst = false) {
    db_recno_t nRecord = 0;
    KADUSTOCKRECORD oRecord{};
    nResult = KADU10StockControl_Step(pCursor, nID, bFirst, 0, &nRecord, &oRecord);
    if (nResult != 0) break;
    KADU10StockControl_Work(&oRecord, pnBalance);
  }
  pCursor->close(pCursor);
  return nResult == DB_NOTFOUND ? 0 : nResult;
}

int KADU10StockControl_Step(DBC* pCursor, uint16_t nIDLE, bool bFirst, db_recno_t nFrom, db_recno_t* pnRecord,
                            KADUSTOCKRECORD* pRecord) {
  KADU10STOCK_INDEXKEY oKey = KADU10StockControl_IndexKey(nIDLE, nFrom);
  DBT oSecondary = KADU10DBUserMem(&oKey, sizeof(oKey));
  DBT oPrimary = KADU10DBUserMem(pnRecord, sizeof(*pnRecord));
  DBT oData = KADU10DBUserMem(pRecord, sizeof(*pRecord));
  const int nResult = pCursor->pget(pCursor, &oSecondary, &oPrimary, &oData, bFirst ? DB_SET_RANGE : DB_NEXT);
  if (nResult == 0 && (oSecondary.size != sizeof(oKey) || oKey.nID != nIDLE)) return DB_NOTFOUND;
  return nResult;
}

int KADU10StockControl_IDCallBack(DB*, const DBT* pKey, const DBT* pData, DBT* pResult) {
  if (pData->size < offsetof(KADUSTOCKRECORD, stockID) + sizeof(uint16_t) || pKey->size != sizeof(db_recno_t))
    return DB_DONOTINDEX;
  auto* pIndexKey = static_cast<KADU10STOCK_INDEXKEY*>(std::malloc(sizeof(KADU10STOCK_INDEXKEY)));
  if (pIndexKey == nullptr) return ENOMEM;
  uint16_t nID = 0;
  std::memcpy(&nID, static_cast<uint8_t*>(pData->data) + offsetof(KADUSTOCKRECORD, stockID), sizeof(nID));
  db_recno_t nRecord = 0;
  std::memcpy(&nRecord, pKey->data, sizeof(nRecord));
  *pIndexKey = KADU10StockControl_IndexKey(nID, nRecord);
  std::memset(pResult, 0, sizeof(*pResult));
  pResult->data = pIndexKey;
  pResult->size = sizeof(KADU10STOCK_INDEXKEY);
  pResult->flags = DB_DBT_APPMALLOC;
  return 0;
}

int KADU10StockControl_Init(KADU10STOCK_CONTROL* p, KADU10DB_CONTROL* pDB) {
  syslog(LOG_INFO, "Initiating Stock Subsystem");
  // Everything after the table the loader placed.
  std::memset(reinterpret_cast<char*>(p) + offsetof(KADU10STOCK_CONTROL, pStock), 0,
              sizeof(*p) - offsetof(KADU10STOCK_CONTROL, pStock));
  p->term = KADU10StockControl_Term;
  p->search = KADU10StockControl_Search;
  p->addvolume_pre = KADU10StockControl_AddVolume_Pre;
  p->addvolume_post = KADU10StockControl_AddVolume_Post;
  p->count = KADU10StockControl_Count;
  p->giveback = KADU10StockControl_GiveBack;
  p->pStock = pDB->open(pDB, nullptr, KADU10DB_ROW_STOCK);
  if (p->pStock == nullptr) return 0;
  // An index of the older form (the id alone, its records as unsorted
  // duplicates) goes, and the associate fills it anew.
  if (KADU10DBIndex_Reform(pDB, KADU10DB_ROW_STOCKID) != 0) return 0;
  p->pStockID = pDB->open(pDB, nullptr, KADU10DB_ROW_STOCKID);
  if (p->pStockID == nullptr ||
      KADU10DBAssociate(pDB, p->pStock, p->pStockID, KADU10StockControl_IDCallBack, pDB->nAssociateFlags) != 0)
    return 0;
  return RecountAll(p);
}

int KADU10StockControl_Term(KADU10STOCK_CONTROL* p) {
  syslog(LOG_INFO, "Terminating Stock Subsystem");
  Close(&p->pStockID);
  Close(&p->pStock);
  return 1;
}
