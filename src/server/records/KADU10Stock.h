// The stock area's block. Until the area itself is built, its Init installs
// what a server without stock definitions answers.
#pragma once

#include <db.h>

#include <cstdint>
#include <type_traits>

#include "kadu10/KADUStock.h"
#include "kadu10/KADUVolume.h"

struct KADU10DB_CONTROL;

struct KADU10STOCK_CONTROL {
  int (*term)(KADU10STOCK_CONTROL* p);
  // The first stock id (1..200) whose definition accepts the key, 0 none.
  uint32_t (*search)(KADU10STOCK_CONTROL* p, const KADUVOLSKey* pKey);
  // Takes one unit of the volume's stock id: 0, else the reply code. Called
  // under the volume lock.
  uint32_t (*addvolume_pre)(KADU10STOCK_CONTROL* p, const KADUVOLSEx* pVolume);
  // Appends the take record in the volume add's transaction: 0 or the error.
  int (*addvolume_post)(KADU10STOCK_CONTROL* p, const KADUSTOCKRECORD* pTake, DB_TXN* pTxn);
  // The balance of a stock id: live, or replayed when bRecount (and the
  // records' balances rewritten when bCorrect).
  uint32_t (*count)(KADU10STOCK_CONTROL* p, uint32_t nStockID, int bRecount, int bCorrect);
  // Gives back the unit that addvolume_pre took when the insert failed.
  void (*giveback)(KADU10STOCK_CONTROL* p, uint32_t nStockID);
};
static_assert(std::is_trivially_copyable_v<KADU10STOCK_CONTROL>);

int KADU10StockControl_Init(KADU10STOCK_CONTROL* p, KADU10DB_CONTROL* pDB);
int KADU10StockControl_Term(KADU10STOCK_CONTROL* p);
