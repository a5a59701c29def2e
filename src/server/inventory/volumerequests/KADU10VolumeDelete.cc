// DELETEVOLUME and its exits.
#include <syslog.h>

#include "QEL/QELLock.h"
#include "db/KADU10DBRecord.h"
#include "inventory/volumerequests/KADU10VolumeOwners.h"
#include "inventory/volumerequests/KADU10VolumeWriteSupport.h"
#include "inventory/volumerequests/KADU10VolumeWrites.h"
#include "request/KADU10UpdateStamp.h"
#include "session/KADU10Validate.h"

using namespace volumewrite;

namespace {

constexpr const char* kCaller = "DeleteVolume";

}  // namespace

void DeleteVolume(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  const KADUVOLSKey k = KADU10RequestArgument<KADUVOLSKey>(pRequest);
  // Administrators pass both the customer and media update locks.
  const bool bAdministrator = KADU10Session_IsAdministrator(pSession);
  KADUCUSTOMER oCustomer;
  if (!KADU10VolumeReadCustomer(pCore, pSession, k.customerID, &oCustomer)) return;
  if ((oCustomer.flags & KADUCUSTOMER_FLAG_UPDATELOCK) && !bAdministrator)
    return KADU10Answer(pSession, KADU10_SRVREP_UPDATELOCK, kCaller);
  KADUMEDIA oMedia;
  if (!KADU10VolumeReadMedia(pCore, pSession, k.customerID, k.mediaID, &oMedia)) return;
  if ((oMedia.flags2 & KADUMEDIA_FLAG2_UPDATELOCK) && !bAdministrator)
    return KADU10Answer(pSession, KADU10_SRVREP_UPDATELOCK, kCaller);
  KADUVOLS oOld;
  KADU10DB_OPERATION oOp = {};
  oOp.pCore = pCore;
  oOp.pSession = pSession;
  oOp.nRow = KADU10DB_ROW_VOLUME;
  oOp.pKey = &k;
  oOp.oDelete.pOld = &oOld;
  oOp.oDelete.pExitBefore = DeleteVolumeExit;
  oOp.oDelete.pExitAfter = DeleteVolumeExit2;
  // Held until return, so the contents count and the delete see the same volumes.
  QELLockGuard oLock(&pCore->oVolume.oLock);
  // Counted before the delete's transaction, whose locks the count would
  // wait for; the lock keeps the contents as they are until the delete.
  KADU10VOLUME_CONTROL* pVolume = &pCore->oVolume;
  // A container that still holds volumes is refused. If validate fails, no check is made here and
  // KADU10DBDelete does its own read.
  if (pVolume->validate(pVolume, nullptr, k.customerID, k.mediaID, k.volumeID, &oOld) == 0 &&
      Has(oOld, KADUVOLFLAGS_ISCONTAINER) && oOld.containerno != 0 &&
      pCore->oContainer.countcontents(&pCore->oContainer, le32toh(oOld.containerno), nullptr) != 0)
    return KADU10Answer(pSession, KADU10_SRVREP_FAILED_DEPENDENCY, kCaller);
  KADU10DBDelete(pVolume->pVolume, &oOp);
}

// Before-exit of the delete: its non-zero result refuses the delete. The volume's own update lock
// refuses it, and so does a failed read of the actual repository. A missing repository allows the
// delete, otherwise the repository's deletable setting decides.
uint32_t DeleteVolumeExit(KADU10DB_EXIT* pExit) {
  KADU10CORE_CONTROL* pCore = pExit->pCore;
  const auto& k = *static_cast<const KADUVOLSKey*>(pExit->pKey);
  const auto& r = *static_cast<const KADUVOLS*>(pExit->pOld);
  if (Has(r, KADUVOLFLAGS_UPDATELOCK)) return KADU10_SRVREP_UPDATELOCK;
  KADUREPOSITORY oActual;
  const std::string sID = ID(r.location[KADUVOLS_LOCATION_ACTUAL].co.repositoryID);
  const int nResult =
      pCore->oRepository.validate(&pCore->oRepository, nullptr, k.customerID, k.mediaID, sID.c_str(), &oActual);
  if (nResult == DB_NOTFOUND) return 0;
  if (nResult != 0) {
    syslog(LOG_DEBUG, "Read of repository record failed");
    return KADU10_SRVREP_DB_READ_FAILED;
  }
  return KADU10RepositorySettings(oActual).bDeletable ? 0u : uint32_t{KADU10_SRVREP_REPOSITORY_NOVOLDELETE};
}

// After-exit, run inside the delete's transaction. It stamps the update, journals a VOLDEL record,
// then writes a track entry. The first failure is kept in nDBResult and reported as a failed
// transaction.
uint32_t DeleteVolumeExit2(KADU10DB_EXIT* pExit) {
  KADU10CORE_CONTROL* pCore = pExit->pCore;
  const auto& k = *static_cast<const KADUVOLSKey*>(pExit->pKey);
  auto& r = *static_cast<KADUVOLS*>(pExit->pOld);
  SetUpdate(pCore, pExit->pSession, &r.update);
  int n = JournalVolume(pCore, pExit->pSession, KADU10_STATTYPE_VOLDEL, k, r, pExit->pTxn);
  if (n == 0) {
    KADU10TRACK_CONTROL* pTrack = &pCore->oTrack;
    n = pTrack->put(pTrack, pCore, pExit->pSession, 8, &k, &r.location[KADUVOLS_LOCATION_ACTUAL].co, nullptr, &r,
                    pExit->pTxn);
  }
  if (n == 0) return 0;
  pExit->nDBResult = n;
  return KADU10_SRVREP_DB_TRANSACTION_FAILED;
}
