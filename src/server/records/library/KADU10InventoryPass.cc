// The inventory pass over all volumes, the count items and their journal.
//
// The volume database is read in batches: a bulk read, the cursor closed,
// then the work on the batch (validations, repository reads, table writes),
// so no page of the volume database stays locked while the pass works.
#include <syslog.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "QEL/QELByteOrder.h"
#include "db/KADU10DBCursor.h"
#include "db/spool/KADU10Journal.h"
#include "inventory/customer/KADU10Customer.h"
#include "inventory/customer/KADU10Media.h"
#include "inventory/site/KADU10Repository.h"
#include "inventory/volume/KADU10Volume.h"
#include "kadu10/KADU10StatData.h"
#include "kadu10/KADUVolume.h"
#include "records/library/KADU10Inventory.h"

namespace {

constexpr const char* kInventory = "KADU10InventoryControl_Inventory";
constexpr uint32_t kBulkPerVolume = 512;  // buffer bytes per volume of a batch
constexpr uint32_t kBulkMinimum = 64 * 1024;
constexpr size_t kOffsiteCache = 64;  // repositories of one pair whose bit is kept

struct Volume {
  KADUVOLSKey key;
  KADUVOLS rec;
};

// Where the next batch starts: at the key, or just after it.
struct Resume {
  KADUVOLSKey key{};
  bool bFirst = true;
  bool bAfter = false;
};

// Reads up to nMax volumes from the resume point. 0 (an empty batch at the
// end), or the failure, logged.
int ReadBatch(DB* pVolume, const Resume& oFrom, uint32_t nMax, std::vector<uint8_t>& aBuffer,
              std::vector<Volume>& aBatch) {
  aBatch.clear();
  KADU10DBCursor oCursor(pVolume, kInventory);
  if (!oCursor.Open()) return EINVAL;
  KADUVOLSKey oStart = oFrom.key;
  DBT k{};
  k.data = &oStart;
  k.size = oFrom.bFirst ? 0 : sizeof(oStart);
  k.ulen = sizeof(oStart);
  k.flags = DB_DBT_USERMEM;
  DBT d{};
  d.data = aBuffer.data();
  d.ulen = static_cast<uint32_t>(aBuffer.size());
  d.flags = DB_DBT_USERMEM;
  const int nResult = oCursor.Step(&k, &d, (oFrom.bFirst ? DB_FIRST : DB_SET_RANGE) | DB_MULTIPLE_KEY);
  if (nResult == DB_NOTFOUND) return 0;
  if (nResult != 0) {
    syslog(LOG_INFO, "%s: %s (%s)", kInventory, db_strerror(nResult), "Bulk read failed");
    return nResult;
  }
  void* pPointer = nullptr;
  DB_MULTIPLE_INIT(pPointer, &d);
  while (aBatch.size() < nMax) {
    void* pKey = nullptr;
    void* pData = nullptr;
    uint32_t nKey = 0, nData = 0;
    DB_MULTIPLE_KEY_NEXT(pPointer, &d, pKey, nKey, pData, nData);
    if (pPointer == nullptr) break;
    if (nKey != sizeof(KADUVOLSKey)) continue;
    Volume o{};
    std::memcpy(&o.key, pKey, sizeof(o.key));
    if (oFrom.bAfter && aBatch.empty() && std::memcmp(&o.key, &oFrom.key, sizeof(o.key)) == 0) continue;
    std::memcpy(&o.rec, pData, std::min<size_t>(nData, sizeof(o.rec)));
    aBatch.push_back(o);
  }
  return 0;
}

// The state of one walk.
class Walk {
 public:
  Walk(KADU10INVENTORY_CONTROL* p, bool bFull) : p_(p), bFull_(bFull) {}

  // Counts one volume; false when the rest of the batch must be skipped
  // (the walk repositions at *pResume).
  bool Count(const Volume& o, Resume* pResume) {
    if (!bCustomer_ || std::memcmp(o.key.customerID, sCustomer_, sizeof(sCustomer_)) != 0) {
      bMedia_ = false;  // a Media-ID never carries over to another customer
      KADUCUSTOMER oCustomer;
      if (p_->pCustomer->validate(p_->pCustomer, nullptr, o.key.customerID, &oCustomer) != 0) {
        bCustomer_ = false;
        SkipFrom(o.key, sizeof(o.key.customerID), pResume);
        return false;
      }
      std::memcpy(sCustomer_, o.key.customerID, sizeof(sCustomer_));
      bCustomer_ = true;
    }
    if (!bMedia_ || std::memcmp(o.key.mediaID, sMedia_, sizeof(sMedia_)) != 0) {
      KADUMEDIA oMedia;
      if (p_->pMedia->validate(p_->pMedia, nullptr, o.key.customerID, o.key.mediaID, &oMedia) != 0) {
        bMedia_ = false;
        SkipFrom(o.key, sizeof(o.key.customerID) + sizeof(o.key.mediaID), pResume);
        return false;
      }
      std::memcpy(sMedia_, o.key.mediaID, sizeof(sMedia_));
      bMedia_ = true;
      aOffsite_.clear();  // repositories belong to one customer and media type
    }
    if (bFull_) Run(o.key);
    Totals(o);
    return true;
  }

  // The end of a walk that ran to the end of the data.
  void Finish() {
    for (uint32_t n = 0; n < KADU10INVENTORY_TOTALS; ++n)
      __atomic_store_n(&p_->aTotals[n], aTotals_[n], __ATOMIC_RELAXED);
    if (bFull_ && oRun_.volumes != 0) WriteRun();
  }

 private:
  // The first key after every volume that begins with the key's first nKeep bytes.
  static void SkipFrom(const KADUVOLSKey& oKey, size_t nKeep, Resume* pResume) {
    std::memset(&pResume->key, 0xFF, sizeof(pResume->key));
    std::memcpy(&pResume->key, &oKey, nKeep);
    pResume->bFirst = false;
    pResume->bAfter = true;
  }

  void Run(const KADUVOLSKey& oKey) {
    if (std::memcmp(oRun_.customerID, oKey.customerID, 4) != 0 || std::memcmp(oRun_.mediaID, oKey.mediaID, 4) != 0) {
      if (oRun_.customerID[0] != '\0') WriteRun();
      std::memcpy(oRun_.customerID, oKey.customerID, 4);
      std::memcpy(oRun_.mediaID, oKey.mediaID, 4);
      oRun_.volumes = 0;
    }
    ++oRun_.volumes;
  }

  void WriteRun() {
    KADU10STATINVENTORY o = oRun_;
    o.volumes = htole32(oRun_.volumes);
    p_->pJournal->write(p_->pJournal, KADU10_STATTYPE_INVENTORY, &o, nullptr);
  }

  void Totals(const Volume& o) {
    const KADUCOORD& oTarget = o.rec.location[KADUVOLS_LOCATION_OFFICIAL].co;
    const KADUCOORD& oActual = o.rec.location[KADUVOLS_LOCATION_ACTUAL].co;
    const bool bTargetOff = Offsite(o.key, oTarget.repositoryID);
    const bool bActualOff = Offsite(o.key, oActual.repositoryID);
    ++aTotals_[KADU10INVENTORY_TOTAL_VOLUMES];
    if (bActualOff) ++aTotals_[KADU10INVENTORY_TOTAL_OFFSITE];
    if (KADU10VolumeHelper_CheckFlags(&o.rec.flags, KADUVOLFLAGS_MOVEREQ)) ++aTotals_[KADU10INVENTORY_TOTAL_MOVEREQ];
    if (bTargetOff != bActualOff)
      ++aTotals_[bActualOff ? KADU10INVENTORY_TOTAL_RETURNING : KADU10INVENTORY_TOTAL_LEAVING];
    if (!bFull_) return;
    KADU10INVENTORY_ITEM oActualItem;
    KADU10InventoryControl_GetItem(p_, o.key.customerID, o.key.mediaID, oActual.repositoryID, &oActualItem,
                                   p_->pRepository);
    ++oActualItem.count;
    // Unsigned: a slot in level form counts as very large.
    const uint32_t nSlot = letoh32(oActual.slot);
    if (nSlot >= oActualItem.highslot) oActualItem.highslot = nSlot;
    KADU10InventoryControl_PutItem(p_, o.key.customerID, o.key.mediaID, oActual.repositoryID, &oActualItem);
  }

  // The off-site bit of a repository of the current pair, as its count item
  // first gave it in this pass: neither the table nor the repository record
  // is read again for it. Only so many are kept, so a search stays short.
  bool Offsite(const KADUVOLSKey& oKey, const char* psRepositoryID) {
    for (const Seen& o : aOffsite_)
      if (std::memcmp(o.repositoryID, psRepositoryID, sizeof(o.repositoryID)) == 0) return o.bOffsite;
    KADU10INVENTORY_ITEM oItem;
    KADU10InventoryControl_GetItem(p_, oKey.customerID, oKey.mediaID, psRepositoryID, &oItem, p_->pRepository);
    const bool bOffsite = (oItem.flags & KADU10INVENTORY_ITEM_OFFSITE) != 0;
    if (aOffsite_.size() < kOffsiteCache) {
      Seen o{};
      std::memcpy(o.repositoryID, psRepositoryID, sizeof(o.repositoryID));
      o.bOffsite = bOffsite;
      aOffsite_.push_back(o);
    }
    return bOffsite;
  }

  struct Seen {
    char repositoryID[4];
    bool bOffsite;
  };

  KADU10INVENTORY_CONTROL* p_;
  bool bFull_;
  std::vector<Seen> aOffsite_;
  char sCustomer_[4] = {};
  char sMedia_[4] = {};
  bool bCustomer_ = false;
  bool bMedia_ = false;
  KADU10STATINVENTORY oRun_{};
  uint32_t aTotals_[KADU10INVENTORY_TOTALS] = {};
};

void EmptyTable(DB* pTable) {
  uint32_t nCount = 0;
  pTable->truncate(pTable, nullptr, &nCount, 0);
}

KADU10INVENTORY_KEY ItemKey(const char* psCustomerID, const char* psMediaID, const char* psRepositoryID) {
  KADU10INVENTORY_KEY o{};
  std::memcpy(o.customerID, psCustomerID, strnlen(psCustomerID, sizeof(o.customerID)));
  std::memcpy(o.mediaID, psMediaID, strnlen(psMediaID, sizeof(o.mediaID)));
  std::memcpy(o.repositoryID, psRepositoryID, strnlen(psRepositoryID, sizeof(o.repositoryID)));
  return o;
}

DBT Mem(void* pData, uint32_t nSize) {
  DBT o{};
  o.data = pData;
  o.size = nSize;
  o.ulen = nSize;
  o.flags = DB_DBT_USERMEM;
  return o;
}

}  // namespace

int KADU10InventoryControl_Inventory(KADU10INVENTORY_CONTROL* p, int nFull) {
  if (nFull != 0) EmptyTable(p->pTable);
  const uint32_t nBatch = std::max<uint32_t>(p->nBatch, 1);
  std::vector<uint8_t> aBuffer(std::max(nBatch * kBulkPerVolume, kBulkMinimum));
  std::vector<Volume> aBatch;
  aBatch.reserve(nBatch);
  Walk oWalk(p, nFull != 0);
  Resume oResume;
  __atomic_store_n(&p->nWalked, 0u, __ATOMIC_RELAXED);
  while (!KADU10InventoryControl_Stopping(p)) {
    if (ReadBatch(p->pVolume->pVolume, oResume, nBatch, aBuffer, aBatch) != 0) return 1;
    if (aBatch.empty()) {
      oWalk.Finish();
      return 1;
    }
    oResume.key = aBatch.back().key;
    oResume.bFirst = false;
    oResume.bAfter = true;
    for (const Volume& o : aBatch)
      if (!oWalk.Count(o, &oResume)) break;
    __atomic_fetch_add(&p->nWalked, static_cast<uint32_t>(aBatch.size()), __ATOMIC_RELAXED);
  }
  return 1;
}

int KADU10InventoryControl_GetItem(KADU10INVENTORY_CONTROL* p, const char* psCustomerID, const char* psMediaID,
                                   const char* psRepositoryID, KADU10INVENTORY_ITEM* pItem,
                                   KADU10REPOSITORY_CONTROL* pRepository) {
  KADU10INVENTORY_KEY oKey = ItemKey(psCustomerID, psMediaID, psRepositoryID);
  DBT k = Mem(&oKey, sizeof(oKey));
  DBT d = Mem(pItem, sizeof(*pItem));
  if (p->pTable->get(p->pTable, nullptr, &k, &d, 0) == 0 && d.size == sizeof(*pItem)) return 1;
  std::memset(pItem, 0, sizeof(*pItem));
  std::memcpy(pItem->repositoryID, oKey.repositoryID, sizeof(pItem->repositoryID));
  KADUREPOSITORY oRecord;
  if (pRepository->validate(pRepository, nullptr, psCustomerID, psMediaID, psRepositoryID, &oRecord) != 0) return 0;
  if ((oRecord.flags1 & KADUREPOSITORY_FLAGS1_OFFSITE) != 0) pItem->flags |= KADU10INVENTORY_ITEM_OFFSITE;
  return 1;
}

int KADU10InventoryControl_PutItem(KADU10INVENTORY_CONTROL* p, const char* psCustomerID, const char* psMediaID,
                                   const char* psRepositoryID, const KADU10INVENTORY_ITEM* pItem) {
  KADU10INVENTORY_KEY oKey = ItemKey(psCustomerID, psMediaID, psRepositoryID);
  KADU10INVENTORY_ITEM oItem = *pItem;
  DBT k = Mem(&oKey, sizeof(oKey));
  DBT d = Mem(&oItem, sizeof(oItem));
  return p->pTable->put(p->pTable, nullptr, &k, &d, 0) == 0 ? 1 : 0;
}

int KADU10InventoryControl_Stat(KADU10INVENTORY_CONTROL* p) {
  DBC* pCursor = nullptr;
  if (const int nRC = p->pTable->cursor(p->pTable, nullptr, &pCursor, 0); nRC != 0) {
    syslog(LOG_INFO, "%s: %s (%s)", "KADU10InventoryControl_Stat", db_strerror(nRC), "Failed to create cursor");
    return 1;
  }
  KADU10INVENTORY_KEY oKey;
  KADU10INVENTORY_ITEM oItem;
  for (;;) {
    DBT k = Mem(&oKey, sizeof(oKey));
    DBT d = Mem(&oItem, sizeof(oItem));
    if (pCursor->get(pCursor, &k, &d, DB_NEXT) != 0) break;
    KADU10STATSNAP oSnap{};
    std::memcpy(oSnap.customerID, oKey.customerID, sizeof(oSnap.customerID));
    std::memcpy(oSnap.mediaID, oKey.mediaID, sizeof(oSnap.mediaID));
    std::memcpy(oSnap.repositoryID, oKey.repositoryID, sizeof(oSnap.repositoryID));
    oSnap.volumes = htole32(oItem.count);
    oSnap.highestslot = htole32(oItem.highslot);
    p->pJournal->write(p->pJournal, KADU10_STATTYPE_SNAP, &oSnap, nullptr);
    syslog(LOG_DEBUG, "Customer(%.*s) Media(%.*s) Repository(%.*s) Count(%d)", 4, oKey.customerID, 4, oKey.mediaID, 4,
           oKey.repositoryID, static_cast<int>(oItem.count));
  }
  pCursor->close(pCursor);
  return 1;
}
