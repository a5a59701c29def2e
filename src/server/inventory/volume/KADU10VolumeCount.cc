// The volume counts: duplicate counts of one positioned cursor, and walks
// over groups of equal keys.
#include <endian.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "db/KADU10DBRetry.h"
#include "inventory/volume/KADU10Volume.h"
#include "inventory/volume/KADU10VolumeIndex.h"
#include "inventory/volume/KADU10VolumeWalk.h"

namespace {

// A NULL or empty ID counts as not given.
bool Given(const char* psID) { return psID != nullptr && psID[0] != '\0'; }

// Builds the row 60 key from the three IDs. CountRepositoriesUsed passes NULL for the parts that
// lie outside its walk prefix.
KADU10VOLUME_REPOSITORYKEY RepositoryKey(const char* psCustomerID, const char* psMediaID, const char* psRepository) {
  KADU10VOLUME_REPOSITORYKEY o;
  KADU10VolumeCopyID(o.customerID, psCustomerID, sizeof(o.customerID));
  KADU10VolumeCopyID(o.mediaID, psMediaID, sizeof(o.mediaID));
  KADU10VolumeCopyID(o.repositoryID, psRepository, sizeof(o.repositoryID));
  return o;
}

// Walks row 61 for the type (in pTxn when given); add(key) decides what a
// group adds. 0 or the walk's failure.
template <class Add>
int CountMovingIn(KADU10VOLUME_CONTROL* p, const char* psCustomerID, const char* psMediaID, const char* psFunction,
                  DB_TXN* pTxn, uint32_t* pnCount, Add&& add) {
  // Only customer and media are set, so the walk starts at the first group of the type. The 8-byte
  // prefix (4 customer and 4 media) keeps the walk within that type.
  KADU10VOLUME_INCOMINGKEY oStart = {};
  KADU10VolumeCopyID(oStart.customerID, psCustomerID, sizeof(oStart.customerID));
  KADU10VolumeCopyID(oStart.mediaID, psMediaID, sizeof(oStart.mediaID));
  // Summed in 64 bits and capped at 65535 when stored: 70000 moving volumes report 65535.
  uint64_t nTotal = 0;
  // Each group is one distinct incoming key, with nCount volumes under it; add returns non-zero to
  // end the walk.
  const int nResult = KADU10VolumeWalkGroups(
      p->pIncoming, &oStart, sizeof(oStart), 8, psFunction,
      [&](const uint8_t* pKey, DBC* pCursor, uint32_t nCount) {
        KADU10VOLUME_INCOMINGKEY oKey;
        memcpy(&oKey, pKey, sizeof(oKey));
        return add(oKey, pCursor, nCount, &nTotal);
      },
      pTxn);
  *pnCount = static_cast<uint32_t>(std::min<uint64_t>(nTotal, KADU10VOLUME_COUNTCAP));
  // The count is stored even when the walk failed; it then covers the groups walked so far.
  return nResult;
}

// Runs outside any transaction. pnReply gets the walk's result, and the count is returned in
// either case.
template <class Add>
uint32_t CountMoving(KADU10VOLUME_CONTROL* p, const char* psCustomerID, const char* psMediaID, const char* psFunction,
                     uint32_t* pnReply, Add&& add) {
  uint32_t nCount = 0;
  KADU10VolumeReply(pnReply, CountMovingIn(p, psCustomerID, psMediaID, psFunction, nullptr, &nCount, add));
  return nCount;
}

// The ID is copied the way keys are built, so a short ID compares as its key field would; at most
// 4 bytes are compared.
bool SameID(const char* a, const char* psID) {
  char sID[4];
  KADU10VolumeCopyID(sID, psID, sizeof(sID));
  return strncmp(a, sID, sizeof(sID)) == 0;
}

}  // namespace

// Returns the count, or 0 when the count failed; the result goes to pnReply.
uint32_t KADU10VolumeCountKey(DB* pIndex, const void* pKey, uint32_t nKeySize, const char* psFunction,
                              uint32_t* pnReply) {
  uint32_t nCount = 0;
  const int nResult = KADU10VolumeCountKeyIn(pIndex, pKey, nKeySize, psFunction, nullptr, &nCount);
  KADU10VolumeReply(pnReply, nResult);
  return nResult == 0 ? nCount : 0;
}

// Positions on the key and asks the cursor how many duplicates it holds; that number is the count
// of volumes under the key.
int KADU10VolumeCountKeyIn(DB* pIndex, const void* pKey, uint32_t nKeySize, const char* psFunction, DB_TXN* pTxn,
                           uint32_t* pnCount) {
  *pnCount = 0;
  KADU10VolumeCursor oCursor;
  if (int nOpen = KADU10VolumeOpenCursor(pIndex, psFunction, &oCursor, pTxn); nOpen != 0) return nOpen;
  KADU10DBWalkPriority(oCursor.get());  // the count walks every duplicate of the key
  uint8_t aKey[32];
  // The key is copied into a local buffer before the DBT is built over it.
  memcpy(aKey, pKey, std::min<size_t>(nKeySize, sizeof(aKey)));
  DBT k = KADU10VolumeDBT(aKey, nKeySize);
  // No data is fetched; the lookup only positions the cursor.
  DBT d = KADU10VolumeNoData();
  int nResult = KADU10VolumeCursorGet(oCursor.get(), &k, &d, DB_SET);
  uint32_t nCount = 0;
  if (nResult == 0) nResult = KADU10VolumeCursorCount(oCursor.get(), &nCount);
  // An absent key is no error and counts 0. For example, a customer with no volumes gives 0 and
  // reply 0.
  if (nResult == DB_NOTFOUND) nResult = 0;
  if (nResult != 0) syslog(LOG_INFO, "%s: %s (%s)", psFunction, db_strerror(nResult), "Cursor count failed");
  *pnCount = nResult == 0 ? nCount : 0;
  return nResult;
}

// Counts every volume through the customer index's statistics. bt_ndata counts data items,
// duplicates included, so each indexed volume counts once without a walk.
uint32_t KADU10VolumeControl_Count(KADU10VOLUME_CONTROL* p, uint32_t* pnReply) {
  DB* pDB = p->pCustomer;
  void* pStat = nullptr;
  const int nResult = KADU10DBStat(pDB, &pStat);
  // The statistics block is released with free once this returns, on every path.
  std::unique_ptr<void, decltype(&free)> oStat(pStat, free);
  if (nResult != 0 || pStat == nullptr) {
    syslog(LOG_INFO, "%s: %s (%s)", "KADU10VolumeControl_Count", db_strerror(nResult), "Statistics failed");
    // A success without a block is reported as EINVAL.
    KADU10VolumeReply(pnReply, nResult != 0 ? nResult : EINVAL);
    return 0;
  }
  KADU10VolumeReply(pnReply, 0);
  return static_cast<DB_BTREE_STAT*>(pStat)->bt_ndata;
}

uint32_t KADU10VolumeControl_CountCustomer(KADU10VOLUME_CONTROL* p, const char* psCustomerID, uint32_t* pnReply) {
  // The row 57 key is the 4-byte customer.
  char sKey[4];
  KADU10VolumeCopyID(sKey, psCustomerID, sizeof(sKey));
  return KADU10VolumeCountKey(p->pCustomer, sKey, sizeof(sKey), "KADU10VolumeControl_CountCustomer", pnReply);
}

uint32_t KADU10VolumeControl_CountMedia(KADU10VOLUME_CONTROL* p, const char* psCustomerID, const char* psMediaID,
                                        uint32_t* pnReply) {
  // The row 58 key is 8 bytes: customer in the first 4, media in the next 4.
  char sKey[8];
  KADU10VolumeCopyID(sKey, psCustomerID, 4);
  KADU10VolumeCopyID(sKey + 4, psMediaID, 4);
  return KADU10VolumeCountKey(p->pMedia, sKey, sizeof(sKey), "KADU10VolumeControl_CountMedia", pnReply);
}

uint32_t KADU10VolumeControl_CountRepository(KADU10VOLUME_CONTROL* p, const char* psCustomerID,
                                             const char* psMediaID, const char* psRepositoryID, uint32_t* pnReply) {
  const KADU10VOLUME_REPOSITORYKEY oKey = RepositoryKey(psCustomerID, psMediaID, psRepositoryID);
  return KADU10VolumeCountKey(p->pRepository, &oKey, sizeof(oKey), "KADU10VolumeControl_CountRepository", pnReply);
}

uint32_t KADU10VolumeControl_CountRepositoryScratch(KADU10VOLUME_CONTROL* p, const char* psCustomerID,
                                                    const char* psMediaID, const char* psRepositoryID,
                                                    uint32_t* pnReply) {
  const KADU10VOLUME_REPOSITORYKEY oKey = RepositoryKey(psCustomerID, psMediaID, psRepositoryID);
  return KADU10VolumeCountKey(p->pScratch, &oKey, sizeof(oKey), "KADU10VolumeControl_CountRepositoryScratch",
                              pnReply);
}

uint32_t KADU10VolumeControl_CountRepositoryIncoming(KADU10VOLUME_CONTROL* p, const char* psCustomerID,
                                                     const char* psMediaID, const char* psRepositoryID,
                                                     uint32_t* pnReply) {
  return CountMoving(p, psCustomerID, psMediaID, "KADU10VolumeControl_CountRepositoryIncoming", pnReply,
                     [&](const KADU10VOLUME_INCOMINGKEY& oKey, DBC*, uint32_t nCount, uint64_t* pnTotal) {
                       // A group counts when its official repository is this one: those volumes
                       // are moving towards it.
                       if (SameID(oKey.officialID, psRepositoryID)) *pnTotal += nCount;
                       return 0;
                     });
}

uint32_t KADU10VolumeControl_CountRepositoryOutgoing(KADU10VOLUME_CONTROL* p, const char* psCustomerID,
                                                     const char* psMediaID, const char* psRepositoryID,
                                                     uint32_t* pnScannedOut, uint32_t* pnReply) {
  uint64_t nScannedOut = 0;
  const uint32_t nCount =
      CountMoving(p, psCustomerID, psMediaID, "KADU10VolumeControl_CountRepositoryOutgoing", pnReply,
                  [&](const KADU10VOLUME_INCOMINGKEY& oKey, DBC* pCursor, uint32_t nGroup, uint64_t* pnTotal) {
                    // A group counts when its actual repository is this one: those volumes are
                    // moving away from it.
                    if (!SameID(oKey.actualID, psRepositoryID)) return 0;
                    *pnTotal += nGroup;
                    if (pnScannedOut == nullptr) return 0;
                    // The group's volumes are read one by one only when the scanned-out count is
                    // asked for. Otherwise the group size alone is added.
                    return KADU10VolumeWalkGroup(pCursor, [&](const KADUVOLSKey&, const KADUVOLS& oRecord) {
                      if (KADU10VolumeHelper_CheckFlags(&oRecord.flags, KADUVOLFLAGS_SCANNEDOUT)) ++nScannedOut;
                      return 0;
                    });
                  });
  // Capped like the moving counts.
  if (pnScannedOut != nullptr) *pnScannedOut = static_cast<uint32_t>(std::min<uint64_t>(nScannedOut, 65535));
  return nCount;
}

// Runs the three counts in pTxn, and each only after the previous one succeeded. The first failure
// is returned, and *pnVolumes then stays 0.
int KADU10VolumeControl_TargetLoadIn(KADU10VOLUME_CONTROL* p, const char* psCustomerID, const char* psMediaID,
                                     const char* psRepositoryID, DB_TXN* pTxn, int64_t* pnVolumes) {
  *pnVolumes = 0;
  const KADU10VOLUME_REPOSITORYKEY oKey = RepositoryKey(psCustomerID, psMediaID, psRepositoryID);
  uint32_t nHere = 0, nIn = 0, nOut = 0;
  constexpr const char* kFunction = "KADU10VolumeControl_TargetLoadIn";
  int nResult = KADU10VolumeCountKeyIn(p->pRepository, &oKey, sizeof(oKey), kFunction, pTxn, &nHere);
  if (nResult == 0)
    nResult = CountMovingIn(p, psCustomerID, psMediaID, kFunction, pTxn, &nIn,
                            [&](const KADU10VOLUME_INCOMINGKEY& o, DBC*, uint32_t nCount, uint64_t* pnTotal) {
                              if (SameID(o.officialID, psRepositoryID)) *pnTotal += nCount;
                              return 0;
                            });
  if (nResult == 0)
    nResult = CountMovingIn(p, psCustomerID, psMediaID, kFunction, pTxn, &nOut,
                            [&](const KADU10VOLUME_INCOMINGKEY& o, DBC*, uint32_t nCount, uint64_t* pnTotal) {
                              if (SameID(o.actualID, psRepositoryID)) *pnTotal += nCount;
                              return 0;
                            });
  // Signed arithmetic, so more outgoing than present goes negative instead of wrapping. For
  // example, 10 here, 3 in and 2 out give 11; 0, 0 and 2 give -2.
  if (nResult == 0) *pnVolumes = int64_t{nHere} + nIn - nOut;
  return nResult;
}

uint32_t KADU10VolumeControl_CountGlobalDuplicates(KADU10VOLUME_CONTROL* p, const char* psSerial, uint32_t* pnReply) {
  // The row 53 key is the 10-byte serial alone, across all customers.
  char sKey[10];
  KADU10VolumeCopyID(sKey, psSerial, sizeof(sKey));
  return KADU10VolumeCountKey(p->pDupGlobal, sKey, sizeof(sKey), "KADU10VolumeControl_CountGlobalDuplicates", pnReply);
}

uint32_t KADU10VolumeControl_CountCustomerDuplicates(KADU10VOLUME_CONTROL* p, const char* psCustomerID,
                                                     const char* psSerial, uint32_t* pnReply) {
  // Zeroed so that every byte of the key is fixed before the IDs are copied in.
  KADU10VOLUME_DUPKEY oKey = {};
  KADU10VolumeCopyID(oKey.customerID, psCustomerID, sizeof(oKey.customerID));
  KADU10VolumeCopyID(oKey.volumeID, psSerial, sizeof(oKey.volumeID));
  return KADU10VolumeCountKey(p->pDupCustomer, &oKey, sizeof(oKey), "KADU10VolumeControl_CountCustomerDuplicates",
                              pnReply);
}

uint32_t KADU10VolumeControl_CountRepositoriesUsed(KADU10VOLUME_CONTROL* p, const char* psCustomerID,
                                                   const char* psMediaID, uint32_t* pnReply) {
  // With a media type the groups are taken under the 8-byte customer-and-media prefix; without
  // one, under the 4-byte customer prefix.
  const bool bMedia = Given(psMediaID);
  const KADU10VOLUME_REPOSITORYKEY oStart = RepositoryKey(psCustomerID, bMedia ? psMediaID : nullptr, nullptr);
  uint32_t nUsed = 0;
  const int nResult =
      KADU10VolumeWalkGroups(p->pRepository, &oStart, sizeof(oStart), bMedia ? 8 : 4,
                             "KADU10VolumeControl_CountRepositoriesUsed", [&](const uint8_t*, DBC*, uint32_t) {
                               // Each group of equal keys under the prefix counts as one
                               // repository, whatever its size.
                               ++nUsed;
                               return 0;
                             });
  KADU10VolumeReply(pnReply, nResult);
  return nUsed;
}

// Walks the status index of row 56, whose key carries the status flags. A group's size therefore
// adds to each flag counter the group's key has set, without reading its volumes.
int KADU10VolumeControl_CountFlags(KADU10VOLUME_CONTROL* p, KADU10REPOSITORY_CONTROL* pRepository,
                                   const char* psCustomerID, const char* psMediaID, uint32_t* pnMoving,
                                   uint32_t* pnIntervention, uint32_t* pnConsigned, uint32_t* pnDoNotSlot,
                                   uint32_t* pnOverdue, uint32_t* pnFailedAudit) {
  *pnMoving = *pnIntervention = *pnConsigned = *pnDoNotSlot = *pnOverdue = *pnFailedAudit = 0;
  const bool bMedia = Given(psMediaID);
  KADU10VOLUME_STATUSKEY oStart = {};
  KADU10VolumeCopyID(oStart.customerID, psCustomerID, sizeof(oStart.customerID));
  if (bMedia) KADU10VolumeCopyID(oStart.mediaID, psMediaID, sizeof(oStart.mediaID));
  // Each flag is tested on the group's key, so one group can add to several counters.
  auto visit = [&](const uint8_t* pKey, DBC* pCursor, uint32_t nCount) -> int {
    KADU10VOLUME_STATUSKEY oKey;
    memcpy(&oKey, pKey, sizeof(oKey));
    const KADUVOLFLAGS* pStatus = &oKey.status;
    if (KADU10VolumeHelper_CheckFlags(pStatus, KADUVOLFLAGS_INTERVENTION)) *pnIntervention += nCount;
    if (KADU10VolumeHelper_CheckFlags(pStatus, KADUVOLFLAGS_CONSIGNED)) *pnConsigned += nCount;
    if (KADU10VolumeHelper_CheckFlags(pStatus, KADUVOLFLAGS_DONOTSLOT)) *pnDoNotSlot += nCount;
    if (KADU10VolumeHelper_CheckFlags(pStatus, KADUVOLFLAGS_FAILEDAUDIT)) *pnFailedAudit += nCount;
    // Only move-requested groups are walked volume by volume, because being overdue depends on
    // each record's own last move and threshold.
    if (!KADU10VolumeHelper_CheckFlags(pStatus, KADUVOLFLAGS_MOVEREQ)) return 0;
    *pnMoving += nCount;
    return KADU10VolumeWalkGroup(pCursor, [&](const KADUVOLSKey& oVolume, const KADUVOLS& oRecord) {
      const uint16_t nDue =
          KADU10VolumeControl_GetOverdueThreshold(p, pRepository, oVolume.customerID, oVolume.mediaID, &oRecord);
      // The last move is stored little-endian and is converted before it is compared with the
      // volume's threshold.
      if (KADU10VolumeControl_IsOverdue(le32toh(oRecord.dates.lastextmove), nDue)) ++*pnOverdue;
      return 0;
    });
  };
  // Returns the walk's result; after a failure the counters hold what the groups walked so far
  // added.
  return KADU10VolumeWalkGroups(p->pStatus, &oStart, sizeof(oStart), bMedia ? 8 : 4,
                                "KADU10VolumeControl_CountFlags", visit);
}
