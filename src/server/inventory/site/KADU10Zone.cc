/*
 * Owns the zone row and builds zone maps from the repository database. Init fills a control block
 * with the zone database handle and function pointers, and callers then go through those pointers.
 * MapZone walks every repository record, collects the used ranges that lie in the zone as claims,
 * and then has MapClaims mark overlaps and add the uncovered stretches as gaps. CountZoneUsage
 * reduces such a map to three counters. ValidateSlotRange uses the same walk to refuse shrinking a
 * zone below a repository range.
 */
#include "inventory/site/KADU10Zone.h"

#include <endian.h>
#include <syslog.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <vector>

#include "QEL/QELArray.h"
#include "db/KADU10DB.h"
#include "db/KADU10DBCursor.h"
#include "db/KADU10DBRecordKey.h"
#include "db/KADU10DBRetry.h"
#include "inventory/site/KADU10RepositoryWalk.h"
#include "inventory/site/KADU10SlotRange.h"
#include "kadu10/KADU10Codes.h"
#include "request/KADU10Session.h"

// Zeroes the block first, so every member not set below starts null. Returns 1 only when the zone
// row opened; the function pointers are set either way.
int KADU10ZoneControl_Init(KADU10ZONE_CONTROL* p, KADU10DB_CONTROL* pDB) {
  assert(pDB != nullptr);
  syslog(LOG_INFO, "Initiating Zone Management Subsystem");
  memset(p, 0, sizeof(*p));
  p->pDBControl = pDB;
  p->pZone = pDB->open(pDB, nullptr, KADU10DB_ROW_ZONE);
  p->term = KADU10ZoneControl_Term;
  p->validate = KADU10ZoneControl_Validate;
  p->validateslotrange = KADU10ZoneControl_ValidateSlotRange;
  p->mapzone = KADU10ZoneControl_MapZone;
  return p->pZone != nullptr ? 1 : 0;
}

// Nulls pZone after closing it, so a later Validate answers EINVAL instead of using a closed
// handle.
int KADU10ZoneControl_Term(KADU10ZONE_CONTROL* p) {
  syslog(LOG_INFO, "Terminating Zone Management Subsystem");
  KADU10DBClose(p->pZone);
  p->pZone = nullptr;
  return 1;
}

// The zone number is the queue record number. Zone 0 is never looked up and fails as DB_NOTFOUND.
int KADU10ZoneControl_Validate(KADU10ZONE_CONTROL* p, uint32_t nZone, KADU10SESSION* pSession, KADUZONE* pRecord) {
  memset(pRecord, 0, sizeof(*pRecord));
  DB* pDB = p->pZone;
  db_recno_t nRecord = nZone;
  int nResult = DB_NOTFOUND;
  if (pDB == nullptr)
    nResult = EINVAL;
  else if (nZone != 0)
    nResult = KADU10DBRetry(pDB->get_env(pDB), [&]() -> int {
      DBT k = KADU10DBUserMem(&nRecord, sizeof(nRecord));
      DBT d = KADU10DBUserMem(pRecord, sizeof(*pRecord));
      return pDB->get(pDB, nullptr, &k, &d, 0);
    });
  // The record is cleared again on failure so that a partial read leaves nothing behind. Every
  // failure, including a missing database, answers the unknown-zone code when a session is given.
  if (nResult != 0) {
    memset(pRecord, 0, sizeof(*pRecord));
    if (pSession != nullptr)
      pSession->getreplyarea(pSession, 0, 0, KADU10_SRVREP_UNKNOWN_ZONE, "KADU10ZoneControl_Validate");
  }
  return nResult;
}

// Walks the whole repository database and stops at the first used range of this zone whose last
// slot lies above nLast. Example: with a range 50..120 in the zone, nLast 100 fails and nLast 120
// passes.
uint32_t KADU10ZoneControl_ValidateSlotRange(KADU10ZONE_CONTROL*, uint32_t nZone, int32_t, int32_t nLast,
                                             DB* pRepository) {
  KADU10DBCursor oCursor(pRepository, "KADU10ZoneControl_ValidateSlotRange");
  if (!oCursor.Open()) return KADU10_SRVREP_DB_CURSOR_FAILED;
  bool bBeyond = false;
  const int nResult = KADU10RepositoryWalkCursor(oCursor.Get(), nullptr, 0, [&](const KADUREPOSITORYKEY&,
                                                                                  const KADUREPOSITORY& oRecord) {
    for (const KADUREPOSITORYRANGE& o : oRecord.range) {
      if (le32toh(o.zone) != nZone || KADU10SlotRange_Size(o) == 0) continue;
      if (static_cast<int32_t>(le32toh(static_cast<uint32_t>(o.last))) > nLast) bBeyond = true;
    }
    return !bBeyond;
  });
  if (nResult != 0) return KADU10_SRVREP_DB_CURSOR_FAILED;
  return bBeyond ? KADU10_SRVREP_FAILED_DEPENDENCY : KADU10_SRVREP_OK;
}

namespace {

// Gap elements carry no customer, media or repository ID. Their bounds are stored little-endian
// like those of claims.
KADUZONEMAPELEMENT Gap(int64_t nFirst, int64_t nLast) {
  KADUZONEMAPELEMENT o{};
  o.first = static_cast<int32_t>(htole32(static_cast<uint32_t>(nFirst)));
  o.last = static_cast<int32_t>(htole32(static_cast<uint32_t>(nLast)));
  o.type = htole32(KADUZONEMAP_GAP);
  return o;
}

int32_t First(const KADUZONEMAPELEMENT& o) { return static_cast<int32_t>(le32toh(static_cast<uint32_t>(o.first))); }
int32_t Last(const KADUZONEMAPELEMENT& o) { return static_cast<int32_t>(le32toh(static_cast<uint32_t>(o.last))); }

// Claims sorted by first slot in, conflicts marked and gaps added, sorted
// again by first slot.
void MapClaims(std::vector<KADUZONEMAPELEMENT>* pMap, int64_t nZoneFirst, int64_t nZoneLast) {
  auto byFirst = [](const KADUZONEMAPELEMENT& a, const KADUZONEMAPELEMENT& b) { return First(a) < First(b); };
  std::stable_sort(pMap->begin(), pMap->end(), byFirst);
  std::vector<KADUZONEMAPELEMENT> aGaps;
  // Starting at INT64_MIN means the first claim can never be a conflict.
  int64_t nHighest = INT64_MIN;  // highest last slot of the claims visited
  int64_t nNext = nZoneFirst;    // first zone slot not yet covered
  for (KADUZONEMAPELEMENT& o : *pMap) {
    if (First(o) <= nHighest) o.type = htole32(KADUZONEMAP_CONFLICT);
    nHighest = std::max(nHighest, static_cast<int64_t>(Last(o)));
    // The nNext <= nZoneLast test stops gaps from being made past the zone's end when claims lie
    // beyond it. Claims that start before the zone's first slot never open a gap.
    if (First(o) > nNext && nNext <= nZoneLast) aGaps.push_back(Gap(nNext, std::min<int64_t>(First(o) - 1, nZoneLast)));
    nNext = std::max(nNext, static_cast<int64_t>(Last(o)) + 1);
  }
  if (nNext <= nZoneLast) aGaps.push_back(Gap(nNext, nZoneLast));
  pMap->insert(pMap->end(), aGaps.begin(), aGaps.end());
  std::stable_sort(pMap->begin(), pMap->end(), byFirst);
}

}  // namespace

// Validates the zone without a session, so an unknown zone only returns the code and sends no
// reply. The claims keep their stored little-endian bounds and are decoded only by MapClaims.
uint32_t KADU10ZoneControl_MapZone(KADU10ZONE_CONTROL* p, uint32_t nZone, DB* pRepository, QELARRAY_CONTROL* pArray) {
  KADUZONE oZone;
  if (KADU10ZoneControl_Validate(p, nZone, nullptr, &oZone) != 0) return KADU10_SRVREP_UNKNOWN_ZONE;
  KADU10DBCursor oCursor(pRepository, "KADU10ZoneControl_MapZone");
  if (!oCursor.Open()) return KADU10_SRVREP_DB_CURSOR_FAILED;
  std::vector<KADUZONEMAPELEMENT> aMap;
  const int nResult = KADU10RepositoryWalkCursor(oCursor.Get(), nullptr, 0, [&](const KADUREPOSITORYKEY& oKey,
                                                                                  const KADUREPOSITORY& oRecord) {
    for (const KADUREPOSITORYRANGE& o : oRecord.range) {
      if (le32toh(o.zone) != nZone || KADU10SlotRange_Size(o) == 0) continue;
      KADUZONEMAPELEMENT e{};
      memcpy(e.customerID, oKey.customerID, sizeof(e.customerID));
      memcpy(e.mediaID, oKey.mediaID, sizeof(e.mediaID));
      memcpy(e.repositoryID, oKey.repositoryID, sizeof(e.repositoryID));
      e.first = o.first;
      e.last = o.last;
      e.type = htole32(KADUZONEMAP_CLAIM);
      aMap.push_back(e);
    }
    return true;
  });
  if (nResult != 0) return KADU10_SRVREP_DB_CURSOR_FAILED;
  MapClaims(&aMap, static_cast<int32_t>(le32toh(static_cast<uint32_t>(oZone.firstslot))),
            static_cast<int32_t>(le32toh(static_cast<uint32_t>(oZone.lastslot))));
  // Room for at least 1000 elements is reserved even for a small map.
  if (QELArray_Init(pArray, sizeof(KADUZONEMAPELEMENT), std::max<uint32_t>(1000, aMap.size()), 100, 0, 0) != 1)
    return KADU10_SRVREP_OUTOFMEMORY;
  for (const KADUZONEMAPELEMENT& e : aMap) {
    // If an append fails, the array is ended here, so the caller receives no array to end.
    if (pArray->append(pArray, &e, "KADU10ZoneControl_MapZone", __LINE__) != 1) {
      pArray->term(pArray);
      return KADU10_SRVREP_OUTOFMEMORY;
    }
  }
  return KADU10_SRVREP_OK;
}

// Builds the full map and only counts it. The free slots are summed in 64 bits, and each result
// saturates at its field width, 65535 or 4294967295.
void CountZoneUsage(KADU10ZONE_CONTROL* p, DB* pRepository, uint32_t nZone, uint16_t* pnConflicts, uint16_t* pnGaps,
                    uint32_t* pnFreeSlots) {
  *pnConflicts = *pnGaps = 0;
  *pnFreeSlots = 0;
  QELARRAY_CONTROL oMap;
  if (KADU10ZoneControl_MapZone(p, nZone, pRepository, &oMap) != KADU10_SRVREP_OK) return;
  uint64_t nFree = 0;
  uint32_t nConflicts = 0;
  uint32_t nGaps = 0;
  const auto* pElements = static_cast<const KADUZONEMAPELEMENT*>(oMap.pArray);
  for (uint32_t i = 0; i < oMap.oAttr.nUsed; ++i) {
    const KADUZONEMAPELEMENT& e = pElements[i];
    if (le32toh(e.type) == KADUZONEMAP_CONFLICT) ++nConflicts;
    if (le32toh(e.type) != KADUZONEMAP_GAP) continue;
    ++nGaps;
    nFree += static_cast<uint64_t>(static_cast<int64_t>(Last(e)) - First(e) + 1);
  }
  oMap.term(&oMap);
  *pnConflicts = static_cast<uint16_t>(std::min<uint32_t>(nConflicts, UINT16_MAX));
  *pnGaps = static_cast<uint16_t>(std::min<uint32_t>(nGaps, UINT16_MAX));
  *pnFreeSlots = static_cast<uint32_t>(std::min<uint64_t>(nFree, UINT32_MAX));
}
