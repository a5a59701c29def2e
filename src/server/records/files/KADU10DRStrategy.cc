/*
 * Keeps DR strategy records and their item keys in two Berkeley DB tables opened at Init, and
 * serves them through the function table Init fills. Each item key begins with its strategy key
 * (Customer-ID and little-endian number), so a strategy's items are found by a walk over that
 * prefix. An item check reads the volume, then the repository of the volume's actual location, and
 * requires that repository to be off site. CustomerStatus walks a customer's strategies, skips
 * excluded and latent ones, and counts each remaining one's items through CountItems; the strategy
 * number also serves as its time in seconds.
 */
#include "records/files/KADU10DRStrategy.h"

#include <endian.h>
#include <syslog.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "db/KADU10DB.h"
#include "db/KADU10DBRecordKey.h"
#include "db/KADU10DBRetry.h"
#include "inventory/KADU10PrefixWalk.h"
#include "inventory/site/KADU10Repository.h"
#include "inventory/volume/KADU10Volume.h"
#include "kadu10/KADU10Codes.h"
#include "request/KADU10Session.h"

namespace {

// Stands both for "no strategy counted" and for the cap on days.
constexpr uint32_t kNoDays = 65535;
constexpr uint32_t kSecondsPerDay = 86400;

KADUDRSTRATEGYKey StrategyKey(const char* psCustomerID, uint32_t nNumber) {
  KADUDRSTRATEGYKey o{};
  memcpy(o.customerID, psCustomerID, sizeof(o.customerID));
  o.number = htole32(nNumber);
  return o;
}

// Saturates instead of truncating: 70000 becomes 65535.
uint16_t Cap(uint32_t n) { return static_cast<uint16_t>(std::min<uint32_t>(n, 65535)); }

// Adapts CustomerStatus to the table's signature with the areas given at Init; its result is
// dropped, and CustomerStatus has already set the outputs to 0, 0, 0 and 65535 before it can fail.
void StatusSlot(KADU10DRSTRATEGY_CONTROL* p, const char* psCustomerID, KADU10DRSTRATEGY_STATUS* pOut) {
  KADU10DRStrategyControl_CustomerStatus(p, p->pVolume, p->pRepository, psCustomerID, &pOut->nStrategies,
                                         &pOut->nWithErrors, &pOut->nItemErrors, &pOut->nDaysSinceDR);
}

// With unique_ptr, the cursor is closed on every return path of the walk, the error paths
// included.
struct CursorCloser {
  void operator()(DBC* p) const { p->close(p); }
};

// The item keys of a strategy, read in pTxn.
int CollectItems(DB* pDB, DB_TXN* pTxn, const KADUDRSTRATEGYKey& oPrefix, std::vector<KADUDRITEMKey>* pKeys) {
  DBC* pRaw = nullptr;
  if (int nOpen = pDB->cursor(pDB, pTxn, &pRaw, 0); nOpen != 0) return nOpen;
  std::unique_ptr<DBC, CursorCloser> oCursor(pRaw);
  KADUDRITEMKey oKey{};
  memcpy(&oKey, &oPrefix, sizeof(oPrefix));
  // DB_SET_RANGE searches with only the prefix bytes and lands on the first key at or after them;
  // after that DB_NEXT steps on, and the walk stops at the first key whose prefix differs. Data
  // reads are partial, with no bytes asked for.
  for (uint32_t nFlag = DB_SET_RANGE;; nFlag = DB_NEXT) {
    DBT k = KADU10DBUserMem(&oKey, sizeof(oKey));
    if (nFlag == DB_SET_RANGE) k.size = sizeof(oPrefix);
    DBT d = {};
    d.flags = DB_DBT_USERMEM | DB_DBT_PARTIAL;
    const int nResult = pRaw->get(pRaw, &k, &d, nFlag);
    if (nResult == DB_NOTFOUND) return 0;
    if (nResult != 0) return nResult;
    if (memcmp(&oKey, &oPrefix, sizeof(oPrefix)) != 0) return 0;
    pKeys->push_back(oKey);
  }
}

}  // namespace

// The function table and both areas are set before any table is opened, so they are in place even
// when Init returns 0; the item table is opened only after the strategy table opened, and 1 means
// both did.
int KADU10DRStrategyControl_Init(KADU10DRSTRATEGY_CONTROL* p, KADU10DB_CONTROL* pDB, KADU10VOLUME_CONTROL* pVolume,
                                 KADU10REPOSITORY_CONTROL* pRepository) {
  syslog(LOG_INFO, "Initiating DR Strategy Control Subsystem");
  memset(p, 0, sizeof(*p));
  p->term = KADU10DRStrategyControl_Term;
  p->validate = KADU10DRStrategyControl_Validate;
  p->countitems = KADU10DRStrategyControl_CountItems;
  p->validateitem = KADU10DRStrategyControl_ValidateItem;
  p->deleteitems = KADU10DRStrategyControl_DeleteItems;
  p->checkitem = KADU10DRStrategyControl_CheckItem;
  p->islatent = KADU10DRStrategyControl_IsLatent;
  p->customerstatus = StatusSlot;
  p->pVolume = pVolume;
  p->pRepository = pRepository;
  if (pDB == nullptr) {
    syslog(LOG_CRIT, "%s: no database control", "KADU10DRStrategyControl_Init");
    return 0;
  }
  if ((p->pStrategy = pDB->open(pDB, nullptr, KADU10DB_ROW_DRSTRATEGY)) == nullptr) return 0;
  p->pItem = pDB->open(pDB, nullptr, KADU10DB_ROW_DRSTRATEGYITEM);
  return p->pItem != nullptr ? 1 : 0;
}

// Closes the item table before the strategy table and clears both pointers; always returns 1.
int KADU10DRStrategyControl_Term(KADU10DRSTRATEGY_CONTROL* p) {
  syslog(LOG_INFO, "Terminating DR Strategy Subsystem");
  KADU10DBClose(p->pItem);
  KADU10DBClose(p->pStrategy);
  p->pItem = p->pStrategy = nullptr;
  return 1;
}

// A missing table gives EINVAL. The record is zeroed again after any failure, since a failed read
// may have filled part of it.
int KADU10DRStrategyControl_Validate(KADU10DRSTRATEGY_CONTROL* p, KADU10SESSION* pSession, const char* psCustomerID,
                                     uint32_t nNumber, KADUDRSTRATEGY* pRecord) {
  *pRecord = KADUDRSTRATEGY{};
  DB* pDB = p->pStrategy;
  KADUDRSTRATEGYKey oKey = StrategyKey(psCustomerID, nNumber);
  const int nResult = pDB == nullptr ? EINVAL : KADU10DBRetry(pDB->get_env(pDB), [&]() -> int {
    DBT k = KADU10DBUserMem(&oKey, sizeof(oKey));
    DBT d = KADU10DBUserMem(pRecord, sizeof(*pRecord));
    return pDB->get(pDB, nullptr, &k, &d, 0);
  });
  if (nResult != 0) *pRecord = KADUDRSTRATEGY{};
  if (nResult == DB_NOTFOUND && pSession != nullptr)
    pSession->getreplyarea(pSession, 0, 0, KADU10_SRVREP_UNKNOWN_DRSTRATEGY, "KADU10DRStrategyControl_Validate");
  return nResult;
}

// Reads keys only; each key is copied into a zeroed item key, every key is counted, and any key
// whose check returns nonzero also counts as not in order.
int KADU10DRStrategyControl_CountItems(KADU10DRSTRATEGY_CONTROL* p, KADU10VOLUME_CONTROL* pVolume,
                                       KADU10REPOSITORY_CONTROL* pRepository, const char* psCustomerID,
                                       uint32_t nNumber, int32_t* pnItems, uint32_t* pnNotInOrder) {
  *pnItems = 0;
  *pnNotInOrder = 0;
  const KADUDRSTRATEGYKey oPrefix = StrategyKey(psCustomerID, nNumber);
  return KADU10PrefixWalk(p->pItem, &oPrefix, sizeof(oPrefix), nullptr, 0, "KADU10DRStrategyControl_CountItems",
                          [&](const uint8_t* pKey, uint32_t nKey, const void*, uint32_t) {
                            KADUDRITEMKey oItem{};
                            memcpy(&oItem, pKey, std::min<uint32_t>(nKey, sizeof(oItem)));
                            ++*pnItems;
                            if (KADU10DRStrategyControl_ValidateItem(p, pVolume, pRepository, &oItem) != 0)
                              ++*pnNotInOrder;
                            return true;
                          });
}

// The first failing check decides the result, so an unknown volume never reaches the repository
// check; the strategy control itself is not used.
uint32_t KADU10DRStrategyControl_ValidateItem(KADU10DRSTRATEGY_CONTROL*, KADU10VOLUME_CONTROL* pVolume,
                                              KADU10REPOSITORY_CONTROL* pRepository, const KADUDRITEMKey* pKey) {
  KADUVOLS oVolume;
  if (pVolume == nullptr || pVolume->validate == nullptr ||
      pVolume->validate(pVolume, nullptr, pKey->customerID, pKey->mediaID, pKey->volumeID, &oVolume) != 0)
    return KADUDRITEM_NOVOLUME;
  KADUREPOSITORY oRepository;
  const char* psActual = oVolume.location[KADUVOLS_LOCATION_ACTUAL].co.repositoryID;
  if (pRepository == nullptr || pRepository->validate == nullptr ||
      pRepository->validate(pRepository, nullptr, pKey->customerID, pKey->mediaID, psActual, &oRepository) != 0)
    return KADUDRITEM_NOREPOSITORY;
  if ((oRepository.flags1 & KADUREPOSITORY_FLAGS1_OFFSITE) == 0) return KADUDRITEM_NOTOFFSITE;
  return KADUDRITEM_INORDER;
}

// The keys are all collected before any delete, so the cursor walk and the deletes do not
// interleave; a key already gone counts as deleted, and deadlocks are not logged.
int KADU10DRStrategyControl_DeleteItems(KADU10DRSTRATEGY_CONTROL* p, DB_TXN* pTxn, const char* psCustomerID,
                                        uint32_t nNumber) {
  if (p->pItem == nullptr) return EINVAL;
  std::vector<KADUDRITEMKey> aKeys;
  int nResult = CollectItems(p->pItem, pTxn, StrategyKey(psCustomerID, nNumber), &aKeys);
  if (nResult != 0) return nResult;
  for (KADUDRITEMKey& oKey : aKeys) {
    DBT k = KADU10DBUserMem(&oKey, sizeof(oKey));
    nResult = p->pItem->del(p->pItem, pTxn, &k, 0);
    if (nResult == 0 || nResult == DB_NOTFOUND) continue;  // gone either way
    if (!KADU10DBIsDeadlock(nResult)) syslog(LOG_INFO, "Error in DR Strategy Delete: %s", db_strerror(nResult));
    return nResult;
  }
  return 0;
}

// The Media-ID and serial are copied at their full key widths, so callers pass full arrays; only
// the key's presence is read, with no data bytes.
int KADU10DRStrategyControl_CheckItem(KADU10DRSTRATEGY_CONTROL* p, const char* psCustomerID, uint32_t nNumber,
                                      const char* psMediaID, const char* psVolumeID) {
  DB* pDB = p->pItem;
  if (pDB == nullptr) return EINVAL;
  KADUDRITEMKey oKey{};
  memcpy(oKey.customerID, psCustomerID, sizeof(oKey.customerID));
  oKey.number = htole32(nNumber);
  memcpy(oKey.mediaID, psMediaID, sizeof(oKey.mediaID));
  memcpy(oKey.volumeID, psVolumeID, sizeof(oKey.volumeID));
  return KADU10DBRetry(pDB->get_env(pDB), [&]() -> int {
    DBT k = KADU10DBUserMem(&oKey, sizeof(oKey));
    DBT d = {};
    d.flags = DB_DBT_USERMEM | DB_DBT_PARTIAL;
    return pDB->get(pDB, nullptr, &k, &d, 0);
  });
}

int KADU10DRStrategyControl_IsLatent(uint32_t nTime, uint16_t nMinutes) {
  return KADU10DRStrategyControl_IsLatentAt(nTime, nMinutes, time(nullptr));
}

// Summed in 64 bits so a time near 2^32 plus up to 65535 minutes cannot wrap. Example: nTime 1000
// and 10 minutes stay latent while tNow is below 1600; at 1600 the result is 0.
int KADU10DRStrategyControl_IsLatentAt(uint32_t nTime, uint16_t nMinutes, time_t tNow) {
  return static_cast<int64_t>(nTime) + int64_t{nMinutes} * 60 > static_cast<int64_t>(tNow) ? 1 : 0;
}

// Walks the strategies whose key starts with the 4-byte Customer-ID, each record read into
// oRecord.
int KADU10DRStrategyControl_CustomerStatus(KADU10DRSTRATEGY_CONTROL* p, KADU10VOLUME_CONTROL* pVolume,
                                           KADU10REPOSITORY_CONTROL* pRepository, const char* psCustomerID,
                                           uint16_t* pnStrategies, uint16_t* pnWithErrors, uint16_t* pnItemErrors,
                                           uint16_t* pnDaysSinceDR) {
  *pnStrategies = *pnWithErrors = *pnItemErrors = 0;
  *pnDaysSinceDR = static_cast<uint16_t>(kNoDays);
  // Read once, so every strategy is judged at the same moment.
  const time_t tNow = time(nullptr);
  uint32_t nStrategies = 0, nWithErrors = 0, nItemErrors = 0, nDays = kNoDays;
  KADUDRSTRATEGY oRecord{};
  const int nWalk = KADU10PrefixWalk(
      p->pStrategy, psCustomerID, 4, &oRecord, sizeof(oRecord), "KADU10DRStrategyControl_CustomerStatus",
      [&](const uint8_t* pKey, uint32_t nKey, const void*, uint32_t) {
        KADUDRSTRATEGYKey oKey{};
        memcpy(&oKey, pKey, std::min<uint32_t>(nKey, sizeof(oKey)));
        const uint32_t nNumber = le32toh(oKey.number);
        // The latency is in minutes, stored little-endian.
        const bool bLatent = KADU10DRStrategyControl_IsLatentAt(nNumber, le16toh(oRecord.latency), tNow) == 1;
        const bool bExcluded = (oRecord.flags & KADUDRSTRATEGY_FLAG_EXCLUDED) != 0;
        // Reset after its fields are read, so the next key's read starts from zeros.
        oRecord = KADUDRSTRATEGY{};
        if (bLatent || bExcluded) return true;
        // Counts day boundaries since the epoch rather than full 24-hour spans: 23:00 on one day
        // to 01:00 the next gives 1. A number after now clamps to 0, and the minimum keeps the
        // newest strategy.
        const int64_t nAge = static_cast<int64_t>(tNow) / kSecondsPerDay - int64_t{nNumber} / kSecondsPerDay;
        nDays = std::min<uint32_t>(nDays, static_cast<uint32_t>(std::clamp<int64_t>(nAge, 0, kNoDays)));
        ++nStrategies;
        int32_t nItems = 0;
        uint32_t nNotInOrder = 0;
        // The count's result is ignored here; the item figures come from whatever the walk
        // reached.
        KADU10DRStrategyControl_CountItems(p, pVolume, pRepository, oKey.customerID, nNumber, &nItems, &nNotInOrder);
        if (nNotInOrder != 0) ++nWithErrors;
        nItemErrors += nNotInOrder;
        return true;
      });
  // A walk cut short would pass partial figures off as the customer's own.
  if (nWalk != 0) return 0;
  *pnStrategies = Cap(nStrategies);
  *pnWithErrors = Cap(nWithErrors);
  *pnItemErrors = Cap(nItemErrors);
  *pnDaysSinceDR = static_cast<uint16_t>(nDays);
  // All four figures were capped at 65535 on the way out.
  return 1;
}
