// A bulk walk of a B-tree from a start key: many key/data pairs per read
// into one buffer that the walk owns and frees. The buffer is taken per walk
// (a request's), never shared. A bulk read fills whatever room it is given,
// past the end of the range the walk wants, so the first read gets a small
// part of the buffer and each further read twice as much: a short range
// costs little and a long one still takes few reads.
#pragma once

#include <db.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "db/KADU10DBCursor.h"

class KADU10CatalogBulk {
 public:
  // nSize: a multiple of kFirstRead, which is at least any catalog page.
  explicit KADU10CatalogBulk(uint32_t nSize) : nSize_(nSize), pBuffer_(malloc(nSize)) {}
  static constexpr uint32_t kFirstRead = 128 * 1024;
  ~KADU10CatalogBulk() { free(pBuffer_); }
  KADU10CatalogBulk(const KADU10CatalogBulk&) = delete;
  KADU10CatalogBulk& operator=(const KADU10CatalogBulk&) = delete;

  bool Have() const { return pBuffer_ != nullptr; }

  // Hands each pair from the first key not below oStart to visit(key, data),
  // which returns false to stop. 0 at the end of the data or when visit
  // stopped, else the failing read's error.
  template <class Visit>
  int Walk(KADU10DBCursor& oCursor, std::span<const uint8_t> oStart, Visit&& visit) {
    uint8_t aKey[64] = {};
    const uint32_t nStart = oStart.size() < sizeof(aKey) ? static_cast<uint32_t>(oStart.size()) : sizeof(aKey);
    std::copy(oStart.begin(), oStart.begin() + nStart, aKey);
    uint32_t nRoom = std::min(kFirstRead, nSize_);
    for (uint32_t nFlag = DB_SET_RANGE;; nFlag = DB_NEXT, nRoom = std::min(nRoom * 2, nSize_)) {
      DBT oKey = {};
      oKey.data = aKey;
      oKey.size = nStart;
      oKey.ulen = sizeof(aKey);
      oKey.flags = DB_DBT_USERMEM;
      DBT oData = {};
      oData.data = pBuffer_;
      oData.ulen = nRoom;
      oData.flags = DB_DBT_USERMEM;
      const int nResult = oCursor.Step(&oKey, &oData, nFlag | DB_MULTIPLE_KEY);
      if (nResult == DB_NOTFOUND) return 0;
      if (nResult != 0) return nResult;
      void* pPointer = nullptr;
      DB_MULTIPLE_INIT(pPointer, &oData);
      while (true) {
        void* pKey = nullptr;
        void* pValue = nullptr;
        uint32_t nKey = 0, nValue = 0;
        DB_MULTIPLE_KEY_NEXT(pPointer, &oData, pKey, nKey, pValue, nValue);
        if (pPointer == nullptr) break;
        if (!visit(std::span<const uint8_t>(static_cast<const uint8_t*>(pKey), nKey),
                   std::span<const uint8_t>(static_cast<const uint8_t*>(pValue), nValue)))
          return 0;
      }
    }
  }

 private:
  uint32_t nSize_;
  void* pBuffer_;
};
