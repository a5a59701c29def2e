// A forward walk in bulk reads (DB_MULTIPLE_KEY) outside any transaction:
// one buffer, sized in 64 bits and capped, refilled from where the last read
// stopped until the visitor stops or the data ends, so a list is never cut
// at the end of one buffer.
#pragma once

#include <db.h>
#include <syslog.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "db/KADU10DBCursor.h"
#include "db/KADU10DBRetry.h"

// The largest buffer a walk takes; lists of more records refill it.
inline constexpr uint64_t KADU10BULKWALK_CAP = 16u * 1024 * 1024;
// Results besides 0 and the Berkeley DB failures.
inline constexpr int KADU10BULKWALK_NOCURSOR = -1;
inline constexpr int KADU10BULKWALK_NOMEMORY = -2;

// Bytes for nRecords pairs of about nPair bytes, with 1000 to spare, in
// whole kilobytes within [64 KiB, nCap].
inline uint64_t KADU10BulkWalkSize(uint64_t nRecords, uint64_t nPair, uint64_t nCap = KADU10BULKWALK_CAP) {
  const uint64_t nBytes = ((nRecords + 1000) * nPair / 1024 + 1) * 1024;
  return std::clamp<uint64_t>(nBytes, 64 * 1024, std::max<uint64_t>(nCap, 64 * 1024));
}

// visit(key, keysize, data, datasize) returns false to stop. pStart NULL or
// nStart 0 walks from the first record, else from the first key not below
// pStart (at most 64 bytes). Returns 0 when the walk ended (early stop
// included), KADU10BULKWALK_NOCURSOR (logged with psCaller),
// KADU10BULKWALK_NOMEMORY, or the Berkeley DB failure.
template <class Visit>
int KADU10BulkWalk(DB* pDB, const void* pStart, uint32_t nStart, uint64_t nBuffer, const char* psCaller,
                   Visit&& visit) {
  uint8_t aStart[64] = {};
  if (nStart > sizeof(aStart)) return EINVAL;
  if (nStart != 0) memcpy(aStart, pStart, nStart);
  const uint32_t nSize = static_cast<uint32_t>(std::min<uint64_t>(nBuffer, UINT32_MAX & ~1023u));
  std::unique_ptr<uint8_t[]> pBuffer(new (std::nothrow) uint8_t[nSize]);
  if (!pBuffer) return KADU10BULKWALK_NOMEMORY;
  DBC* pRaw = nullptr;
  int nResult = pDB == nullptr ? EINVAL : KADU10DBRetry(pDB->get_env(pDB), [&]() -> int {
    pRaw = nullptr;
    return pDB->cursor(pDB, nullptr, &pRaw, 0);
  });
  if (nResult != 0) {
    syslog(LOG_INFO, "%s: %s (%s)", psCaller, db_strerror(nResult), "Failed to create cursor");
    return KADU10BULKWALK_NOCURSOR;
  }
  std::unique_ptr<DBC, int (*)(DBC*)> oCursor(pRaw, [](DBC* p) { return p->close(p); });
  KADU10DBWalkPriority(pRaw);
  uint32_t nStep = nStart == 0 ? DB_FIRST : DB_SET_RANGE;
  while (true) {
    DBT oData{};
    nResult = KADU10DBRetry(pDB->get_env(pDB), [&]() -> int {
      uint8_t aKey[64];
      memcpy(aKey, aStart, sizeof(aKey));
      DBT oKey{};
      oKey.data = aKey;
      oKey.size = nStep == DB_SET_RANGE ? nStart : 0;
      oKey.ulen = sizeof(aKey);
      oKey.flags = DB_DBT_USERMEM;
      oData = DBT{};
      oData.data = pBuffer.get();
      oData.ulen = nSize;
      oData.flags = DB_DBT_USERMEM;
      return pRaw->get(pRaw, &oKey, &oData, nStep | DB_MULTIPLE_KEY);
    });
    if (nResult == DB_NOTFOUND) return 0;
    if (nResult != 0) return nResult;
    void* pWalk = nullptr;
    DB_MULTIPLE_INIT(pWalk, &oData);
    while (true) {
      void* pKey = nullptr;
      void* pRecord = nullptr;
      uint32_t nKey = 0;
      uint32_t nRecord = 0;
      DB_MULTIPLE_KEY_NEXT(pWalk, &oData, pKey, nKey, pRecord, nRecord);
      if (pWalk == nullptr) break;
      if (!visit(static_cast<const uint8_t*>(pKey), nKey, static_cast<const uint8_t*>(pRecord), nRecord)) return 0;
    }
    nStep = DB_NEXT;
  }
}
