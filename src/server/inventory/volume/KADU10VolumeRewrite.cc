// Rewriting the offsite flag of a repository's volumes, the highest slot in
// use, and the volumes of one repository slot for the zone listing.
#include <endian.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "QEL/QELArray.h"
#include "db/KADU10DBRetry.h"
#include "db/KADU10DBTxnRules.h"
#include "inventory/volume/KADU10Volume.h"
#include "inventory/volume/KADU10VolumeIndex.h"
#include "inventory/volume/KADU10VolumeWalk.h"

namespace {

// Packs the three IDs into the repository index key, each copied within its own field's size.
KADU10VOLUME_REPOSITORYKEY RepositoryKey(const char* psCustomerID, const char* psMediaID, const char* psRepository) {
  KADU10VOLUME_REPOSITORYKEY o;
  KADU10VolumeCopyID(o.customerID, psCustomerID, sizeof(o.customerID));
  KADU10VolumeCopyID(o.mediaID, psMediaID, sizeof(o.mediaID));
  KADU10VolumeCopyID(o.repositoryID, psRepository, sizeof(o.repositoryID));
  return o;
}

// Visits the volumes of the repository (row 60); 0 or the error.
template <class Volume>
int EachInRepository(KADU10VOLUME_CONTROL* p, const char* psCustomerID, const char* psMediaID,
                     const char* psRepositoryID, const char* psFunction, Volume&& volume) {
  const KADU10VOLUME_REPOSITORYKEY oKey = RepositoryKey(psCustomerID, psMediaID, psRepositoryID);
  // The key size and the prefix are both the whole key, so the walk visits only the group that
  // equals this repository exactly and ends at the next key; each volume is passed with its
  // group's count.
  return KADU10VolumeWalkGroups(p->pRepository, &oKey, sizeof(oKey), sizeof(oKey), psFunction,
                                [&](const uint8_t*, DBC* pCursor, uint32_t nCount) {
                                  return KADU10VolumeWalkGroup(pCursor, [&](const KADUVOLSKey& k, const KADUVOLS& r) {
                                    return volume(k, r, nCount);
                                  });
                                });
}

// One volume in a transaction of its own, refused without the disk's
// reserve: 0 (rewritten, already so, or gone) or the failure.
int RewriteOffsite(DB* pDB, const KADUVOLSKey& oKey, bool bOffsite, bool* pbChanged) {
  // A writable copy, since the DBT points at it while the lookup may write into it.
  KADUVOLSKey oWrite = oKey;
  int nResult = 0;
  bool bChanged = false;
  const KADU10DB_TXNEND nEnd = KADU10DBRedo(
      pDB->get_env(pDB),
      [&](DB_TXN* pTxn) -> KADU10DB_ATTEMPT {
        // Reset on every attempt, so an attempt that is run again after an aborted one does not
        // report that earlier attempt's change.
        bChanged = false;
        KADUVOLS oRecord;
        DBT k = KADU10VolumeDBT(&oWrite, sizeof(oWrite));
        DBT d = KADU10VolumeDBT(&oRecord, sizeof(oRecord));
        // DB_RMW takes the write lock at the read, so the put below needs no lock upgrade; a
        // missing record ends the attempt with DB_NOTFOUND.
        if (int n = pDB->get(pDB, pTxn, &k, &d, DB_RMW); n != 0) return {n, false};
        // Already in the wanted state: the attempt ends with 0 and nothing is put.
        if ((KADU10VolumeHelper_CheckFlags(&oRecord.flags, KADUVOLFLAGS_ISOFFSITE) != 0) == bOffsite) return {0, false};
        if (bOffsite)
          KADU10VolumeHelper_SetFlags(&oRecord.flags, KADUVOLFLAGS_ISOFFSITE);
        else
          KADU10VolumeHelper_UnSetFlags(&oRecord.flags, KADUVOLFLAGS_ISOFFSITE);
        bChanged = true;
        const int n = pDB->put(pDB, pTxn, &k, &d, 0);
        return {n, n == 0};
      },
      &nResult);
  *pbChanged = nEnd == KADU10DB_TXNEND::Committed && nResult == 0 && bChanged;
  // Deleted since the walk: nothing left to rewrite.
  return nResult == DB_NOTFOUND ? 0 : nResult;
}

}  // namespace

// Collects keys in one read walk of the repository, then rewrites each volume in its own
// transaction. It returns how many volumes changed and leaves the final result in *pnResult when
// that is given. Only confirmed volumes whose offsite flag differs from nValue are collected.
uint32_t KADU10VolumeControl_ResetOffsiteFlag(KADU10VOLUME_CONTROL* p, const char* psCustomerID,
                                              const char* psMediaID, const char* psRepositoryID, int nValue,
                                              int* pnResult) {
  std::vector<KADUVOLSKey> aKeys;
  int nResult = EachInRepository(p, psCustomerID, psMediaID, psRepositoryID, "KADU10VolumeControl_ResetOffsiteFlag",
                                 [&](const KADUVOLSKey& oKey, const KADUVOLS& oRecord, uint32_t) {
                                   // Only those left to do: finishing a job that stopped,
                                   // or finding none, is a read of the repository.
                                   if (KADU10VolumeHelper_CheckFlags(&oRecord.flags, KADUVOLFLAGS_CONFIRMED) &&
                                       (KADU10VolumeHelper_CheckFlags(&oRecord.flags, KADUVOLFLAGS_ISOFFSITE) != 0) !=
                                           (nValue != 0))
                                     aKeys.push_back(oKey);
                                   return 0;
                                 });
  // A walk that found nothing is not an error.
  if (nResult == DB_NOTFOUND) nResult = 0;
  // There is work to do but no volume database to write it to.
  if (p->pVolume == nullptr && nResult == 0 && !aKeys.empty()) nResult = EINVAL;
  uint32_t nRewritten = 0;
  // As many transactions as volumes: each needs the reserve of its own.
  const KADU10DBRoomEach oRoom;
  // Stops at the first failure. Rewrites already committed stay, and they are counted in the
  // return value.
  for (size_t n = 0; nResult == 0 && n < aKeys.size(); ++n) {
    bool bChanged = false;
    nResult = RewriteOffsite(p->pVolume, aKeys[n], nValue != 0, &bChanged);
    if (bChanged) ++nRewritten;
  }
  if (pnResult != nullptr) *pnResult = nResult;
  return nRewritten;
}

// Returns the highest actual slot among the repository's volumes, for example 7 for slots 3, 7 and
// 5. It returns 0 when there are none, and the walk's result is dropped, so an error also yields
// whatever maximum was reached.
uint32_t KADU10VolumeControl_GetRepositoryMaxSlot(KADU10VOLUME_CONTROL* p, const char* psCustomerID,
                                                  const char* psMediaID, const char* psRepositoryID) {
  uint32_t nMax = 0;
  EachInRepository(p, psCustomerID, psMediaID, psRepositoryID, "KADU10VolumeControl_GetRepositoryMaxSlot",
                   [&](const KADUVOLSKey&, const KADUVOLS& oRecord, uint32_t) {
                     // Stored little-endian; converted before it is compared.
                     nMax = std::max(nMax, le32toh(oRecord.location[KADUVOLS_LOCATION_ACTUAL].co.slot));
                     return 0;
                   });
  return nMax;
}

// Appends one copy of pItem per volume stored under pItem's slot, with each copy's volume ID and
// flags, and returns how many were appended.
uint32_t KADU10Volume_ListZoneSlots(KADU10VOLUME_CONTROL*, DBC* pSlotCursor, KADUZONESLOTITEM* pItem,
                                    QELARRAY_CONTROL* pArray) {
  KADU10VOLUME_SLOTKEY oSlot;
  memcpy(oSlot.customerID, pItem->customerID, sizeof(oSlot.customerID));
  memcpy(oSlot.mediaID, pItem->mediaID, sizeof(oSlot.mediaID));
  memcpy(oSlot.repositoryID, pItem->repositoryID, sizeof(oSlot.repositoryID));
  oSlot.slot = pItem->slot;
  const KADU10VOLUME_SLOTENTRY oFrom = KADU10VolumeIndex_SlotEntry(oSlot, KADUVOLSKey{});
  // Without a cursor nothing is listed.
  if (pSlotCursor == nullptr) return 0;
  // The slot's entries from its lowest volume key on, while the slot stays.
  uint32_t nAppended = 0;
  for (uint32_t nStep = DB_SET_RANGE;; nStep = DB_NEXT) {
    // Refilled on every step, because each read overwrites the key buffer.
    KADU10VOLUME_SLOTENTRY oAt = oFrom;
    KADUVOLSKey oVolume;
    KADUVOLS oRecord;
    DBT k = KADU10VolumeDBT(&oAt, sizeof(oAt));
    DBT pk = KADU10VolumeDBT(&oVolume, sizeof(oVolume));
    DBT d = KADU10VolumeDBT(&oRecord, sizeof(oRecord));
    if (KADU10VolumeCursorPGet(pSlotCursor, &k, &pk, &d, nStep) != 0) break;
    // A key of another size or of another slot means the slot's entries are done.
    if (k.size != sizeof(oAt) || memcmp(oAt.slot, oFrom.slot, sizeof(oFrom.slot)) != 0) break;
    memcpy(pItem->volumeID, oVolume.volumeID, sizeof(pItem->volumeID));
    pItem->flags = oRecord.flags;
    // A running number kept little-endian: if count starts at 0, the appended items carry 1, 2, 3
    // and so on.
    pItem->count = htole16(static_cast<uint16_t>(le16toh(pItem->count) + 1));
    // A failed append ends the listing; the count covers only what was appended.
    if (pArray->append(pArray, pItem, "KADU10Volume_ListZoneSlots", __LINE__) == 0) break;
    ++nAppended;
  }
  return nAppended;
}
