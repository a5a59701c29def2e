/*
 * Answers the two history requests. ListTrack lists one volume's records through the history
 * area's list callback. ListLocationByDate takes a window of customer, media type and from/to
 * times, gets the volumes with history through listlibrary, and reads each one's records on one
 * shared cursor. Summarise turns each volume's records into one entry, and volumes with nothing at
 * or before the to-time are dropped. ArrayGuard owns the arrays, so each failure path releases
 * them and only a successful answer hands an array to the reply.
 */
#include "records/history/KADU10TrackRequests.h"

#include <cstddef>
#include <cstring>

#include "KADU10Core.h"
#include "QEL/QELArray.h"
#include "QEL/QELByteOrder.h"
#include "db/KADU10DBCursor.h"
#include "kadu10/KADU10Codes.h"
#include "records/history/KADU10Track.h"
#include "request/KADU10RequestArgument.h"
#include "session/KADU10Validate.h"

namespace {

// Item size of the volume list: one Volume-ID.
constexpr uint32_t kVolumeIDSize = 10;
constexpr uint32_t kStep = 1000;

// A move counts only when its from and to repositories differ.
bool OtherRepository(const KADUHISTORY& o) {
  return std::memcmp(o.from.repositoryID, o.to.repositoryID, sizeof(o.from.repositoryID)) != 0;
}

// The counts of the window, stored into the (packed) entry at the end.
struct WindowCounts {
  uint32_t nAdded = 0, nDeleted = 0, nActual = 0, nOfficial = 0, nDates = 0;
};

// Terms the array it holds when it goes out of scope, unless Release has taken the array out.
class ArrayGuard {
 public:
  explicit ArrayGuard(QELARRAY_CONTROL* p) : p_(p) {}
  ~ArrayGuard() {
    if (p_ != nullptr) p_->term(p_);
  }
  ArrayGuard(const ArrayGuard&) = delete;
  ArrayGuard& operator=(const ArrayGuard&) = delete;
  QELARRAY_CONTROL* Release() {
    QELARRAY_CONTROL* p = p_;
    p_ = nullptr;
    return p;
  }

 private:
  QELARRAY_CONTROL* p_;
};

// The entries of every volume of the window's customer and media type.
uint32_t CollectEntries(KADU10TRACK_CONTROL* p, const KADUHISTORYWINDOW& oWindow, QELARRAY_CONTROL* pEntries) {
  KADU10DBCursor oCursor(p->pTrack, "ListLocationByDate");
  if (!oCursor.Open()) return KADU10_SRVREP_DB_CURSOR_FAILED;
  QELARRAY_CONTROL oVolumes;
  QELARRAY_CONTROL oRecords;
  // Each guard is made only after its array's set-up succeeded, so an array that failed set-up is
  // never termed.
  if (QELArray_Init(&oVolumes, kVolumeIDSize, kStep, kStep, 0, 0) != 1) return KADU10_SRVREP_OUTOFMEMORY;
  ArrayGuard oVolumesGuard(&oVolumes);
  if (QELArray_Init(&oRecords, sizeof(KADUHISTORY), kStep, kStep, 0, 0) != 1) return KADU10_SRVREP_OUTOFMEMORY;
  ArrayGuard oRecordsGuard(&oRecords);
  // Any 0 from listlibrary, an append failure included, is answered as a cursor failure.
  if (p->listlibrary(p, &oVolumes, oWindow.customerID, oCursor.Get()) != 1) return KADU10_SRVREP_DB_CURSOR_FAILED;
  const uint32_t nFrom = letoh32(oWindow.from);
  const uint32_t nTo = letoh32(oWindow.to);
  KADUVOLSKey oKey{};
  std::memcpy(oKey.customerID, oWindow.customerID, sizeof(oKey.customerID));
  std::memcpy(oKey.mediaID, oWindow.mediaID, sizeof(oKey.mediaID));
  for (uint32_t i = 0; i < oVolumes.oAttr.nUsed; ++i) {
    std::memcpy(oKey.volumeID, oVolumes.get(&oVolumes, i, 0), sizeof(oKey.volumeID));
    // Emptying the record array keeps its storage, so each volume's list starts from an empty
    // array.
    oRecords.oAttr.nUsed = 0;
    // Reads without a transaction on the shared cursor with nothing deleted; list leaves that
    // cursor open for the next volume.
    if (p->list(p, &oRecords, &oKey, nullptr, oCursor.Get(), 0) != 0) return KADU10_SRVREP_DB_CURSOR_FAILED;
    KADUHISTORYENTRY oEntry{};
    std::memcpy(oEntry.customerID, oKey.customerID, sizeof(oKey.customerID));
    std::memcpy(oEntry.mediaID, oKey.mediaID, sizeof(oKey.mediaID));
    std::memcpy(oEntry.volumeID, oKey.volumeID, sizeof(oKey.volumeID));
    const auto* pRecords = static_cast<const KADUHISTORY*>(oRecords.pArray);
    // Volumes whose history starts after the to-time give no entry and are skipped.
    if (!KADU10TrackControl_Summarise(pRecords, oRecords.oAttr.nUsed, nFrom, nTo, &oEntry)) continue;
    if (pEntries->append(pEntries, &oEntry, "ListLocationByDate", __LINE__) != 1) return KADU10_SRVREP_OUTOFMEMORY;
  }
  return KADU10_SRVREP_OK;
}

// On an error the guard terms the array and only the code is answered. On success the array is
// released to the reply, so it is not termed here.
void Answer(KADU10SESSION* pSession, QELARRAY_CONTROL* pArray, uint32_t nCode, const char* psCaller) {
  ArrayGuard oGuard(pArray);
  if (nCode != KADU10_SRVREP_OK) return KADU10Answer(pSession, nCode, psCaller);
  pSession->getreplyarea2(pSession, oGuard.Release(), KADU10_SRVREP_OK, psCaller, 1);
}

}  // namespace

// Walks the records once, in history order. Take records at 100 (an actual move to R1) and 200 (an
// actual move from R1 to R2) with the window 150 to 300. The first sets start and end to R1 with
// both times 100. The second lies in the window, so the end becomes R2 at 200, and because R1 and
// R2 differ one actual move is counted.
int KADU10TrackControl_Summarise(const KADUHISTORY* pRecords, uint32_t nRecords, uint32_t nFrom, uint32_t nTo,
                                 KADUHISTORYENTRY* pEntry) {
  // The packed entry's coordinates sit unaligned: they are worked on in
  // aligned copies and copied in bytewise.
  auto* pBytes = reinterpret_cast<uint8_t*>(pEntry);
  // Starts from the entry's current places, which stay as given when no record lies before the
  // from-time.
  KADUCOORD oStart, oEnd;
  memcpy(&oStart, pBytes + offsetof(KADUHISTORYENTRY, start), sizeof(oStart));
  memcpy(&oEnd, pBytes + offsetof(KADUHISTORYENTRY, end), sizeof(oEnd));
  bool bSeen = false;
  uint32_t nFlags = 0;
  WindowCounts o{};
  for (uint32_t i = 0; i < nRecords; ++i) {
    const KADUHISTORY& r = pRecords[i];
    const uint32_t tTime = letoh32(r.update.time.tv_sec);
    const uint16_t nEvent = letoh16(r.event);
    // Each record before the window overwrites both times and places, so the last one before the
    // from-time wins. An actual move gives its destination; any other event gives its origin.
    if (tTime < nFrom) {
      bSeen = true;
      pEntry->starttime = pEntry->endtime = htole32(tTime);
      oStart = (nEvent & KADUHISTORY_ACTUAL) != 0 ? r.to : r.from;
      oEnd = oStart;
    } else if (tTime > nTo) {
      break;
    } else {
      bSeen = true;
      // Only actual moves, additions and deletions set the end place and time. Official moves and
      // date changes are counted but leave them alone.
      if ((nEvent & (KADUHISTORY_ACTUAL | KADUHISTORY_ADDED | KADUHISTORY_DELETED)) != 0) {
        oEnd = r.to;
        pEntry->endtime = htole32(tTime);
      }
      if (nEvent & KADUHISTORY_ADDED) ++o.nAdded;
      if (nEvent & KADUHISTORY_DELETED) ++o.nDeleted;
      if (nEvent & KADUHISTORY_DATE) ++o.nDates;
      if ((nEvent & KADUHISTORY_ACTUAL) && OtherRepository(r)) ++o.nActual;
      if ((nEvent & KADUHISTORY_OFFICIAL) && OtherRepository(r)) ++o.nOfficial;
    }
    // The deleted flag follows the last addition or deletion up to the to-time, records before the
    // window included. A deletion followed by an addition leaves it clear.
    if (nEvent & KADUHISTORY_DELETED) nFlags |= KADUHISTORYENTRY_DELETED;
    if (nEvent & KADUHISTORY_ADDED) nFlags &= ~KADUHISTORYENTRY_DELETED;
  }
  if (!bSeen) return 0;
  memcpy(pBytes + offsetof(KADUHISTORYENTRY, start), &oStart, sizeof(oStart));
  memcpy(pBytes + offsetof(KADUHISTORYENTRY, end), &oEnd, sizeof(oEnd));
  // A start place with an empty Repository-ID is flagged as having no location.
  if (oStart.repositoryID[0] == '\0') nFlags |= KADUHISTORYENTRY_NOLOCATION;
  pEntry->flags = htole32(nFlags);
  pEntry->additions = htole32(o.nAdded);
  pEntry->deletions = htole32(o.nDeleted);
  pEntry->actualmoves = htole32(o.nActual);
  pEntry->officialmoves = htole32(o.nOfficial);
  pEntry->datechanges = htole32(o.nDates);
  return 1;
}

// Any list failure is answered as a cursor failure, and the partly filled array is discarded.
void ListTrack(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  const KADUVOLSKey oKey = KADU10RequestArgument<KADUVOLSKey>(pRequest);
  QELARRAY_CONTROL oArray;
  if (QELArray_Init(&oArray, sizeof(KADUHISTORY), kStep, kStep, 0, 0) != 1)
    return KADU10Answer(pSession, KADU10_SRVREP_OUTOFMEMORY, "ListTrack");
  KADU10TRACK_CONTROL* p = &pCore->oTrack;
  // Passes no transaction and no cursor, so list opens its own cursor, retries deadlocks and
  // closes the cursor.
  const int nResult = p->list(p, &oArray, &oKey, nullptr, nullptr, 0);
  Answer(pSession, &oArray, nResult == 0 ? KADU10_SRVREP_OK : KADU10_SRVREP_DB_CURSOR_FAILED, "ListTrack");
}

void ListLocationByDate(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  const KADUHISTORYWINDOW oWindow = KADU10RequestArgument<KADUHISTORYWINDOW>(pRequest);
  QELARRAY_CONTROL oArray;
  if (QELArray_Init(&oArray, sizeof(KADUHISTORYENTRY), kStep, kStep, 0, 0) != 1)
    return KADU10Answer(pSession, KADU10_SRVREP_OUTOFMEMORY, "ListLocationByDate");
  const uint32_t nCode = CollectEntries(&pCore->oTrack, oWindow, &oArray);
  Answer(pSession, &oArray, nCode, "ListLocationByDate");
}
