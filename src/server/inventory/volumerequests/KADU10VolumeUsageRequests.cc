// Usage records: written once under their 8-byte key, listed by the usage
// identifier that opens the key.
#include <cstring>

#include "KADU10Core.h"
#include "QEL/QELArray.h"
#include "QEL/QELByteOrder.h"
#include "db/KADU10DBRecord.h"
#include "inventory/KADU10PrefixWalk.h"
#include "inventory/volumerequests/KADU10VolumeReadRequests.h"
#include "kadu10/KADU10Codes.h"
#include "request/KADU10RequestArgument.h"
#include "session/KADU10Validate.h"

namespace {

// One list element: the key followed by its data.
constexpr uint32_t kUsageItem = KADU10VOLUME_USAGE_KEYSIZE + KADU10VOLUME_USAGE_SIZE;
// The list starts with room for 1000 items and grows by 100 at a time.
constexpr uint32_t kListInitial = 1000;
constexpr uint32_t kListGrowBy = 100;

struct UsageItem {
  uint8_t aKey[KADU10VOLUME_USAGE_KEYSIZE];
  uint8_t aData[KADU10VOLUME_USAGE_SIZE];
};
// Proves that key and data sit together with no padding, as the list and the request argument
// expect.
static_assert(sizeof(UsageItem) == kUsageItem);

}  // namespace

void AddVolumeUsage(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  UsageItem oArg = KADU10RequestArgument<UsageItem>(pRequest);
  KADU10DB_OPERATION oOp;
  // Zeroed so every field not set below is zero, including the compare flags and exits.
  memset(&oOp, 0, sizeof(oOp));
  oOp.pCore = pCore;
  oOp.pSession = pSession;
  oOp.nRow = KADU10DB_ROW_USAGE;
  oOp.pKey = oArg.aKey;
  // A plain insert: an existing key keeps its record and answers the row's
  // exists code, 0.
  oOp.oWrite.pRecord = oArg.aData;
  // The data's first bytes are the record's update stamp.
  oOp.oWrite.pStamp = reinterpret_cast<KADUUPDATEID*>(oArg.aData);
  KADU10DBWrite(pCore->oVolume.pUsage, &oOp);
}

void ListVolumeUsage(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  // The identifier is the key's first 4 bytes as stored (little-endian).
  uint8_t aPrefix[4];
  // The prefix is taken as the request sent it, with no byte-order conversion.
  memcpy(aPrefix, pRequest->var.address, sizeof(aPrefix));
  QELARRAY_CONTROL oArray;
  if (QELArray_Init(&oArray, kUsageItem, kListInitial, kListGrowBy, 0, 0) != 1)
    return KADU10Answer(pSession, KADU10_SRVREP_OUTOFMEMORY, "ListVolumeUsage");
  // Reused for each entry: the walk reads each record's data into aData and the callback fills in
  // the key.
  UsageItem oItem{};
  bool bFull = false;
  const int nResult =
      KADU10PrefixWalk(pCore->oVolume.pUsage, aPrefix, sizeof(aPrefix), oItem.aData, sizeof(oItem.aData),
                       "ListVolumeUsage", [&](const uint8_t* pKey, uint32_t nKey, const void*, uint32_t) {
                         memset(oItem.aKey, 0, sizeof(oItem.aKey));
                         // A longer key is cut to the item's key size; a shorter one is
                         // zero-padded.
                         memcpy(oItem.aKey, pKey, nKey < sizeof(oItem.aKey) ? nKey : sizeof(oItem.aKey));
                         bFull = oArray.append(&oArray, &oItem, "ListVolumeUsage", __LINE__) != 1;
                         // Returning false stops the walk once the list cannot grow.
                         return !bFull;
                       });
  uint32_t nCode = KADU10_SRVREP_OK;
  // Checked first, so a walk stopped by a full list answers out-of-memory whatever the walk
  // returned; a prefix with no records answers OK with an empty list.
  if (bFull)
    nCode = KADU10_SRVREP_OUTOFMEMORY;
  else if (nResult != 0)
    nCode = KADU10_SRVREP_DB_CURSOR_FAILED;
  if (nCode != KADU10_SRVREP_OK) {
    // The list is released on every failure; on success it goes to the reply area instead.
    oArray.term(&oArray);
    return KADU10Answer(pSession, nCode, "ListVolumeUsage");
  }
  pSession->getreplyarea2(pSession, &oArray, KADU10_SRVREP_OK, "ListVolumeUsage", 1);
}
