/*
 * Holds the customer database (row 17) and the health-totals database (row 18) behind a table of
 * function pointers that Init fills. Init must run before any other call, and Term closes both
 * handles. Validate reads one record by its NUL-padded ID, and ValidateParent follows parent IDs
 * through repeated Validate calls. Count and GetDefaultCustomerID walk the whole customer
 * database. GetScratchDeficit walks the media database under the customer's key prefix and sums
 * what the media control reports.
 */
#include "inventory/customer/KADU10Customer.h"

#include <syslog.h>

#include <cassert>
#include <cstring>

#include "db/KADU10DB.h"
#include "db/KADU10DBRecordKey.h"
#include "db/KADU10DBRetry.h"
#include "inventory/KADU10PrefixWalk.h"
#include "inventory/customer/KADU10Media.h"
#include "kadu10/KADU10Codes.h"
#include "request/KADU10Session.h"
#include "session/KADU10Validate.h"

namespace {

// Zero-pads to KADUCUSTOMER_IDSIZE; a null ID gives an all-zero key, and a longer one is cut to
// that size.
void CopyID(char* psOut, const char* psID) {
  memset(psOut, 0, KADUCUSTOMER_IDSIZE);
  if (psID != nullptr) memcpy(psOut, psID, strnlen(psID, KADUCUSTOMER_IDSIZE));
}

// Clears the handle after closing it.
void Close(DB** ppDB) {
  KADU10DBClose(*ppDB);
  *ppDB = nullptr;
}

}  // namespace

int KADU10CustomerControl_Init(KADU10CUSTOMER_CONTROL* p, KADU10DB_CONTROL* pDB) {
  assert(pDB != nullptr);
  syslog(LOG_INFO, "Initiating Customer Subsystem");
  // Zeroing also starts nCount at 0.
  memset(p, 0, sizeof(*p));
  p->pCustomer = pDB->open(pDB, nullptr, KADU10DB_ROW_CUSTOMER);
  // Health is opened only when the customer database opened; Init returns 1 only when both did.
  p->pHealth = p->pCustomer != nullptr ? pDB->open(pDB, nullptr, KADU10DB_ROW_CUSTOMERHEALTH) : nullptr;
  p->validate = KADU10CustomerControl_Validate;
  p->term = KADU10CustomerControl_Term;
  p->count = KADU10CustomerControl_Count;
  p->validateparent = KADU10CustomerControl_ValidateParent;
  p->getdefaultcustomerid = KADU10CustomerControl_GetDefaultCustomerID;
  p->getscratchdeficit = KADU10CustomerControl_GetScratchDeficit;
  return p->pHealth != nullptr ? 1 : 0;
}

int KADU10CustomerControl_Term(KADU10CUSTOMER_CONTROL* p) {
  syslog(LOG_INFO, "Terminating Customer Subsystem");
  // Closed in the reverse order of opening.
  Close(&p->pHealth);
  Close(&p->pCustomer);
  return 1;
}

int KADU10CustomerControl_Validate(KADU10CUSTOMER_CONTROL* p, KADU10SESSION* pSession, const char* psCustomerID,
                                   KADUCUSTOMER* pRecord) {
  *pRecord = KADUCUSTOMER{};
  DB* pDB = p->pCustomer;
  char sKey[KADUCUSTOMER_IDSIZE];
  CopyID(sKey, psCustomerID);
  // A missing database yields EINVAL without any read; otherwise the get is retried and reads
  // straight into the caller's record.
  const int nResult = pDB == nullptr ? EINVAL : KADU10DBRetry(pDB->get_env(pDB), [&]() -> int {
    DBT oKey = KADU10DBUserMem(sKey, sizeof(sKey));
    DBT oData = KADU10DBUserMem(pRecord, sizeof(*pRecord));
    return pDB->get(pDB, nullptr, &oKey, &oData, 0);
  });
  // Zeroed again on failure, so a partly filled record never reaches the caller.
  if (nResult != 0) *pRecord = KADUCUSTOMER{};
  if (nResult == DB_NOTFOUND && pSession != nullptr)
    pSession->getreplyarea(pSession, 0, 0, KADU10_SRVREP_UNKNOWN_CUSTOMERID, "KADU10CustomerControl_Validate");
  return nResult;
}

// Counts every key the walk visits; the walk's result is not checked, so a failed walk returns the
// count reached so far.
uint32_t KADU10CustomerControl_Count(KADU10CUSTOMER_CONTROL* p) {
  uint32_t nCount = 0;
  KADU10PrefixWalk(p->pCustomer, nullptr, 0, nullptr, 0, "KADU10CustomerControl_Count",
                   [&](const uint8_t*, uint32_t, const void*, uint32_t) {
                     ++nCount;
                     return true;
                   });
  // A relaxed atomic store, so a concurrent reader of nCount sees a whole value, with no ordering
  // against other data.
  __atomic_store_n(&p->nCount, nCount, __ATOMIC_RELAXED);
  return nCount;
}

// Example: adding A with parent B where B's parent is A reads B, finds parent A equal to self and
// returns 0. An empty parent returns 1 at once.
int KADU10CustomerControl_ValidateParent(KADU10CUSTOMER_CONTROL* p, const char* psCustomerID,
                                         const char* psParentID) {
  char sSelf[KADUCUSTOMER_IDSIZE];
  char sCurrent[KADUCUSTOMER_IDSIZE];
  CopyID(sSelf, psCustomerID);
  CopyID(sCurrent, psParentID);
  uint32_t nRead = 0;
  while (sCurrent[0] != '\0') {
    if (memcmp(sCurrent, sSelf, sizeof(sSelf)) == 0) return 0;
    // Checked before each read, so at most KADU10CUSTOMER_PARENT_LIMIT + 1 records are read before
    // the chain counts as too long.
    if (nRead > KADU10CUSTOMER_PARENT_LIMIT) return 0;
    KADUCUSTOMER oRecord;
    ++nRead;
    // An unknown parent or a failed read ends the walk as valid.
    if (KADU10CustomerControl_Validate(p, nullptr, sCurrent, &oRecord) != 0) break;
    memcpy(sCurrent, oRecord.parent, sizeof(sCurrent));
  }
  return 1;
}

// The callback returns false at the second readable customer, so with A and C readable the walk
// stops at C and the result is 0.
int KADU10CustomerControl_GetDefaultCustomerID(KADU10CUSTOMER_CONTROL* p, char* psCustomerID,
                                               KADU10SESSION* pSession) {
  uint32_t nReadable = 0;
  char sFirst[KADUCUSTOMER_IDSIZE] = {};
  KADU10PrefixWalk(p->pCustomer, nullptr, 0, nullptr, 0, "KADU10CustomerControl_GetDefaultCustomerID",
                   [&](const uint8_t* pKey, uint32_t, const void*, uint32_t) {
                     uint32_t nRC = 0;
                     if (KADU10AllowCustomer(reinterpret_cast<const char*>(pKey), pSession->pAccess,
                                             pSession->nAccessCount, KADU_ACCESS_READ, &nRC) == 1) {
                       if (nReadable == 0) memcpy(sFirst, pKey, sizeof(sFirst));
                       ++nReadable;
                     }
                     return nReadable < 2;
                   });
  if (nReadable != 1) return 0;
  memcpy(psCustomerID, sFirst, sizeof(sFirst));
  return 1;
}

// Each media key starts with the customer ID; the key and the bytes after its first 4 go to the
// media control, and the 64-bit sum is clamped to UINT32_MAX.
uint32_t KADU10CustomerControl_GetScratchDeficit(KADU10CUSTOMER_CONTROL*, KADU10MEDIA_CONTROL* pMedia,
                                                 KADU10REPOSITORY_CONTROL* pRepository,
                                                 KADU10VOLUME_CONTROL* pVolume, const char* psCustomerID) {
  char sCustomer[KADUCUSTOMER_IDSIZE];
  CopyID(sCustomer, psCustomerID);
  uint64_t nTotal = 0;
  KADU10PrefixWalk(pMedia->pMedia, sCustomer, sizeof(sCustomer), nullptr, 0,
                   "KADU10CustomerControl_GetScratchDeficit",
                   [&](const uint8_t* pKey, uint32_t, const void*, uint32_t) {
                     const char* psKey = reinterpret_cast<const char*>(pKey);
                     nTotal += pMedia->getscratchdeficit(pMedia, pRepository, pVolume, psKey, psKey + 4);
                     return true;
                   });
  return nTotal > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(nTotal);
}
