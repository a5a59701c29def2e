/*
 * Answers the container requests: reading one registration by number, listing the volumes inside a
 * container, listing every registered container, and registering or clearing a volume as a
 * container. Keys and numbers come from the container subsystem's registry, while a container's
 * contents come from the volume area's container index through CountContentsIn, outside any
 * transaction. Each answer is filtered by the session's read access to the customer, which
 * refuses, masks or skips a key. RegisterContainer changes the registry first and then writes the
 * volume record so that its number and container flag match.
 */
#include "records/movement/KADU10ContainerRequests.h"

#include <algorithm>
#include <cstring>

#include "KADU10Core.h"
#include "QEL/QELArray.h"
#include "QEL/QELByteOrder.h"
#include "db/KADU10DBCursor.h"
#include "db/KADU10DBRecord.h"
#include "db/KADU10DBRecordKey.h"
#include "db/KADU10DBRetry.h"
#include "kadu10/KADU10Codes.h"
#include "kadu10/KADUContainer.h"
#include "request/KADU10RequestArgument.h"
#include "session/KADU10Validate.h"

namespace {

constexpr uint32_t kContentsGrowBy = 100;
constexpr uint32_t kListInitial = 1000;
constexpr uint32_t kListGrowBy = 100;
// Content counts above this go out as 255, since an item holds the count in one byte: a container
// holding 300 volumes shows 255.
constexpr uint32_t kCountCap = 255;

// One ListContainer reply item, 24 bytes as the assert holds: the number little-endian, the
// registration's key, the volume's capacity and its capped content count.
struct ContainerItem {
  uint32_t number;
  KADUVOLSKey key;
  uint8_t capacity;
  uint8_t count;  // 255 for 255 and more
};
static_assert(sizeof(ContainerItem) == 24);

// The request's container number, stored little-endian in the argument; callers treat 0 as no
// container.
uint32_t ArgumentNumber(QELTCP_REQUEST* pRequest) {
  return letoh32(KADU10RequestArgument<KADUCONTAINERKey>(pRequest).nContainerID);
}

bool MayRead(const KADU10SESSION* pSession, const char* psCustomerID, uint32_t* pnCode) {
  *pnCode = 0;
  return KADU10AllowCustomer(psCustomerID, pSession->pAccess, pSession->nAccessCount, KADU_ACCESS_READ, pnCode) == 1;
}

// Reads registration nNumber outside a transaction under the retry rule; any failure, including a
// number the registry does not hold, is returned as the Berkeley DB result.
int ReadRegistration(DB* pRegistry, uint32_t nNumber, KADUVOLSKey* pKey) {
  if (pRegistry == nullptr) return EINVAL;
  return KADU10DBRetry(pRegistry->get_env(pRegistry), [&]() -> int {
    db_recno_t nRecno = nNumber;
    DBT k = KADU10DBUserMem(&nRecno, sizeof(nRecno));
    DBT d = KADU10DBUserMem(pKey, sizeof(*pKey));
    return pRegistry->get(pRegistry, nullptr, &k, &d, 0);
  });
}

// A cleared registration is 18 zero bytes, so its IDs are empty; a key with any empty ID counts as
// removed.
bool Removed(const KADUVOLSKey& oKey) {
  return oKey.customerID[0] == '\0' || oKey.mediaID[0] == '\0' || oKey.volumeID[0] == '\0';
}

}  // namespace

void GetContainer(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  KADUVOLSKey oKey{};
  // Number 0, or any failure to read the registration, is answered as an unknown volume ID.
  if (ArgumentNumber(pRequest) == 0 || ReadRegistration(pCore->oContainer.pRegistry, ArgumentNumber(pRequest), &oKey) != 0)
    return KADU10Answer(pSession, KADU10_SRVREP_UNKNOWN_VOLUMEID, "GetContainer");
  // Any logged-on session may ask: the key is shown only to one that may
  // read its customer.
  uint32_t nCode = 0;
  // A removed registration has no customer to check and goes back as its zero key.
  if (!Removed(oKey) && !MayRead(pSession, oKey.customerID, &nCode)) return KADU10Answer(pSession, nCode, "GetContainer");
  KADU10REP* pReply = pSession->getreplyarea(pSession, 1, sizeof(oKey), KADU10_SRVREP_OK, "GetContainer");
  if (pReply != nullptr) memcpy(pReply->var.address, &oKey, sizeof(oKey));
}

void ListContainerContents(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  const uint32_t nNumber = ArgumentNumber(pRequest);
  if (nNumber == 0) return KADU10Answer(pSession, KADU10_SRVREP_UNKNOWN_CONTAINERID, "ListContainerContents");
  KADU10CONTAINER_CONTROL* p = &pCore->oContainer;
  int nResult = 0;
  // The first walk only counts, to size the array, asking for at least 1 item; the second walk may
  // meet more volumes than were counted, and the array then grows by 100 at a time.
  const uint32_t nCount = KADU10ContainerControl_CountContentsIn(p, nNumber, nullptr, nullptr, &nResult);
  QELARRAY_CONTROL oArray;
  if (nResult != 0 ||
      QELArray_Init(&oArray, sizeof(KADUVOLSKey), std::max<uint32_t>(nCount, 1), kContentsGrowBy, 0, 0) != 1)
    return KADU10Answer(pSession, nResult != 0 ? KADU10_SRVREP_DB_CURSOR_FAILED : KADU10_SRVREP_OUTOFMEMORY,
                        "ListContainerContents");
  KADU10ContainerControl_CountContentsIn(p, nNumber, &oArray, nullptr, &nResult);
  if (nResult != 0) {
    oArray.term(&oArray);
    return KADU10Answer(pSession, KADU10_SRVREP_DB_CURSOR_FAILED, "ListContainerContents");
  }
  for (uint32_t i = 0; i < oArray.oAttr.nUsed; ++i) {
    auto* pKey = static_cast<KADUVOLSKey*>(oArray.get(&oArray, i, 0));
    uint32_t nCode = 0;
    // A volume whose customer the session may not read stays in the list with its customer ID
    // masked, so the list still shows every volume in the container.
    if (!MayRead(pSession, pKey->customerID, &nCode)) memcpy(pKey->customerID, "****", sizeof(pKey->customerID));
  }
  pSession->getreplyarea2(pSession, &oArray, KADU10_SRVREP_OK, "ListContainerContents", 1);
}

void ListContainer(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  KADU10CONTAINER_CONTROL* p = &pCore->oContainer;
  KADU10VOLUME_CONTROL* pVolume = &pCore->oVolume;
  QELARRAY_CONTROL oArray;
  if (QELArray_Init(&oArray, sizeof(ContainerItem), kListInitial, kListGrowBy, 0, 0) != 1)
    return KADU10Answer(pSession, KADU10_SRVREP_OUTOFMEMORY, "ListContainer");
  KADU10DBCursor oCursor(p->pRegistry, "ListContainer");
  if (!oCursor.Open()) {
    oArray.term(&oArray);
    return KADU10Answer(pSession, KADU10_SRVREP_DB_CURSOR_FAILED, "ListContainer");
  }
  uint32_t nExcluded = 0;
  int nResult = 0;
  // Walks the registrations in number order; the walk must end with DB_NOTFOUND for the list to be
  // sent, and any other result answers a failure.
  while (true) {
    db_recno_t nRecno = 0;
    KADUVOLSKey oKey{};
    DBT k = KADU10DBUserMem(&nRecno, sizeof(nRecno));
    DBT d = KADU10DBUserMem(&oKey, sizeof(oKey));
    if (nResult = oCursor.Step(&k, &d, DB_NEXT); nResult != 0) break;
    if (Removed(oKey)) continue;
    uint32_t nCode = 0;
    // Unreadable customers are left out and counted in the reply's itemexcluded, not masked.
    if (!MayRead(pSession, oKey.customerID, &nCode)) {
      ++nExcluded;
      continue;
    }
    KADUVOLS oVolume{};
    // A registration whose volume fails validation, or whose record no longer carries the
    // container flag, is left out without counting as excluded.
    if (pVolume->validate(pVolume, nullptr, oKey.customerID, oKey.mediaID, oKey.volumeID, &oVolume) != 0 ||
        (letoh32(oVolume.flags.nWord) & KADUVOLFLAGS_ISCONTAINER) == 0)
      continue;
    ContainerItem oItem{};
    oItem.number = htole32(nRecno);
    oItem.key = oKey;
    oItem.capacity = oVolume.containercapacity;
    oItem.count = static_cast<uint8_t>(std::min(p->countcontents(p, nRecno, nullptr), kCountCap));
    if (oArray.append(&oArray, &oItem, "ListContainer", __LINE__) != 1) {
      nResult = ENOMEM;
      break;
    }
  }
  if (nResult != DB_NOTFOUND) {
    oArray.term(&oArray);
    return KADU10Answer(pSession, nResult == ENOMEM ? KADU10_SRVREP_OUTOFMEMORY : KADU10_SRVREP_DB_READ_FAILED,
                        "ListContainer");
  }
  KADU10REP* pReply = pSession->getreplyarea2(pSession, &oArray, KADU10_SRVREP_OK, "ListContainer", 1);
  if (pReply != nullptr) pReply->itemexcluded = nExcluded;
}

void RegisterContainer(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  KADUVOLSKey oKey = KADU10RequestArgument<KADUVOLSKey>(pRequest);
  KADU10VOLUME_CONTROL* pVolume = &pCore->oVolume;
  KADUVOLS oRecord{};
  if (pVolume->validate(pVolume, pSession, oKey.customerID, oKey.mediaID, oKey.volumeID, &oRecord) != 0) return;
  KADU10CONTAINER_CONTROL* p = &pCore->oContainer;
  uint32_t nNumber = letoh32(oRecord.containerno);
  // Nonzero optargs clears the registration, which fails while volumes still carry its number;
  // otherwise add returns the existing number or appends a new one.
  if (pRequest->optargs != 0) {
    if (p->remove(p, &oKey, &nNumber, nullptr) != 1)
      return KADU10Answer(pSession, KADU10_SRVREP_FAILED_DEPENDENCY, "RegisterContainer");
  } else if (p->add(p, &oKey, &nNumber, nullptr) != 1) {
    return KADU10Answer(pSession, KADU10_SRVREP_DB_WRITE_FAILED, "RegisterContainer");
  }
  // The record takes the resulting number, and the container flag is set only when that number is
  // nonzero, so a remove clears both.
  oRecord.containerno = htole32(nNumber);
  uint32_t nFlags = letoh32(oRecord.flags.nWord) & ~KADUVOLFLAGS_ISCONTAINER;
  if (nNumber != 0) nFlags |= KADUVOLFLAGS_ISCONTAINER;
  oRecord.flags.nWord = htole32(nFlags);
  // The volume write compares against the stored record (read into oStored) and stamps update; the
  // registry change has already committed on its own, so a failed volume write leaves it in place.
  KADUVOLS oStored{};
  KADU10DB_OPERATION oOp = {};
  oOp.pCore = pCore;
  oOp.pSession = pSession;
  oOp.nRow = KADU10DB_ROW_VOLUME;
  oOp.pKey = &oKey;
  oOp.oWrite.pRecord = &oRecord;
  oOp.oWrite.pStamp = &oRecord.update;
  oOp.oWrite.pOld = &oStored;
  oOp.oWrite.nFlags = KADU10DB_WRITE_COMPARE;
  KADU10DBWrite(pVolume->pVolume, &oOp);
}
