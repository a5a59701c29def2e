/*
 * Sets up the repository area's function block and four rows: repositories, move totals, bad slots
 * and media totals. It also implements the block's calls. Validate reads a record by exact key;
 * Count walks a customer and media type. AddToMoveStats updates daily per-route timing inside the
 * caller's transaction, and IsSlotBlocked tests a bad-slot key. ListZoneSlots inverts the slot
 * ranges: it gathers every repository range in a zone as a claim and sweeps the zone's slots in
 * rising order. For each slot it asks the volume area which volumes occupy the matching repository
 * slot.
 */
#include "inventory/site/KADU10Repository.h"

#include <endian.h>
#include <syslog.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

#include "QEL/QELArray.h"
#include "QEL/QELDate.h"
#include "db/KADU10DB.h"
#include "db/KADU10DBCursor.h"
#include "db/KADU10DBRecordKey.h"
#include "db/KADU10DBRetry.h"
#include "inventory/site/KADU10RepositoryWalk.h"
#include "inventory/site/KADU10SlotRange.h"
#include "inventory/volume/KADU10Volume.h"
#include "inventory/volume/KADU10VolumeRules.h"
#include "kadu10/KADU10Codes.h"
#include "request/KADU10Session.h"

int KADU10RepositoryControl_Init(KADU10REPOSITORY_CONTROL* p, KADU10DB_CONTROL* pDB, KADU10VOLUME_CONTROL* pVolume) {
  assert(pDB != nullptr);
  syslog(LOG_INFO, "Initiating Repository Subsystem");
  memset(p, 0, sizeof(*p));
  p->pVolume = pVolume;
  p->validate = KADU10RepositoryControl_Validate;
  p->term = KADU10RepositoryControl_Term;
  p->isspecial = KADU10RepositoryControl_IsSpecial;
  p->count = KADU10RepositoryControl_Count;
  p->addtomovestats = KADU10RepositoryControl_AddToMoveStats;
  p->isslotblocked = KADU10RepositoryControl_IsSlotBlocked;
  p->listzoneslots = KADU10RepositoryControl_ListZoneSlots;
  const struct {
    DB** ppDB;
    uint32_t nRow;
  } aOpens[] = {{&p->pRepository, KADU10DB_ROW_REPOSITORY},
                {&p->pMoveTotals, KADU10DB_ROW_REPOSITORYMOVES},
                {&p->pBadSlots, KADU10DB_ROW_REPOSITORYBADSLOTS},
                {&p->pMediaTotals, KADU10DB_ROW_MEDIATOTALS}};
  for (const auto& o : aOpens)
    if ((*o.ppDB = pDB->open(pDB, nullptr, o.nRow)) == nullptr) return 0;
  return 1;
}

int KADU10RepositoryControl_Term(KADU10REPOSITORY_CONTROL* p) {
  syslog(LOG_INFO, "Terminating Repository Subsystem");
  KADU10DBClose(p->pRepository);
  KADU10DBClose(p->pMoveTotals);
  KADU10DBClose(p->pBadSlots);
  KADU10DBClose(p->pMediaTotals);
  p->pRepository = p->pMoveTotals = p->pBadSlots = p->pMediaTotals = nullptr;
  return 1;
}

namespace {

KADUREPOSITORYKEY MakeKey(const char* psCustomerID, const char* psMediaID, const char* psRepositoryID) {
  KADUREPOSITORYKEY o{};
  memcpy(o.customerID, psCustomerID, sizeof(o.customerID));
  memcpy(o.mediaID, psMediaID, sizeof(o.mediaID));
  // A null repository ID leaves those key bytes zero, for use as a prefix.
  if (psRepositoryID != nullptr) memcpy(o.repositoryID, psRepositoryID, sizeof(o.repositoryID));
  return o;
}

}  // namespace

int KADU10RepositoryControl_Validate(KADU10REPOSITORY_CONTROL* p, KADU10SESSION* pSession, const char* psCustomerID,
                                     const char* psMediaID, const char* psRepositoryID, KADUREPOSITORY* pRecord) {
  memset(pRecord, 0, sizeof(*pRecord));
  KADUREPOSITORYKEY oKey = MakeKey(psCustomerID, psMediaID, psRepositoryID);
  DB* pDB = p->pRepository;
  // An unopened row counts as a failure with EINVAL, and that also sets reply 5 when a session is
  // given.
  const int nResult = pDB == nullptr ? EINVAL : KADU10DBRetry(pDB->get_env(pDB), [&]() -> int {
    DBT k = KADU10DBUserMem(&oKey, sizeof(oKey));
    DBT d = KADU10DBUserMem(pRecord, sizeof(*pRecord));
    return pDB->get(pDB, nullptr, &k, &d, 0);
  });
  if (nResult != 0) {
    // The record is zeroed again, so a failed read never leaves partial bytes behind for the
    // caller.
    memset(pRecord, 0, sizeof(*pRecord));
    if (pSession != nullptr)
      pSession->getreplyarea(pSession, 0, 0, KADU10_SRVREP_UNKNOWN_REPOSITORYID, "KADU10RepositoryControl_Validate");
  }
  return nResult;
}

int KADU10RepositoryControl_IsSpecial(const char* psRepositoryID) {
  for (const char* psReserved : {"INIT", "NEXT", "HOME"})
    if (memcmp(psRepositoryID, psReserved, 4) == 0) return 1;
  return 0;
}

uint32_t KADU10RepositoryControl_Count(KADU10REPOSITORY_CONTROL* p, const char* psCustomerID, const char* psMediaID,
                                       uint32_t* pnReply) {
  const KADUREPOSITORYKEY oPrefix = MakeKey(psCustomerID, psMediaID, nullptr);
  KADU10DBCursor oCursor(p->pRepository, "KADU10RepositoryControl_Count");
  uint32_t nCount = 0;
  int nResult = EINVAL;
  if (oCursor.Open())
    nResult = KADU10RepositoryWalkCursor(oCursor.Get(), &oPrefix, 8, [&](const KADUREPOSITORYKEY&,
                                                                         const KADUREPOSITORY&) {
      ++nCount;
      return true;
    });
  if (pnReply != nullptr) *pnReply = nResult == 0 ? KADU10_SRVREP_OK : KADU10_SRVREP_DB_CURSOR_FAILED;
  return nCount;
}

int KADU10RepositoryControl_AddToMoveStats(KADU10REPOSITORY_CONTROL* p, KADU10DB_CONTROL*, const char* psCustomerID,
                                           const char* psMediaID, const char* psFromID, const char* psToID,
                                           uint32_t nStart, DB_TXN* pTxn) {
  // A volume that never started a move has no duration to count.
  if (nStart == 0) return 0;
  // Returns EINVAL when the move-totals row was never opened.
  if (p->pMoveTotals == nullptr) return EINVAL;
  const time_t tNow = time(nullptr);
  KADUREPOSITORYMOVEKEY oKey{};
  memcpy(oKey.customerID, psCustomerID, sizeof(oKey.customerID));
  memcpy(oKey.mediaID, psMediaID, sizeof(oKey.mediaID));
  QELTime2Date(&oKey.day, tNow);
  memcpy(oKey.fromID, psFromID, sizeof(oKey.fromID));
  memcpy(oKey.toID, psToID, sizeof(oKey.toID));
  KADUREPOSITORYMOVE oMove{};
  DB* pDB = p->pMoveTotals;
  DBT k = KADU10DBUserMem(&oKey, sizeof(oKey));
  DBT d = KADU10DBUserMem(&oMove, sizeof(oMove));
  // DB_RMW takes a write lock on the read, so two moves on the same route and day cannot both read
  // the old totals inside pTxn.
  int nResult = pDB->get(pDB, pTxn, &k, &d, DB_RMW);
  if (nResult == DB_NOTFOUND) {
    oMove = KADUREPOSITORYMOVE{};
    // A new record starts its shortest at the no-shortest marker, so the first duration always
    // replaces it.
    oMove.shortest = htole32(KADUREPOSITORYMOVE_NOSHORTEST);
  } else if (nResult != 0) {
    return nResult;
  }
  const int64_t nSeconds = static_cast<int64_t>(tNow) - static_cast<int64_t>(nStart);
  const auto nDuration = static_cast<uint32_t>(nSeconds);
  oMove.shortest = htole32(std::min(le32toh(oMove.shortest), nDuration));
  oMove.longest = htole32(std::max(le32toh(oMove.longest), nDuration));
  uint64_t nTotal;
  memcpy(&nTotal, &oMove.totalseconds, sizeof(nTotal));
  // Only a non-negative elapsed time is added to the total; totalseconds is copied through memcpy
  // rather than accessed in place.
  if (nSeconds >= 0) nTotal = htole64(le64toh(nTotal) + static_cast<uint64_t>(nSeconds));
  memcpy(&oMove.totalseconds, &nTotal, sizeof(nTotal));
  // The bucket is the hour of the day since the epoch: tNow % 86400 = 45000 lands in hour 12.
  uint32_t& nHour = oMove.hour[(tNow % 86400) / 3600];
  nHour = htole32(le32toh(nHour) + 1);
  k = KADU10DBUserMem(&oKey, sizeof(oKey));
  d = KADU10DBUserMem(&oMove, sizeof(oMove));
  return pDB->put(pDB, pTxn, &k, &d, 0);
}

int KADU10RepositoryControl_IsSlotBlocked(KADU10REPOSITORY_CONTROL* p, void*, const char* psCustomerID,
                                          const char* psMediaID, const char* psRepositoryID, int32_t nSlot) {
  KADUREPOSITORYBADSLOTKEY oKey{};
  oKey.repository = MakeKey(psCustomerID, psMediaID, psRepositoryID);
  oKey.slot = static_cast<int32_t>(htole32(static_cast<uint32_t>(nSlot)));
  DB* pDB = p->pBadSlots;
  // With no bad-slot row, every slot answers 1.
  if (pDB == nullptr) return 1;
  const int nResult = KADU10DBRetry(pDB->get_env(pDB), [&]() -> int {
    DBT k = KADU10DBUserMem(&oKey, sizeof(oKey));
    DBT d = {};
    // A zero-length partial read only tests that the key exists. The result is 0 when the bad-slot
    // row holds the key, and 1 when it does not or on any read error.
    d.flags = DB_DBT_USERMEM | DB_DBT_PARTIAL;
    return pDB->get(pDB, nullptr, &k, &d, 0);
  });
  return nResult == 0 ? 0 : 1;
}

namespace {

// One range of the zone that some repository claims.
struct Claim {
  KADUREPOSITORYKEY key;
  int64_t nFirst;
  int64_t nLast;
  // Adds the sizes of every earlier range of the record, whatever their zones, so the repository
  // slot number can be derived from a zone slot.
  uint64_t nBefore;  // slots of the repository's earlier ranges
  size_t nOrder;     // place in the walk: repositories in key order, ranges in array order
};

int CollectClaims(DBC* pCursor, uint32_t nZone, std::vector<Claim>* pClaims) {
  // Walks every repository record with no prefix, so claims from all customers and media types
  // meet in the zone.
  return KADU10RepositoryWalkCursor(pCursor, nullptr, 0, [&](const KADUREPOSITORYKEY& oKey,
                                                              const KADUREPOSITORY& oRecord) {
    uint64_t nBefore = 0;
    for (const KADUREPOSITORYRANGE& o : oRecord.range) {
      const uint64_t nSize = KADU10SlotRange_Size(o);
      if (nSize != 0 && le32toh(o.zone) == nZone) {
        // The first zone slot is read as signed 32 bits and widened, so nFirst + nSize - 1 cannot
        // overflow.
        const auto nFirst = static_cast<int32_t>(le32toh(static_cast<uint32_t>(o.first)));
        // Example: ranges of size 10 in zone 2, then size 5 from slot 100 in zone 3. For zone 3
        // this gives the claim 100-104 with nBefore 10.
        pClaims->push_back({oKey, nFirst, nFirst + static_cast<int64_t>(nSize) - 1, nBefore, pClaims->size()});
      }
      nBefore += nSize;
    }
    return true;
  });
}

// The claims that hold each zone slot as the slots rise, in walk order: a
// slot costs only the claims that hold it, however many the zone has.
class ClaimSweep {
 public:
  explicit ClaimSweep(std::vector<Claim> aClaims) : aClaims_(std::move(aClaims)) {
    // A stable sort keeps walk order among claims that start at the same slot.
    std::stable_sort(aClaims_.begin(), aClaims_.end(),
                     [](const Claim& a, const Claim& b) { return a.nFirst < b.nFirst; });
  }
  // Slots must be asked for in rising order.
  const std::vector<const Claim*>& Holding(int64_t z) {
    // Drops the claims that end before z, then admits the ones that start by z. A claim already
    // over when reached is skipped for good, which is correct only because z never falls.
    std::erase_if(aHolding_, [z](const Claim* c) { return c->nLast < z; });
    for (; nNext_ < aClaims_.size() && aClaims_[nNext_].nFirst <= z; ++nNext_) {
      const Claim* c = &aClaims_[nNext_];
      if (c->nLast < z) continue;
      // Inserting by nOrder keeps the held claims in walk order, so items come out in the same
      // order for every slot.
      aHolding_.insert(std::upper_bound(aHolding_.begin(), aHolding_.end(), c,
                                        [](const Claim* a, const Claim* b) { return a->nOrder < b->nOrder; }),
                       c);
    }
    return aHolding_;
  }

 private:
  std::vector<Claim> aClaims_;
  size_t nNext_ = 0;
  std::vector<const Claim*> aHolding_;
};

}  // namespace

uint32_t KADU10RepositoryControl_ListZoneSlots(KADU10REPOSITORY_CONTROL* p, DBC* pSlotCursor, DBC* pRepositoryCursor,
                                               uint32_t nZone, const KADUZONE* pZone, int64_t nFirst, int64_t nLast,
                                               uint32_t nMaxItems, int64_t* pnNext, QELARRAY_CONTROL* pArray) {
  *pnNext = 0;
  std::vector<Claim> aClaims;
  if (CollectClaims(pRepositoryCursor, nZone, &aClaims) != 0) return KADU10_SRVREP_DB_CURSOR_FAILED;
  ClaimSweep oSweep(std::move(aClaims));
  KADU10VOLUME_CONTROL* pVolume = p->pVolume;
  for (int64_t z = nFirst; z <= nLast; ++z) {
    // The limit is tested only before each zone slot, so one slot's items may pass nMaxItems.
    // *pnNext then names the slot to resume at, and stays 0 when the range is finished.
    if (pArray->oAttr.nUsed >= nMaxItems) {
      *pnNext = z;
      return KADU10_SRVREP_OK;
    }
    KADUZONESLOTITEM oEmpty{};
    // The bare item carries only the zone's mapping of z; it is reported when no claim holds the
    // slot.
    oEmpty.zoneslot = static_cast<int32_t>(htole32(static_cast<uint32_t>(KADU10GetVSlot(pZone, static_cast<uint32_t>(z)))));
    bool bHeld = false;
    for (const Claim* c : oSweep.Holding(z)) {
      // Example from the claim 100-104 with nBefore 10: zone slot 102 maps to repository slot 10 +
      // (102 - 100 + 1) = 13.
      const uint64_t nSlot = c->nBefore + static_cast<uint64_t>(z - c->nFirst + 1);
      if (nSlot > UINT32_MAX) continue;
      bHeld = true;
      KADUZONESLOTITEM oItem = oEmpty;
      memcpy(oItem.customerID, c->key.customerID, sizeof(oItem.customerID));
      memcpy(oItem.mediaID, c->key.mediaID, sizeof(oItem.mediaID));
      memcpy(oItem.repositoryID, c->key.repositoryID, sizeof(oItem.repositoryID));
      oItem.slot = htole32(static_cast<uint32_t>(nSlot));
      const uint32_t nBefore = pArray->oAttr.nUsed;
      const uint32_t nFound = pVolume != nullptr ? pVolume->listzoneslots(pVolume, pSlotCursor, &oItem, pArray) : 0;
      // If the array grew by other than the reported count, an append inside the volume area
      // failed, and this is answered as out of memory.
      if (pArray->oAttr.nUsed != nBefore + nFound) return KADU10_SRVREP_OUTOFMEMORY;
      // A held slot with no volume still yields one item naming its repository and slot.
      if (nFound == 0 && pArray->append(pArray, &oItem, "KADU10RepositoryControl_ListZoneSlots", __LINE__) != 1)
        return KADU10_SRVREP_OUTOFMEMORY;
    }
    if (!bHeld && pArray->append(pArray, &oEmpty, "KADU10RepositoryControl_ListZoneSlots", __LINE__) != 1)
      return KADU10_SRVREP_OUTOFMEMORY;
  }
  return KADU10_SRVREP_OK;
}
