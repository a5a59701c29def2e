// UPDATEVOLUME up to the write, and its exit after the write.
#include <memory>

#include "QEL/QELLock.h"
#include "db/KADU10DBCommit.h"
#include "db/KADU10DBRecord.h"
#include "db/record/KADU10DBJobRoom.h"
#include "inventory/volume/KADU10VolumeRules.h"
#include "inventory/volumerequests/KADU10VolumeComputed.h"
#include "inventory/volumerequests/KADU10VolumeOwners.h"
#include "inventory/volumerequests/KADU10VolumeWriteSupport.h"
#include "inventory/volumerequests/KADU10VolumeWrites.h"
#include "session/KADU10Validate.h"

using namespace volumewrite;

namespace {

constexpr const char* kCaller = "UpdateVolume";
constexpr uint16_t kSyncClient = 2;

bool Refuse(KADU10SESSION* pSession, uint32_t nCode) {
  KADU10Answer(pSession, nCode, kCaller);
  return false;
}

bool ReadOwners(KADU10CORE_CONTROL* pCore, KADU10SESSION* pSession, const KADUVOLSKey& k,
                KADU10VOLUMEUPDATE_CONTEXT* pContext) {
  if (!KADU10VolumeReadCustomer(pCore, pSession, k.customerID, &pContext->oCustomer)) return false;
  if (pContext->oCustomer.flags & KADUCUSTOMER_FLAG_UPDATELOCK) return Refuse(pSession, KADU10_SRVREP_UPDATELOCK);
  if (!KADU10VolumeReadMedia(pCore, pSession, k.customerID, k.mediaID, &pContext->oMedia)) return false;
  if (pContext->oMedia.flags2 & KADUMEDIA_FLAG2_UPDATELOCK) return Refuse(pSession, KADU10_SRVREP_UPDATELOCK);
  return true;
}

// "HOME" and "NEXT" as the target become the repositories they stand for.
bool ResolveHome(KADU10SESSION* pSession, KADUVOLS& r) {
  KADUCOORD& oOfficial = r.location[KADUVOLS_LOCATION_OFFICIAL].co;
  if (!IsRepository(oOfficial, "HOME")) return true;
  if (r.homerepository[0] == '\0') return Refuse(pSession, KADU10_SRVREP_VOLUME_NO_HOMEREPOSITORY);
  memcpy(oOfficial.repositoryID, r.homerepository, sizeof(oOfficial.repositoryID));
  return true;
}

bool ResolveNext(KADU10CORE_CONTROL* pCore, KADU10SESSION* pSession, const KADUVOLSKey& k, KADUVOLS& r) {
  KADUCOORD& oOfficial = r.location[KADUVOLS_LOCATION_OFFICIAL].co;
  if (!IsRepository(oOfficial, "NEXT")) return true;
  KADUREPOSITORY oActual;
  const std::string sActual = ID(r.location[KADUVOLS_LOCATION_ACTUAL].co.repositoryID);
  const int nResult =
      pCore->oRepository.validate(&pCore->oRepository, nullptr, k.customerID, k.mediaID, sActual.c_str(), &oActual);
  if (nResult == DB_NOTFOUND) return Refuse(pSession, KADU10_SRVREP_VOLUME_BADREPOSITORY_ACTUAL);
  if (nResult != 0) return Refuse(pSession, KADU10_SRVREP_DB_READ_FAILED);
  const KADU10REPOSITORY_SETTINGS o = KADU10RepositorySettings(oActual);
  if (o.sNext.empty()) return Refuse(pSession, KADU10_SRVREP_BADNEXT_REPOSITORY);
  SetRepository(oOfficial, o.sNext);
  return true;
}

// The official repository's arrival setting; *pbChanged when it moved a
// location.
bool Arrive(KADU10SESSION* pSession, const KADU10VOLUMEUPDATE_CONTEXT& oContext, KADUVOLS& r, bool* pbChanged) {
  const KADU10REPOSITORY_SETTINGS o = KADU10RepositorySettings(oContext.aRepository[0]);
  KADULOCATION& oOfficial = r.location[KADUVOLS_LOCATION_OFFICIAL];
  const KADUVOLS oBefore = r;
  if (o.nArrival & KADU10REPOSITORY_ARRIVE_ATONCE) {
    r.location[KADUVOLS_LOCATION_ACTUAL] = oOfficial;
    r.location[KADUVOLS_LOCATION_SCANNED] = oOfficial;
  } else if (o.nArrival > 1) {
    if (o.bNoNext) return Refuse(pSession, KADU10_SRVREP_BADNEXT_REPOSITORY);
    oOfficial.co = KADUCOORD{};
    SetRepository(oOfficial.co, o.sNext);
  }
  *pbChanged = memcmp(&oBefore, &r, sizeof(r)) != 0;
  return true;
}

// The home-slot setting of the official repository as the context now holds
// it (after a forward, the one forwarded to); true when it set the slot.
bool TakeHomeSlot(const KADU10VOLUMEUPDATE_CONTEXT& oContext, KADUVOLS& r) {
  KADUCOORD& oOfficial = r.location[KADUVOLS_LOCATION_OFFICIAL].co;
  if (!KADU10RepositorySettings(oContext.aRepository[0]).bHomeSlot || r.homeslot == 0 || oOfficial.slot != 0)
    return false;
  oOfficial.slot = r.homeslot;
  return true;
}

// Whether the update may carry a move or a confirm into the volumes inside
// the container: only a change of its official repository to one that
// takes the contents along, or of its actual one where the official
// repository confirms or releases them (the update exit's two roads). A
// stored record that cannot be read counts as a change.
bool CarriesContents(KADU10CORE_CONTROL* pCore, const KADUVOLSKey& k, const KADUVOLS& r,
                     const KADU10VOLUMEUPDATE_CONTEXT& oContext) {
  KADUVOLS oOld;
  KADU10VOLUME_CONTROL* pVolume = &pCore->oVolume;
  if (pVolume->validate(pVolume, nullptr, k.customerID, k.mediaID, k.volumeID, &oOld) != 0) return true;
  const auto Changed = [&](int i) {
    return (KADU10VolumeControl_HasLocationChanged(&oOld.location[i].co, &r.location[i].co) & 2) != 0;
  };
  const KADU10REPOSITORY_SETTINGS o = KADU10RepositorySettings(oContext.aRepository[KADUVOLS_LOCATION_OFFICIAL]);
  return (Changed(KADUVOLS_LOCATION_OFFICIAL) && o.bContainerMove) ||
         (Changed(KADUVOLS_LOCATION_ACTUAL) && (o.bContainerSync || o.bContainerConfirm));
}

// A container's move or confirm is carried into every volume inside it in
// the update's one transaction: judged against the room that takes before
// it begins. Each volume inside has its record and the index entries that
// follow its locations and flags rewritten, and a history record added.
bool RefuseWithoutRoom(KADU10CORE_CONTROL* pCore, KADU10SESSION* pSession, const KADUVOLSKey& k, const KADUVOLS& r,
                       const KADU10VOLUMEUPDATE_CONTEXT& oContext) {
  constexpr uint64_t kRecords = 16;
  constexpr uint64_t kBytes = sizeof(KADUVOLSKey) + sizeof(KADUVOLS) + 14 * 22 + 102;
  DB* pIndex = pCore->oVolume.pContainer;
  // A read-only home refuses the write itself, and says so.
  if (!Has(r, KADUVOLFLAGS_ISCONTAINER) || r.containerno == 0 || pIndex == nullptr || KADU10DBIsReadOnly(pIndex) ||
      !CarriesContents(pCore, k, r, oContext))
    return false;
  KADU10DB_JOB oInside{};
  KADU10DBJobCount(pIndex, &r.containerno, sizeof(r.containerno), false, &oInside);
  KADU10DB_JOB oJob{};
  oJob.nResult = oInside.nResult;
  oJob.nDeleted = oJob.nWritten = oInside.nDeleted * kRecords;
  oJob.nDeletedBytes = oJob.nWrittenBytes = oInside.nDeleted * kBytes;
  return KADU10DBRefuseWithoutRoom(pIndex->get_env(pIndex), oJob, pSession, KADU10_SRVREP_DB_WRITE_FAILED, kCaller) ==
         1;
}

void Write(KADU10CORE_CONTROL* pCore, KADU10SESSION* pSession, KADUVOLSEx& oArg, KADU10VOLUMEUPDATE_CONTEXT* pContext) {
  pContext->oRequested = oArg.data;
  pContext->bHaveRequested = true;
  KADUVOLS oOld;
  KADU10DB_OPERATION oOp = {};
  oOp.pCore = pCore;
  oOp.pSession = pSession;
  oOp.pContext1 = pContext;
  oOp.nRow = KADU10DB_ROW_VOLUME;
  oOp.pKey = &oArg.key;
  oOp.oWrite.pRecord = &oArg.data;
  oOp.oWrite.pStamp = &oArg.data.update;
  oOp.oWrite.pOld = &oOld;
  oOp.oWrite.nFlags = KADU10DB_WRITE_COMPARE;
  oOp.oWrite.pExitBefore = UpdateVolumeExit;
  oOp.oWrite.pExitAfter = UpdateVolumeExit2;
  QELLockGuard oLock(&pCore->oVolume.oLock);
  if (KADU10RepositorySettings(pContext->aRepository[KADUVOLS_LOCATION_OFFICIAL]).nCapacity != 0) {
    pContext->nTargetVolumes = KADU10VolumeTargetLoad(pCore, oArg.key, oArg.data.location[KADUVOLS_LOCATION_OFFICIAL].co,
                                                      &pContext->nTargetCountReply);
    pContext->bTargetCounted = true;
  }
  KADU10DBWrite(pCore->oVolume.pVolume, &oOp);
}

}  // namespace

void UpdateVolume(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  KADU10Answer(pSession, KADU10_SRVREP_OK, kCaller);
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  KADUVOLSEx oArg = KADU10RequestArgument<KADUVOLSEx>(pRequest);
  const KADUVOLSKey& k = oArg.key;
  KADUVOLS& r = oArg.data;
  if (!ResolveHome(pSession, r)) return;
  auto pContext = std::make_unique<KADU10VOLUMEUPDATE_CONTEXT>();
  if (!ReadOwners(pCore, pSession, k, pContext.get())) return;
  if (!ResolveNext(pCore, pSession, k, r)) return;
  KADU10REPOSITORY_CONTROL* pRepository = &pCore->oRepository;
  if (!ValidateVolumeRepository(pRepository, pSession, r.location, k.customerID, k.mediaID, pContext.get())) return;
  bool bArrived = false;
  if (!Arrive(pSession, *pContext, r, &bArrived)) return;
  // The exits judge the volume by where it now goes and is.
  if (bArrived &&
      !ValidateVolumeRepository(pRepository, pSession, r.location, k.customerID, k.mediaID, pContext.get()))
    return;
  if (TakeHomeSlot(*pContext, r) &&
      !ValidateVolumeRepository(pRepository, pSession, r.location, k.customerID, k.mediaID, pContext.get()))
    return;
  SetVolumeFlags(&r);
  KADU10VolumeComputed_Clear(&r);
  if (le16toh(pSession->oLogon.program.productID) == kSyncClient) r.lastsync = htole32(Now());
  if (RefuseWithoutRoom(pCore, pSession, k, r, *pContext)) return;
  Write(pCore, pSession, oArg, pContext.get());
}

uint32_t UpdateVolumeExit2(KADU10DB_EXIT* pExit) {
  KADU10CORE_CONTROL* pCore = pExit->pCore;
  const auto* pKey = static_cast<const KADUVOLSKey*>(pExit->pKey);
  const auto* pOld = static_cast<const KADUVOLS*>(pExit->pOld);
  const auto* pNew = static_cast<const KADUVOLS*>(pExit->pNew);
  KADU10VOLUME_CONTROL* pVolume = &pCore->oVolume;
  if (int n = pVolume->updatestats(pKey, pCore, pExit->pSession, pOld, pNew, pExit->pTxn); n != 0) {
    pExit->nDBResult = n;
    return KADU10_SRVREP_DB_TRANSACTION_FAILED;
  }
  const KADUCOORD& oOldActual = pOld->location[KADUVOLS_LOCATION_ACTUAL].co;
  const KADUCOORD& oNewActual = pNew->location[KADUVOLS_LOCATION_ACTUAL].co;
  if (KADU10VolumeControl_HasLocationChanged(&oOldActual, &oNewActual) & 2) {
    const std::string sFrom = ID(oNewActual.repositoryID), sTo = ID(oOldActual.repositoryID);
    KADU10REPOSITORY_CONTROL* p = &pCore->oRepository;
    const int n = p->addtomovestats(p, &pCore->oDB, pKey->customerID, pKey->mediaID, sFrom.c_str(), sTo.c_str(),
                                    le32toh(pOld->dates.lastextmove), pExit->pTxn);
    if (n != 0) {
      pExit->nDBResult = n;
      return KADU10_SRVREP_DB_TRANSACTION_FAILED;
    }
  }
  return Has(*pNew, KADUVOLFLAGS_INTERVENTION) ? uint32_t{KADU10_SRVREP_INTERVENTION} : 0u;
}

int UpdateVolumeCheckConfirmOnly(const KADUVOLS* pOld, const KADUVOLS* pNew) {
  KADUVOLS a = *pOld, b = *pNew;
  for (KADUVOLS* p : {&a, &b}) {
    p->flags = KADUVOLFLAGS{};
    p->location[KADUVOLS_LOCATION_ACTUAL] = KADULOCATION{};
    p->location[KADUVOLS_LOCATION_SCANNED] = KADULOCATION{};
  }
  return memcmp(&a, &b, sizeof(a)) != 0 ? 1 : 0;
}
