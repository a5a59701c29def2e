// The three attribute lists: a media type's values of one number (read in
// bulk), a volume's history, and the records whose references name a volume.
#include <syslog.h>

#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <memory>

#include "KADU10Core.h"
#include "QEL/QELArray.h"
#include "QEL/QELByteOrder.h"
#include "db/KADU10DBCursor.h"
#include "db/KADU10DBRecordKey.h"
#include "inventory/KADU10BulkWalk.h"
#include "kadu10/KADU10Codes.h"
#include "kadu10/KADUAttribute.h"
#include "records/attributes/KADU10Attribute.h"
#include "records/attributes/KADU10AttributeRequests.h"
#include "records/attributes/KADU10Dictionary.h"
#include "request/KADU10RequestArgument.h"
#include "session/KADU10Validate.h"

namespace {

// One cursor step fills this buffer with as many key/data pairs as fit, and AppendBulk then walks
// them; 128 << 20 is 134217728 bytes.
constexpr size_t kBulkBuffer = size_t{128} << 20;  // taken per request, freed after
// These are the start sizes and growth steps passed to QELArray_Init. The media-type list starts
// at 1000 items and grows by 10000, and the history starts at 1000 and grows by 100. The
// associations list starts from the index's duplicate count and grows by 100.
constexpr uint32_t kListInitial = 1000;
constexpr uint32_t kListGrowBy = 10000;
constexpr uint32_t kHistoryInitial = 1000;
constexpr uint32_t kHistoryGrowBy = 100;
constexpr uint32_t kAssocGrowBy = 100;

// The customer and media type of a list must exist; their areas answer
// unknown ones (2, 3) themselves.
bool RequireOwners(KADU10CORE_CONTROL* pCore, KADU10SESSION* pSession, const char* psCustomerID,
                   const char* psMediaID) {
  // A validator that is not set counts as an unknown owner, and the answer is sent here. A list is
  // therefore never served for a customer or media type that went unchecked.
  KADU10CUSTOMER_CONTROL* pCustomers = &pCore->oCustomer;
  KADUCUSTOMER oCustomer;
  if (pCustomers->validate == nullptr) {
    KADU10Answer(pSession, KADU10_SRVREP_UNKNOWN_CUSTOMERID, "RequireOwners");
    return false;
  }
  // A nonzero result means the validator has already replied, so the caller only returns.
  if (pCustomers->validate(pCustomers, pSession, psCustomerID, &oCustomer) != 0) return false;
  KADU10MEDIA_CONTROL* pMedia = &pCore->oMedia;
  KADUMEDIA oMedia;
  if (pMedia->validate == nullptr) {
    KADU10Answer(pSession, KADU10_SRVREP_UNKNOWN_MEDIAID, "RequireOwners");
    return false;
  }
  return pMedia->validate(pMedia, pSession, psCustomerID, psMediaID, &oMedia) == 0;
}

// This compares every byte of the whole volume key, so customer, media and volume must all match,
// including any bytes after a shorter identifier.
bool SameVolume(const KADUVOLSKey& a, const KADUVOLSKey& b) { return std::memcmp(&a, &b, sizeof(a)) == 0; }

// Only the customer and media prefix is checked, and the volume is ignored. The bulk walk stops at
// the first key whose prefix differs from the request.
bool SameOwners(const KADUVOLSKey& a, const char* psCustomerID, const char* psMediaID) {
  return std::memcmp(a.customerID, psCustomerID, sizeof(a.customerID)) == 0 &&
         std::memcmp(a.mediaID, psMediaID, sizeof(a.mediaID)) == 0;
}

// The array becomes the OK reply. The excluded count is stored only when a reply area came back,
// and only the associations list passes a nonzero count.
void SendArray(KADU10SESSION* pSession, QELARRAY_CONTROL* pArray, const char* psCaller, uint32_t nExcluded = 0) {
  KADU10REP* pReply = pSession->getreplyarea2(pSession, pArray, KADU10_SRVREP_OK, psCaller, 1);
  if (pReply != nullptr) pReply->itemexcluded = nExcluded;
}

// With this deleter, the unique_ptr returns the malloc'd bulk buffer with free on every return
// path of ListAttribute.
struct BulkFree {
  void operator()(void* p) const { std::free(p); }
};

// Appends the items of one bulk buffer; false at the first key of another
// customer or media type, or when the array cannot grow (*pbFull).
bool AppendBulk(DBT* pBulk, const KADUATTRIBUTELISTARG& oArg, uint32_t nNumber, QELARRAY_CONTROL* pArray,
                bool* pbFull) {
  // When the callback returns false, the walk stops and ListAttribute ends its loop. A key with
  // another attribute number under the same owners returns true and is skipped, because the wanted
  // number repeats under every volume of the range.
  return KADU10BulkWalkEach(pBulk, [&](const uint8_t* pKey, uint32_t nKey, const uint8_t* pData, uint32_t nData) {
    KADUATTRIBUTEKEY oKey{};
    // At most sizeof(oKey) bytes are copied. A shorter stored key leaves the rest of oKey zero.
    std::memcpy(&oKey, pKey, std::min<size_t>(nKey, sizeof(oKey)));
    if (!SameOwners(oKey.volume, oArg.customerID, oArg.mediaID)) return false;
    // The stored number is little-endian and is compared in host order. For example, a request for
    // 5 keeps only keys whose number decodes to 5.
    if (letoh32(oKey.number) != nNumber) return true;
    KADUATTRIBUTEITEM oItem{};
    std::memcpy(oItem.volumeID, oKey.volume.volumeID, sizeof(oItem.volumeID));
    // The item keeps the number in its stored little-endian form, without conversion.
    oItem.number = oKey.number;
    // Data shorter than the record leaves the item's tail zero, and longer data is cut to the
    // record size.
    std::memcpy(&oItem.record, pData, std::min<size_t>(nData, sizeof(oItem.record)));
    // Only 1 counts as success. Any other result sets *pbFull, so the caller answers out of memory
    // rather than a read failure.
    if (pArray->append(pArray, &oItem, "ListAttribute", __LINE__) != 1) {
      *pbFull = true;
      return false;
    }
    return true;
  });
}

}  // namespace

// The whole attribute database is walked from the first key of the requested customer and media
// type. Each bulk buffer is collected until a key of another owner pair is reached, keeping only
// values with the requested number.
void ListAttribute(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  const KADUATTRIBUTELISTARG oArg = KADU10RequestArgument<KADUATTRIBUTELISTARG>(pRequest);
  if (!RequireOwners(pCore, pSession, oArg.customerID, oArg.mediaID)) return;
  const uint32_t nNumber = letoh32(oArg.number);
  // The buffer is taken before the array. If QELArray_Init fails, the early return still frees the
  // buffer through its unique_ptr.
  std::unique_ptr<void, BulkFree> pBuffer(std::malloc(kBulkBuffer));
  if (!pBuffer) return KADU10Answer(pSession, KADU10_SRVREP_OUTOFMEMORY, "ListAttribute");
  QELARRAY_CONTROL oArray;
  if (QELArray_Init(&oArray, sizeof(KADUATTRIBUTEITEM), kListInitial, kListGrowBy, 0, 0) != 1)
    return KADU10Answer(pSession, KADU10_SRVREP_OUTOFMEMORY, "ListAttribute");
  KADU10DBCursor oCursor(pCore->oAttribute.pAttribute, "ListAttribute");
  if (!oCursor.Open()) {
    oArray.term(&oArray);
    return KADU10Answer(pSession, KADU10_SRVREP_DB_CURSOR_FAILED, "ListAttribute");
  }
  // The start key has customer and media set, with volume and number left zero. DB_SET_RANGE
  // therefore lands on the first key at or after the smallest possible key of that owner pair.
  KADUATTRIBUTEKEY oStart{};
  std::memcpy(oStart.volume.customerID, oArg.customerID, sizeof(oArg.customerID));
  std::memcpy(oStart.volume.mediaID, oArg.mediaID, sizeof(oArg.mediaID));
  bool bFull = false;
  int nResult = 0;
  // The first step positions the cursor with DB_SET_RANGE and later steps move with DB_NEXT.
  // DB_MULTIPLE_KEY makes each step return many pairs at once. The loop ends on a cursor result
  // other than 0, at a key of another owner, or when the array is full.
  for (uint32_t nFlags = DB_SET_RANGE;; nFlags = DB_NEXT) {
    // The descriptors are rebuilt on every pass, so each step gets fresh DBTs over the same start
    // key and the same full-size buffer.
    DBT oKey = KADU10DBUserMem(&oStart, sizeof(oStart));
    DBT oBulk = KADU10DBUserMem(pBuffer.get(), static_cast<uint32_t>(kBulkBuffer));
    nResult = oCursor.Step(&oKey, &oBulk, nFlags | DB_MULTIPLE_KEY);
    if (nResult != 0 || !AppendBulk(&oBulk, oArg, nNumber, &oArray, &bFull)) break;
  }
  // DB_NOTFOUND is the end of the data and counts as success, and so does a break with 0 after
  // AppendBulk met another owner. A full array takes precedence over any cursor result.
  if (bFull || (nResult != 0 && nResult != DB_NOTFOUND)) {
    oArray.term(&oArray);
    return KADU10Answer(pSession, bFull ? KADU10_SRVREP_OUTOFMEMORY : KADU10_SRVREP_DB_READ_FAILED, "ListAttribute");
  }
  // A media type with no matching values still gets an OK reply, with an empty array.
  SendArray(pSession, &oArray, "ListAttribute");
}

// The history database is walked from the volume's smallest key, number 0, until the first key of
// another volume. Each step reads one history record.
void ListAttributeHistory(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  const KADUVOLSKey oVolume = KADU10RequestArgument<KADUVOLSKey>(pRequest);
  if (!RequireOwners(pCore, pSession, oVolume.customerID, oVolume.mediaID)) return;
  KADU10DBCursor oCursor(pCore->oAttribute.pHistory, "ListAttributeHistory");
  if (!oCursor.Open()) return KADU10Answer(pSession, KADU10_SRVREP_DB_CURSOR_FAILED, "ListAttributeHistory");
  QELARRAY_CONTROL oArray;
  if (QELArray_Init(&oArray, sizeof(KADUATTRIBUTEITEM), kHistoryInitial, kHistoryGrowBy, 0, 0) != 1)
    return KADU10Answer(pSession, KADU10_SRVREP_OUTOFMEMORY, "ListAttributeHistory");
  KADU10DICTIONARY_CONTROL* pDictionary = &pCore->oDictionary;
  KADUATTRIBUTEKEY oKeyData{};
  oKeyData.volume = oVolume;
  int nResult = 0;
  for (uint32_t nFlags = DB_SET_RANGE;; nFlags = DB_NEXT) {
    KADUATTRIBUTEHISTORY oHistory{};
    DBT oKey = KADU10DBUserMem(&oKeyData, sizeof(oKeyData));
    DBT oData = KADU10DBUserMem(&oHistory, sizeof(oHistory));
    // The step writes the found key back into oKeyData, so the SameVolume test and the item's
    // number both describe the record just read.
    nResult = oCursor.Step(&oKey, &oData, nFlags);
    if (nResult != 0 || !SameVolume(oKeyData.volume, oVolume)) break;
    KADUATTRIBUTEITEM oItem{};
    std::memcpy(oItem.volumeID, oVolume.volumeID, sizeof(oItem.volumeID));
    // The number is copied in stored little-endian form, as ListAttribute does.
    oItem.number = oKeyData.number;
    oItem.record.update = oHistory.update;
    // AddHistory stores the new value's length, so length 0 marks the change that removed the
    // value. The token still names the text the value had before that change.
    if (oHistory.length == 0) oItem.record.flags = htole16(KADUATTRIBUTE_FLAG_REMOVED);
    // Without a reverse lookup, the value stays zero from oItem{}. A token of 0 also leaves it
    // empty.
    if (pDictionary->reverselookup != nullptr)
      pDictionary->reverselookup(pDictionary, letoh32(oHistory.token), oItem.record.value, sizeof(oItem.record.value));
    // On append failure, the partial list is released and out of memory is answered instead.
    if (oArray.append(&oArray, &oItem, "ListAttributeHistory", __LINE__) != 1) {
      oArray.term(&oArray);
      return KADU10Answer(pSession, KADU10_SRVREP_OUTOFMEMORY, "ListAttributeHistory");
    }
  }
  // DB_NOTFOUND ends the walk normally. Any other nonzero result discards the list.
  if (nResult != 0 && nResult != DB_NOTFOUND) {
    oArray.term(&oArray);
    return KADU10Answer(pSession, KADU10_SRVREP_DB_READ_FAILED, "ListAttributeHistory");
  }
  SendArray(pSession, &oArray, "ListAttributeHistory");
}

namespace {

// The type table of the referring records' customer, read once per
// customer in a row.
class TypeCache {
 public:
  // One type table is kept on the heap together with the customer it was read for, and it is
  // reread only when the customer changes. A run of references from one customer therefore costs
  // one gettype. A failed read is remembered too, until another customer comes. Valid numbers are
  // 1 to KADUATTRIBUTE_TYPES - 1, and number n uses entry[n - 1], so number 3 reads entry[2].
  explicit TypeCache(KADU10ATTRIBUTE_CONTROL* p) : p_(p), pTable_(std::make_unique<KADUATTRIBUTETYPES>()) {}
  const KADUATTRIBUTETYPE* Entry(const char* psCustomerID, uint32_t nNumber) {
    if (nNumber < 1 || nNumber >= KADUATTRIBUTE_TYPES) return nullptr;
    // The four customer bytes are compared as raw bytes, not as a terminated string.
    if (!bRead_ || std::memcmp(sCustomer_, psCustomerID, sizeof(sCustomer_)) != 0) {
      std::memcpy(sCustomer_, psCustomerID, sizeof(sCustomer_));
      bFound_ = p_->gettype(p_, sCustomer_, pTable_.get()) == 1;
      bRead_ = true;
    }
    return bFound_ ? &pTable_->entry[nNumber - 1] : nullptr;
  }

 private:
  KADU10ATTRIBUTE_CONTROL* p_;
  std::unique_ptr<KADUATTRIBUTETYPES> pTable_;
  char sCustomer_[4] = {};
  bool bRead_ = false;
  bool bFound_ = false;
};

// One association row is built from the referring record's volume, number, kind, value and update
// stamp, plus the type text when the customer's table has an entry. The nValue value bytes are
// copied, and the rest of the value stays zero from o{}.
KADUATTRIBUTEASSOC AssocItem(const KADUATTRIBUTEKEY& oKey, const KADUATTRIBUTE& oRecord, uint32_t nValue,
                             TypeCache* pTypes) {
  KADUATTRIBUTEASSOC o{};
  o.volume = oKey.volume;
  o.number = oKey.number;
  o.kind = oRecord.kind;
  if (const KADUATTRIBUTETYPE* pEntry = pTypes->Entry(oKey.volume.customerID, letoh32(oKey.number)))
    std::memcpy(o.text, pEntry->text, sizeof(o.text));
  std::memcpy(o.value, oRecord.value, nValue);
  o.update = oRecord.update;
  return o;
}

}  // namespace

// The reference index is searched for the key made of the reference kind and the requested volume.
// DB_SET followed by DB_NEXT_DUP visits every referring record, and pget returns each one's
// primary key and its record.
void ListAttributeAssociations(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  const KADUVOLSKey oVolume = KADU10RequestArgument<KADUVOLSKey>(pRequest);
  if (!RequireOwners(pCore, pSession, oVolume.customerID, oVolume.mediaID)) return;
  DB* pIndex = pCore->oAttribute.pIndex;
  DBC* pRaw = nullptr;
  // A missing index gets the same answer as a cursor that failed to open. The open itself is
  // retried through KADU10DBRetry.
  if (pIndex == nullptr || KADU10DBRetry(pIndex->get_env(pIndex), [&]() -> int {
                             return pIndex->cursor(pIndex, nullptr, &pRaw, 0);
                           }) != 0)
    return KADU10Answer(pSession, KADU10_SRVREP_DB_CURSOR_FAILED, "ListAttributeAssociations");
  // The cursor is closed on every return, including the out-of-memory answers inside the loop.
  std::unique_ptr<DBC, void (*)(DBC*)> oCursor(pRaw, [](DBC* p) { p->close(p); });
  KADUATTRIBUTEREFKEY oRef{KADUATTRIBUTE_KIND_REFERENCE, oVolume};
  QELARRAY_CONTROL oArray{};
  bool bArray = false;
  uint32_t nExcluded = 0;
  TypeCache oTypes(&pCore->oAttribute);
  int nResult = 0;
  for (uint32_t nFlags = DB_SET;; nFlags = DB_NEXT_DUP) {
    KADUATTRIBUTEKEY oPrimary{};
    KADUATTRIBUTE oRecord{};
    DBT oKey = KADU10DBUserMem(&oRef, sizeof(oRef));
    DBT oPKey = KADU10DBUserMem(&oPrimary, sizeof(oPrimary));
    DBT oData = KADU10DBUserMem(&oRecord, sizeof(oRecord));
    nResult = KADU10DBRetry(pIndex->get_env(pIndex),
                            [&]() -> int { return pRaw->pget(pRaw, &oKey, &oPKey, &oData, nFlags); });
    // DB_NOTFOUND is the normal end: either nothing matched DB_SET, or there is no further
    // duplicate.
    if (nResult != 0) break;
    // The array is sized at the first hit from the duplicate count, so 40 references start with
    // capacity 40. The count's result is not checked, and a count of 0 becomes capacity 1.
    if (!bArray) {
      db_recno_t nCount = 0;
      pRaw->count(pRaw, &nCount, 0);
      if (QELArray_Init(&oArray, sizeof(KADUATTRIBUTEASSOC), std::max<uint32_t>(nCount, 1), kAssocGrowBy, 0, 0) != 1)
        return KADU10Answer(pSession, KADU10_SRVREP_OUTOFMEMORY, "ListAttributeAssociations");
      bArray = true;
    }
    // Each referring record's customer must allow read access for this session. Denied records are
    // only counted, and the reply carries that count through SendArray.
    uint32_t nRC = 0;
    if (KADU10AllowCustomer(oPrimary.volume.customerID, pSession->pAccess, pSession->nAccessCount, KADU_ACCESS_READ,
                            &nRC) != 1) {
      ++nExcluded;
      continue;
    }
    // The value length is the stored size minus the header, or 0 when the record holds no more
    // than the header.
    const uint32_t nValue = oData.size > KADUATTRIBUTE_HEADSIZE ? oData.size - KADUATTRIBUTE_HEADSIZE : 0;
    const KADUATTRIBUTEASSOC oItem = AssocItem(oPrimary, oRecord, nValue, &oTypes);
    if (oArray.append(&oArray, &oItem, "ListAttributeAssociations", __LINE__) != 1) {
      oArray.term(&oArray);
      return KADU10Answer(pSession, KADU10_SRVREP_OUTOFMEMORY, "ListAttributeAssociations");
    }
  }
  // When nothing matched, an array of capacity 1 is created here, so the empty list can be sent or
  // released below.
  if (!bArray && QELArray_Init(&oArray, sizeof(KADUATTRIBUTEASSOC), 1, kAssocGrowBy, 0, 0) != 1)
    return KADU10Answer(pSession, KADU10_SRVREP_OUTOFMEMORY, "ListAttributeAssociations");
  // Any end other than DB_NOTFOUND is answered as a read failure, and the collected rows are
  // dropped.
  if (nResult != DB_NOTFOUND) {
    oArray.term(&oArray);
    return KADU10Answer(pSession, KADU10_SRVREP_DB_READ_FAILED, "ListAttributeAssociations");
  }
  SendArray(pSession, &oArray, "ListAttributeAssociations", nExcluded);
}
