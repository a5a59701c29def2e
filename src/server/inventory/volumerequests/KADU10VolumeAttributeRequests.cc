// GETVOLUMEBYATTRIBUTE: a customer's volumes grouped by one attribute's
// value, media type and actual repository, with the moving ones counted.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "KADU10Core.h"
#include "QEL/QELArray.h"
#include "QEL/QELByteOrder.h"
#include "inventory/KADU10BulkWalk.h"
#include "inventory/volumerequests/KADU10VolumeReadRequests.h"
#include "kadu10/KADU10Codes.h"
#include "request/KADU10RequestArgument.h"
#include "session/KADU10SerialTurn.h"
#include "session/KADU10Validate.h"

namespace {

// Names this request in its error answers and as the QELArray caller tag.
constexpr char kCaller[] = "ListVolumeByAttribute";
constexpr uint32_t kGrowBy = 10;
constexpr uint64_t kBulkPair = 448;  // bulk buffer bytes per volume, with room to spare
// The size of the attribute record buffer that GroupKey reads into: the value text runs from
// offset 52 for 256 bytes, and 52 + 256 = 308 fills the buffer exactly.
constexpr size_t kAttributeRecord = 308;
constexpr size_t kAttributeValue = 52;  // offset of the value text in the record
constexpr size_t kValueSize = 256;

struct Argument {
  char customerID[4];
  uint32_t nNumber;
};
static_assert(sizeof(Argument) == 8);

// One reply item per group. Its field order (media, value, repository) differs from the order
// inside the group key (value, media, repository), so Item reorders the bytes.
struct GroupItem {
  char mediaID[4];
  char value[kValueSize];
  char repositoryID[4];
  uint8_t zero[32];
  uint32_t nVolumes;
  uint32_t nMoving;
};
static_assert(sizeof(GroupItem) == 304);
static_assert(offsetof(GroupItem, repositoryID) == 260);
static_assert(offsetof(GroupItem, nVolumes) == 296);
static_assert(offsetof(GroupItem, nMoving) == 300);
// kSortBytes is 4 + 256 + 4 = 264: the media ID, value and repository. The zero padding and the
// counts are left out, so items sort by group alone, and no two items from the map tie.
constexpr size_t kSortBytes = offsetof(GroupItem, zero);

// Per-group tallies. A new map entry starts at zero for both counts.
struct Counts {
  uint32_t nVolumes = 0;
  uint32_t nMoving = 0;
};

// The 264 bytes {value, Media-ID, actual repository} of one volume. The
// record buffer is zeroed before every read: a short record must not keep
// the previous value's tail.
std::string GroupKey(KADU10ATTRIBUTE_CONTROL* pAttribute, const KADUVOLSKey& oKey, const KADUVOLS& oRecord,
                     uint32_t nNumber) {
  uint8_t aRecord[kAttributeRecord] = {};
  // The result of get is not checked. If a read leaves the buffer untouched, the zeroed bytes
  // become the value, so every such volume of one media type and repository falls into a single
  // group.
  pAttribute->get(pAttribute, oKey.customerID, oKey.mediaID, oKey.volumeID, nNumber, aRecord, nullptr);
  // All 256 bytes are copied whatever the text length, so the zero tail is part of the key and
  // every key is 264 bytes long.
  std::string s(reinterpret_cast<const char*>(aRecord + kAttributeValue), kValueSize);
  s.append(oKey.mediaID, sizeof(oKey.mediaID));
  s.append(oRecord.location[KADUVOLS_LOCATION_ACTUAL].co.repositoryID, 4);
  return s;
}

// Splits a 264-byte group key back apart: bytes 0–255 are the value, 256–259 the media ID and
// 260–263 the repository. Both counts go out little-endian.
GroupItem Item(const std::string& sKey, const Counts& oCounts) {
  GroupItem o{};
  memcpy(o.value, sKey.data(), kValueSize);
  memcpy(o.mediaID, sKey.data() + kValueSize, sizeof(o.mediaID));
  memcpy(o.repositoryID, sKey.data() + kValueSize + 4, sizeof(o.repositoryID));
  o.nVolumes = htole32(oCounts.nVolumes);
  o.nMoving = htole32(oCounts.nMoving);
  return o;
}

}  // namespace

// Compares the first 264 bytes of two items as raw bytes, which is the order QELArray qsort leaves
// the reply in.
int ListVolumeByAttributeSort(const void* pLeft, const void* pRight) { return memcmp(pLeft, pRight, kSortBytes); }

void ListVolumeByAttribute(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  // The request carries the Customer-ID and the attribute number, the latter little-endian on the
  // wire.
  const Argument oArg = KADU10RequestArgument<Argument>(pRequest);
  const uint32_t nNumber = letoh32(oArg.nNumber);
  const uint32_t nLimit = pCore->nMaxAttributes;
  KADUCUSTOMER oCustomer;
  const int nRead = KADU10CustomerControl_Validate(&pCore->oCustomer, pSession, oArg.customerID, &oCustomer);
  if (nRead == DB_NOTFOUND) return;
  if (nRead != 0) return KADU10Answer(pSession, KADU10_SRVREP_DB_READ_FAILED, kCaller);
  KADU10VOLUME_CONTROL* pVolume = &pCore->oVolume;
  // The customer's volume count sizes the bulk buffer. For example, 1000 volumes take 1000 × 448 =
  // 448000 bytes, capped by KADU10BULKWALK_STEP_CAP.
  const uint32_t nCount = pVolume->countcustomer(pVolume, oArg.customerID, nullptr);
  std::unordered_map<std::string, Counts> aGroups;
  KADU10ATTRIBUTE_CONTROL* pAttribute = &pCore->oAttribute;
  // Renames across where the walk has read wait for it, and so do those of
  // a read volume not yet visited: its attributes are read at the visit.
  std::optional<KADU10WalkReach> oReach(std::in_place, pVolume->pVolume, true);
  // Walks the volume keys from the 4-byte Customer-ID prefix. The callback returning false ends
  // the walk.
  const int nResult = KADU10BulkWalk(
      pVolume->pVolume, oArg.customerID, sizeof(oArg.customerID),
      KADU10BulkWalkSize(nCount, kBulkPair, KADU10BULKWALK_STEP_CAP), kCaller,
      [&](const uint8_t* pKey, uint32_t nKey, const uint8_t* pData, uint32_t nData) {
        // Stops at the first key that is not a whole volume key of this customer, which is where
        // the customer's range ends.
        if (nKey != sizeof(KADUVOLSKey) || memcmp(pKey, oArg.customerID, sizeof(oArg.customerID)) != 0) return false;
        KADUVOLSKey oKey;
        KADUVOLS oRecord{};
        memcpy(&oKey, pKey, sizeof(oKey));
        // Copies at most one record. Shorter data leaves the rest of the zero-initialised record
        // at zero.
        memcpy(&oRecord, pData, std::min<size_t>(nData, sizeof(oRecord)));
        Counts& o = aGroups[GroupKey(pAttribute, oKey, oRecord, nNumber)];
        ++o.nVolumes;
        if ((letoh32(oRecord.flags.nWord) & KADUVOLFLAGS_MOVEREQ) != 0) ++o.nMoving;
        // Marks this key as read before other requests are let in, so that renames behind it no
        // longer wait.
        oReach->VisitedTo(pKey, nKey);
        KADU10SerialTurn_LetIn();
        // Ends the walk once the map holds more than nLimit groups. With nMaxAttributes at 100, it
        // stops after the volume that opens group 101.
        return aGroups.size() <= nLimit;
      },
      &*oReach);
  // Releases the reach before the reply is built, so renames do not wait for sorting and copying.
  oReach.reset();
  if (nResult == KADU10BULKWALK_NOMEMORY) return KADU10Answer(pSession, KADU10_SRVREP_OUTOFMEMORY, kCaller);
  if (nResult != 0) return KADU10Answer(pSession, KADU10_SRVREP_DB_CURSOR_FAILED, kCaller);
  QELARRAY_CONTROL oArray;
  // Starts the array at the group count, but never at 0, since an empty map still needs a valid
  // array.
  if (QELArray_Init(&oArray, sizeof(GroupItem), std::max<uint32_t>(static_cast<uint32_t>(aGroups.size()), 1), kGrowBy,
                    0, 0) != 1)
    return KADU10Answer(pSession, KADU10_SRVREP_OUTOFMEMORY, kCaller);
  for (const auto& [sKey, oCounts] : aGroups) {
    const GroupItem o = Item(sKey, oCounts);
    if (oArray.append(&oArray, &o, kCaller, __LINE__) != 1) {
      // Frees the partly filled array before answering out of memory.
      oArray.term(&oArray);
      return KADU10Answer(pSession, KADU10_SRVREP_OUTOFMEMORY, kCaller);
    }
  }
  // Orders groups by media type, then value, then actual repository.
  oArray.qsort(&oArray, ListVolumeByAttributeSort);
  pSession->getreplyarea2(pSession, &oArray, KADU10_SRVREP_OK, kCaller, 1);
}
