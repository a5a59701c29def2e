// A forward walk over the records of a B-tree whose keys begin with a given
// prefix, outside any transaction. It ends at the first other key or at the
// end of the data; any other failing step is the walk's failure.
#pragma once

#include <db.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "db/KADU10DBCursor.h"

// The result of a walk whose cursor could not be opened.
inline constexpr int KADU10PREFIXWALK_NOCURSOR = -1;

// visit(key, keysize, data, datasize) returns false to stop early. Keys are
// at most 64 bytes and records at most nDataMax bytes of pData. Returns 0
// when the walk ended normally (early stop included), else the Berkeley DB
// result, or KADU10PREFIXWALK_NOCURSOR (logged with psCaller).
template <class Visit>
int KADU10PrefixWalk(DB* pDB, const void* pPrefix, uint32_t nPrefix, void* pData, uint32_t nDataMax,
                     const char* psCaller, Visit&& visit) {
  KADU10DBCursor oCursor(pDB, psCaller);
  if (!oCursor.Open()) return KADU10PREFIXWALK_NOCURSOR;
  uint8_t aKey[64] = {};
  if (nPrefix > sizeof(aKey)) return EINVAL;
  if (nPrefix != 0) memcpy(aKey, pPrefix, nPrefix);
  for (uint32_t nFlag = nPrefix == 0 ? DB_FIRST : DB_SET_RANGE;; nFlag = DB_NEXT) {
    DBT oKey{};
    oKey.data = aKey;
    oKey.size = nFlag == DB_SET_RANGE ? nPrefix : 0;
    oKey.ulen = sizeof(aKey);
    oKey.flags = DB_DBT_USERMEM;
    DBT oData{};
    oData.data = pData;
    oData.ulen = nDataMax;
    oData.flags = DB_DBT_USERMEM;
    if (pData == nullptr) {
      oData.flags = DB_DBT_USERMEM | DB_DBT_PARTIAL;
      oData.ulen = 0;
      oData.dlen = 0;
    }
    const int nResult = oCursor.Step(&oKey, &oData, nFlag);
    if (nResult == DB_NOTFOUND) return 0;
    if (nResult != 0) return nResult;
    if (nPrefix != 0 && (oKey.size < nPrefix || memcmp(aKey, pPrefix, nPrefix) != 0)) return 0;
    if (!visit(aKey, oKey.size, pData, oData.size)) return 0;
  }
}
