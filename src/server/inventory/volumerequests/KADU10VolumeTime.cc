// Day figures of the offsite and sync indexes, and the due-in of a moving
// volume.
#include <endian.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "inventory/site/KADU10Repository.h"
#include "inventory/volume/KADU10Volume.h"
#include "inventory/volume/KADU10VolumeIndex.h"
#include "inventory/volume/KADU10VolumeWalk.h"

namespace {

constexpr uint32_t kSecondsPerDay = 86400;
constexpr uint32_t kNewest = 0xFFFFFFFFu;  // sorts first within a type: days run newest first

bool Given(const char* psID) { return psID != nullptr && psID[0] != '\0'; }

// Positions at key and reads the entry there; false at the end or on error.
int Seek(DBC* pCursor, KADU10VOLUME_DAYKEY* pKey) {
  DBT k = KADU10VolumeDBT(pKey, sizeof(*pKey));
  DBT d = KADU10VolumeNoData();
  return KADU10VolumeCursorGet(pCursor, &k, &d, DB_SET_RANGE);
}

// The newest day of the customer (of the type when given) in a day index;
// false when there is none.
int Newest(DBC* pCursor, const char* psCustomerID, const char* psMediaID, uint32_t* pnDay, bool* pbFound) {
  KADU10VOLUME_DAYKEY oStart = {};
  KADU10VolumeCopyID(oStart.customerID, psCustomerID, sizeof(oStart.customerID));
  const bool bMedia = Given(psMediaID);
  if (bMedia) KADU10VolumeCopyID(oStart.mediaID, psMediaID, sizeof(oStart.mediaID));
  oStart.day = htole32(kNewest);
  *pbFound = false;
  KADU10VOLUME_DAYKEY oKey = oStart;
  int nResult = Seek(pCursor, &oKey);
  // Each media type's first entry is its newest: one seek per type.
  while (nResult == 0 && memcmp(oKey.customerID, oStart.customerID, 4) == 0) {
    if (bMedia && memcmp(oKey.mediaID, oStart.mediaID, 4) != 0) break;
    *pnDay = *pbFound ? std::max(*pnDay, le32toh(oKey.day)) : le32toh(oKey.day);
    *pbFound = true;
    if (bMedia) break;
    // Past the type's oldest possible day, onto the next type.
    KADU10VOLUME_DAYKEY oOldest = oKey;
    oOldest.day = 0;
    KADU10VOLUME_DAYKEY oNext = oOldest;
    nResult = Seek(pCursor, &oNext);
    if (nResult == 0 && memcmp(&oNext, &oOldest, sizeof(oNext)) == 0) {
      DBT k = KADU10VolumeDBT(&oNext, sizeof(oNext));
      DBT d = KADU10VolumeNoData();
      nResult = KADU10VolumeCursorGet(pCursor, &k, &d, DB_NEXT_NODUP);
    }
    oKey = oNext;
  }
  return nResult == DB_NOTFOUND ? 0 : nResult;
}

uint32_t DaysSince(DB* pIndex, const char* psCustomerID, const char* psMediaID, const char* psFunction) {
  KADU10VolumeCursor oCursor;
  if (KADU10VolumeOpenCursor(pIndex, psFunction, &oCursor) != 0) return 0;
  uint32_t nDay = 0;
  bool bFound = false;
  if (int nResult = Newest(oCursor.get(), psCustomerID, psMediaID, &nDay, &bFound); nResult != 0) {
    syslog(LOG_INFO, "%s: %s (%s)", psFunction, db_strerror(nResult), "Cursor walk failed");
    return 0;
  }
  if (!bFound) return KADU10VOLUME_NODAYS;
  const uint32_t nToday = static_cast<uint32_t>(time(nullptr) / kSecondsPerDay);
  return nToday > nDay ? nToday - nDay : 0;
}

}  // namespace

uint32_t KADU10VolumeControl_GetDaysSinceLastOffsite(KADU10VOLUME_CONTROL* p, const char* psCustomerID,
                                                     const char* psMediaID) {
  return DaysSince(p->pOffsiteTime, psCustomerID, psMediaID, "KADU10VolumeControl_GetDaysSinceLastOffsite");
}

uint32_t KADU10VolumeControl_GetDaysSinceLastSync(KADU10VOLUME_CONTROL* p, const char* psCustomerID,
                                                  const char* psMediaID) {
  return DaysSince(p->pSyncTime, psCustomerID, psMediaID, "KADU10VolumeControl_GetDaysSinceLastSync");
}

uint16_t KADU10VolumeControl_GetOverdueThreshold(KADU10VOLUME_CONTROL*, KADU10REPOSITORY_CONTROL* pRepository,
                                                 const char* psCustomerID, const char* psMediaID,
                                                 const KADUVOLS* pRecord) {
  if (!KADU10VolumeHelper_CheckFlags(&pRecord->flags, KADUVOLFLAGS_MOVEREQ)) return 0;
  if (pRecord->movethresholdoverride != 0) return le16toh(pRecord->movethresholdoverride);
  if (pRepository == nullptr || pRepository->validate == nullptr) return 0;
  char sRepository[5] = {};
  memcpy(sRepository, pRecord->location[KADUVOLS_LOCATION_OFFICIAL].co.repositoryID, 4);
  KADUREPOSITORY oRepository;
  if (pRepository->validate(pRepository, nullptr, psCustomerID, psMediaID, sRepository, &oRepository) != 0) return 0;
  return le16toh(oRepository.duein);
}
