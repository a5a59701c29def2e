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
#include <vector>

#include "db/KADU10DBCursor.h"
#include "db/KADU10DBRetry.h"
#include "inventory/KADU10WalkReach.h"

// The largest buffer a walk takes; lists of more records refill it.
inline constexpr uint64_t KADU10BULKWALK_CAP = 16u * 1024 * 1024;
// The largest buffer of a walk that lets waiting requests in between its
// steps: one read is a step, some milliseconds for a buffer this size.
inline constexpr uint64_t KADU10BULKWALK_STEP_CAP = 2u * 1024 * 1024;
// Results besides 0 and the Berkeley DB failures.
inline constexpr int KADU10BULKWALK_NOCURSOR = -1;
inline constexpr int KADU10BULKWALK_NOMEMORY = -2;

// Bytes for nRecords pairs of about nPair bytes, with 1000 to spare, in
// whole kilobytes within [64 KiB, nCap].
inline uint64_t KADU10BulkWalkSize(uint64_t nRecords, uint64_t nPair, uint64_t nCap = KADU10BULKWALK_CAP) {
  const uint64_t nBytes = ((nRecords + 1000) * nPair / 1024 + 1) * 1024;
  return std::clamp<uint64_t>(nBytes, 64 * 1024, std::max<uint64_t>(nCap, 64 * 1024));
}

// Calls each(key, keysize, data, datasize) for the records of a bulk read's
// buffer in order, until it returns false: false then, else true.
template <class Each>
bool KADU10BulkWalkEach(DBT* pData, Each&& each) {
  void* pWalk = nullptr;
  DB_MULTIPLE_INIT(pWalk, pData);
  while (true) {
    void* pKey = nullptr;
    void* pRecord = nullptr;
    uint32_t nKey = 0;
    uint32_t nRecord = 0;
    DB_MULTIPLE_KEY_NEXT(pWalk, pData, pKey, nKey, pRecord, nRecord);
    if (pWalk == nullptr) return true;
    if (!each(static_cast<const uint8_t*>(pKey), nKey, static_cast<const uint8_t*>(pRecord), nRecord)) return false;
  }
}

// Tells pReach the last key of a bulk read's buffer.
inline void KADU10BulkWalkReadTo(DBT* pData, KADU10WalkReach* pReach) {
  const uint8_t* pLast = nullptr;
  uint32_t nLast = 0;
  KADU10BulkWalkEach(pData, [&](const uint8_t* pKey, uint32_t nKey, const uint8_t*, uint32_t) {
    pLast = pKey;
    nLast = nKey;
    return true;
  });
  if (pLast != nullptr) pReach->ReadTo(pLast, nLast);
}

// visit(key, keysize, data, datasize) returns false to stop. pStart NULL or
// nStart 0 walks from the first record, else from the first key not below
// pStart (at most 64 bytes). Returns 0 when the walk ended (early stop
// included), KADU10BULKWALK_NOCURSOR (logged with psCaller),
// KADU10BULKWALK_NOMEMORY, or the Berkeley DB failure. pReach, when given,
// learns the last key of every read.
template <class Visit>
int KADU10BulkWalk(DB* pDB, const void* pStart, uint32_t nStart, uint64_t nBuffer, const char* psCaller, Visit&& visit,
                   KADU10WalkReach* pReach = nullptr) {
  if (nStart > 64) return EINVAL;
  if (pDB == nullptr) {
    syslog(LOG_INFO, "%s: %s (%s)", psCaller, db_strerror(EINVAL), "Failed to create cursor");
    return KADU10BULKWALK_NOCURSOR;
  }
  const uint32_t nSize = static_cast<uint32_t>(std::min<uint64_t>(nBuffer, UINT32_MAX & ~1023u));
  std::unique_ptr<uint8_t[]> pBuffer(new (std::nothrow) uint8_t[nSize]);
  if (!pBuffer) return KADU10BULKWALK_NOMEMORY;
  // The cursor is closed while a buffer is visited, so that it keeps no page
  // locked meanwhile (a visitor may let writers in), and the next read
  // starts at the last key read. Not with duplicate keys: a key then does
  // not say where the walk stood.
  uint32_t nFlags = 0;
  pDB->get_flags(pDB, &nFlags);
  bool bReopen = (nFlags & (DB_DUP | DB_DUPSORT)) == 0;
  std::vector<uint8_t> aAt(static_cast<const uint8_t*>(pStart), static_cast<const uint8_t*>(pStart) + nStart);
  bool bSkipAt = false;  // the key at aAt was visited
  std::unique_ptr<DBC, int (*)(DBC*)> oCursor(nullptr, [](DBC* p) { return p->close(p); });
  uint32_t nStep = nStart == 0 ? DB_FIRST : DB_SET_RANGE;
  while (true) {
    if (!oCursor) {
      DBC* pRaw = nullptr;
      const int nOpen = KADU10DBRetry(pDB->get_env(pDB), [&]() -> int {
        pRaw = nullptr;
        return pDB->cursor(pDB, nullptr, &pRaw, 0);
      });
      if (nOpen != 0) {
        syslog(LOG_INFO, "%s: %s (%s)", psCaller, db_strerror(nOpen), "Failed to create cursor");
        return KADU10BULKWALK_NOCURSOR;
      }
      oCursor.reset(pRaw);
      KADU10DBWalkPriority(pRaw);
    }
    DBT oData{};
    std::vector<uint8_t> aKey(std::max<size_t>(aAt.size(), 256));
    const int nResult = KADU10DBRetry(pDB->get_env(pDB), [&]() -> int {
      std::copy(aAt.begin(), aAt.end(), aKey.begin());
      DBT oKey{};
      oKey.data = aKey.data();
      oKey.size = nStep == DB_SET_RANGE ? static_cast<uint32_t>(aAt.size()) : 0;
      oKey.ulen = static_cast<uint32_t>(aKey.size());
      oKey.flags = DB_DBT_USERMEM;
      oData = DBT{};
      oData.data = pBuffer.get();
      oData.ulen = nSize;
      oData.flags = DB_DBT_USERMEM;
      return oCursor->get(oCursor.get(), &oKey, &oData, nStep | DB_MULTIPLE_KEY);
    });
    if (nResult == DB_NOTFOUND) return 0;
    if (nResult != 0) return nResult;
    if (bReopen) oCursor.reset();
    if (pReach != nullptr) KADU10BulkWalkReadTo(&oData, pReach);
    const uint8_t* pLast = nullptr;
    uint32_t nLast = 0;
    const bool bWhole = KADU10BulkWalkEach(
        &oData, [&](const uint8_t* pKey, uint32_t nKey, const uint8_t* pRecord, uint32_t nRecord) {
          if (bSkipAt && pLast == nullptr && nKey == aAt.size() && memcmp(pKey, aAt.data(), nKey) == 0) return true;
          pLast = pKey;
          nLast = nKey;
          return static_cast<bool>(visit(pKey, nKey, pRecord, nRecord));
        });
    if (!bWhole) return 0;
    if (!bReopen) {
      nStep = DB_NEXT;
    } else if (pLast == nullptr) {
      // A buffer that held only the key visited last: records this large
      // are walked with the cursor kept open.
      bReopen = false;
    } else {
      aAt.assign(pLast, pLast + nLast);
      bSkipAt = true;
      nStep = DB_SET_RANGE;
    }
  }
}
