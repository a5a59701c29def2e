/*
 * Runs the media-type database and the queries other areas make on it: validating one type,
 * counting a customer's types, finding its default type, and summing its repositories' scratch
 * shortfall. Records are keyed by Customer-ID followed by Media-ID, so a customer's types are
 * contiguous. That lets most queries run as a KADU10PrefixWalk over the Customer-ID alone. Init
 * must run first; it installs the function pointers that callers use, and Term closes the
 * database.
 */
#include "inventory/customer/KADU10Media.h"

#include <syslog.h>

#include <cassert>
#include <cstring>

#include "QEL/QELByteOrder.h"
#include "db/KADU10DB.h"
#include "db/KADU10DBRecordKey.h"
#include "db/KADU10DBRetry.h"
#include "inventory/KADU10PrefixWalk.h"
#include "inventory/site/KADU10Repository.h"
#include "inventory/volume/KADU10Volume.h"
#include "kadu10/KADU10Codes.h"
#include "request/KADU10Session.h"

namespace {

// Zero-fills and then copies at most KADUMEDIA_IDSIZE characters, so a short ID is NUL-padded, a
// full one has no terminator, and a null ID becomes all zeros. For example, "AB" in a 4-byte ID
// becomes A, B, 0, 0.
void CopyID(char* psOut, const char* psID) {
  memset(psOut, 0, KADUMEDIA_IDSIZE);
  if (psID != nullptr) memcpy(psOut, psID, strnlen(psID, KADUMEDIA_IDSIZE));
}

KADUMEDIAKEY MediaKey(const char* psCustomerID, const char* psMediaID) {
  KADUMEDIAKEY o;
  CopyID(o.customerID, psCustomerID);
  CopyID(o.mediaID, psMediaID);
  return o;
}

// Any nonzero walk result is reported as DB_CURSOR_FAILED; nothing is written when pnReply is
// null.
void Reply(uint32_t* pnReply, int nResult) {
  if (pnReply != nullptr) *pnReply = nResult == 0 ? 0u : uint32_t{KADU10_SRVREP_DB_CURSOR_FAILED};
}

}  // namespace

int KADU10MediaControl_Init(KADU10MEDIA_CONTROL* p, KADU10DB_CONTROL* pDB) {
  assert(pDB != nullptr);
  syslog(LOG_INFO, "Initiating Media Type Subsystem");
  // The pointers are installed even if the open fails, so term can still be called on a failed
  // init.
  memset(p, 0, sizeof(*p));
  p->pMedia = pDB->open(pDB, nullptr, KADU10DB_ROW_MEDIA);
  p->validate = KADU10MediaControl_Validate;
  p->term = KADU10MediaControl_Term;
  p->count = KADU10MediaControl_Count;
  p->getdefault = KADU10MediaControl_GetDefault;
  p->getdefaultmediaid = KADU10MediaControl_GetDefaultMediaID;
  p->getscratchdeficit = KADU10MediaControl_GetScratchDeficit;
  return p->pMedia != nullptr ? 1 : 0;
}

int KADU10MediaControl_Term(KADU10MEDIA_CONTROL* p) {
  syslog(LOG_INFO, "Terminating Media Type Subsystem");
  KADU10DBClose(p->pMedia);
  p->pMedia = nullptr;
  return 1;
}

int KADU10MediaControl_Validate(KADU10MEDIA_CONTROL* p, KADU10SESSION* pSession, const char* psCustomerID,
                                const char* psMediaID, KADUMEDIA* pRecord) {
  *pRecord = KADUMEDIA{};
  DB* pDB = p->pMedia;
  KADUMEDIAKEY oKeyData = MediaKey(psCustomerID, psMediaID);
  // The DBTs are rebuilt inside the lambda, so each retry starts from clean descriptors. A missing
  // handle gives EINVAL without a database call.
  const int nResult = pDB == nullptr ? EINVAL : KADU10DBRetry(pDB->get_env(pDB), [&]() -> int {
    DBT oKey = KADU10DBUserMem(&oKeyData, sizeof(oKeyData));
    DBT oData = KADU10DBUserMem(pRecord, sizeof(*pRecord));
    return pDB->get(pDB, nullptr, &oKey, &oData, 0);
  });
  // The record is cleared again on any failure, so a caller never sees a partial read.
  if (nResult != 0) *pRecord = KADUMEDIA{};
  // Only "not found" writes a reply into the session; other errors are left for the caller to
  // answer.
  if (nResult == DB_NOTFOUND && pSession != nullptr)
    pSession->getreplyarea(pSession, 0, 0, KADU10_SRVREP_UNKNOWN_MEDIAID, "KADU10MediaControl_Validate");
  return nResult;
}

uint32_t KADU10MediaControl_Count(KADU10MEDIA_CONTROL* p, const char* psCustomerID, uint32_t* pnReply) {
  char sCustomer[KADUMEDIA_IDSIZE];
  CopyID(sCustomer, psCustomerID);
  uint32_t nCount = 0;
  // The walk fetches keys only (no data buffer) and counts every key under the customer prefix.
  const int nResult = KADU10PrefixWalk(p->pMedia, sCustomer, sizeof(sCustomer), nullptr, 0,
                                       "KADU10MediaControl_Count",
                                       [&](const uint8_t*, uint32_t, const void*, uint32_t) {
                                         ++nCount;
                                         return true;
                                       });
  Reply(pnReply, nResult);
  // A failed walk returns 0, the same as an empty customer, so only pnReply tells the two apart.
  return nResult == 0 ? nCount : 0;
}

int KADU10MediaControl_GetDefault(KADU10MEDIA_CONTROL* p, const char* psCustomerID, KADUMEDIAITEM* pOut) {
  if (pOut != nullptr) *pOut = KADUMEDIAITEM{};
  char sCustomer[KADUMEDIA_IDSIZE];
  CopyID(sCustomer, psCustomerID);
  KADUMEDIA oRecord;
  int bFound = 0;
  KADU10PrefixWalk(p->pMedia, sCustomer, sizeof(sCustomer), &oRecord, sizeof(oRecord),
                   "KADU10MediaControl_GetDefault", [&](const uint8_t* pKey, uint32_t, const void*, uint32_t) {
                     // Returning false stops the walk at the first default type found. The walk's
                     // own result is not checked, so only bFound decides the answer.
                     if ((oRecord.flags1 & KADUMEDIA_FLAG1_DEFAULT) == 0) return true;
                     bFound = 1;
                     if (pOut != nullptr) {
                       memcpy(&pOut->key, pKey, sizeof(pOut->key));
                       pOut->record = oRecord;
                     }
                     return false;
                   });
  return bFound;
}

int KADU10MediaControl_GetDefaultMediaID(KADU10MEDIA_CONTROL* p, const char* psCustomerID, char* psMediaID) {
  KADUMEDIAITEM oDefault;
  if (KADU10MediaControl_GetDefault(p, psCustomerID, &oDefault)) {
    memcpy(psMediaID, oDefault.key.mediaID, KADUMEDIA_IDSIZE);
    return 1;
  }
  char sCustomer[KADUMEDIA_IDSIZE];
  CopyID(sCustomer, psCustomerID);
  uint32_t nCount = 0;
  char sOnly[KADUMEDIA_IDSIZE] = {};
  const int nResult = KADU10PrefixWalk(p->pMedia, sCustomer, sizeof(sCustomer), nullptr, 0,
                                       "KADU10MediaControl_GetDefaultMediaID",
                                       [&](const uint8_t* pKey, uint32_t, const void*, uint32_t) {
                                         // Bytes 4 onward of the key are the Media-ID. The walk
                                         // stops after a second key, because two or more types
                                         // with no default give no answer. For example, a single
                                         // type gives 1 and its ID, while two types give 0.
                                         if (nCount++ == 0) memcpy(sOnly, pKey + 4, sizeof(sOnly));
                                         return nCount < 2;
                                       });
  if (nResult != 0 || nCount != 1) return 0;
  memcpy(psMediaID, sOnly, sizeof(sOnly));
  return 1;
}

uint32_t KADU10MediaControl_GetScratchDeficit(KADU10MEDIA_CONTROL*, KADU10REPOSITORY_CONTROL* pRepository,
                                              KADU10VOLUME_CONTROL* pVolume, const char* psCustomerID,
                                              const char* psMediaID) {
  if (pRepository == nullptr || pRepository->pRepository == nullptr) return 0;
  // The 8-byte Customer-ID plus Media-ID prefix selects the repositories of exactly this media
  // type.
  KADUMEDIAKEY oPrefix = MediaKey(psCustomerID, psMediaID);
  KADUREPOSITORY oRecord;
  uint64_t nTotal = 0;
  KADU10PrefixWalk(pRepository->pRepository, &oPrefix, sizeof(oPrefix), &oRecord, sizeof(oRecord),
                   "KADU10MediaControl_GetScratchDeficit",
                   [&](const uint8_t* pKey, uint32_t, const void*, uint32_t) {
                     const uint32_t nTarget = letoh16(oRecord.scratchtarget);
                     // Repositories with a scratch target of 0 add nothing.
                     if (nTarget == 0) return true;
                     const char* psKey = reinterpret_cast<const char*>(pKey);
                     // Passes the pointers at key offsets 0, 4 and 8 as the customer, media and
                     // repository IDs.
                     const uint32_t nCount =
                         pVolume->countrepositoryscratch(pVolume, psKey, psKey + 4, psKey + 8, nullptr);
                     // Only a shortfall counts. With target 10 and 7 scratch volumes the sum grows
                     // by 3; with target 5 and 8 volumes it stays the same.
                     if (nCount < nTarget) nTotal += nTarget - nCount;
                     return true;
                   });
  // The sum is kept in 64 bits and clamped to UINT32_MAX, so many large shortfalls cannot wrap
  // around.
  return nTotal > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(nTotal);
}
