/*
 * Handles the zone requests: add or update, get, list, resolve a zone slot to a repository slot,
 * the zone map, and the listing of a zone's slots. Each handler first validates the request
 * through KADU10ValidateRequest, reads its little-endian argument, and answers through the
 * session. Zones are shared by customers, so the usage and slot listings mask the customer, and in
 * slot listings the volume, of entries the session may not read. Reads and writes of single zone
 * records go through the generic database operation, filled by ZoneOperation. Computed usage
 * counts are added only to the copies that are sent back.
 */
#include "inventory/site/KADU10ZoneRequests.h"

#include <endian.h>

#include <algorithm>
#include <cstring>

#include "KADU10Core.h"
#include "QEL/QELArray.h"
#include "db/KADU10DBCursor.h"
#include "db/KADU10DBRecord.h"
#include "inventory/site/KADU10RepositoryWalk.h"
#include "inventory/site/KADU10SlotRange.h"
#include "kadu10/KADU10Codes.h"
#include "request/KADU10RequestArgument.h"
#include "session/KADU10Validate.h"

namespace {

// One reply holds at most this many slot items (4 MB); a longer list stops
// at a slot boundary and names the next slot in misc, where a client goes on.
constexpr uint32_t kSlotItemsMax = 100000;

// Stored slot bounds are little-endian signed 32-bit values, so the bytes are swapped as unsigned
// and then reinterpreted.
int32_t Signed(int32_t nStored) { return static_cast<int32_t>(le32toh(static_cast<uint32_t>(nStored))); }

bool MayRead(KADU10SESSION* pSession, const char* psCustomer) {
  uint32_t nRC = 0;
  // Only a return of 1 grants read access; the reason code in nRC is not used.
  return KADU10AllowCustomer(psCustomer, pSession->pAccess, pSession->nAccessCount, KADU_ACCESS_READ, &nRC) == 1;
}

bool IsEmptyID(const char* psID) {
  // Checks exactly 4 bytes; a customer ID that is all zero marks an entry that no customer owns.
  return std::all_of(psID, psID + 4, [](char c) { return c == 0; });
}

// The operation keeps only the pointer to the zone number, so that number must live until the
// operation is done.
KADU10DB_OPERATION ZoneOperation(KADU10CORE_CONTROL* pCore, KADU10SESSION* pSession, const uint32_t* pZone) {
  KADU10DB_OPERATION o = {};
  o.pCore = pCore;
  o.pSession = pSession;
  o.nRow = KADU10DB_ROW_ZONE;
  o.pKey = pZone;
  return o;
}

// These counts are computed on each call from the repository ranges and written into the reply
// copy in little-endian order.
void FillUsage(KADU10CORE_CONTROL* pCore, uint32_t nZone, KADUZONE* pRecord) {
  uint16_t nConflicts = 0;
  uint16_t nGaps = 0;
  uint32_t nFree = 0;
  CountZoneUsage(&pCore->oZone, pCore->oRepository.pRepository, nZone, &nConflicts, &nGaps, &nFree);
  pRecord->conflicts = htole16(nConflicts);
  pRecord->gaps = htole16(nGaps);
  pRecord->freeslots = htole32(nFree);
}

// pNew is the record about to be answered, so the usage counts appear only in the reply.
uint32_t GetZoneExit(KADU10DB_EXIT* pExit) {
  FillUsage(pExit->pCore, *static_cast<const uint32_t*>(pExit->pKey), static_cast<KADUZONE*>(pExit->pNew));
  return KADU10_SRVREP_OK;
}

}  // namespace

void PutZone(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  KADUZONEEx oArg = KADU10RequestArgument<KADUZONEEx>(pRequest);
  const uint32_t nZone = le32toh(oArg.zone);
  const int32_t nFirst = Signed(oArg.rec.firstslot);
  const int32_t nLast = Signed(oArg.rec.lastslot);
  // Example: first 0, or first 10 with last 5, is refused before any database access.
  if (nFirst < 1 || nLast < nFirst) return KADU10Answer(pSession, KADU10_SRVREP_INVALID_VALUE, "PutZone");
  KADU10ZONE_CONTROL* p = &pCore->oZone;
  // Only an existing zone is checked against repository ranges. For zone 0 the check is skipped
  // and the write goes without KADU10DB_WRITE_COMPARE.
  if (nZone != 0) {
    const uint32_t nCode = p->validateslotrange(p, nZone, nFirst, nLast, pCore->oRepository.pRepository);
    if (nCode != KADU10_SRVREP_OK) return KADU10Answer(pSession, nCode, "PutZone");
  }
  KADUZONE oOld;
  KADU10DB_OPERATION oOp = ZoneOperation(pCore, pSession, &nZone);
  oOp.oWrite.pRecord = &oArg.rec;
  oOp.oWrite.pStamp = &oArg.rec.update;
  oOp.oWrite.pOld = &oOld;
  oOp.oWrite.nFlags = nZone != 0 ? KADU10DB_WRITE_COMPARE : 0;
  KADU10DBWrite(p->pZone, &oOp);
}

void GetZone(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  const uint32_t nZone = le32toh(KADU10RequestArgument<uint32_t>(pRequest));
  // Zone 0 has no record, so its answer is built here without a database read. The name gets 7
  // bytes and no terminator.
  if (nZone == 0) {
    KADU10REP* pReply = pSession->getreplyarea(pSession, 1, sizeof(KADUZONE), KADU10_SRVREP_OK, "GetZone");
    if (pReply != nullptr) memcpy(static_cast<KADUZONE*>(pReply->var.address)->name, "UNKNOWN", 7);
    return;
  }
  KADU10DB_OPERATION oOp = ZoneOperation(pCore, pSession, &nZone);
  oOp.oRead.pExit = GetZoneExit;
  KADU10DBGet(pCore->oZone.pZone, &oOp);
}

void ListZone(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  uint32_t nMode = 0;
  uint32_t nSize = 0;
  KADU10SetExtractMode(pRequest->flags, &nMode, &nSize, sizeof(KADUZONESHORTITEM), sizeof(KADUZONESHORTITEM),
                       sizeof(KADUZONEEx));
  // Mode 0 answers OK with no items.
  if (nMode == 0) return KADU10Answer(pSession, KADU10_SRVREP_OK, "ListZone");
  KADU10ZONE_CONTROL* p = &pCore->oZone;
  QELARRAY_CONTROL oArray;
  const uint32_t nRecords = p->pZone != nullptr ? KADU10DBCount(p->pZone) : 0;
  if (QELArray_Init(&oArray, nSize, std::max<uint32_t>(nRecords, 1), 10, 0, 0) != 1)
    return KADU10Answer(pSession, KADU10_SRVREP_OUTOFMEMORY, "ListZone");
  // Zone numbers are read upward from 1 until the first missing record, so zones after a missing
  // number are not listed. The nZone != 0 test ends the loop if the counter wraps.
  for (uint32_t nZone = 1; nZone != 0; ++nZone) {
    KADUZONE oZone;
    if (p->validate(p, nZone, nullptr, &oZone) != 0) break;
    int nAppended = 0;
    // Mode 2 sends each full record with its usage counts, which builds one zone map per zone. Any
    // other mode sends the short item.
    if (nMode == 2) {
      KADUZONEEx oItem{htole32(nZone), oZone};
      FillUsage(pCore, nZone, &oItem.rec);
      nAppended = oArray.append(&oArray, &oItem, "ListZone", __LINE__);
    } else {
      KADUZONESHORTITEM oItem{};
      oItem.zone = htole32(nZone);
      oItem.levels = oZone.levels;
      memcpy(oItem.description, oZone.description, sizeof(oItem.description));
      memcpy(oItem.name, oZone.name, sizeof(oItem.name));
      nAppended = oArray.append(&oArray, &oItem, "ListZone", __LINE__);
    }
    if (nAppended != 1) {
      oArray.term(&oArray);
      return KADU10Answer(pSession, KADU10_SRVREP_OUTOFMEMORY, "ListZone");
    }
  }
  pSession->getreplyarea2(pSession, &oArray, KADU10_SRVREP_OK, "ListZone", 1);
}

void ResolveZone(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  const KADUZONERESOLVE oArg = KADU10RequestArgument<KADUZONERESOLVE>(pRequest);
  const uint32_t nZone = le32toh(oArg.zone);
  const int32_t nZoneSlot = Signed(oArg.zoneslot);
  KADUCOORD oFound{};
  bool bFound = false;
  KADU10DBCursor oCursor(pCore->oRepository.pRepository, "ResolveZone");
  if (oCursor.Open()) {
    KADUREPOSITORYKEY oPrefix{};
    memcpy(oPrefix.customerID, oArg.customerID, sizeof(oPrefix.customerID));
    memcpy(oPrefix.mediaID, oArg.mediaID, sizeof(oPrefix.mediaID));
    // The 8-byte prefix covers the customer and media fields of the key, so only that customer's
    // repositories of that media are searched, in key order. The first one that holds the zone
    // slot wins.
    KADU10RepositoryWalkCursor(oCursor.Get(), &oPrefix, 8, [&](const KADUREPOSITORYKEY& oKey,
                                                               const KADUREPOSITORY& oRecord) {
      const auto oSlot = KADU10SlotRange_Resolve(oRecord, nZone, nZoneSlot);
      if (!oSlot) return true;
      memcpy(oFound.repositoryID, oKey.repositoryID, sizeof(oFound.repositoryID));
      oFound.slot = htole32(*oSlot);
      bFound = true;
      return false;
    });
  }
  // A cursor that fails to open gives the same resolve failure as a slot that no repository holds.
  if (!bFound) return KADU10Answer(pSession, KADU10_SRVREP_RESOLVE_FAILED, "ResolveZone");
  KADU10REP* pReply = pSession->getreplyarea(pSession, 1, sizeof(oFound), KADU10_SRVREP_OK, "ResolveZone");
  if (pReply != nullptr) memcpy(pReply->var.address, &oFound, sizeof(oFound));
}

void ListZoneUsage(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  const uint32_t nZone = le32toh(KADU10RequestArgument<uint32_t>(pRequest));
  KADU10ZONE_CONTROL* p = &pCore->oZone;
  QELARRAY_CONTROL oMap;
  const uint32_t nCode = p->mapzone(p, nZone, pCore->oRepository.pRepository, &oMap);
  if (nCode != KADU10_SRVREP_OK) return KADU10Answer(pSession, nCode, "ListZoneUsage");
  auto* pElements = static_cast<KADUZONEMAPELEMENT*>(oMap.pArray);
  for (uint32_t i = 0; i < oMap.oAttr.nUsed; ++i) {
    KADUZONEMAPELEMENT& e = pElements[i];
    // Gaps have no owner and are left as they are. For claims and conflicts, only the customer is
    // masked; the media and repository IDs stay.
    if (le32toh(e.type) != KADUZONEMAP_GAP && !MayRead(pSession, e.customerID)) memcpy(e.customerID, "****", 4);
  }
  pSession->getreplyarea2(pSession, &oMap, KADU10_SRVREP_OK, "ListZoneUsage", 1);
}

void ListZoneSlots(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  const KADUZONESLOTSREQUEST oArg = KADU10RequestArgument<KADUZONESLOTSREQUEST>(pRequest);
  const uint32_t nZone = le32toh(oArg.zone);
  KADU10ZONE_CONTROL* p = &pCore->oZone;
  KADUZONE oZone;
  if (p->validate(p, nZone, pSession, &oZone) != 0) return;
  // 64 bits: a zone may end at the largest slot number.
  const int64_t nFirst = std::max<int64_t>(le32toh(oArg.first), Signed(oZone.firstslot));
  const int64_t nLast = std::min<int64_t>(le32toh(oArg.last), Signed(oZone.lastslot));
  if (nLast < nFirst) return KADU10Answer(pSession, KADU10_SRVREP_OK, "ListZoneSlots");
  QELARRAY_CONTROL oArray;
  // The initial capacity is the slot count plus 1000, capped at the per-reply maximum of 100000
  // items.
  const auto nInitial = static_cast<uint32_t>(std::min<int64_t>(nLast - nFirst + 1000, kSlotItemsMax));
  if (QELArray_Init(&oArray, sizeof(KADUZONESLOTITEM), nInitial, 1000, 0, 0) != 1)
    return KADU10Answer(pSession, KADU10_SRVREP_OUTOFMEMORY, "ListZoneSlots");
  KADU10DBCursor oSlots(pCore->oVolume.pSlot, "ListZoneSlots");
  KADU10DBCursor oRepositories(pCore->oRepository.pRepository, "ListZoneSlots");
  uint32_t nCode = KADU10_SRVREP_DB_CURSOR_FAILED;
  int64_t nNext = 0;
  // Both the slot and the repository cursors must open; otherwise the answer is the cursor-failure
  // code.
  if (oSlots.Open() && oRepositories.Open()) {
    KADU10REPOSITORY_CONTROL* pRepository = &pCore->oRepository;
    nCode = pRepository->listzoneslots(pRepository, oSlots.Get(), oRepositories.Get(), nZone, &oZone, nFirst, nLast,
                                       kSlotItemsMax, &nNext, &oArray);
  }
  if (nCode != KADU10_SRVREP_OK) {
    oArray.term(&oArray);
    return KADU10Answer(pSession, nCode, "ListZoneSlots");
  }
  // Zones are shared: the volumes of customers the session may not read
  // show neither their owner nor their serial.
  auto* pItems = static_cast<KADUZONESLOTITEM*>(oArray.pArray);
  for (uint32_t i = 0; i < oArray.oAttr.nUsed; ++i) {
    KADUZONESLOTITEM& o = pItems[i];
    // Entries with an empty customer have no owner and are left visible.
    if (IsEmptyID(o.customerID) || MayRead(pSession, o.customerID)) continue;
    memcpy(o.customerID, "****", 4);
    memset(o.volumeID, 0, sizeof(o.volumeID));
    memset(&o.flags, 0, sizeof(o.flags));
  }
  KADU10REP* pReply = pSession->getreplyarea2(pSession, &oArray, KADU10_SRVREP_OK, "ListZoneSlots", 1);
  // nNext is set by listzoneslots and sent back in misc.
  if (pReply != nullptr) pReply->misc = static_cast<uint32_t>(nNext);
}
