// The catalog area: catalog entries (row 33) with their name index (34),
// extents placing data sets on volumes (35) with the index by data set (36),
// and the files of data sets (37) with the index by file name (38). Texts
// are dictionary tokens. The volume requests ask it for a volume's expiry.
#pragma once

#include <db.h>

#include <cstdint>
#include <type_traits>

#include "QEL/QELDate.h"
#include "kadu10/KADUCatalog.h"
#include "kadu10/KADUVolume.h"

struct KADU10DB_CONTROL;
struct KADU10DICTIONARY_CONTROL;
struct KADU10SESSION;

inline constexpr uint32_t KADU10DB_ROW_CATALOG = 33;
inline constexpr uint32_t KADU10DB_ROW_CATALOGNAME = 34;
inline constexpr uint32_t KADU10DB_ROW_CATALOGEXTENT = 35;
inline constexpr uint32_t KADU10DB_ROW_CATALOGEXTENTINDEX = 36;
inline constexpr uint32_t KADU10DB_ROW_CATALOGFILE = 37;
inline constexpr uint32_t KADU10DB_ROW_CATALOGFILEINDEX = 38;

// The bulk-read buffer of the expiry walk; the list requests take larger ones.
inline constexpr uint32_t KADU10CATALOG_EXPIRYBUFFER = 1024 * 1024;

struct KADU10CATALOG_CONTROL {
  DB* pCatalog;      // 33
  DB* pName;         // 34
  DB* pExtent;       // 35
  DB* pExtentIndex;  // 36
  DB* pFile;         // 37
  DB* pFileIndex;    // 38
  KADU10DB_CONTROL* pDB;
  KADU10DICTIONARY_CONTROL* pDictionary;
  int (*term)(KADU10CATALOG_CONTROL* p);
  // 0 and the record when the entry exists, else the Berkeley DB result;
  // with a session a missing entry also answers 130.
  int (*validate)(KADU10CATALOG_CONTROL* p, KADU10SESSION* pSession, const KADUCATALOGKEY* pKey, KADUCATALOG* pRecord);
  // 0 and the latest valid expiry date (a QEL_DATE word) of the entries
  // with extents on the volume (0 when none), else the cursor's error.
  int (*getexpirydate)(KADU10CATALOG_CONTROL* p, const KADUVOLSKey* pKey, uint32_t* pnDate);
};
static_assert(std::is_trivially_copyable_v<KADU10CATALOG_CONTROL>);

// Opens rows 33 to 38 and associates the three indexes; 0 (nothing left
// open) when any of that fails.
int KADU10CatalogControl_Init(KADU10CATALOG_CONTROL* p, KADU10DB_CONTROL* pDB, KADU10DICTIONARY_CONTROL* pDictionary);
int KADU10CatalogControl_Term(KADU10CATALOG_CONTROL* p);
int KADU10CatalogControl_Validate(KADU10CATALOG_CONTROL* p, KADU10SESSION* pSession, const KADUCATALOGKEY* pKey,
                                  KADUCATALOG* pRecord);
int KADU10CatalogControl_GetExpiryDate(KADU10CATALOG_CONTROL* p, const KADUVOLSKey* pKey, uint32_t* pnDate);

// Key extractors of the three indexes: each builds its key in memory that
// Berkeley DB frees after use.
int KADU10CatalogControlControl_IDCallBack(DB* pSecondary, const DBT* pKey, const DBT* pData, DBT* pResult);
int KADU10CatalogControlControl_ExtentCallBack(DB* pSecondary, const DBT* pKey, const DBT* pData, DBT* pResult);
int KADU10CatalogControlControl_FileCallBack(DB* pSecondary, const DBT* pKey, const DBT* pData, DBT* pResult);

// Which of two valid expiry dates is later, by year, then month, then day.
bool KADU10Catalog_IsLater(QEL_DATE oDate, QEL_DATE oThan);
