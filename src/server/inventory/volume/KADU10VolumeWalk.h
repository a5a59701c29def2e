// Walks of the volume area's indexes: one positioned cursor, counting the
// duplicates of a key or stepping one group of equal keys at a time.
#pragma once

#include <db.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "inventory/volume/KADU10VolumeCursor.h"
#include "kadu10/KADU10Codes.h"
#include "kadu10/KADUVolume.h"

// Sets *pnReply (when given): 0, or 56 for a failure.
inline void KADU10VolumeReply(uint32_t* pnReply, int nResult) {
  if (pnReply != nullptr) *pnReply = nResult == 0 ? KADU10_SRVREP_OK : KADU10_SRVREP_DB_CURSOR_FAILED;
}

// The volumes under one key of an index.
uint32_t KADU10VolumeCountKey(DB* pIndex, const void* pKey, uint32_t nKeySize, const char* psFunction,
                              uint32_t* pnReply);
// The same in pTxn when given: 0 and *pnCount, else the Berkeley DB failure.
int KADU10VolumeCountKeyIn(DB* pIndex, const void* pKey, uint32_t nKeySize, const char* psFunction, DB_TXN* pTxn,
                           uint32_t* pnCount);

// Calls visit(key bytes, cursor on the group's first entry, group count) for
// each group of equal keys from pStart on (DB_SET_RANGE) while the key's
// first nPrefix bytes equal pStart's; visit returns 0 to go on, else an
// error that ends the walk. Returns 0 when the walk ended, else the error
// (cursor included, logged with psFunction). In pTxn when given.
template <class Visit>
int KADU10VolumeWalkGroups(DB* pIndex, const void* pStart, uint32_t nKeySize, uint32_t nPrefix, const char* psFunction,
                           Visit&& visit, DB_TXN* pTxn = nullptr) {
  KADU10VolumeCursor oCursor;
  if (int nOpen = KADU10VolumeOpenCursor(pIndex, psFunction, &oCursor, pTxn); nOpen != 0) return nOpen;
  KADU10DBWalkPriority(oCursor.get());
  uint8_t aKey[32];
  if (nKeySize > sizeof(aKey) || nPrefix > nKeySize) return EINVAL;
  memcpy(aKey, pStart, nKeySize);
  uint32_t nStep = DB_SET_RANGE;
  while (true) {
    DBT k = KADU10VolumeDBT(aKey, nKeySize);
    DBT d = KADU10VolumeNoData();
    int nResult = KADU10VolumeCursorGet(oCursor.get(), &k, &d, nStep);
    if (nResult == DB_NOTFOUND) return 0;
    if (nResult == 0 && (k.size != nKeySize || memcmp(aKey, pStart, nPrefix) != 0)) return 0;
    uint32_t nCount = 0;
    if (nResult == 0) nResult = KADU10VolumeCursorCount(oCursor.get(), &nCount);
    if (nResult == 0) nResult = visit(static_cast<const uint8_t*>(aKey), oCursor.get(), nCount);
    if (nResult != 0) {
      syslog(LOG_INFO, "%s: %s (%s)", psFunction, db_strerror(nResult), "Cursor walk failed");
      return nResult;
    }
    nStep = DB_NEXT_NODUP;
  }
}

// Calls volume(primary key, record) for each volume of the group the cursor
// stands on, from its first entry; the cursor ends on the group's last.
template <class Volume>
int KADU10VolumeWalkGroup(DBC* pCursor, Volume&& volume) {
  uint32_t nStep = DB_CURRENT;
  while (true) {
    uint8_t aKey[32];
    KADUVOLSKey oPrimary;
    KADUVOLS oRecord;
    DBT k = KADU10VolumeDBT(aKey, sizeof(aKey));
    k.size = 0;
    DBT pk = KADU10VolumeDBT(&oPrimary, sizeof(oPrimary));
    DBT d = KADU10VolumeDBT(&oRecord, sizeof(oRecord));
    const int nResult = KADU10VolumeCursorPGet(pCursor, &k, &pk, &d, nStep);
    if (nResult == DB_NOTFOUND) return 0;
    if (nResult != 0) return nResult;
    if (int nVisit = volume(oPrimary, oRecord); nVisit != 0) return nVisit;
    nStep = DB_NEXT_DUP;
  }
}
