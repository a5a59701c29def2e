// The catalog area's block. Until the area itself is built, its Init
// installs what a server without catalog entries answers.
#pragma once

#include <cstdint>
#include <type_traits>

#include "kadu10/KADUVolume.h"

struct KADU10DB_CONTROL;

struct KADU10CATALOG_CONTROL {
  int (*term)(KADU10CATALOG_CONTROL* p);
  // 0 and the latest valid expiry date of the entries with extents on the
  // volume (0 when none), else the cursor error.
  int (*getexpirydate)(KADU10CATALOG_CONTROL* p, const KADUVOLSKey* pKey, uint32_t* pnDate);
};
static_assert(std::is_trivially_copyable_v<KADU10CATALOG_CONTROL>);

int KADU10CatalogControl_Init(KADU10CATALOG_CONTROL* p, KADU10DB_CONTROL* pDB);
int KADU10CatalogControl_Term(KADU10CATALOG_CONTROL* p);
