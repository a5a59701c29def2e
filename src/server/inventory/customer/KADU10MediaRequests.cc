/*
 * Serves the media-type requests. Add checks the customer, its type limit, its media filter and
 * its single default, then writes. Update and delete pass through database exits that run inside
 * the write. Get fills computed figures into the reply. List walks the media database, applies
 * per-item access and hidden-type checks, and packs items in one of three sizes. Every handler
 * first passes KADU10ValidateRequest and builds its operation with MediaOperation, which targets
 * the media row.
 */
#include "inventory/customer/KADU10MediaRequests.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "KADU10Core.h"
#include "QEL/QELArray.h"
#include "QEL/QELByteOrder.h"
#include "QEL/QELFilter.h"
#include "db/KADU10DBRecord.h"
#include "db/KADU10DBRetry.h"
#include "inventory/KADU10PrefixWalk.h"
#include "inventory/customer/KADU10Figures.h"
#include "kadu10/KADU10Codes.h"
#include "request/KADU10RequestArgument.h"
#include "session/KADU10Validate.h"

namespace {

// Item sizes given to KADU10SetExtractMode for list modes 0, 1 and 2. ListMedia appends the 4-byte
// Media-ID in mode 0, a MediaShortItem in mode 1 and the whole KADUMEDIAITEM in mode 2.
constexpr uint32_t kKeyItem = 4;
constexpr uint32_t kShortItem = 28;
constexpr uint32_t kFullItem = 600;

// Four bytes of ID, twenty of description and four of flags make the 28 bytes of a short list
// item.
struct MediaShortItem {
  char mediaID[4];
  char description[20];
  uint8_t flags[4];  // the stored bytes 72-75
};
static_assert(sizeof(MediaShortItem) == kShortItem);

KADU10DB_OPERATION MediaOperation(KADU10CORE_CONTROL* pCore, KADU10SESSION* pSession, const KADUMEDIAKEY* pKey) {
  // Zero-initialized, so the read, write and delete parts a caller does not set stay empty.
  KADU10DB_OPERATION o = {};
  o.pCore = pCore;
  o.pSession = pSession;
  o.nRow = KADU10DB_ROW_MEDIA;
  o.pKey = pKey;
  return o;
}

bool IsDefault(const KADUMEDIA& r) { return (r.flags1 & KADUMEDIA_FLAG1_DEFAULT) != 0; }

// A default media type of the customer other than the key's, looked up in
// the write's transaction so the locks the write holds do not block it.
int OtherDefault(DB* pDB, DB_TXN* pTxn, const KADUMEDIAKEY& oKey, int* pResult) {
  DBC* pCursor = nullptr;
  *pResult = pDB->cursor(pDB, pTxn, &pCursor, 0);
  if (*pResult != 0) return 0;
  char aKey[8];
  memcpy(aKey, oKey.customerID, 4);
  memset(aKey + 4, 0, 4);
  KADUMEDIA oRecord;
  int bFound = 0;
  // DB_SET_RANGE on the Customer-ID plus four zero bytes lands on the customer's first media key;
  // after that, each step is DB_NEXT.
  for (uint32_t nFlag = DB_SET_RANGE;; nFlag = DB_NEXT) {
    DBT k{}, d{};
    k.data = aKey;
    // On DB_NEXT the key is output only, so its size is 0, while ulen still lets the key land in
    // aKey.
    k.size = nFlag == DB_SET_RANGE ? sizeof(aKey) : 0;
    k.ulen = sizeof(aKey);
    k.flags = DB_DBT_USERMEM;
    d.data = &oRecord;
    d.ulen = sizeof(oRecord);
    d.flags = DB_DBT_USERMEM;
    const int nStep = pCursor->get(pCursor, &k, &d, nFlag);
    if (nStep != 0) {
      // DB_NOTFOUND only means the end of the database, not an error.
      if (nStep != DB_NOTFOUND) *pResult = nStep;
      break;
    }
    // Once the Customer-ID changes, the walk has left this customer's range.
    if (memcmp(aKey, oKey.customerID, 4) != 0) break;
    // The record being written is skipped, so only a different default counts.
    if (memcmp(aKey + 4, oKey.mediaID, 4) != 0 && IsDefault(oRecord)) {
      bFound = 1;
      break;
    }
  }
  const int nClose = pCursor->close(pCursor);
  // The close result is reported only when no earlier error has been stored; callers must check
  // pResult before trusting the return value.
  if (*pResult == 0) *pResult = nClose;
  return bFound;
}

MediaShortItem ShortItem(const char* psMediaID, const KADUMEDIA& r) {
  MediaShortItem o{};
  memcpy(o.mediaID, psMediaID, sizeof(o.mediaID));
  memcpy(o.description, r.description, sizeof(o.description));
  // Copies four bytes starting at flags1, meaning flags1 and the three bytes stored after it.
  memcpy(o.flags, &r.flags1, sizeof(o.flags));
  return o;
}

}  // namespace

uint32_t GetMediaExit(KADU10DB_EXIT* pExit) {
  const auto* pKey = static_cast<const KADUMEDIAKEY*>(pExit->pKey);
  // Writes the figures into pNew, the record that goes back in the reply.
  KADU10Figures_Media(pExit->pCore, pKey->customerID, pKey->mediaID, static_cast<KADUMEDIA*>(pExit->pNew));
  return 0;
}

uint32_t UpdateMediaExit(KADU10DB_EXIT* pExit) {
  const auto* pOld = static_cast<const KADUMEDIA*>(pExit->pOld);
  const auto* pNew = static_cast<const KADUMEDIA*>(pExit->pNew);
  // A check is needed only when the update turns the default bit on. Keeping, clearing or never
  // setting it passes with 0.
  if (IsDefault(*pOld) || !IsDefault(*pNew)) return 0;
  const auto* pKey = static_cast<const KADUMEDIAKEY*>(pExit->pKey);
  int nResult = 0;
  const int bOther = OtherDefault(pExit->pCore->oMedia.pMedia, pExit->pTxn, *pKey, &nResult);
  if (nResult != 0) {
    // The Berkeley DB code is kept on the exit for the caller, and the request fails as a read
    // failure.
    pExit->nDBResult = nResult;
    return KADU10_SRVREP_DB_READ_FAILED;
  }
  return bOther ? uint32_t{KADU10_SRVREP_MEDIAID_ALREADY_KNOWN} : 0u;
}

uint32_t DeleteMediaExit(KADU10DB_EXIT* pExit) {
  KADU10CORE_CONTROL* pCore = pExit->pCore;
  const auto* pKey = static_cast<const KADUMEDIAKEY*>(pExit->pKey);
  KADU10VOLUME_CONTROL* pVolume = &pCore->oVolume;
  uint32_t nReply = 0;
  // Volumes are checked before repositories. A count that fails returns its reply code, so the
  // delete stops instead of treating the count as 0.
  const uint32_t nVolumes = pVolume->countmedia(pVolume, pKey->customerID, pKey->mediaID, &nReply);
  if (nReply != 0) return nReply;
  if (nVolumes > 0) return KADU10_SRVREP_FAILED_DEPENDENCY;
  KADU10REPOSITORY_CONTROL* pRepository = &pCore->oRepository;
  const uint32_t nRepositories = pRepository->count(pRepository, pKey->customerID, pKey->mediaID, &nReply);
  if (nReply != 0) return nReply;
  return nRepositories > 0 ? uint32_t{KADU10_SRVREP_FAILED_DEPENDENCY} : 0u;
}

void AddMedia(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  // Upper-cased before the gate, so the access check sees the IDs stored.
  KADU10Upper(static_cast<char*>(pRequest->var.address), sizeof(KADUMEDIAKEY));
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  KADUMEDIAITEM oArg = KADU10RequestArgument<KADUMEDIAITEM>(pRequest);
  KADUCUSTOMER oCustomer;
  KADU10CUSTOMER_CONTROL* pCustomer = &pCore->oCustomer;
  // DB_NOTFOUND returns with no further answer from this handler; any other failure is answered as
  // DB_READ_FAILED.
  if (const int nFound = pCustomer->validate(pCustomer, pSession, oArg.key.customerID, &oCustomer); nFound != 0) {
    if (nFound != DB_NOTFOUND) KADU10Answer(pSession, KADU10_SRVREP_DB_READ_FAILED, "AddMedia");
    return;
  }
  KADU10MEDIA_CONTROL* p = &pCore->oMedia;
  // A limit of 0 means no limit. With a limit of 3 and 3 existing types, the add is refused with
  // CHILDREN_LIMITREACHED.
  if (const uint16_t nLimit = letoh16(oCustomer.mediatypelimit); nLimit != 0) {
    uint32_t nReply = 0;
    const uint32_t nCount = p->count(p, oArg.key.customerID, &nReply);
    if (nReply != 0) return KADU10Answer(pSession, nReply, "AddMedia");
    if (nCount >= nLimit) return KADU10Answer(pSession, KADU10_SRVREP_CHILDREN_LIMITREACHED, "AddMedia");
  }
  // An empty filter allows every Media-ID; otherwise QELFilter must return exactly 1.
  if (oCustomer.mediafilter[0] != '\0' &&
      QELFilter(oCustomer.mediafilter, oArg.key.mediaID, sizeof(oCustomer.mediafilter), KADUMEDIA_IDSIZE) != 1)
    return KADU10Answer(pSession, KADU10_SRVREP_DISALLOWED_MEDIA, "AddMedia");
  // This check reads without the write's transaction and runs only when the new record has the
  // default bit.
  if (IsDefault(oArg.record) && p->getdefault(p, oArg.key.customerID, nullptr))
    return KADU10Answer(pSession, KADU10_SRVREP_MEDIAID_ALREADY_KNOWN, "AddMedia");
  KADU10DB_OPERATION oOp = MediaOperation(pCore, pSession, &oArg.key);
  oOp.oWrite.pRecord = &oArg.record;
  // The stamp points into the record, so the write's update stamp is stored with it.
  oOp.oWrite.pStamp = &oArg.record.update;
  KADU10DBWrite(p->pMedia, &oOp);
}

void UpdateMedia(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  KADUMEDIAITEM oArg = KADU10RequestArgument<KADUMEDIAITEM>(pRequest);
  KADUMEDIA oOld;
  KADU10DB_OPERATION oOp = MediaOperation(pCore, pSession, &oArg.key);
  oOp.oWrite.pRecord = &oArg.record;
  oOp.oWrite.pStamp = &oArg.record.update;
  oOp.oWrite.pOld = &oOld;
  // The old record and COMPARE go with the write, so UpdateMediaExit can see both old and new
  // default bits.
  oOp.oWrite.nFlags = KADU10DB_WRITE_COMPARE;
  oOp.oWrite.pExitBefore = UpdateMediaExit;
  KADU10DBWrite(pCore->oMedia.pMedia, &oOp);
}

void DeleteMedia(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  const KADUMEDIAKEY oKey = KADU10RequestArgument<KADUMEDIAKEY>(pRequest);
  KADUMEDIA oOld;
  KADU10DB_OPERATION oOp = MediaOperation(pCore, pSession, &oKey);
  oOp.oDelete.pOld = &oOld;
  // The exit runs before the delete and vetoes it while volumes or repositories still use the
  // type.
  oOp.oDelete.pExitBefore = DeleteMediaExit;
  KADU10DBDelete(pCore->oMedia.pMedia, &oOp);
}

void GetMedia(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  const KADUMEDIAKEY oKey = KADU10RequestArgument<KADUMEDIAKEY>(pRequest);
  KADU10DB_OPERATION oOp = MediaOperation(pCore, pSession, &oKey);
  oOp.oRead.pExit = GetMediaExit;
  KADU10DBGet(pCore->oMedia.pMedia, &oOp);
}

void ListMedia(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  uint32_t nMode = 0, nSize = 0;
  // Picks the list mode and item size from the request flags.
  KADU10SetExtractMode(pRequest->flags, &nMode, &nSize, kKeyItem, kShortItem, kFullItem);
  char sCustomer[KADUCUSTOMER_IDSIZE];
  memcpy(sCustomer, pRequest->var.address, sizeof(sCustomer));
  // An all-zero Customer-ID gives a prefix length of 0, so the walk covers every customer's media
  // types.
  const bool bAll = std::all_of(sCustomer, sCustomer + sizeof(sCustomer), [](char c) { return c == '\0'; });
  const uint32_t nCustomers = pCore->oCustomer.count(&pCore->oCustomer);
  // With no customers there is nothing to list, and the answer is a plain OK.
  if (nCustomers == 0) return KADU10Answer(pSession, KADU10_SRVREP_OK, "ListMedia");
  const bool bLeaveHidden = (pRequest->flags & 0x1) != 0;
  QELARRAY_CONTROL oArray;
  if (QELArray_Init(&oArray, nSize, nCustomers, 100, 0, 0) != 1)
    return KADU10Answer(pSession, KADU10_SRVREP_OUTOFMEMORY, "ListMedia");
  uint32_t nExcluded = 0;
  bool bMemory = true;
  KADUMEDIAITEM oEntry;
  const int nResult = KADU10PrefixWalk(
      pCore->oMedia.pMedia, sCustomer, bAll ? 0 : sizeof(sCustomer), &oEntry.record, sizeof(oEntry.record),
      "ListMedia", [&](const uint8_t* pKey, uint32_t, const void*, uint32_t) {
        memcpy(&oEntry.key, pKey, sizeof(oEntry.key));
        // Each item's own customer decides, so no entry of the list lends
        // another customer's media types to the session.
        uint32_t nRC = 0;
        // An item the session may not read is skipped silently and is not counted in itemexcluded.
        if (KADU10AllowCustomer(oEntry.key.customerID, pSession->pAccess, pSession->nAccessCount, KADU_ACCESS_READ,
                                &nRC) != 1)
          return true;
        // Only hidden types skipped because of request flag bit 0x1 are counted as excluded.
        if (bLeaveHidden && (oEntry.record.flags3 & KADUMEDIA_FLAG3_HIDDEN) != 0) {
          ++nExcluded;
          return true;
        }
        const void* pItem = pKey;
        MediaShortItem oShort;
        if (nMode == 2) {
          // Figures are computed only for full items, straight into the entry that gets appended.
          KADU10Figures_Media(pCore, oEntry.key.customerID, oEntry.key.mediaID, &oEntry.record);
          pItem = &oEntry;
        } else if (nMode == 1) {
          oShort = ShortItem(oEntry.key.mediaID, oEntry.record);
          pItem = &oShort;
        } else {
          pItem = oEntry.key.mediaID;
        }
        // A failed append returns false, which stops the walk.
        bMemory = oArray.append(&oArray, pItem, "ListMedia", __LINE__) == 1;
        return bMemory;
      });
  if (nResult != 0 || !bMemory) {
    oArray.term(&oArray);
    // Running out of memory takes priority; otherwise a missing cursor and any other walk failure
    // map to different codes.
    const uint32_t nCode = !bMemory                                  ? KADU10_SRVREP_OUTOFMEMORY
                           : nResult == KADU10PREFIXWALK_NOCURSOR ? KADU10_SRVREP_DB_CURSOR_FAILED
                                                                    : KADU10_SRVREP_DB_READ_FAILED;
    return KADU10Answer(pSession, nCode, "ListMedia");
  }
  KADU10REP* pReply = pSession->getreplyarea2(pSession, &oArray, KADU10_SRVREP_OK, "ListMedia", 1);
  // The excluded count is set only when a reply area was obtained.
  if (pReply != nullptr) pReply->itemexcluded = nExcluded;
}
