// The stock area: the stock definitions (the live "Stock" option record,
// whose balances are the live balances), the stock records that refill,
// reset and draw on them (row 15, a queue) and their by-id index (row 16).
// The live balances change only under the volume lock; Search reads them
// without it.
#pragma once

#include <db.h>

#include <cstdint>
#include <type_traits>

#include "kadu10/KADUStock.h"
#include "kadu10/KADUVolume.h"

struct KADU10DB_CONTROL;

inline constexpr uint32_t KADU10DB_ROW_STOCK = 15;
inline constexpr uint32_t KADU10DB_ROW_STOCKID = 16;

struct KADU10STOCK_CONTROL {
  // Placed by the option loader before Init, which keeps it.
  KADUSTOCKTABLE oTable;
  DB* pStock;    // 15
  DB* pStockID;  // 16
  // Per stock id, bumped under the volume lock by every change of its
  // balance: a replay made without the lock may store its result only when
  // nothing changed meanwhile.
  uint32_t aChanges[KADUSTOCK_MAX + 1];
  int (*term)(KADU10STOCK_CONTROL* p);
  // The first stock id (1..200) whose definition accepts the key, 0 none.
  uint32_t (*search)(KADU10STOCK_CONTROL* p, const KADUVOLSKey* pKey);
  // Takes one unit of the volume's stock id: 0, else the reply code. Called
  // under the volume lock.
  uint32_t (*addvolume_pre)(KADU10STOCK_CONTROL* p, const KADUVOLSEx* pVolume);
  // Appends the take record in the volume add's transaction: 0 or the error
  // (a deadlock is the caller's to redo).
  int (*addvolume_post)(KADU10STOCK_CONTROL* p, const KADUSTOCKRECORD* pTake, DB_TXN* pTxn);
  // The balance of a stock id: live, or replayed when bRecount (and the
  // records' balances rewritten when bCorrect). Under the volume lock when
  // connections run.
  uint32_t (*count)(KADU10STOCK_CONTROL* p, uint32_t nStockID, int bRecount, int bCorrect);
  // Gives back the unit that addvolume_pre took when the insert failed.
  // Under the volume lock.
  void (*giveback)(KADU10STOCK_CONTROL* p, uint32_t nStockID);
};
static_assert(std::is_trivially_copyable_v<KADU10STOCK_CONTROL>);

// Opens rows 15 and 16 (the index converted from an older form) and
// recounts every definition from its records, correcting their
// balance-before fields. Returns 1, or 0 at the first step that failed.
int KADU10StockControl_Init(KADU10STOCK_CONTROL* p, KADU10DB_CONTROL* pDB);
// The index closes before the queue.
int KADU10StockControl_Term(KADU10STOCK_CONTROL* p);
uint32_t KADU10StockControl_Search(KADU10STOCK_CONTROL* p, const KADUVOLSKey* pKey);
uint32_t KADU10StockControl_AddVolume_Pre(KADU10STOCK_CONTROL* p, const KADUVOLSEx* pVolume);
int KADU10StockControl_AddVolume_Post(KADU10STOCK_CONTROL* p, const KADUSTOCKRECORD* pTake, DB_TXN* pTxn);
uint32_t KADU10StockControl_Count(KADU10STOCK_CONTROL* p, uint32_t nStockID, int bRecount, int bCorrect);
// The committed-read replay of an id's records inside pTxn (its own writes
// seen, no lock kept per record): 0 with the balance, or the Berkeley DB
// result (a deadlock is pTxn's owner's to redo). Under the volume lock.
int KADU10StockControl_ReplayIn(KADU10STOCK_CONTROL* p, uint32_t nStockID, DB_TXN* pTxn, uint32_t* pnBalance);

// The stock-id index's key: the id as the record holds it, then the record
// number big-endian, so that an id's records sort (byte by byte, as
// Berkeley DB's tools compare them too) in the order they were appended,
// and each is found and put in O(log n).
struct KADU10STOCK_INDEXKEY {
  uint16_t nID;
  uint8_t aRecord[4];
};
static_assert(sizeof(KADU10STOCK_INDEXKEY) == 6);

// The index key of record nRecord of the id (nIDLE as the record holds it).
inline KADU10STOCK_INDEXKEY KADU10StockControl_IndexKey(uint16_t nIDLE, db_recno_t nRecord) {
  KADU10STOCK_INDEXKEY o{nIDLE, {static_cast<uint8_t>(nRecord >> 24), static_cast<uint8_t>(nRecord >> 16),
                                 static_cast<uint8_t>(nRecord >> 8), static_cast<uint8_t>(nRecord)}};
  return o;
}

// One step of a walk of an id's records (nIDLE as the record holds it)
// through a cursor of the stock-id index: the first from record number
// nFrom on, or the next; DB_NOTFOUND past the id's last record.
int KADU10StockControl_Step(DBC* pCursor, uint16_t nIDLE, bool bFirst, db_recno_t nFrom, db_recno_t* pnRecord,
                            KADUSTOCKRECORD* pRecord);
void KADU10StockControl_GiveBack(KADU10STOCK_CONTROL* p, uint32_t nStockID);

// 0 when the definition accepts the volume key, else 125 (disabled), 124
// (a filter refuses it) or 123 (no balance left).
uint32_t KADU10StockControl_Validate(const KADUSTOCKDEF* pDef, const KADUVOLSKey* pKey);
// Applies one stock record to a running balance.
void KADU10StockControl_Work(const KADUSTOCKRECORD* pRecord, uint32_t* pnBalance);

// The live balance of a stock id (1..200), read and set atomically.
uint32_t KADU10StockControl_Balance(const KADU10STOCK_CONTROL* p, uint32_t nStockID);
void KADU10StockControl_SetBalance(KADU10STOCK_CONTROL* p, uint32_t nStockID, uint32_t nBalance);
// The change count of a stock id (see aChanges).
uint32_t KADU10StockControl_Changes(const KADU10STOCK_CONTROL* p, uint32_t nStockID);
void KADU10StockControl_Changed(KADU10STOCK_CONTROL* p, uint32_t nStockID);
// A sized, empty table: what the server runs with when none is stored.
void KADU10StockControl_EmptyTable(KADUSTOCKTABLE* pTable);

// Key extractor of the by-id index: the record's stock id.
int KADU10StockControl_IDCallBack(DB* pSecondary, const DBT* pKey, const DBT* pData, DBT* pResult);
