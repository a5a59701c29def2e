// The volume area's block: opening and closing its databases, and the
// look-ups by key.
#include "KADU10LockOrder.h"
#include "inventory/volume/KADU10Volume.h"

#include <endian.h>
#include <syslog.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iterator>

#include "db/KADU10DB.h"
#include "db/KADU10DBIndexFill.h"
#include "db/KADU10DBRetry.h"
#include "inventory/volume/KADU10VolumeCursor.h"
#include "inventory/volume/KADU10VolumeDuplicates.h"
#include "inventory/volume/KADU10VolumeIndex.h"
#include "inventory/volume/KADU10VolumeRebuild.h"
#include "inventory/volume/KADU10VolumeRules.h"
#include "inventory/volume/KADU10VolumeStats.h"
#include "kadu10/KADU10Codes.h"
#include "request/KADU10Session.h"

namespace {

using Extractor = int (*)(DB*, const DBT*, const DBT*, DBT*);

// Points every operation slot of the control at its implementation. Init calls this right after
// zeroing the control and before any database opens, so the slots, term among them, are set even
// when a later step of the start fails.
void InstallOperations(KADU10VOLUME_CONTROL* p) {
  p->validate = KADU10VolumeControl_Validate;
  p->validaterelaxed = KADU10VolumeControl_ValidateRelaxed;
  p->haslocationchanged = KADU10VolumeControl_HasLocationChanged;
  p->countglobalduplicates = KADU10VolumeControl_CountGlobalDuplicates;
  p->countcustomerduplicates = KADU10VolumeControl_CountCustomerDuplicates;
  p->getgeneric = KADU10VolumeControl_GetGeneric;
  p->term = KADU10VolumeControl_Term;
  p->count = KADU10VolumeControl_Count;
  p->countcustomer = KADU10VolumeControl_CountCustomer;
  p->countmedia = KADU10VolumeControl_CountMedia;
  p->countrepository = KADU10VolumeControl_CountRepository;
  p->countrepositoryscratch = KADU10VolumeControl_CountRepositoryScratch;
  p->countrepositoryincoming = KADU10VolumeControl_CountRepositoryIncoming;
  p->countrepositoryoutgoing = KADU10VolumeControl_CountRepositoryOutgoing;
  p->countflags = KADU10VolumeControl_CountFlags;
  p->resetoffsiteflag = KADU10VolumeControl_ResetOffsiteFlag;
  p->countrepositoriesused = KADU10VolumeControl_CountRepositoriesUsed;
  p->updatestats = KADU10VolumeControl_UpdateStats;
  p->hasdatechanged = KADU10VolumeControl_HasDateChanged;
  p->getdayssincelastoffsite = KADU10VolumeControl_GetDaysSinceLastOffsite;
  p->getdayssincelastsync = KADU10VolumeControl_GetDaysSinceLastSync;
  p->getrepositorymaxslot = KADU10VolumeControl_GetRepositoryMaxSlot;
  p->getlastmount = KADU10VolumeControl_GetLastMount;
  p->isoverdue = KADU10VolumeControl_IsOverdue;
  p->getoverduethreshold = KADU10VolumeControl_GetOverdueThreshold;
  p->listzoneslots = KADU10Volume_ListZoneSlots;
}

// Looks for the row's file in the environment's home directory. A home that cannot be read, or a
// name lookup that does not return 1, counts as absent, and OpenIndex then rebuilds the index. The
// error_code overload reports a filesystem failure as false instead of throwing.
bool IndexFileExists(KADU10DB_CONTROL* pDB, uint32_t nRow) {
  const char* psHome = nullptr;
  char sName[256];
  if (pDB->pEnv->get_home(pDB->pEnv, &psHome) != 0 || psHome == nullptr) return false;
  if (KADU10DBGetName(nRow, sName, sizeof(sName)) != 1) return false;
  std::error_code oError;
  return std::filesystem::exists(std::filesystem::path(psHome) / sName, oError);
}

// Opens a secondary and associates it with its primary. Only an index whose
// file is missing is built from the primary, in transactions of a few
// hundred records: an index that exists is kept up to date by every write,
// and may rightly be empty (no container volumes). NULL when a step failed,
// which ends the start.
DB* OpenIndex(KADU10DB_CONTROL* pDB, DB* pPrimary, uint32_t nRow, Extractor extract, uint32_t nExtraFlags = 0) {
  // Taken before anything builds or opens the file, so bExisted tells whether this start made it;
  // the failure path below removes only a file made this way.
  const bool bExisted = IndexFileExists(pDB, nRow);
  // Starts empty, so a name that does not resolve leaves "" for the log lines and makes the
  // removal below skip.
  char sName[256] = "";
  KADU10DBGetName(nRow, sName, sizeof(sName));
  // A missing index is built only when the associate flags carry DB_CREATE; without it the open
  // and associate below proceed on whatever the file holds.
  if (!bExisted && (pDB->nAssociateFlags & DB_CREATE) != 0) {
    syslog(LOG_INFO, "Rebuilding the index %s from its database", sName);
    if (const int nBuild = KADU10VolumeRebuild_Build(pDB, pPrimary, nRow, extract); nBuild != 0) {
      syslog(LOG_ERR, "Rebuilding the index %s failed: %s", sName, db_strerror(nBuild));
      KADU10DBStartFailed(sName, "rebuild", nBuild);
      return nullptr;
    }
  }
  // Opened after any build, so the handle sees the entries the build wrote.
  DB* pIndex = pDB->open(pDB, nullptr, nRow);
  if (pIndex == nullptr) return nullptr;
  // DB_CREATE is stripped so that associate never fills an empty secondary by itself in one pass
  // over the primary. The build above already did that in batches, and an existing index that is
  // empty stays empty.
  const uint32_t nFlags = (pDB->nAssociateFlags | nExtraFlags) & ~static_cast<uint32_t>(DB_CREATE);
  if (KADU10DBAssociate(pDB, pPrimary, pIndex, extract, nFlags) != 0) {
    // An index that is not kept up to date must not be read; one this start
    // built goes, so that the next start builds it afresh.
    KADU10DBClose(pIndex);
    // Only a file this start created, and only when its name is known, is removed; an index that
    // was already there is kept.
    if (!bExisted && sName[0] != '\0') pDB->pEnv->dbremove(pDB->pEnv, nullptr, sName, nullptr, DB_AUTO_COMMIT);
    return nullptr;
  }
  return pIndex;
}

// The primary key of row 49, built from the three IDs, each copied into its own field with
// KADU10VolumeCopyID.
struct VolumeKey {
  VolumeKey(const char* psCustomerID, const char* psMediaID, const char* psSerial) {
    KADU10VolumeCopyID(o.customerID, psCustomerID, sizeof(o.customerID));
    KADU10VolumeCopyID(o.mediaID, psMediaID, sizeof(o.mediaID));
    KADU10VolumeCopyID(o.volumeID, psSerial, sizeof(o.volumeID));
  }
  KADUVOLSKey o;
};

// The size on disk of a row's file, 0 when it has none yet.
uint64_t FileBytes(DB_ENV* pEnv, uint32_t nRow) {
  const char* psHome = nullptr;
  char sName[128];
  // The environment's home directory is needed because the row's file name is relative to it.
  if (pEnv->get_home(pEnv, &psHome) != 0 || psHome == nullptr || KADU10DBGetName(nRow, sName, sizeof(sName)) != 1)
    return 0;
  std::error_code e;
  const uintmax_t n = std::filesystem::file_size(std::filesystem::path(psHome) / sName, e);
  // A missing file or any filesystem error counts as 0 bytes, so a fresh start never warns.
  return e ? 0 : static_cast<uint64_t>(n);
}

// A walk of every volume (a list, the inventory pass) goes through the
// cache; when the volumes and their indexes do not fit in it, writes may
// wait on buffers after one, so the start says what to raise.
void WarnSmallCache(KADU10DB_CONTROL* pDB) {
  DB_ENV* pEnv = pDB->pEnv;
  uint32_t nGBytes = 0, nBytes = 0;
  int nCaches = 0;
  if (pEnv == nullptr || pEnv->get_cachesize(pEnv, &nGBytes, &nBytes, &nCaches) != 0) return;
  // get_cachesize reports whole gigabytes and extra bytes apart. For example, 1 and 268435456 give
  // 1342177280 bytes (1280 MB).
  const uint64_t nCache = (static_cast<uint64_t>(nGBytes) << 30) + nBytes;
  uint64_t nVolumes = 0;
  // Rows 49 through 63 are the volume database and its secondaries; the usage rows 64 and 65 lie
  // outside the range and are not summed.
  for (uint32_t nRow = KADU10DB_ROW_VOLUME; nRow <= KADU10DB_ROW_VOLUMESCRATCH; ++nRow)
    nVolumes += FileBytes(pEnv, nRow);
  if (nVolumes <= nCache) return;
  // A quarter more for the other databases, in whole 64 MB.
  constexpr uint64_t kStep = 64ull << 20;
  // For example, 1000 MB of volume files become 1250 MB with the quarter added. Rounding up to
  // whole 64 MB steps gives 20 × 64 = 1280 MB.
  const uint64_t nWanted = (nVolumes + nVolumes / 4 + kStep - 1) / kStep * kStep;
  // The suggested size is printed split into gigabytes and remaining bytes, the way set_cachesize
  // takes it. 1280 MB prints as "1 268435456", with at least one cache.
  syslog(LOG_WARNING,
         "The cache (%llu MB) is smaller than the volume database and its indexes (%llu MB): a write after a walk "
         "of every volume may wait for buffers. Raise set_cachesize in DB_CONFIG to at least "
         "\"set_cachesize %llu %llu %d\"",
         static_cast<unsigned long long>(nCache >> 20), static_cast<unsigned long long>(nVolumes >> 20),
         static_cast<unsigned long long>(nWanted >> 30), static_cast<unsigned long long>(nWanted & ((1ull << 30) - 1)),
         std::max(nCaches, 1));
}

}  // namespace

// Returns 1 once every database, index and the unassociated duplicate handle are open, and 0 at
// the first step that fails. Because the control is zeroed first, each handle not yet reached
// stays NULL.
int KADU10VolumeControl_Init(KADU10VOLUME_CONTROL* p, KADU10DB_CONTROL* pDB) {
  assert(pDB != nullptr);
  syslog(LOG_INFO, "Initiating Volume Subsystem");
  memset(p, 0, sizeof(*p));
  p->pDBControl = pDB;
  InstallOperations(p);
  QELLock_Init(&p->oLock);
  // The rank places the volume lock in the order that kadu10lock defines.
  QELLock_SetRank(&p->oLock, &kadu10lock::kVolume);
  constexpr uint32_t kImmutable = DB_IMMUTABLE_KEY;
  p->pVolume = pDB->open(pDB, nullptr, KADU10DB_ROW_VOLUME);
  // Usage is opened only when the volume database opened; a NULL for either ends the start with 0.
  p->pUsage = p->pVolume != nullptr ? pDB->open(pDB, nullptr, KADU10DB_ROW_USAGE) : nullptr;
  if (p->pUsage == nullptr) return 0;
  // Set in the row table before the loop below opens these two rows, so the offsite-time and
  // sync-time indexes sort through VolumeDaysCompare.
  pDB->pTable[KADU10DB_ROW_VOLUMEOFFSITETIME].pBtCompare = KADU10VolumeControl_VolumeDaysCompare;
  pDB->pTable[KADU10DB_ROW_VOLUMESYNCTIME].pBtCompare = KADU10VolumeControl_VolumeDaysCompare;
  DB* v = p->pVolume;
  // Each index in turn; the first that does not open ends the start.
  const struct {
    DB** ppIndex;
    DB* pPrimary;
    uint32_t nRow;
    Extractor extract;
    // Extra associate flags. DB_IMMUTABLE_KEY on the customer and media indexes tells Berkeley DB
    // that a volume's secondary key there never changes when the volume is rewritten.
    uint32_t nFlags;
  } aIndexes[] = {
      {&p->pCustomer, v, KADU10DB_ROW_VOLUMECUSTOMER, KADU10VolumeControl_CustomerCallBack, kImmutable},
      {&p->pMedia, v, KADU10DB_ROW_VOLUMEMEDIA, KADU10VolumeControl_MediaCallBack, kImmutable},
      {&p->pRepository, v, KADU10DB_ROW_VOLUMEREPOSITORY, KADU10VolumeControl_RepositoryCallBack, 0},
      {&p->pScratch, v, KADU10DB_ROW_VOLUMESCRATCH, KADU10VolumeControl_RepositoryScratchCallBack, 0},
      {&p->pIncoming, v, KADU10DB_ROW_VOLUMEINCOMING, KADU10VolumeControl_RepositoryIncomingCallBack, 0},
      {&p->pCMSerial, v, KADU10DB_ROW_VOLUMECMSERIAL, KADU10VolumeControl_CMCallBack, 0},
      {&p->pUsageDrive, p->pUsage, KADU10DB_ROW_USAGEDRIVE, KADU10VolumeControl_DriveCallBack, 0},
      {&p->pContainer, v, KADU10DB_ROW_VOLUMECONTAINER, KADU10VolumeControl_ContainerCallBack, 0},
      {&p->pRelaxed, v, KADU10DB_ROW_VOLUMERELAXED, KADU10VolumeControl_RelaxedCallBack, 0},
      {&p->pOffsiteTime, v, KADU10DB_ROW_VOLUMEOFFSITETIME, KADU10VolumeControl_OffsiteDayCallBack, 0},
      {&p->pSyncTime, v, KADU10DB_ROW_VOLUMESYNCTIME, KADU10VolumeControl_SyncDayCallBack, 0},
      {&p->pStatus, v, KADU10DB_ROW_VOLUMESTATUS, KADU10VolumeControl_StatusCallBack, 0},
      {&p->pDupCustomer, v, KADU10DB_ROW_VOLUMEDUPCUSTOMER, KADU10VolumeControl_DupCustomerCallBack, 0},
      {&p->pDupGlobal, v, KADU10DB_ROW_VOLUMEDUPGLOBAL, KADU10VolumeControl_DupGlobalCallBack, 0},
      {&p->pSlot, v, KADU10DB_ROW_VOLUMESLOT, KADU10VolumeControl_SlotCallBack, 0},
  };
  // A slot index of the older form (the slot alone, its volumes as unsorted
  // duplicates) goes, and is built anew as a missing one is.
  if (KADU10DBIndex_Reform(pDB, KADU10DB_ROW_VOLUMESLOT) != 0) return 0;
  // Opens in table order and stops at the first NULL. Indexes opened before it stay in p for Term
  // to close. The usage drive index is the one entry whose primary is pUsage.
  for (const auto& o : aIndexes)
    if ((*o.ppIndex = OpenIndex(pDB, o.pPrimary, o.nRow, o.extract, o.nFlags)) == nullptr) return 0;
  // A second, unassociated handle on row 53, opened only after every index is up.
  p->pDupGlobalEntries = KADU10VolumeDuplicates_Open(p);
  if (p->pDupGlobalEntries == nullptr) return 0;
  // Only logs a warning; the start still succeeds.
  WarnSmallCache(pDB);
  return 1;
}

// Always returns 1. The lock's term is called only when set: QELLock_Init sets it, and a zeroed
// control has none.
int KADU10VolumeControl_Term(KADU10VOLUME_CONTROL* p) {
  syslog(LOG_INFO, "Terminating Volume Subsystem");
  if (p->oLock.term != nullptr) p->oLock.term(&p->oLock);
  // Every secondary before its primary.
  DB** aClose[] = {&p->pDupGlobalEntries, &p->pCMSerial,    &p->pUsageDrive, &p->pContainer, &p->pDupGlobal,
                   &p->pDupCustomer,      &p->pStatus,      &p->pCustomer,   &p->pMedia,     &p->pRepository,
                   &p->pIncoming,         &p->pOffsiteTime, &p->pSyncTime,   &p->pSlot,      &p->pScratch,
                   &p->pRelaxed,          &p->pVolume,      &p->pUsage};
  // Each pointer is cleared after its close, so the control keeps no closed handle.
  for (DB** ppDB : aClose) {
    KADU10DBClose(*ppDB);
    *ppDB = nullptr;
  }
  return 1;
}

// Reads the volume by its exact primary key. The record is zeroed first and again on any failure,
// so the caller sees zeroes unless the result is 0.
int KADU10VolumeControl_Validate(KADU10VOLUME_CONTROL* p, KADU10SESSION* pSession, const char* psCustomerID,
                                 const char* psMediaID, const char* psSerial, KADUVOLS* pRecord) {
  memset(pRecord, 0, sizeof(*pRecord));
  VolumeKey oKey(psCustomerID, psMediaID, psSerial);
  DB* pDB = p->pVolume;
  // With no volume database the result is EINVAL and nothing is read. Otherwise KADU10DBRetry runs
  // the lambda, whose DBTs are rebuilt on each run.
  const int nResult = pDB == nullptr ? EINVAL : KADU10DBRetry(pDB->get_env(pDB), [&]() -> int {
    DBT k = KADU10VolumeDBT(&oKey.o, sizeof(oKey.o));
    DBT d = KADU10VolumeDBT(pRecord, sizeof(*pRecord));
    return pDB->get(pDB, nullptr, &k, &d, 0);
  });
  if (nResult != 0) {
    memset(pRecord, 0, sizeof(*pRecord));
    // The session is optional. With one, every failure, not only a missing volume, answers
    // KADU10_SRVREP_UNKNOWN_VOLUMEID.
    if (pSession != nullptr)
      pSession->getreplyarea(pSession, 0, 0, KADU10_SRVREP_UNKNOWN_VOLUMEID, "KADU10VolumeControl_Validate");
  }
  return nResult;
}

int KADU10VolumeControl_ValidateRelaxed(KADU10VOLUME_CONTROL* p, KADUVOLSKey* pKey, KADUVOLS* pRecord) {
  memset(pRecord, 0, sizeof(*pRecord));
  // Only a serial of exactly KADU10VOLUME_RELAXEDSERIAL characters within its field is tried. A
  // shorter or longer one is not found without touching the index.
  if (strnlen(pKey->volumeID, sizeof(pKey->volumeID)) != KADU10VOLUME_RELAXEDSERIAL) return DB_NOTFOUND;
  KADU10VolumeCursor oCursor;
  if (int nOpen = KADU10VolumeOpenCursor(p->pRelaxed, "KADU10VolumeControl_ValidateRelaxed", &oCursor); nOpen != 0)
    return nOpen;
  char sIndexKey[KADU10VOLUME_RELAXEDSIZE];
  // The relaxed index key is the leading KADU10VOLUME_RELAXEDSIZE bytes of the key as the caller
  // gave it.
  memcpy(sIndexKey, pKey, sizeof(sIndexKey));
  KADUVOLSKey oFound;
  DBT k = KADU10VolumeDBT(sIndexKey, sizeof(sIndexKey));
  DBT pk = KADU10VolumeDBT(&oFound, sizeof(oFound));
  DBT d = KADU10VolumeDBT(pRecord, sizeof(*pRecord));
  // DB_SET positions on the first entry of the prefix. The entry's full primary key lands in
  // oFound, and its record in pRecord.
  int nResult = KADU10VolumeCursorPGet(oCursor.get(), &k, &pk, &d, DB_SET);
  uint32_t nCount = 0;
  if (nResult == 0) nResult = KADU10VolumeCursorCount(oCursor.get(), &nCount);
  // The prefix must match exactly one volume; two volumes that begin the same way are ambiguous
  // and read as not found, with the record cleared.
  if (nResult == 0 && nCount != 1) nResult = DB_NOTFOUND;
  if (nResult != 0) {
    memset(pRecord, 0, sizeof(*pRecord));
    return nResult;
  }
  // Only the serial of the caller's key is completed; the customer and media stay as given.
  memcpy(pKey->volumeID, oFound.volumeID, sizeof(pKey->volumeID));
  return 0;
}

uint32_t KADU10VolumeControl_GetGeneric(KADU10VOLUME_CONTROL* p, const char* psCustomerID, const char* psSerial,
                                        KADUVOLSKey* pKey) {
  memset(pKey, 0, sizeof(*pKey));
  KADU10VolumeCursor oCursor;
  if (KADU10VolumeOpenCursor(p->pDupCustomer, "KADU10VolumeControl_GetGeneric", &oCursor) != 0)
    return KADU10_SRVREP_DB_CURSOR_FAILED;
  // Zeroed so that bytes the IDs do not fill hold the same value as in the index's keys.
  KADU10VOLUME_DUPKEY oIndexKey = {};
  KADU10VolumeCopyID(oIndexKey.customerID, psCustomerID, sizeof(oIndexKey.customerID));
  KADU10VolumeCopyID(oIndexKey.volumeID, psSerial, sizeof(oIndexKey.volumeID));
  KADUVOLS oRecord;
  DBT k = KADU10VolumeDBT(&oIndexKey, sizeof(oIndexKey));
  DBT pk = KADU10VolumeDBT(pKey, sizeof(*pKey));
  DBT d = KADU10VolumeDBT(&oRecord, sizeof(oRecord));
  // Positions on the first volume stored under this customer and serial; its primary key lands in
  // pKey.
  int nResult = KADU10VolumeCursorPGet(oCursor.get(), &k, &pk, &d, DB_SET);
  uint32_t nCount = 0;
  if (nResult == 0) nResult = KADU10VolumeCursorCount(oCursor.get(), &nCount);
  // Not found can come from either the positioning or the count, and both answer unknown volume.
  if (nResult == DB_NOTFOUND) {
    memset(pKey, 0, sizeof(*pKey));
    return KADU10_SRVREP_UNKNOWN_VOLUMEID;
  }
  if (nResult != 0) {
    memset(pKey, 0, sizeof(*pKey));
    return KADU10_SRVREP_DB_CURSOR_FAILED;
  }
  // With more than one match, the first key stays in pKey beside the duplicate code.
  return nCount > 1 ? KADU10_SRVREP_VOLUME_CUSTOMER_DUP : KADU10_SRVREP_OK;
}

int KADU10VolumeControl_GetLastMount(KADU10VOLUME_CONTROL* p, uint32_t nUsageID, void* pRecord) {
  memset(pRecord, 0, KADU10VOLUME_USAGE_SIZE);
  KADU10VolumeCursor oCursor;
  if (KADU10VolumeOpenCursor(p->pUsage, "KADU10VolumeControl_GetLastMount", &oCursor) != 0) return 0;
  // Key layout: the identifier in little-endian in the first four bytes, the rest zero.
  // DB_SET_RANGE therefore lands on the lowest key at or after the identifier's first record.
  uint8_t aKey[KADU10VOLUME_USAGE_KEYSIZE] = {};
  const uint32_t nWanted = htole32(nUsageID);
  memcpy(aKey, &nWanted, sizeof(nWanted));
  DBT k = KADU10VolumeDBT(aKey, sizeof(aKey));
  DBT d = KADU10VolumeDBT(pRecord, KADU10VOLUME_USAGE_SIZE);
  const int nResult = KADU10VolumeCursorGet(oCursor.get(), &k, &d, DB_SET_RANGE);
  // The found key, read back through aKey, must still begin with the identifier. For example,
  // asking for 7 when only 9 has records lands on 9, and this answers 0.
  if (nResult == 0 && memcmp(aKey, &nWanted, sizeof(nWanted)) == 0) return 1;
  memset(pRecord, 0, KADU10VOLUME_USAGE_SIZE);
  return 0;
}
