// Carrying a container's confirm or move into the volumes inside it, in the
// container update's transaction under the volume lock its writer holds.
// Each content volume is judged by its own update rules and record; one that
// they refuse keeps its old record while the others move, and so does one
// of a customer the session may not update. A Berkeley DB
// failure (a deadlock above all) fails the whole container update, so no
// move is left half done. The session's reply, which holds the container
// write's own outcome, is never touched.
#include <cstring>

#include "KADU10Core.h"
#include "QEL/QELArray.h"
#include "db/KADU10DBRecord.h"
#include "db/KADU10DBRecordKey.h"
#include "inventory/volume/KADU10VolumeRules.h"
#include "inventory/volumerequests/KADU10VolumeWrites.h"
#include "records/movement/KADU10Container.h"
#include "request/KADU10UpdateStamp.h"
#include "kadu10/KADUIdentity.h"
#include "session/KADU10Validate.h"

namespace {

constexpr uint32_t kContentsInitial = 100;
constexpr uint32_t kContentsGrowBy = 100;

// The right an UPDATEVOLUME of the volume itself would need: a container
// is no way into another customer's volumes.
bool MayUpdate(const KADU10SESSION* pSession, const KADUVOLSKey& oKey) {
  uint32_t nRC = 0;
  return pSession != nullptr && KADU10AllowCustomer(oKey.customerID, pSession->pAccess, pSession->nAccessCount,
                                                    KADU_ACCESS_WRITE, &nRC) == 1;
}

// Turns a content volume's stored record into its new one: 0 to write it,
// else a code that leaves it as it is.
template <class Change>
int RewriteOne(KADU10CORE_CONTROL* pCore, KADU10SESSION* pSession, DB_TXN* pTxn, const KADUVOLSKey& oKey,
               Change&& change) {
  if (!MayUpdate(pSession, oKey)) return 0;
  DB* pDB = pCore->oVolume.pVolume;
  KADUVOLSKey k = oKey;
  KADUVOLS oStored{};
  DBT dk = KADU10DBUserMem(&k, sizeof(k));
  DBT dd = KADU10DBUserMem(&oStored, sizeof(oStored));
  if (int n = pDB->get(pDB, pTxn, &dk, &dd, DB_RMW); n != 0) return n == DB_NOTFOUND ? 0 : n;
  KADUVOLS oNew = oStored;
  int nDBResult = 0;
  if (change(&oStored, &oNew, &nDBResult) != 0 || nDBResult != 0) return nDBResult;
  if (memcmp(&oStored, &oNew, sizeof(oNew)) == 0) return 0;
  SetUpdate(pCore, pSession, &oNew.update);
  DBT dn = KADU10DBUserMem(&oNew, sizeof(oNew));
  if (int n = pDB->put(pDB, pTxn, &dk, &dn, 0); n != 0) return n;
  return pCore->oVolume.updatestats(&k, pCore, pSession, &oStored, &oNew, pTxn);
}

// The update rules of the content volume itself: no context, so they build
// one from its own new record.
uint32_t JudgeContent(KADU10CORE_CONTROL* pCore, KADU10SESSION* pSession, DB_TXN* pTxn, const KADUVOLSKey& oKey,
                      KADUVOLS* pOld, KADUVOLS* pNew, int* pnDBResult) {
  SetVolumeFlags(pNew);
  KADU10DB_EXIT oExit = {};
  oExit.nLength = sizeof(KADUVOLS);
  oExit.pOld = pOld;
  oExit.pNew = pNew;
  oExit.pSession = pSession;
  oExit.pKey = &oKey;
  oExit.pCore = pCore;
  oExit.pTxn = pTxn;
  const uint32_t nCode = UpdateVolumeExit(&oExit);
  *pnDBResult = oExit.nDBResult;
  return nCode;
}

template <class Change>
uint32_t RewriteContents(KADU10CONTAINER_CONTROL* p, uint32_t nContainer, KADU10CORE_CONTROL* pCore,
                         KADU10SESSION* pSession, DB_TXN* pTxn, int* pnDBResult, Change&& change) {
  QELARRAY_CONTROL oArray;
  if (QELArray_Init(&oArray, sizeof(KADUVOLSKey), kContentsInitial, kContentsGrowBy, 0, 0) != 1) {
    *pnDBResult = ENOMEM;
    return 0;
  }
  const uint32_t nCount = KADU10ContainerControl_CountContentsIn(p, nContainer, &oArray, pTxn, pnDBResult);
  for (uint32_t i = 0; i < nCount && *pnDBResult == 0; ++i) {
    const auto* pKey = static_cast<const KADUVOLSKey*>(oArray.get(&oArray, i, 0));
    *pnDBResult = RewriteOne(pCore, pSession, pTxn, *pKey, [&](KADUVOLS* pOld, KADUVOLS* pNew, int* pnResult) {
      return change(*pKey, pOld, pNew, pnResult);
    });
  }
  oArray.term(&oArray);
  return nCount;
}

void SetCoordinate(KADUCOORD* pCoord, const char* psRepositoryID) {
  memcpy(pCoord->repositoryID, psRepositoryID, sizeof(pCoord->repositoryID));
  pCoord->slot = 0;
}

}  // namespace

uint32_t KADU10ContainerControl_SyncConfirm(KADU10CONTAINER_CONTROL* p, uint32_t nContainer, KADU10CORE_CONTROL* pCore,
                                            KADU10SESSION* pSession, DB_TXN* pTxn, const KADUVOLSEx* pContainer,
                                            int bLeave, int bConfirm, int* pnDBResult) {
  *pnDBResult = 0;
  if ((bLeave == 0 && bConfirm == 0) || nContainer == 0) return 0;
  char sActual[4];
  memcpy(sActual, pContainer->data.location[KADUVOLS_LOCATION_ACTUAL].co.repositoryID, sizeof(sActual));
  return RewriteContents(p, nContainer, pCore, pSession, pTxn, pnDBResult,
                         [&](const KADUVOLSKey& oKey, KADUVOLS* pOld, KADUVOLS* pNew, int* pnResult) -> uint32_t {
                           if (bLeave != 0) pNew->containerno = 0;
                           if (bConfirm == 0 ||
                               memcmp(pNew->location[KADUVOLS_LOCATION_OFFICIAL].co.repositoryID, sActual,
                                      sizeof(sActual)) != 0)
                             return 0;
                           SetCoordinate(&pNew->location[KADUVOLS_LOCATION_SCANNED].co, sActual);
                           return JudgeContent(pCore, pSession, pTxn, oKey, pOld, pNew, pnResult);
                         });
}

uint32_t KADU10ContainerControl_SyncMove(KADU10CONTAINER_CONTROL* p, uint32_t nContainer, KADU10CORE_CONTROL* pCore,
                                         KADU10SESSION* pSession, DB_TXN* pTxn, const KADUVOLSEx* pContainer,
                                         int bMove, int* pnDBResult) {
  *pnDBResult = 0;
  if (bMove == 0 || nContainer == 0) return 0;
  char sTarget[4];
  memcpy(sTarget, pContainer->data.location[KADUVOLS_LOCATION_OFFICIAL].co.repositoryID, sizeof(sTarget));
  return RewriteContents(p, nContainer, pCore, pSession, pTxn, pnDBResult,
                         [&](const KADUVOLSKey& oKey, KADUVOLS* pOld, KADUVOLS* pNew, int* pnResult) -> uint32_t {
                           SetCoordinate(&pNew->location[KADUVOLS_LOCATION_OFFICIAL].co, sTarget);
                           return JudgeContent(pCore, pSession, pTxn, oKey, pOld, pNew, pnResult);
                         });
}
