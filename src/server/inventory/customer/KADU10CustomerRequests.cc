/*
 * Serves the customer requests. Add, update, delete and get build a zeroed KADU10DB_OPERATION for
 * row 17 keyed by the Customer-ID and hand it to the shared write, delete or get. The exits hook
 * in there: after an add, the attribute type table is created in the same transaction; before a
 * delete, existing media refuse it; on a read, the computed figures fill the record. ListCustomers
 * collects key, short or full items from one walk, and full items get figures and the descendant
 * roll-up only after the walk ends. Health totals come from a prefix walk of row 18, and both
 * lists answer through ReplyItems.
 */
#include "inventory/customer/KADU10CustomerRequests.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "KADU10Core.h"
#include "QEL/QELArray.h"
#include "QEL/QELByteOrder.h"
#include "QEL/QELFilter.h"
#include "db/KADU10DBRecord.h"
#include "inventory/KADU10PrefixWalk.h"
#include "inventory/customer/KADU10Figures.h"
#include "kadu10/KADU10Codes.h"
#include "request/KADU10RequestArgument.h"
#include "session/KADU10Validate.h"

namespace {

// Item sizes of list modes 0, 1 and 2, and of one health item; the static_asserts tie them to the
// structs.
constexpr uint32_t kKeyItem = 4;
constexpr uint32_t kShortItem = 40;
constexpr uint32_t kFullItem = 336;
constexpr uint32_t kHealthItem = 196;

using CustomerArgument = KADUCUSTOMERITEM;
static_assert(sizeof(CustomerArgument) == kFullItem);

// The mode 1 list item; its fields add up to exactly 40 bytes, so no padding enters the reply.
struct CustomerShortItem {
  char customerID[4];
  char description[20];
  uint32_t shortvalue;
  uint8_t shortbyte;
  uint8_t zero[3];
  uint8_t flags[4];  // the stored bytes 316-319
  char parent[4];
};
static_assert(sizeof(CustomerShortItem) == kShortItem);

// A 4-byte day followed by the totals, 196 bytes in all.
struct CustomerHealthItem {
  uint8_t day[4];
  KADUCUSTOMERHEALTH totals;
};
static_assert(sizeof(CustomerHealthItem) == kHealthItem);

// Zero-initialised, so every exit and buffer the caller leaves unset stays null.
KADU10DB_OPERATION CustomerOperation(KADU10CORE_CONTROL* pCore, KADU10SESSION* pSession, const void* pKey) {
  KADU10DB_OPERATION o = {};
  o.pCore = pCore;
  o.pSession = pSession;
  o.nRow = KADU10DB_ROW_CUSTOMER;
  o.pKey = pKey;
  return o;
}

// An empty customer filter allows every ID; otherwise QELFilter must return 1.
bool AllowedByFilter(KADU10CORE_CONTROL* pCore, const char* psCustomerID) {
  KADUOPTIONS oOptions;
  pCore->oOption.options(&pCore->oOption, &oOptions);
  if (oOptions.customerfilter[0] == '\0') return true;
  return QELFilter(oOptions.customerfilter, psCustomerID, sizeof(oOptions.customerfilter), KADUCUSTOMER_IDSIZE) == 1;
}

// Writes the roll-up of the full list: each listed customer's volumes and
// moving volumes added to every listed ancestor. A chain ends at a customer
// not listed, after the parent-walk limit, or where it meets itself again.
void RollUp(std::vector<CustomerArgument>& aItems) {
  // Binary search, so aItems must be in ascending byte order of customerID.
  auto Find = [&](const char* psID) -> CustomerArgument* {
    auto it = std::lower_bound(aItems.begin(), aItems.end(), psID, [](const CustomerArgument& o, const char* psKey) {
      return memcmp(o.customerID, psKey, KADUCUSTOMER_IDSIZE) < 0;
    });
    if (it == aItems.end() || memcmp(it->customerID, psID, KADUCUSTOMER_IDSIZE) != 0) return nullptr;
    return &*it;
  };
  // Per-item sums kept in 64 bits, then clamped to UINT32_MAX when written back.
  std::vector<uint64_t> aVolumes(aItems.size()), aMoving(aItems.size());
  std::vector<const CustomerArgument*> aVisited;
  for (const CustomerArgument& oStart : aItems) {
    // Only the start customer's own counts go up the chain. With C under B under A, C's 5 volumes
    // add 5 to both B and A, and B's 3 add 3 to A, so A gets 8.
    const uint32_t nVolumes = letoh32(oStart.record.volumes);
    const uint32_t nMoving = letoh32(oStart.record.moving);
    aVisited.assign(1, &oStart);
    const CustomerArgument* pCurrent = &oStart;
    for (uint32_t nStep = 0; nStep < KADU10CUSTOMER_PARENT_LIMIT; ++nStep) {
      const char* psParent = pCurrent->record.parent;
      // The chain ends at an empty parent or a customer that names itself.
      if (psParent[0] == '\0' || memcmp(psParent, pCurrent->customerID, KADUCUSTOMER_IDSIZE) == 0) break;
      CustomerArgument* pParent = Find(psParent);
      // A parent not in the list, being hidden, unreadable or unknown, or one already visited on
      // this chain, stops it.
      if (pParent == nullptr || std::find(aVisited.begin(), aVisited.end(), pParent) != aVisited.end()) break;
      // The offset into aItems indexes the parallel sum vectors.
      const size_t n = static_cast<size_t>(pParent - aItems.data());
      aVolumes[n] += nVolumes;
      aMoving[n] += nMoving;
      aVisited.push_back(pParent);
      pCurrent = pParent;
    }
  }
  for (size_t i = 0; i < aItems.size(); ++i) {
    aItems[i].record.descendantvolumes = htole32(static_cast<uint32_t>(std::min<uint64_t>(aVolumes[i], UINT32_MAX)));
    aItems[i].record.descendantmoving = htole32(static_cast<uint32_t>(std::min<uint64_t>(aMoving[i], UINT32_MAX)));
  }
}

// Copies the fields byte for byte; shortvalue keeps its stored byte order.
CustomerShortItem ShortItem(const char* psCustomerID, const KADUCUSTOMER& r) {
  CustomerShortItem o{};
  memcpy(o.customerID, psCustomerID, sizeof(o.customerID));
  memcpy(o.description, r.description, sizeof(o.description));
  o.shortvalue = r.shortvalue;
  o.shortbyte = r.shortbyte;
  memcpy(o.flags, &r.flags, sizeof(o.flags));
  memcpy(o.parent, r.parent, sizeof(o.parent));
  return o;
}

// Only a cursor that could not open is reported as a cursor failure; every other walk failure is a
// read failure.
uint32_t WalkFailure(int nResult) {
  return nResult == KADU10PREFIXWALK_NOCURSOR ? KADU10_SRVREP_DB_CURSOR_FAILED : KADU10_SRVREP_DB_READ_FAILED;
}

// Appends the items of a list reply; the reply takes the array.
void ReplyItems(KADU10SESSION* pSession, const void* pItems, uint32_t nCount, uint32_t nSize, uint32_t nInitial,
                uint32_t nExcluded, const char* psCaller) {
  // Initial capacity nInitial, at least 1, growing by 100.
  QELARRAY_CONTROL oArray;
  if (QELArray_Init(&oArray, nSize, std::max<uint32_t>(nInitial, 1), 100, 0, 0) != 1)
    return KADU10Answer(pSession, KADU10_SRVREP_OUTOFMEMORY, psCaller);
  for (uint32_t i = 0; i < nCount; ++i) {
    // The byte offset is computed in size_t so that i * nSize cannot wrap in 32 bits.
    if (oArray.append(&oArray, static_cast<const uint8_t*>(pItems) + size_t{i} * nSize, psCaller, __LINE__) != 1) {
      oArray.term(&oArray);
      return KADU10Answer(pSession, KADU10_SRVREP_OUTOFMEMORY, psCaller);
    }
  }
  // The reply takes the array; the excluded count is set only when a reply area exists.
  KADU10REP* pReply = pSession->getreplyarea2(pSession, &oArray, KADU10_SRVREP_OK, psCaller, 1);
  if (pReply != nullptr) pReply->itemexcluded = nExcluded;
}

}  // namespace

// Fills the figures into the record being returned; 0 lets the read go on.
uint32_t GetCustomerExit(KADU10DB_EXIT* pExit) {
  KADU10Figures_Customer(pExit->pCore, static_cast<const char*>(pExit->pKey), static_cast<KADUCUSTOMER*>(pExit->pNew),
                         KADU10FIGURES_AUDITCAP_READ);
  return 0;
}

// A media count error is returned as is; any media refuses the delete with a dependency failure,
// and 0 lets it proceed.
uint32_t DeleteCustomerExit(KADU10DB_EXIT* pExit) {
  KADU10CORE_CONTROL* pCore = pExit->pCore;
  uint32_t nReply = 0;
  const uint32_t nMedia = pCore->oMedia.count(&pCore->oMedia, static_cast<const char*>(pExit->pKey), &nReply);
  if (nReply != 0) return nReply;
  return nMedia > 0 ? uint32_t{KADU10_SRVREP_FAILED_DEPENDENCY} : 0u;
}

// The customer's empty attribute type table, in the customer's own
// transaction: an ADDCUSTOMER that fails leaves neither.
uint32_t AddCustomerExit2(KADU10DB_EXIT* pExit) {
  KADU10ATTRIBUTE_CONTROL* pAttribute = &pExit->pCore->oAttribute;
  // The DB result of the type table creation is kept in the exit block for the shared write.
  return pAttribute->inittype(pAttribute, pExit->pTxn, static_cast<const char*>(pExit->pKey), &pExit->nDBResult);
}

void AddCustomer(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  // Upper-cased before the gate, so the access check sees the ID stored.
  KADU10Upper(static_cast<char*>(pRequest->var.address), KADUCUSTOMER_IDSIZE);
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  CustomerArgument oArg = KADU10RequestArgument<CustomerArgument>(pRequest);
  // The ID is already upper-cased here, so the filter sees the stored form.
  if (!AllowedByFilter(pCore, oArg.customerID))
    return KADU10Answer(pSession, KADU10_SRVREP_DISALLOWED_CUSTOMER, "AddCustomer");
  KADU10CUSTOMER_CONTROL* p = &pCore->oCustomer;
  // Refuses a parent chain that leads back to the new customer's own ID.
  if (!p->validateparent(p, oArg.customerID, oArg.record.parent))
    return KADU10Answer(pSession, KADU10_SRVREP_PARENTLOOP, "AddCustomer");
  KADU10DB_OPERATION oOp = CustomerOperation(pCore, pSession, oArg.customerID);
  oOp.oWrite.pRecord = &oArg.record;
  // The shared write stamps the record through pStamp, and AddCustomerExit2 runs after the record
  // is written.
  oOp.oWrite.pStamp = &oArg.record.update;
  oOp.oWrite.pExitAfter = AddCustomerExit2;
  KADU10DBWrite(p->pCustomer, &oOp);
}

void UpdateCustomer(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  CustomerArgument oArg = KADU10RequestArgument<CustomerArgument>(pRequest);
  KADU10CUSTOMER_CONTROL* p = &pCore->oCustomer;
  if (!p->validateparent(p, oArg.customerID, oArg.record.parent))
    return KADU10Answer(pSession, KADU10_SRVREP_PARENTLOOP, "UpdateCustomer");
  KADUCUSTOMER oOld;
  KADU10DB_OPERATION oOp = CustomerOperation(pCore, pSession, oArg.customerID);
  oOp.oWrite.pRecord = &oArg.record;
  oOp.oWrite.pStamp = &oArg.record.update;
  // The shared write gets a buffer for the record it replaces.
  oOp.oWrite.pOld = &oOld;
  oOp.oWrite.nFlags = KADU10DB_WRITE_COMPARE;
  KADU10DBWrite(p->pCustomer, &oOp);
}

void DeleteCustomer(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  char sKey[KADUCUSTOMER_IDSIZE];
  // The key is the first KADUCUSTOMER_IDSIZE bytes of the request, used as sent.
  memcpy(sKey, pRequest->var.address, sizeof(sKey));
  KADUCUSTOMER oOld;
  KADU10DB_OPERATION oOp = CustomerOperation(pCore, pSession, sKey);
  oOp.oDelete.pOld = &oOld;
  oOp.oDelete.pExitBefore = DeleteCustomerExit;
  KADU10DBDelete(pCore->oCustomer.pCustomer, &oOp);
}

void GetCustomer(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  char sKey[KADUCUSTOMER_IDSIZE];
  memcpy(sKey, pRequest->var.address, sizeof(sKey));
  KADU10DB_OPERATION oOp = CustomerOperation(pCore, pSession, sKey);
  oOp.oRead.pExit = GetCustomerExit;
  KADU10DBGet(pCore->oCustomer.pCustomer, &oOp);
}

void ListCustomers(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  uint32_t nMode = 0, nSize = 0;
  // Sets the mode (0, 1 or 2) and its item size from the request flags.
  KADU10SetExtractMode(pRequest->flags, &nMode, &nSize, kKeyItem, kShortItem, kFullItem);
  KADU10CUSTOMER_CONTROL* p = &pCore->oCustomer;
  // Count also refreshes nCount; with no customers the answer is OK with no items.
  const uint32_t nCustomers = p->count(p);
  if (nCustomers == 0) return KADU10Answer(pSession, KADU10_SRVREP_OK, "ListCustomers");
  // Flag bit 0 leaves out customers marked hidden.
  const bool bLeaveHidden = (pRequest->flags & 0x1) != 0;
  std::vector<CustomerArgument> aFull;
  std::vector<uint8_t> aItems;
  aItems.reserve(size_t{nCustomers} * nSize);
  uint32_t nExcluded = 0;
  CustomerArgument oEntry;
  // The walk reads each record into oEntry.record before calling back, so oEntry is complete once
  // the key is copied.
  const int nResult = KADU10PrefixWalk(
      p->pCustomer, nullptr, 0, &oEntry.record, sizeof(oEntry.record), "ListCustomers",
      [&](const uint8_t* pKey, uint32_t, const void*, uint32_t) {
        memcpy(oEntry.customerID, pKey, sizeof(oEntry.customerID));
        uint32_t nRC = 0;
        // Hidden and unreadable customers are counted in nExcluded and the walk goes on.
        if ((bLeaveHidden && (oEntry.record.flags & KADUCUSTOMER_FLAG_HIDDEN) != 0) ||
            KADU10AllowCustomer(oEntry.customerID, pSession->pAccess, pSession->nAccessCount, KADU_ACCESS_READ,
                                &nRC) != 1) {
          ++nExcluded;
          return true;
        }
        if (nMode == 2) {
          aFull.push_back(oEntry);
        } else if (nMode == 1) {
          const CustomerShortItem o = ShortItem(oEntry.customerID, oEntry.record);
          aItems.insert(aItems.end(), reinterpret_cast<const uint8_t*>(&o), reinterpret_cast<const uint8_t*>(&o + 1));
        } else {
          // Mode 0 items are the raw key bytes alone.
          aItems.insert(aItems.end(), pKey, pKey + kKeyItem);
        }
        return true;
      });
  if (nResult != 0) return KADU10Answer(pSession, WalkFailure(nResult), "ListCustomers");
  if (nMode == 2) {
    // After the walk: the figures walk each customer's volumes, and a pause
    // of theirs must not keep the customers' page locked from writers.
    for (CustomerArgument& o : aFull)
      KADU10Figures_Customer(pCore, o.customerID, &o.record, KADU10FIGURES_AUDITCAP_LIST);
    // The roll-up sums the record values the figures left.
    RollUp(aFull);
    return ReplyItems(pSession, aFull.data(), static_cast<uint32_t>(aFull.size()), nSize, nCustomers, nExcluded,
                      "ListCustomers");
  }
  // The item count is recovered from the byte vector.
  ReplyItems(pSession, aItems.data(), static_cast<uint32_t>(aItems.size() / nSize), nSize, nCustomers, nExcluded,
             "ListCustomers");
}

void ListCustomerHealthTotals(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  char sKey[KADUCUSTOMER_IDSIZE];
  memcpy(sKey, pRequest->var.address, sizeof(sKey));
  KADU10CUSTOMER_CONTROL* p = &pCore->oCustomer;
  KADUCUSTOMER oCustomer;
  // Validate with a session has already answered an unknown customer, so only other failures are
  // answered here.
  if (const int nFound = p->validate(p, pSession, sKey, &oCustomer); nFound != 0) {
    if (nFound != DB_NOTFOUND) KADU10Answer(pSession, KADU10_SRVREP_DB_READ_FAILED, "ListCustomerHealthTotals");
    return;
  }
  std::vector<CustomerHealthItem> aItems;
  CustomerHealthItem oItem{};
  // Walks the health keys under the 4-byte customer prefix, reading each record's totals into
  // oItem.totals.
  const int nResult = KADU10PrefixWalk(p->pHealth, sKey, sizeof(sKey), &oItem.totals, sizeof(oItem.totals),
                                       "ListCustomerHealthTotals",
                                       [&](const uint8_t* pKey, uint32_t nKeySize, const void*, uint32_t) {
                                         // Keys whose size is not a whole health key are skipped.
                                         if (nKeySize != sizeof(KADUCUSTOMERHEALTHKEY)) return true;
                                         // The day is the part of the key after the Customer-ID.
                                         memcpy(oItem.day, pKey + KADUCUSTOMER_IDSIZE, sizeof(oItem.day));
                                         aItems.push_back(oItem);
                                         // Reset so the next record starts from zero.
                                         oItem = CustomerHealthItem{};
                                         return true;
                                       });
  if (nResult != 0) return KADU10Answer(pSession, WalkFailure(nResult), "ListCustomerHealthTotals");
  // Initial capacity 1000, and no health item is ever excluded.
  ReplyItems(pSession, aItems.data(), static_cast<uint32_t>(aItems.size()), kHealthItem, 1000, 0,
             "ListCustomerHealthTotals");
}
