// The data-set area: the names of the data sets on each volume, any number
// per volume in the order they were added (row 44, unsorted duplicates
// under the volume key). The records are not tied to the volume record:
// they may name a volume that does not exist and outlive a deleted one.
#pragma once

#include <db.h>

#include <cstdint>
#include <type_traits>

#include "kadu10/KADUVolume.h"

struct KADU10DB_CONTROL;
struct KADU10DSN_CONTROL;
struct QELARRAY_CONTROL;

inline constexpr uint32_t KADU10DB_ROW_DATASET = 44;

struct KADU10DSN_CONTROL {
  DB* pDataSet;  // row 44
  KADU10DB_CONTROL* pDBControl;
  int (*term)(KADU10DSN_CONTROL* p);
  // Appends every record of the volume, padded to 336 bytes, to pArray
  // (items of 336 bytes), in pTxn or none. Reply code: 0; 56 without a
  // cursor; 44 when the walk failed (the array then holds what was read).
  uint32_t (*list)(KADU10DSN_CONTROL* p, QELARRAY_CONTROL* pArray, const KADUVOLSKey* pKey, DB_TXN* pTxn);
};
static_assert(std::is_trivially_copyable_v<KADU10DSN_CONTROL>);

int KADU10DSNControl_Init(KADU10DSN_CONTROL* p, KADU10DB_CONTROL* pDB);
int KADU10DSNControl_Term(KADU10DSN_CONTROL* p);
uint32_t KADU10DSNControl_List(KADU10DSN_CONTROL* p, QELARRAY_CONTROL* pArray, const KADUVOLSKey* pKey, DB_TXN* pTxn);
