// The extractors of the volume area's secondary indexes.
#include "inventory/volume/KADU10VolumeIndex.h"

#include <endian.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

// Checked by Own before every allocation: while it is true, each extractor that builds a key of
// its own returns ENOMEM without allocating, so the write that called it fails.
bool KADU10VolumeIndex_FailAllocation = false;

namespace {

// A time becomes a whole day by integer division: 172799 gives day 1, and 172800 to 259199 all
// give day 2.
constexpr uint32_t kSecondsPerDay = 86400;

// The primary key and record, or nothing when either is short.
struct Volume {
  // Both point straight into the DBTs Berkeley DB passed to the extractor; no bytes are copied.
  const KADUVOLSKey* pKey = nullptr;
  const KADUVOLS* pRecord = nullptr;
  // The flags word is stored little-endian and is converted first so the KADUVOLFLAGS masks test
  // the right bits on any host.
  uint32_t flags() const { return le32toh(pRecord->flags.nWord); }
};

// Only minimum sizes are checked, so longer data is accepted. Every extractor but the drive one
// returns EINVAL when this fails, which fails the write.
bool Read(const DBT* pKey, const DBT* pData, Volume* pVolume) {
  if (pKey->size < sizeof(KADUVOLSKey) || pData->size < sizeof(KADUVOLS)) return false;
  pVolume->pKey = static_cast<const KADUVOLSKey*>(pKey->data);
  pVolume->pRecord = static_cast<const KADUVOLS*>(pData->data);
  return true;
}

// A key that points into the primary key or record.
int Point(DBT* pResult, const void* pAt, uint32_t nSize) {
  // With every flag cleared, Berkeley DB takes the bytes as they are and does not free them; they
  // stay part of the primary key or record.
  memset(pResult, 0, sizeof(*pResult));
  pResult->data = const_cast<void*>(pAt);
  pResult->size = nSize;
  return 0;
}

// A key of its own, copied into memory that Berkeley DB frees.
template <class Key>
int Own(DBT* pResult, const Key& oKey) {
  // DB_DBT_APPMALLOC tells Berkeley DB that the application malloc'd the data and that it must
  // free it once done.
  void* pMemory = KADU10VolumeIndex_FailAllocation ? nullptr : malloc(sizeof(Key));
  if (pMemory == nullptr) return ENOMEM;
  memcpy(pMemory, &oKey, sizeof(Key));
  memset(pResult, 0, sizeof(*pResult));
  pResult->data = pMemory;
  pResult->size = sizeof(Key);
  pResult->flags = DB_DBT_APPMALLOC;
  return 0;
}

// The day is stored little-endian, and the comparator decodes it with Day, so key order does not
// depend on byte order. For example, nTime 259200 gives day 3.
int DayKey(const Volume& o, uint32_t nTime, DBT* pResult) {
  KADU10VOLUME_DAYKEY oKey;
  memcpy(oKey.customerID, o.pKey->customerID, sizeof(oKey.customerID));
  memcpy(oKey.mediaID, o.pKey->mediaID, sizeof(oKey.mediaID));
  oKey.day = htole32(nTime / kSecondsPerDay);
  return Own(pResult, oKey);
}

// Rows 60 and 63 share this key, which is built from the actual location. It is returned by value
// and then copied into Own's memory.
KADU10VOLUME_REPOSITORYKEY RepositoryKey(const Volume& o) {
  KADU10VOLUME_REPOSITORYKEY oKey;
  memcpy(oKey.customerID, o.pKey->customerID, sizeof(oKey.customerID));
  memcpy(oKey.mediaID, o.pKey->mediaID, sizeof(oKey.mediaID));
  memcpy(oKey.repositoryID, o.pRecord->location[KADUVOLS_LOCATION_ACTUAL].co.repositoryID,
         sizeof(oKey.repositoryID));
  return oKey;
}

// Copied with memcpy because the day sits at byte 8 of a key whose data need not be aligned for a
// uint32_t load.
uint32_t Day(const void* p) {
  uint32_t n;
  memcpy(&n, p, sizeof(n));
  return le32toh(n);
}

}  // namespace

// A volume is indexed only when its offsite flag is set and it has a last external move time;
// otherwise a zero time would land in day 0.
int KADU10VolumeControl_OffsiteDayCallBack(DB*, const DBT* pKey, const DBT* pData, DBT* pResult) {
  Volume o;
  if (!Read(pKey, pData, &o)) return EINVAL;
  const uint32_t nTime = le32toh(o.pRecord->dates.lastextmove);
  if ((o.flags() & KADUVOLFLAGS_ISOFFSITE) == 0 || nTime == 0) return DB_DONOTINDEX;
  return DayKey(o, nTime, pResult);
}

// A zero lastsync leaves the volume out of the index.
int KADU10VolumeControl_SyncDayCallBack(DB*, const DBT* pKey, const DBT* pData, DBT* pResult) {
  Volume o;
  if (!Read(pKey, pData, &o)) return EINVAL;
  const uint32_t nTime = le32toh(o.pRecord->lastsync);
  if (nTime == 0) return DB_DONOTINDEX;
  return DayKey(o, nTime, pResult);
}

// Volumes with container number 0 are left out, and so are containers themselves. The key points
// at the number inside the record.
int KADU10VolumeControl_ContainerCallBack(DB*, const DBT* pKey, const DBT* pData, DBT* pResult) {
  Volume o;
  if (!Read(pKey, pData, &o)) return EINVAL;
  if (o.pRecord->containerno == 0 || (o.flags() & KADUVOLFLAGS_ISCONTAINER) != 0) return DB_DONOTINDEX;
  return Point(pResult, &o.pRecord->containerno, sizeof(o.pRecord->containerno));
}

// The key is the volume ID itself, so each volume sharing a serial adds one duplicate under it.
// The key points into the primary key and needs no allocation.
int KADU10VolumeControl_DupGlobalCallBack(DB*, const DBT* pKey, const DBT* pData, DBT* pResult) {
  Volume o;
  if (!Read(pKey, pData, &o)) return EINVAL;
  return Point(pResult, o.pKey->volumeID, sizeof(o.pKey->volumeID));
}

// Zero-initialising keeps zero1 and zero2 zero, so equal customer and volume IDs give
// byte-identical 20-byte keys.
int KADU10VolumeControl_DupCustomerCallBack(DB*, const DBT* pKey, const DBT* pData, DBT* pResult) {
  Volume o;
  if (!Read(pKey, pData, &o)) return EINVAL;
  KADU10VOLUME_DUPKEY oKey = {};
  memcpy(oKey.customerID, o.pKey->customerID, sizeof(oKey.customerID));
  memcpy(oKey.volumeID, o.pKey->volumeID, sizeof(oKey.volumeID));
  return Own(pResult, oKey);
}

// A cmserial of 0 leaves the volume out.
int KADU10VolumeControl_CMCallBack(DB*, const DBT* pKey, const DBT* pData, DBT* pResult) {
  Volume o;
  if (!Read(pKey, pData, &o)) return EINVAL;
  if (o.pRecord->cmserial == 0) return DB_DONOTINDEX;
  return Point(pResult, &o.pRecord->cmserial, sizeof(o.pRecord->cmserial));
}

// Scratch puts a volume in the index but is masked out of the key, so a volume with only scratch
// set gets status word 0.
int KADU10VolumeControl_StatusCallBack(DB*, const DBT* pKey, const DBT* pData, DBT* pResult) {
  Volume o;
  if (!Read(pKey, pData, &o)) return EINVAL;
  if ((o.flags() & KADU10VOLUME_STATUSINDEXED) == 0) return DB_DONOTINDEX;
  KADU10VOLUME_STATUSKEY oKey;
  memcpy(oKey.customerID, o.pKey->customerID, sizeof(oKey.customerID));
  memcpy(oKey.mediaID, o.pKey->mediaID, sizeof(oKey.mediaID));
  oKey.status.nWord = htole32(o.flags() & KADU10VOLUME_STATUSBITS);
  return Own(pResult, oKey);
}

int KADU10VolumeControl_CustomerCallBack(DB*, const DBT* pKey, const DBT* pData, DBT* pResult) {
  Volume o;
  if (!Read(pKey, pData, &o)) return EINVAL;
  return Point(pResult, o.pKey->customerID, sizeof(o.pKey->customerID));
}

// The key is the primary key's leading bytes, as many as customerID and mediaID take together, so
// it points into the key without copying.
int KADU10VolumeControl_MediaCallBack(DB*, const DBT* pKey, const DBT* pData, DBT* pResult) {
  Volume o;
  if (!Read(pKey, pData, &o)) return EINVAL;
  return Point(pResult, o.pKey, sizeof(o.pKey->customerID) + sizeof(o.pKey->mediaID));
}

// Volumes whose ID gives generation 0 are left out.
int KADU10VolumeControl_RelaxedCallBack(DB*, const DBT* pKey, const DBT* pData, DBT* pResult) {
  Volume o;
  if (!Read(pKey, pData, &o)) return EINVAL;
  if (KADU10VolumeHelper_GetGeneration(o.pKey->volumeID, sizeof(o.pKey->volumeID)) == 0) return DB_DONOTINDEX;
  return Point(pResult, o.pKey, KADU10VOLUME_RELAXEDSIZE);
}

int KADU10VolumeControl_RepositoryCallBack(DB*, const DBT* pKey, const DBT* pData, DBT* pResult) {
  Volume o;
  if (!Read(pKey, pData, &o)) return EINVAL;
  return Own(pResult, RepositoryKey(o));
}

// A volume is indexed only while MOVEREQ is set and MOVEINT is clear.
int KADU10VolumeControl_RepositoryIncomingCallBack(DB*, const DBT* pKey, const DBT* pData, DBT* pResult) {
  Volume o;
  if (!Read(pKey, pData, &o)) return EINVAL;
  if ((o.flags() & KADUVOLFLAGS_MOVEREQ) == 0 || (o.flags() & KADUVOLFLAGS_MOVEINT) != 0) return DB_DONOTINDEX;
  KADU10VOLUME_INCOMINGKEY oKey;
  memcpy(oKey.customerID, o.pKey->customerID, sizeof(oKey.customerID));
  memcpy(oKey.mediaID, o.pKey->mediaID, sizeof(oKey.mediaID));
  memcpy(oKey.officialID, o.pRecord->location[KADUVOLS_LOCATION_OFFICIAL].co.repositoryID, sizeof(oKey.officialID));
  memcpy(oKey.actualID, o.pRecord->location[KADUVOLS_LOCATION_ACTUAL].co.repositoryID, sizeof(oKey.actualID));
  return Own(pResult, oKey);
}

// Slot 0 leaves the volume out of the index.
int KADU10VolumeControl_SlotCallBack(DB*, const DBT* pKey, const DBT* pData, DBT* pResult) {
  Volume o;
  if (!Read(pKey, pData, &o)) return EINVAL;
  const KADUCOORD& oActual = o.pRecord->location[KADUVOLS_LOCATION_ACTUAL].co;
  if (oActual.slot == 0) return DB_DONOTINDEX;
  KADU10VOLUME_SLOTKEY oSlot;
  memcpy(oSlot.customerID, o.pKey->customerID, sizeof(oSlot.customerID));
  memcpy(oSlot.mediaID, o.pKey->mediaID, sizeof(oSlot.mediaID));
  memcpy(oSlot.repositoryID, oActual.repositoryID, sizeof(oSlot.repositoryID));
  oSlot.slot = oActual.slot;
  return Own(pResult, KADU10VolumeIndex_SlotEntry(oSlot, *o.pKey));
}

int KADU10VolumeControl_RepositoryScratchCallBack(DB*, const DBT* pKey, const DBT* pData, DBT* pResult) {
  Volume o;
  if (!Read(pKey, pData, &o)) return EINVAL;
  if ((o.flags() & KADUVOLFLAGS_SCRATCH) == 0) return DB_DONOTINDEX;
  return Own(pResult, RepositoryKey(o));
}

// The primary key is ignored, and only the data's length is checked, so that bytes 42 to 51 exist.
int KADU10VolumeControl_DriveCallBack(DB*, const DBT*, const DBT* pData, DBT* pResult) {
  if (pData->size < KADU10VOLUME_DRIVEAT + KADU10VOLUME_DRIVESIZE) return EINVAL;
  return Point(pResult, static_cast<const char*>(pData->data) + KADU10VOLUME_DRIVEAT, KADU10VOLUME_DRIVESIZE);
}

int KADU10VolumeControl_VolumeDaysCompare(DB*, const DBT* pA, const DBT* pB) {
  constexpr size_t kID = 4;
  // The day follows the two 4-byte IDs, at byte offset 8.
  constexpr size_t kDay = 2 * kID;
  // Keys are always 12 bytes; a short one sorts first rather than read past.
  if (pA->size < sizeof(KADU10VOLUME_DAYKEY) || pB->size < sizeof(KADU10VOLUME_DAYKEY))
    return pA->size < pB->size ? -1 : pA->size > pB->size ? 1 : memcmp(pA->data, pB->data, pA->size);
  const char* a = static_cast<const char*>(pA->data);
  const char* b = static_cast<const char*>(pB->data);
  // strncmp stops at a NUL, so bytes after the NUL in an ID do not count: "AB\0x" and "AB\0y"
  // compare equal here.
  if (int n = strncmp(a, b, kID); n != 0) return n;
  if (int n = strncmp(a + kID, b + kID, kID); n != 0) return n;
  const uint32_t nA = Day(a + kDay);
  const uint32_t nB = Day(b + kDay);
  // The comparison is reversed so that the larger day sorts first: day 20 comes before day 19.
  return nA > nB ? -1 : nA < nB ? 1 : 0;
}
