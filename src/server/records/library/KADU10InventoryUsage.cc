// The daily usage rows ("media-totals") and the hourly library-health
// entries of a full pass. The keys of each walk are collected first and the
// cursor closed before any row is read or written. A row that cannot be read
// (other than missing) is left as it is: rewriting it from zeros would lose
// the day's samples or the earlier hours.
#include <syslog.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "QEL/QELByteOrder.h"
#include "db/KADU10DBRetry.h"
#include "inventory/KADU10PrefixWalk.h"
#include "inventory/customer/KADU10Customer.h"
#include "inventory/customer/KADU10Media.h"
#include "inventory/site/KADU10Repository.h"
#include "inventory/volume/KADU10Volume.h"
#include "kadu10/KADUCustomer.h"
#include "kadu10/KADURepository.h"
#include "records/files/KADU10DRStrategy.h"
#include "records/library/KADU10Inventory.h"

namespace {

// The tag of every log line in this file, also passed to the key walk.
constexpr const char* kWriteUsage = "KADU10InventoryControl_WriteUsage";
constexpr uint32_t kSecondsPerDay = 86400;
constexpr uint32_t kSecondsPerHour = 3600;
constexpr uint32_t kHours = 24;
// Upper bound on the failed-audit count given to the health calculation.
constexpr uint32_t kAuditCap = 32767;

DBT Mem(void* pData, uint32_t nSize) {
  DBT o{};
  o.data = pData;
  o.size = nSize;
  o.ulen = nSize;
  o.flags = DB_DBT_USERMEM;
  return o;
}

// Reads a fixed-size row: 1 with the row, or zeros when it is missing; 0
// when it cannot be read or has another size (logged).
template <class Key, class Row>
int ReadRow(DB* pDB, Key oKey, Row* pRow, const char* psWhat) {
  // Zeroed first so that a caller whose read fails still holds a defined row.
  std::memset(pRow, 0, sizeof(*pRow));
  uint32_t nSize = 0;
  // nSize holds the size returned by the last try and is checked below.
  const int nRC = KADU10DBRetry(pDB->get_env(pDB), [&]() -> int {
    DBT k = Mem(&oKey, sizeof(oKey));
    DBT d = Mem(pRow, sizeof(*pRow));
    const int n = pDB->get(pDB, nullptr, &k, &d, 0);
    nSize = d.size;
    return n;
  });
  if (nRC == DB_NOTFOUND) {
    // Zeroed again so a missing row always starts from zeros, whatever a failed try left in the
    // buffer.
    std::memset(pRow, 0, sizeof(*pRow));
    return 1;
  }
  // A row stored with another size is refused: 0 tells the caller to skip its write so the stored
  // row stays as it is.
  if (nRC == 0 && nSize == sizeof(*pRow)) return 1;
  syslog(LOG_WARNING, "%s: %s (%s row of %u bytes left as it is)", kWriteUsage,
         nRC != 0 ? db_strerror(nRC) : "Wrong record size", psWhat, nSize);
  return 0;
}

// Writes with retries; a failed put is only logged and the caller gets no result.
template <class Key, class Row>
void WriteRow(DB* pDB, Key oKey, Row oRow, const char* psWhat) {
  const int nRC = KADU10DBRetryWrite(pDB->get_env(pDB), [&]() -> int {
    DBT k = Mem(&oKey, sizeof(oKey));
    DBT d = Mem(&oRow, sizeof(oRow));
    return pDB->put(pDB, nullptr, &k, &d, 0);
  });
  if (nRC != 0) syslog(LOG_WARNING, "%s: %s (%s row not written)", kWriteUsage, db_strerror(nRC), psWhat);
}

// One sample of N into the day's row of the key.
void AddSample(DB* pDB, const KADUREPOSITORYKEY& oKey, uint32_t nDay, uint32_t nCount) {
  if (pDB == nullptr) return;
  // A row per key and day: the repository key followed by the day number, little-endian.
  KADUMEDIATOTALSKEY oRowKey{oKey, htole32(nDay)};
  KADU10INVENTORY_USAGE o;
  if (!ReadRow(pDB, oRowKey, &o, "Usage")) return;
  const uint32_t nSamples = letoh32(o.samples);
  // The first sample sets the minimum, since the zeroed row's 0 would otherwise stay the minimum.
  // With counts 40 then 35 the minimum goes 40, then 35, and the sum reaches 75 over 2 samples.
  const uint32_t nMinimum = nSamples == 0 ? nCount : std::min(letoh32(o.minimum), nCount);
  o.samples = htole32(nSamples + 1);
  o.minimum = htole32(nMinimum);
  o.maximum = htole32(std::max(letoh32(o.maximum), nCount));
  // The sum is 64-bit so it holds a whole day's samples; sum divided by samples gives the mean.
  o.sum = htole64(letoh64(o.sum) + nCount);
  WriteRow(pDB, oRowKey, o, "Usage");
}

KADUREPOSITORYKEY UsageKey(const uint8_t* pKey, size_t nKey) {
  KADUREPOSITORYKEY o{};
  // A shorter key fills only the leading bytes and the rest stays zero; the callers below read the
  // customer part from those bytes.
  std::memcpy(&o, pKey, std::min(nKey, sizeof(o)));
  return o;
}

// The keys (of nKey bytes) of every record of the database; false when no
// cursor could be had.
bool CollectKeys(DB* pDB, size_t nKey, std::vector<KADUREPOSITORYKEY>& aKeys) {
  aKeys.clear();
  if (pDB == nullptr) return false;
  // Walks the whole database with no prefix. A record whose key is not nKey bytes is skipped, and
  // the callback's true keeps the walk going.
  const int nRC = KADU10PrefixWalk(pDB, nullptr, 0, nullptr, 0, kWriteUsage,
                                   [&](const uint8_t* pKey, uint32_t nSize, const void*, uint32_t) {
                                     if (nSize == nKey) aKeys.push_back(UsageKey(pKey, nKey));
                                     return true;
                                   });
  if (nRC == KADU10PREFIXWALK_NOCURSOR) return false;
  // A walk that ended early still returns true with the keys gathered so far.
  if (nRC != 0) syslog(LOG_INFO, "%s: %s (%s)", kWriteUsage, db_strerror(nRC), "Key walk ended early");
  return true;
}

// Clamped to KADU10LIBRARYHEALTH_NEVER so the value fits in 16 bits.
uint16_t Days(uint32_t nDays) { return static_cast<uint16_t>(std::min<uint32_t>(nDays, KADU10LIBRARYHEALTH_NEVER)); }

// The customer's score and problem set into the hour's slot of the day.
void WriteHealth(KADU10INVENTORY_CONTROL* p, const char* psCustomerID, uint32_t nDay, uint32_t nHour) {
  DB* pHealth = p->pCustomer->pHealth;
  if (pHealth == nullptr) return;
  KADUCUSTOMERHEALTHKEY oKey{};
  std::memcpy(oKey.customerID, psCustomerID, sizeof(oKey.customerID));
  oKey.day = htole32(nDay);
  KADUCUSTOMERHEALTH oTotals;
  // When the day's row cannot be read, this hour is skipped so the earlier hours are kept.
  if (!ReadRow(pHealth, oKey, &oTotals, "Library health")) return;
  KADU10VOLUME_CONTROL* pVolume = p->pVolume;
  uint32_t nMoving = 0, nIntervention = 0, nConsigned = 0, nDoNotSlot = 0, nOverdue = 0, nFailedAudit = 0;
  pVolume->countflags(pVolume, p->pRepository, psCustomerID, nullptr, &nMoving, &nIntervention, &nConsigned,
                      &nDoNotSlot, &nOverdue, &nFailedAudit);
  KADU10DRSTRATEGY_STATUS oDR{};
  p->pDRStrategy->customerstatus(p->pDRStrategy, psCustomerID, &oDR);
  const uint16_t nOffsite = Days(pVolume->getdayssincelastoffsite(pVolume, psCustomerID, nullptr));
  const uint16_t nSync = Days(pVolume->getdayssincelastsync(pVolume, psCustomerID, nullptr));
  // The stored record's computed fields, as a client last wrote them.
  KADUCUSTOMER oCustomer;
  p->pCustomer->validate(p->pCustomer, nullptr, psCustomerID, &oCustomer);
  const uint32_t nWarnings = (oCustomer.flags & KADUCUSTOMER_FLAG_INTERVENTION) != 0 ? 1 : 0;
  // The deficit is stored little-endian and is converted through its unsigned form.
  const uint32_t nScratch = letoh32(static_cast<uint32_t>(oCustomer.scratchdeficit));
  uint32_t nProblems = 0;
  const int32_t nScore =
      p->oHealth.calculate(&p->oHealth, &nProblems, nOverdue, nSync, nOffsite, oDR.nDaysSinceDR, oDR.nStrategies,
                           oDR.nWithErrors, std::min(nFailedAudit, kAuditCap), nWarnings, nScratch);
  // The signed score is stored little-endian through an unsigned round trip.
  oTotals.hours[nHour].score = static_cast<int32_t>(htole32(static_cast<uint32_t>(nScore)));
  oTotals.hours[nHour].problems = htole32(nProblems);
  WriteRow(pHealth, oKey, oTotals, "Library health");
}

}  // namespace

int KADU10InventoryControl_WriteUsage(KADU10INVENTORY_CONTROL* p, time_t tNow) {
  const auto nNow = static_cast<uint64_t>(tNow);
  // Days and hours are counted in UTC from the epoch. For tNow = 90000 the day is 1 and the hour
  // is 3600 / 3600 = 1.
  const auto nDay = static_cast<uint32_t>(nNow / kSecondsPerDay);
  // The clamp keeps the hour within the 24 slots of the day's row.
  const uint32_t nHour = std::min<uint32_t>(static_cast<uint32_t>(nNow % kSecondsPerDay / kSecondsPerHour), kHours - 1);
  KADU10VOLUME_CONTROL* pVolume = p->pVolume;
  // First the sample of every volume, then each customer, each media type and each repository. A
  // stop returns 1 and leaves the later rows without this sample.
  AddSample(p->pMediaTotals, KADUREPOSITORYKEY{}, nDay, pVolume->count(pVolume, nullptr));

  std::vector<KADUREPOSITORYKEY> aKeys;
  if (CollectKeys(p->pCustomer->pCustomer, KADUCUSTOMER_IDSIZE, aKeys)) {
    for (const KADUREPOSITORYKEY& o : aKeys) {
      if (KADU10InventoryControl_Stopping(p)) return 1;
      // A customer row keeps only the customer part of the key, so it is never the same key as a
      // media or repository row.
      KADUREPOSITORYKEY oRow{};
      std::memcpy(oRow.customerID, o.customerID, sizeof(oRow.customerID));
      AddSample(p->pMediaTotals, oRow, nDay, pVolume->countcustomer(pVolume, o.customerID, nullptr));
      WriteHealth(p, o.customerID, nDay, nHour);
    }
  }
  if (CollectKeys(p->pMedia->pMedia, sizeof(KADUMEDIAKEY), aKeys)) {
    for (const KADUREPOSITORYKEY& o : aKeys) {
      if (KADU10InventoryControl_Stopping(p)) return 1;
      KADUREPOSITORYKEY oRow = o;
      // A media row clears the repository part.
      std::memset(oRow.repositoryID, 0, sizeof(oRow.repositoryID));
      AddSample(p->pMediaTotals, oRow, nDay, pVolume->countmedia(pVolume, o.customerID, o.mediaID, nullptr));
    }
  }
  // When no cursor can be had for repositories, the function returns here; a failure at the
  // customer or media level only skips that level.
  if (!CollectKeys(p->pRepository->pRepository, sizeof(KADUREPOSITORYKEY), aKeys)) return 1;
  for (const KADUREPOSITORYKEY& o : aKeys) {
    if (KADU10InventoryControl_Stopping(p)) return 1;
    AddSample(p->pMediaTotals, o, nDay,
              pVolume->countrepository(pVolume, o.customerID, o.mediaID, o.repositoryID, nullptr));
  }
  return 1;
}
