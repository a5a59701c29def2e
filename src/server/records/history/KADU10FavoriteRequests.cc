/*
 * Serves a user's own favorites. Add and delete build the key from the session's logged-on User-ID
 * and the volume key in the request, then go through the generic record write and delete. Listing
 * walks every record under the User-ID prefix. It keeps those whose customer the session may read
 * at that moment and counts the others as excluded.
 */
#include "records/history/KADU10FavoriteRequests.h"

#include <algorithm>
#include <cstring>

#include "KADU10Core.h"
#include "QEL/QELArray.h"
#include "db/KADU10DBRecord.h"
#include "inventory/KADU10PrefixWalk.h"
#include "kadu10/KADU10Codes.h"
#include "kadu10/KADUFavorite.h"
#include "records/history/KADU10Favorite.h"
#include "request/KADU10RequestArgument.h"
#include "session/KADU10Validate.h"

namespace {

KADUFAVORITEKey SessionKey(const KADU10SESSION* pSession, const KADUVOLSKey& oVolume) {
  KADUFAVORITEKey o{};
  // The whole fixed User-ID field is copied from the logon.
  std::memcpy(o.userID, pSession->oLogon.userid, sizeof(o.userID));
  o.volume = oVolume;
  return o;
}

bool MayRead(KADU10SESSION* pSession, const char* psCustomerID) {
  uint32_t nRC = 0;
  // Read access is checked against the session's current access list. Only a result of 1 allows
  // the read; nRC is not looked at.
  return KADU10AllowCustomer(psCustomerID, pSession->pAccess, pSession->nAccessCount, KADU_ACCESS_READ, &nRC) == 1;
}

}  // namespace

void AddFavorite(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  const KADUFAVORITE oElement = KADU10RequestArgument<KADUFAVORITE>(pRequest);
  const KADUFAVORITEKey oKey = SessionKey(pSession, oElement.key.volume);
  KADUFAVORITEDATA oData = oElement.data;
  KADU10DB_OPERATION oOp = {};
  oOp.pCore = pCore;
  oOp.pSession = pSession;
  oOp.nRow = KADU10DB_ROW_FAVORITE;
  oOp.pKey = &oKey;
  oOp.oWrite.pRecord = &oData;
  oOp.oWrite.nLength = sizeof(oData);
  oOp.oWrite.pStamp = &oData.update;
  // The text is the trailing field, bounded by its size.
  oOp.oWrite.psTrailing = oData.text;
  oOp.oWrite.nTrailingMax = sizeof(oData.text);
  KADU10DBWrite(pCore->oFavorite.pFavorite, &oOp);
}

void DeleteFavorite(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  const KADUFAVORITEKey oKey = SessionKey(pSession, KADU10RequestArgument<KADUVOLSKey>(pRequest));
  KADU10DB_OPERATION oOp = {};
  oOp.pCore = pCore;
  oOp.pSession = pSession;
  oOp.nRow = KADU10DB_ROW_FAVORITE;
  oOp.pKey = &oKey;
  KADU10DBDelete(pCore->oFavorite.pFavorite, &oOp);
}

void ListFavorites(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  QELARRAY_CONTROL oArray;
  // The array starts with room for 1,000 items and grows by 100.
  if (QELArray_Init(&oArray, sizeof(KADUFAVORITE), 1000, 100, 0, 0) != 1)
    return KADU10Answer(pSession, KADU10_SRVREP_OUTOFMEMORY, "ListFavorites");
  uint32_t nExcluded = 0;
  bool bFull = false;
  KADUFAVORITEDATA oData{};
  const int nResult = KADU10PrefixWalk(
      pCore->oFavorite.pFavorite, pSession->oLogon.userid, sizeof(pSession->oLogon.userid), &oData, sizeof(oData),
      "ListFavorites", [&](const uint8_t* pKey, uint32_t nKey, const void*, uint32_t nData) {
        KADUFAVORITE oElement{};
        std::memcpy(&oElement.key, pKey, std::min<size_t>(nKey, sizeof(oElement.key)));
        // Only the bytes returned are copied. Clearing oData afterwards keeps a shorter next
        // record from inheriting this one's tail.
        std::memcpy(&oElement.data, &oData, std::min<size_t>(nData, sizeof(oData)));
        std::memset(&oData, 0, sizeof(oData));
        if (!MayRead(pSession, oElement.key.volume.customerID)) {
          ++nExcluded;
          return true;
        }
        // A failed append stops the walk, and the whole list is answered as out of memory.
        bFull = oArray.append(&oArray, &oElement, "ListFavorites", __LINE__) != 1;
        return !bFull;
      });
  if (nResult != 0 || bFull) {
    oArray.term(&oArray);
    return KADU10Answer(pSession, bFull ? KADU10_SRVREP_OUTOFMEMORY : KADU10_SRVREP_DB_CURSOR_FAILED,
                        "ListFavorites");
  }
  KADU10REP* pReply = pSession->getreplyarea2(pSession, &oArray, KADU10_SRVREP_OK, "ListFavorites", 1);
  // The excluded count is set only when a reply area was obtained.
  if (pReply != nullptr) pReply->itemexcluded = nExcluded;
}
