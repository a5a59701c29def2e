/*
 * Keeps volume history as records stored under the volume key. Init chooses the recording callback
 * from the history option: a no-op when history is off, else Put, which writes one record per
 * event unless the customer matches the filter. List reads a volume's records through Collect,
 * optionally deleting them, puts them in history order with Compare and copies them into the
 * caller's array. ListLibrary walks the keys to list the volumes of one customer and media type.
 * Every database call goes through KADU10TxnCall, so it is made once inside a caller's transaction
 * and retried outside one.
 */
#include "records/history/KADU10Track.h"

#include <syslog.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "KADU10Core.h"
#include "QEL/QELArray.h"
#include "QEL/QELByteOrder.h"
#include "QEL/QELFilter.h"
#include "db/KADU10DB.h"
#include "db/KADU10DBRecordKey.h"
#include "db/KADU10DBRetry.h"
#include "records/history/KADU10TxnCall.h"
#include "session/KADU10Thread.h"

namespace {

// The leading key bytes that together hold the customer and media type; ListLibrary uses them as
// its prefix.
constexpr size_t kCustomerMedia = 8;

// Gives the session's IDs in the little-endian form a record stores. They are all zero when there
// is no session or no connection.
KADUSESSIONID SessionWords(KADU10SESSION* pSession) {
  KADUSESSIONID o{};
  if (pSession == nullptr || pSession->pConnection == nullptr) return o;
  SetSessionID(pSession->pConnection, &o);
  o.server = htole32(o.server);
  o.client = htole32(o.client);
  o.transaction = htole32(o.transaction);
  return o;
}

// True only when a filter is set and QELFilter returns 1 for the key's Customer-ID; such events
// are not recorded.
bool Excluded(const char* psFilter, const KADUVOLSKey* pKey) {
  return psFilter != nullptr && QELFilter(psFilter, pKey->customerID, strlen(psFilter), sizeof(pKey->customerID)) == 1;
}

// Reads the volume's records at the cursor, deleting each when asked: 0, or
// the failing step's result.
int Collect(DB* pDB, DBC* pCursor, const KADUVOLSKey* pKey, DB_TXN* pTxn, int bDelete,
            std::vector<KADUHISTORY>* pRecords) {
  // Works on a copy, because the cursor get may write the found key back into the key buffer.
  KADUVOLSKey oKeyData = *pKey;
  // DB_SET positions on the key's first record and DB_NEXT_DUP then walks its duplicates.
  // DB_NOTFOUND at either step ends with 0, so a volume without history gives an empty list.
  for (uint32_t nFlag = DB_SET;; nFlag = DB_NEXT_DUP) {
    KADUHISTORY oRecord{};
    DBT oKey = KADU10DBUserMem(&oKeyData, sizeof(oKeyData));
    DBT oData = KADU10DBUserMem(&oRecord, sizeof(oRecord));
    int nResult = KADU10TxnCall(pDB, pTxn, [&]() -> int { return pCursor->get(pCursor, &oKey, &oData, nFlag); });
    if (nResult == DB_NOTFOUND) return 0;
    // A stored record of any other size is reported as EINVAL instead of being copied.
    if (nResult == 0 && oData.size != sizeof(oRecord)) nResult = EINVAL;
    const char* psStep = nFlag == DB_SET ? "set" : "next";
    // Deletes the record just read, and the record is kept in the list only when the delete also
    // succeeds.
    if (nResult == 0 && bDelete) {
      nResult = KADU10TxnCall(pDB, pTxn, [&]() -> int { return pCursor->del(pCursor, 0); });
      psStep = "delete";
    }
    if (nResult != 0) {
      pDB->err(pDB, nResult, "%s: %s", "KADU10TrackControl_List", psStep);
      return nResult;
    }
    pRecords->push_back(oRecord);
  }
}

}  // namespace

// Zeroes the block first, so the filter and handle stay NULL unless set below. An option equal to
// KADU10TRACK_OFF installs the no-op put, sets the core's no-history flag and leaves the filter
// NULL. Any other option, or none, installs Put with that option as the filter. Returns 1 with the
// history database open, else 0.
int KADU10TrackControl_Init(KADU10CORE_CONTROL* pCore, KADU10TRACK_CONTROL* p, KADU10DB_CONTROL* pDB) {
  syslog(LOG_INFO, "Initiating Real-Time Tracking Subsystem");
  std::memset(p, 0, sizeof(*p));
  p->term = KADU10TrackControl_Term;
  p->list = KADU10TrackControl_List;
  p->listlibrary = KADU10TrackControl_ListLibrary;
  const char* psOption = pCore->psHistoryFilter;
  if (psOption != nullptr && strcmp(psOption, KADU10TRACK_OFF) == 0) {
    p->put = KADU10TrackControl_Put_Dummy;
    pCore->nFlags |= KADU10CORE_FLAG_NOHISTORY;
  } else {
    p->put = KADU10TrackControl_Put;
    p->psFilter = psOption;
  }
  p->pTrack = pDB->open(pDB, nullptr, KADU10DB_ROW_HISTORY);
  if (p->pTrack != nullptr) return 1;
  syslog(LOG_ERR, "%s: %s", "KADU10TrackControl_Init", "the history database cannot be opened");
  return 0;
}

int KADU10TrackControl_Term(KADU10TRACK_CONTROL* p) {
  syslog(LOG_INFO, "Terminating Real-Time Tracking Subsystem");
  // The handle is cleared, so Put and List answer EINVAL after Term.
  KADU10DBClose(p->pTrack);
  p->pTrack = nullptr;
  return 1;
}

// Builds the record from the volume record's stamp, consignment, move date, container and flags,
// the from and to places (zeros when NULL) and the session IDs, then puts it under the volume key.
// An excluded customer returns 0 with nothing written, and a closed database returns EINVAL.
int KADU10TrackControl_Put(KADU10TRACK_CONTROL* p, KADU10CORE_CONTROL*, KADU10SESSION* pSession, uint32_t nEvent,
                           const KADUVOLSKey* pKey, const KADUCOORD* pFrom, const KADUCOORD* pTo,
                           const KADUVOLS* pRecord, DB_TXN* pTxn) {
  if (Excluded(p->psFilter, pKey)) return 0;
  DB* pDB = p->pTrack;
  if (pDB == nullptr) return EINVAL;
  KADUHISTORY oRecord{};
  oRecord.update = pRecord->update;
  // Only the low 16 bits of the event are kept.
  oRecord.event = htole16(static_cast<uint16_t>(nEvent));
  if (pFrom != nullptr) oRecord.from = *pFrom;
  if (pTo != nullptr) oRecord.to = *pTo;
  oRecord.consignment = pRecord->consignment;
  oRecord.move = pRecord->dates.move;
  oRecord.containerno = pRecord->containerno;
  oRecord.flags = pRecord->flags;
  oRecord.session = SessionWords(pSession);
  KADUVOLSKey oKeyData = *pKey;
  const int nResult = KADU10TxnCall(pDB, pTxn, [&]() -> int {
    DBT oKey = KADU10DBUserMem(&oKeyData, sizeof(oKeyData));
    DBT oData = KADU10DBUserMem(&oRecord, sizeof(oRecord));
    return pDB->put(pDB, pTxn, &oKey, &oData, 0);
  });
  if (nResult != 0) pDB->err(pDB, nResult, "%s: put", "KADU10TrackControl_Put");
  return nResult;
}

int KADU10TrackControl_Put_Dummy(KADU10TRACK_CONTROL*, KADU10CORE_CONTROL*, KADU10SESSION*, uint32_t,
                                 const KADUVOLSKey*, const KADUCOORD*, const KADUCOORD*, const KADUVOLS*, DB_TXN*) {
  return 0;
}

// Seconds and microseconds are compared as unsigned host values. At equal stamps an addition sorts
// last: an added left against a non-added right gives 1 - 0 = 1, the reverse gives -1, and two
// additions or two others give 0.
int KADU10TrackControl_Compare(const KADUHISTORY& oLeft, const KADUHISTORY& oRight) {
  const uint32_t nLeftSeconds = letoh32(oLeft.update.time.tv_sec);
  const uint32_t nRightSeconds = letoh32(oRight.update.time.tv_sec);
  if (nLeftSeconds != nRightSeconds) return nLeftSeconds < nRightSeconds ? -1 : 1;
  const uint32_t nLeftMicro = letoh32(oLeft.update.time.tv_usec);
  const uint32_t nRightMicro = letoh32(oRight.update.time.tv_usec);
  if (nLeftMicro != nRightMicro) return nLeftMicro < nRightMicro ? -1 : 1;
  const bool bLeftAdded = (letoh16(oLeft.event) & KADUHISTORY_ADDED) != 0;
  const bool bRightAdded = (letoh16(oRight.event) & KADUHISTORY_ADDED) != 0;
  return static_cast<int>(bLeftAdded) - static_cast<int>(bRightAdded);
}

int KADU10TrackControl_List(KADU10TRACK_CONTROL* p, QELARRAY_CONTROL* pArray, const KADUVOLSKey* pKey, DB_TXN* pTxn,
                            DBC* pCursor, int bDelete) {
  DB* pDB = p->pTrack;
  if (pDB == nullptr) return EINVAL;
  // A cursor is opened here only when the caller gave none, and only that one is closed below. A
  // caller's cursor stays open, positioned where Collect left it.
  DBC* pOwn = nullptr;
  if (pCursor == nullptr) {
    const int nOpen = KADU10TxnCall(pDB, pTxn, [&]() -> int { return pDB->cursor(pDB, pTxn, &pOwn, 0); });
    if (nOpen != 0) {
      syslog(LOG_INFO, "%s: %s (%s)", "KADU10TrackControl_List", db_strerror(nOpen), "Failed to create cursor");
      return nOpen;
    }
  }
  std::vector<KADUHISTORY> aRecords;
  const int nResult = Collect(pDB, pOwn != nullptr ? pOwn : pCursor, pKey, pTxn, bDelete, &aRecords);
  if (pOwn != nullptr) pOwn->close(pOwn);
  // A Collect failure returns before anything is appended.
  if (nResult != 0) return nResult;
  // Stable, so records of one instant keep their stored order and two
  // listings agree.
  std::stable_sort(aRecords.begin(), aRecords.end(), [](const KADUHISTORY& a, const KADUHISTORY& b) {
    return KADU10TrackControl_Compare(a, b) < 0;
  });
  // Each record is copied into a zeroed buffer of the array's item size. A smaller item keeps only
  // the record's leading bytes; a larger one is zero past the record.
  const uint32_t nItemSize = pArray->oAttr.nItemSize;
  std::vector<uint8_t> aItem(nItemSize);
  for (const KADUHISTORY& o : aRecords) {
    std::fill(aItem.begin(), aItem.end(), 0);
    std::memcpy(aItem.data(), &o, std::min<size_t>(nItemSize, sizeof(o)));
    // A failed append returns ENOMEM, with the records before it already in the array.
    if (pArray->append(pArray, aItem.data(), "KADU10TrackControl_List", __LINE__) != 1) return ENOMEM;
  }
  return 0;
}

// Needs the caller's cursor: without it, or with the database closed, the result is 0.
int KADU10TrackControl_ListLibrary(KADU10TRACK_CONTROL* p, QELARRAY_CONTROL* pArray, const char* psCustomerMedia,
                                   DBC* pCursor) {
  DB* pDB = p->pTrack;
  if (pDB == nullptr || pCursor == nullptr) return 0;
  KADUVOLSKey oKeyData{};
  // The prefix goes at the front of a zeroed key, so DB_SET_RANGE lands on the smallest key at or
  // above the prefix followed by zeros.
  std::memcpy(&oKeyData, psCustomerMedia, kCustomerMedia);
  // DB_NEXT_NODUP steps to the next distinct key, so a volume with many history records is listed
  // once.
  for (uint32_t nFlag = DB_SET_RANGE;; nFlag = DB_NEXT_NODUP) {
    DBT oKey = KADU10DBUserMem(&oKeyData, sizeof(oKeyData));
    DBT oData{};
    // The data is requested as a zero-length partial into user memory, so only the key is read.
    oData.flags = DB_DBT_USERMEM | DB_DBT_PARTIAL;
    const int nResult = KADU10DBRetry(pDB->get_env(pDB), [&]() -> int {
      return pCursor->get(pCursor, &oKey, &oData, nFlag);
    });
    if (nResult == DB_NOTFOUND) return 1;
    if (nResult != 0) {
      pDB->err(pDB, nResult, "%s: %s", "KADU10TrackControl_ListLibrary", "next");
      return 0;
    }
    // The found key has overwritten the buffer. Once its first 8 bytes differ from the prefix,
    // this customer and media type are done and the result is 1.
    if (std::memcmp(&oKeyData, psCustomerMedia, kCustomerMedia) != 0) return 1;
    if (pArray->append(pArray, oKeyData.volumeID, "KADU10TrackControl_ListLibrary", __LINE__) != 1) return 0;
  }
}
