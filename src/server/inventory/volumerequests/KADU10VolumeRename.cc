// RENAMEVOLUME and MISSCANVOLUME.
#include <array>
#include <cstring>

#include "QEL/QELArray.h"
#include "db/KADU10DBRecord.h"
#include "db/KADU10DBRecordKey.h"
#include "db/KADU10DBRetry.h"
#include "db/record/KADU10DBJobRoom.h"
#include "inventory/KADU10WalkReach.h"
#include "inventory/volumerequests/KADU10VolumeOwners.h"
#include "inventory/volumerequests/KADU10VolumeWriteSupport.h"
#include "inventory/volumerequests/KADU10VolumeWrites.h"
#include "request/KADU10UpdateStamp.h"
#include "session/KADU10Validate.h"

using namespace volumewrite;

namespace {

constexpr uint32_t kHistorySize = 84;
constexpr size_t kHistoryGeneration = 38;  // u16 counting the renames a record went through
constexpr uint32_t kAttributes = 200;
constexpr uint32_t kAttributeSize = 308;
constexpr uint32_t kMisscan = 8192;

struct RenameArgument {
  KADUVOLSKey oldkey;
  KADUVOLSKey newkey;
};
static_assert(sizeof(RenameArgument) == 36);

DBT Dbt(const void* p, uint32_t n) {
  DBT o = {};
  o.data = const_cast<void*>(p);
  o.size = n;
  return o;
}

// One attempt of the rename inside pTxn, its journal record included.
class Rename {
 public:
  Rename(KADU10CORE_CONTROL* pCore, KADU10SESSION* pSession, const RenameArgument& oArg, const KADUVOLS& oRecord,
         bool bCheckWalks)
      : pCore_(pCore), pSession_(pSession), a_(oArg), r_(oRecord), bCheckWalks_(bCheckWalks) {}

  // Whether the last attempt ended, changing nothing, at a walk it would cross.
  bool Crossed() const { return bCrossed_; }

  KADU10DB_ATTEMPT Run(DB_TXN* pTxn) {
    DB* pVolume = pCore_->oVolume.pVolume;
    DBT oNewKey = Dbt(&a_.newkey, sizeof(a_.newkey)), oOldKey = Dbt(&a_.oldkey, sizeof(a_.oldkey));
    DBT oData = Dbt(&r_, sizeof(r_));
    if (int n = pVolume->put(pVolume, pTxn, &oNewKey, &oData, DB_NOOVERWRITE); n != 0) return {n, false};
    if (int n = pVolume->del(pVolume, pTxn, &oOldKey, 0); n != 0) return {n, false};
    if (int n = MoveHistory(pTxn); n != 0) return {n, false};
    if (int n = MoveAttributes(pTxn); n != 0) return {n, false};
    if (Has(r_, KADUVOLFLAGS_ISCONTAINER)) {
      KADU10CONTAINER_CONTROL* p = &pCore_->oContainer;
      if (int n = p->rekey(p, &a_.oldkey, &a_.newkey, pTxn); n != 0) return {n, false};
    }
    // Last, under the serialising lock that every walk's step holds, so no
    // walk moves between this and the commit.
    bCrossed_ = bCheckWalks_ && KADU10WalkReach_Crosses(pVolume, &a_.oldkey, &a_.newkey, sizeof(a_.newkey));
    if (bCrossed_) return {0, false};
    KADU10STATVOLRENAME oJournal{};
    oJournal.session = SessionID(pSession_);
    oJournal.oldkey = a_.oldkey;
    oJournal.newkey = a_.newkey;
    // A rename without its journal record is not made.
    const int n = pCore_->oJournal.write(&pCore_->oJournal, KADU10_STATTYPE_VOLRENAME, &oJournal, pTxn);
    return {n, n == 0};
  }

 private:
  int MoveHistory(DB_TXN* pTxn) {
    KADU10TRACK_CONTROL* pTrack = &pCore_->oTrack;
    QELARRAY_CONTROL oArray;
    if (QELArray_Init(&oArray, kHistorySize, 1000, 1000, 0, 0) != 1) return ENOMEM;
    // Its own failure, a deadlock included: the whole rename is redone.
    int nResult = pTrack->list(pTrack, &oArray, &a_.oldkey, pTxn, nullptr, 1);
    for (uint32_t i = 0; nResult == 0 && i < oArray.oAttr.nUsed; ++i) {
      uint8_t* pItem = static_cast<uint8_t*>(oArray.pArray) + size_t{i} * kHistorySize;
      uint16_t nCount;
      memcpy(&nCount, pItem + kHistoryGeneration, sizeof(nCount));
      nCount = htole16(static_cast<uint16_t>(le16toh(nCount) + 1));
      memcpy(pItem + kHistoryGeneration, &nCount, sizeof(nCount));
      DB* pDB = pTrack->pTrack;
      DBT oKey = Dbt(&a_.newkey, sizeof(a_.newkey)), oData = Dbt(pItem, kHistorySize);
      nResult = pDB == nullptr ? EINVAL : pDB->put(pDB, pTxn, &oKey, &oData, 0);
    }
    oArray.term(&oArray);
    return nResult;
  }

  int MoveAttributes(DB_TXN* pTxn) {
    KADU10ATTRIBUTE_CONTROL* p = &pCore_->oAttribute;
    const KADUVOLSKey& o = a_.oldkey;
    const KADUVOLSKey& n = a_.newkey;
    std::array<uint8_t, kAttributeSize> aRecord;
    if (p->pAttribute == nullptr) return 0;
    for (uint32_t i = 0; i < kAttributes; ++i) {
      // Read here, not through get(): a failed read must end the rename, not
      // pass for an absent attribute and leave it on the old key.
      aRecord.fill(0);
      KADUATTRIBUTEKEY oKeyData = KADU10Attribute_Key(o.customerID, o.mediaID, o.volumeID, i);
      DBT oKey = KADU10DBUserMem(&oKeyData, sizeof(oKeyData));
      DBT oData = KADU10DBUserMem(aRecord.data(), kAttributeSize);
      const int nGet = p->pAttribute->get(p->pAttribute, pTxn, &oKey, &oData, 0);
      if (nGet == DB_NOTFOUND) continue;
      if (nGet != 0) return nGet;
      // Off the old key first: a unique value would clash with its own
      // volume's old record under the same customer and media type.
      if (int nResult = p->remove(p, o.customerID, o.mediaID, o.volumeID, i, pTxn); nResult != 0) return nResult;
      if (int nResult = p->put(p, pCore_, nullptr, n.customerID, n.mediaID, n.volumeID, i, aRecord.data(), pTxn);
          nResult != 0)
        return nResult;
    }
    return 0;
  }

  KADU10CORE_CONTROL* pCore_;
  KADU10SESSION* pSession_;
  const RenameArgument& a_;
  const KADUVOLS& r_;
  const bool bCheckWalks_;
  bool bCrossed_ = false;
};

// The rename moves the volume's history and attributes to the new key in
// its one transaction: judged against the room that takes before it begins.
bool RefuseWithoutRoom(KADU10CORE_CONTROL* pCore, KADU10SESSION* pSession, const KADUVOLSKey& oOld,
                       const KADUVOLS& oRecord) {
  KADU10DB_JOB oJob{};
  oJob.nDeleted = oJob.nWritten = 1;
  oJob.nDeletedBytes = oJob.nWrittenBytes = sizeof(oOld) + sizeof(oRecord);
  for (DB* pMoved : {pCore->oTrack.pTrack, pCore->oAttribute.pAttribute})
    if (pMoved != nullptr) KADU10DBJobCount(pMoved, &oOld, sizeof(oOld), true, &oJob);
  DB* pDB = pCore->oVolume.pVolume;
  return KADU10DBRefuseWithoutRoom(pDB->get_env(pDB), oJob, pSession, KADU10_SRVREP_VOLUME_RENAMEFAILED,
                                   "RenameVolume") == 1;
}

}  // namespace

// Reads and renames: false once it has answered a failure; *pbCrossed when
// the attempt met a walk that it would cross, having changed nothing.
bool RenameOnce(KADU10CORE_CONTROL* pCore, KADU10SESSION* pSession, const RenameArgument& oArg, bool bCheckWalks,
                bool* pbCrossed) {
  constexpr const char* kCaller = "RenameVolume";
  *pbCrossed = false;
  const KADUVOLSKey& k = oArg.newkey;
  KADUCUSTOMER oCustomer;
  KADUMEDIA oMedia;
  if (!KADU10VolumeReadOwners(pCore, pSession, &k, &oCustomer, &oMedia)) return false;
  KADUVOLS r;
  KADU10VOLUME_CONTROL* pVolume = &pCore->oVolume;
  const KADUVOLSKey& o = oArg.oldkey;
  if (const int n = pVolume->validate(pVolume, pSession, o.customerID, o.mediaID, o.volumeID, &r); n != 0) {
    if (n != DB_NOTFOUND) KADU10Answer(pSession, KADU10_SRVREP_DB_READ_FAILED, kCaller);
    return false;
  }
  if (!ValidateVolumeRepository(&pCore->oRepository, pSession, r.location, k.customerID, k.mediaID, nullptr))
    return false;
  if (KADU10DBRefuseReadOnly(pVolume->pVolume, pSession, KADU10_SRVREP_DB_WRITE_FAILED, kCaller)) return false;
  if (RefuseWithoutRoom(pCore, pSession, o, r)) return false;
  SetUpdate(pCore, pSession, &r.update);
  Rename oRename(pCore, pSession, oArg, r, bCheckWalks);
  int nResult = 0;
  DB* pDB = pVolume->pVolume;
  const KADU10DB_TXNEND nEnd = KADU10DBRedo(
      pDB->get_env(pDB), [&](DB_TXN* pTxn) { return oRename.Run(pTxn); }, &nResult);
  if (nEnd == KADU10DB_TXNEND::BeginFailed) {
    KADU10Answer(pSession, KADU10_SRVREP_DB_TRANSACTION_FAILED, kCaller);
    return false;
  }
  if (nEnd == KADU10DB_TXNEND::Aborted && oRename.Crossed()) {
    *pbCrossed = true;
    return true;
  }
  if (nEnd != KADU10DB_TXNEND::Committed) {
    pDB->err(pDB, nResult, "%s: rename of %s failed", kCaller, KADU10VolumeHelper_FormatKeyAsString(&o, 0));
    // Why, as the generic writes say it: a full disk is not a refused name.
    KADU10REP* pReply = pSession->getreplyarea(pSession, 0, 0, KADU10_SRVREP_VOLUME_RENAMEFAILED, kCaller);
    if (pReply != nullptr) KADU10DBSetReply(pReply, KADU10_SRVREP_VOLUME_RENAMEFAILED, nResult);
    return false;
  }
  KADU10Answer(pSession, KADU10_SRVREP_OK, kCaller);
  return true;
}

void RenameVolume(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  constexpr const char* kCaller = "RenameVolume";
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  const RenameArgument oArg = KADU10RequestArgument<RenameArgument>(pRequest);
  const KADUVOLSKey& k = oArg.newkey;
  if (memcmp(&oArg.oldkey, &k, sizeof(k)) == 0)
    return KADU10Answer(pSession, KADU10_SRVREP_VOLUME_RENAMEFAILED, kCaller);
  uint32_t nRC = 0;
  if (KADU10AllowCustomer(k.customerID, pSession->pAccess, pSession->nAccessCount, KADU_ACCESS_ALTER, &nRC) != 1)
    return KADU10Answer(pSession, nRC, kCaller);
  // Written past the generic write, so its key rule is applied here.
  if (KADU10DBRefusesKey(*KADU10DBGetAttribute(KADU10DB_ROW_VOLUME), &k))
    return KADU10Answer(pSession, KADU10_SRVREP_ILLEGAL_KEY, kCaller);
  // Until no walk is crossed at the commit: a walk may begin or go on
  // while an attempt pauses without the serialising lock.
  for (bool bWalks = true; bWalks;) {
    // Before anything is read: the wait lets other requests in.
    const bool bCheck = KADU10WalkReach_WaitToMove(pCore->oVolume.pVolume, &oArg.oldkey, &k, sizeof(k), kCaller);
    if (!RenameOnce(pCore, pSession, oArg, bCheck, &bWalks)) return;
  }
}

void MisscanVolume(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  constexpr const char* kCaller = "MisscanVolume";
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  const KADUVOLSKey k = KADU10RequestArgument<KADUVOLSKey>(pRequest);
  KADUCUSTOMER oCustomer;
  KADUMEDIA oMedia;
  if (!KADU10VolumeReadOwners(pCore, pSession, &k, &oCustomer, &oMedia)) return;
  if (k.volumeID[0] == '\0') return KADU10Answer(pSession, KADU10_SRVREP_UNKNOWN_VOLUMEID, kCaller);
  KADUVOLS r{};
  SetUpdate(pCore, pSession, &r.update);
  KADU10TRACK_CONTROL* pTrack = &pCore->oTrack;
  const int n = pTrack->put(pTrack, pCore, pSession, kMisscan, &k, nullptr, nullptr, &r, nullptr);
  if (n == 0) return KADU10Answer(pSession, KADU10_SRVREP_OK, kCaller);
  // The write's own failure in the feedback byte, as the generic writes give it.
  KADU10REP* pReply = pSession->getreplyarea(pSession, 0, 0, KADU10_SRVREP_DB_WRITE_FAILED, kCaller);
  if (pReply != nullptr) KADU10DBSetReply(pReply, KADU10_SRVREP_DB_WRITE_FAILED, n);
}
