// Volume look-ups: absolute locations, a cartridge-memory serial, a serial
// without media type or across customers, and the catalog's expiry.
#include <cstring>

#include "KADU10Core.h"
#include "QEL/QELArray.h"
#include "QEL/QELByteOrder.h"
#include "db/KADU10DBRetry.h"
#include "inventory/site/KADU10AbsoluteLocation.h"
#include "inventory/volume/KADU10VolumeWalk.h"
#include "inventory/volumerequests/KADU10VolumeReadRequests.h"
#include "kadu10/KADU10Codes.h"
#include "request/KADU10RequestArgument.h"
#include "session/KADU10Validate.h"

namespace {

// ListVolumeGeneric passes this to QELArray_Init as the array's starting item count, with
// kGenericGrowBy as the step. Each item is one 8-byte GenericItem.
constexpr uint32_t kGenericInitial = 100;
constexpr uint32_t kGenericGrowBy = 10;

// GETVOLWITHABSOLUTE's item: the official, actual and last scanned
// locations resolved, then their coordinates.
struct AbsoluteItem {
  // Index i matches the volume record's location[i]. When a location has the same coordinate as
  // the one before it, its entry is a copy of the earlier resolved entry.
  KADUABSLOC aResolved[3];
  KADUCOORD aCoord[3];
};
// The item is copied byte for byte into the reply, so its layout is pinned here. The three
// resolved locations take 96 bytes (32 each), and the three coordinates take the remaining 24
// bytes (8 each).
static_assert(sizeof(AbsoluteItem) == 120);
static_assert(offsetof(AbsoluteItem, aCoord) == 96);

// A customer and media type of the serial (LISTVOLUMEGENERIC's item).
struct GenericItem {
  char customerID[4];
  char mediaID[4];
};
// Two 4-byte IDs copied straight from the volume key, with no terminator.
static_assert(sizeof(GenericItem) == 8);

// True only when KADU10AllowCustomer returns 1. Its reason code in nRC is dropped, so each caller
// picks its own reply.
bool MayRead(const KADU10SESSION* pSession, const char* psCustomer) {
  uint32_t nRC = 0;
  return KADU10AllowCustomer(psCustomer, pSession->pAccess, pSession->nAccessCount, KADU_ACCESS_READ, &nRC) == 1;
}

// Compares the repository bytes and the slot exactly as stored. No byte-order conversion is needed
// because only equality is tested.
bool SameCoord(const KADUCOORD& a, const KADUCOORD& b) {
  return memcmp(a.repositoryID, b.repositoryID, sizeof(a.repositoryID)) == 0 && a.slot == b.slot;
}

// The customer and media type of the key, with the session's reply on
// failure (2, 3 or 44).
bool ReadCustomerAndMedia(KADU10CORE_CONTROL* pCore, KADU10SESSION* pSession, const char* psCustomer,
                          const char* psMedia, const char* psCaller) {
  KADUCUSTOMER oCustomer;
  // The customer is checked before the media type, so the media type is never read for an unknown
  // customer. DB_NOTFOUND returns false without an answer from this function. Any other nonzero
  // result answers DB_READ_FAILED under psCaller.
  const int nCustomer = KADU10CustomerControl_Validate(&pCore->oCustomer, pSession, psCustomer, &oCustomer);
  if (nCustomer == DB_NOTFOUND) return false;
  if (nCustomer != 0) {
    KADU10Answer(pSession, KADU10_SRVREP_DB_READ_FAILED, psCaller);
    return false;
  }
  KADUMEDIA oMedia;
  const int nMedia = KADU10MediaControl_Validate(&pCore->oMedia, pSession, psCustomer, psMedia, &oMedia);
  if (nMedia == DB_NOTFOUND) return false;
  if (nMedia != 0) {
    KADU10Answer(pSession, KADU10_SRVREP_DB_READ_FAILED, psCaller);
    return false;
  }
  return true;
}

}  // namespace

void GetVolumeWithAbsolute(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  const KADUVOLSKey oKey = KADU10RequestArgument<KADUVOLSKey>(pRequest);
  KADUVOLS oRecord;
  KADU10VOLUME_CONTROL* pVolume = &pCore->oVolume;
  // A nonzero result from validate returns here with no answer from this function.
  if (pVolume->validate(pVolume, pSession, oKey.customerID, oKey.mediaID, oKey.volumeID, &oRecord) != 0) return;
  // Zero-initialised so that every byte of the 120 sent is defined.
  AbsoluteItem oItem{};
  // Only neighbouring locations are compared. If official and actual are both repository R slot 5,
  // one resolution serves both. If only official and last scanned match, both are resolved
  // separately.
  for (size_t i = 0; i < 3; ++i) {
    const KADUCOORD& oCoord = oRecord.location[i].co;
    oItem.aCoord[i] = oCoord;
    if (i > 0 && SameCoord(oCoord, oRecord.location[i - 1].co)) {
      oItem.aResolved[i] = oItem.aResolved[i - 1];
      continue;
    }
    KADUABSLOCREQUEST oAsk{};
    memcpy(oAsk.customerID, oKey.customerID, sizeof(oAsk.customerID));
    memcpy(oAsk.mediaID, oKey.mediaID, sizeof(oAsk.mediaID));
    memcpy(oAsk.repositoryID, oCoord.repositoryID, sizeof(oAsk.repositoryID));
    oAsk.slot = oCoord.slot;
    // The item is still sent with OK status whatever the resolution gives.
    ResolveToAbsolute(pCore, &oAsk, &oItem.aResolved[i]);  // its reply code is not passed on
  }
  KADU10REP* pReply = pSession->getreplyarea(pSession, 1, sizeof(oItem), KADU10_SRVREP_OK, "GetVolumeWithAbsolute");
  if (pReply != nullptr) memcpy(pReply->var.address, &oItem, sizeof(oItem));
}

void GetVolumeByCMSerial(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  // The serial is used as the index key in the byte order it arrived in, with no conversion.
  uint32_t nSerial = KADU10RequestArgument<uint32_t>(pRequest);  // as stored
  DB* pIndex = pCore->oVolume.pCMSerial;
  KADUVOLSKey oKey{};
  // A missing index gives EINVAL, which is answered as an unknown volume. pget writes the primary
  // key of the first match into oKey and reads no data.
  const int nResult = pIndex == nullptr ? EINVAL : KADU10DBRetry(pIndex->get_env(pIndex), [&]() -> int {
    DBT k = KADU10VolumeDBT(&nSerial, sizeof(nSerial));
    DBT pk = KADU10VolumeDBT(&oKey, sizeof(oKey));
    DBT d = KADU10VolumeNoData();
    return pIndex->pget(pIndex, nullptr, &k, &pk, &d, 0);
  });
  // Only the first volume with the serial counts; one the session may not
  // read is answered as if it did not exist.
  if (nResult != 0 || !MayRead(pSession, oKey.customerID))
    return KADU10Answer(pSession, KADU10_SRVREP_UNKNOWN_VOLUMEID, "GetVolumeByCMSerial");
  KADU10REP* pReply = pSession->getreplyarea(pSession, 1, sizeof(oKey), KADU10_SRVREP_OK, "GetVolumeByCMSerial");
  if (pReply != nullptr) memcpy(pReply->var.address, &oKey, sizeof(oKey));
}

void GetGenericVolume(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (pSession->getreplyarea(pSession, 1, sizeof(KADUVOLSKey), KADU10_SRVREP_OK, "GetGenericVolume") == nullptr) return;
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  const KADUVOLSGENERICKey oArg = KADU10RequestArgument<KADUVOLSGENERICKey>(pRequest);
  KADUVOLSKey oKey{};
  KADU10VOLUME_CONTROL* pVolume = &pCore->oVolume;
  // The look-up's code becomes the reply status. oKey is sent either way; it starts zeroed, so a
  // failed look-up sends defined bytes.
  const uint32_t nCode = pVolume->getgeneric(pVolume, oArg.customerID, oArg.volumeID, &oKey);
  KADU10REP* pReply = pSession->getreplyarea(pSession, 1, sizeof(oKey), nCode, "GetGenericVolume");
  if (pReply != nullptr) memcpy(pReply->var.address, &oKey, sizeof(oKey));
}

void GetVolumeExpiry(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  const KADUVOLSKey oKey = KADU10RequestArgument<KADUVOLSKey>(pRequest);
  // Only the customer and media type must exist; the volume record itself is not read here.
  if (!ReadCustomerAndMedia(pCore, pSession, oKey.customerID, oKey.mediaID, "GetVolumeExpiry")) return;
  uint32_t nDate = 0;
  KADU10CATALOG_CONTROL* pCatalog = &pCore->oCatalog;
  // A failed read sends date 0 with OK status, so the client cannot tell it from a stored 0.
  if (pCatalog->getexpirydate(pCatalog, &oKey, &nDate) != 0) nDate = 0;  // its result is not passed on
  KADU10REP* pReply = pSession->getreplyarea(pSession, 1, sizeof(nDate), KADU10_SRVREP_OK, "GetVolumeExpiry");
  if (pReply != nullptr) memcpy(pReply->var.address, &nDate, sizeof(nDate));
}

void ListVolumeGeneric(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  char sSerial[10];
  // Exactly 10 raw bytes, with no terminator, become the key of pDupGlobal.
  memcpy(sSerial, pRequest->var.address, sizeof(sSerial));
  KADU10VolumeCursor oCursor;
  if (KADU10VolumeOpenCursor(pCore->oVolume.pDupGlobal, "ListVolumeGeneric", &oCursor) != 0)
    return KADU10Answer(pSession, KADU10_SRVREP_DB_CURSOR_FAILED, "ListVolumeGeneric");
  QELARRAY_CONTROL oArray;
  if (QELArray_Init(&oArray, sizeof(GenericItem), kGenericInitial, kGenericGrowBy, 0, 0) != 1)
    return KADU10Answer(pSession, KADU10_SRVREP_OUTOFMEMORY, "ListVolumeGeneric");
  DBT k = KADU10VolumeDBT(sSerial, sizeof(sSerial));
  DBT d = KADU10VolumeNoData();
  // DB_SET lands on the serial's first duplicate. DB_NOTFOUND here skips the walk and ends in an
  // OK reply with an empty list.
  int nResult = KADU10VolumeCursorGet(oCursor.get(), &k, &d, DB_SET);
  if (nResult == 0) {
    nResult = KADU10VolumeWalkGroup(oCursor.get(), [&](const KADUVOLSKey& oKey, const KADUVOLS&) -> int {
      // A volume the session may not read is left out silently rather than failing the list.
      if (!MayRead(pSession, oKey.customerID)) return 0;
      GenericItem o;
      memcpy(o.customerID, oKey.customerID, sizeof(o.customerID));
      memcpy(o.mediaID, oKey.mediaID, sizeof(o.mediaID));
      // An append failure is reported as ENOMEM, which the check below maps to OUTOFMEMORY.
      return oArray.append(&oArray, &o, "ListVolumeGeneric", __LINE__) == 1 ? 0 : ENOMEM;
    });
  }
  // DB_NOTFOUND counts as the normal end. On any other error the array is freed before answering.
  if (nResult != 0 && nResult != DB_NOTFOUND) {
    oArray.term(&oArray);
    return KADU10Answer(pSession, nResult == ENOMEM ? KADU10_SRVREP_OUTOFMEMORY : KADU10_SRVREP_DB_CURSOR_FAILED,
                        "ListVolumeGeneric");
  }
  // Reached with an empty array too, for example when every match was filtered out.
  pSession->getreplyarea2(pSession, &oArray, KADU10_SRVREP_OK, "ListVolumeGeneric", 1);
}
