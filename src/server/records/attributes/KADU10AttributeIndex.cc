/*
 * Berkeley DB calls AIXCallBack for each attribute record it writes, and the record's kind byte
 * decides which index keys come out. For a reference value, the value is split into words. Each
 * word that KADUValidateVolume accepts is parsed by KADU10QuickBarcodeParse, with the record's own
 * customer and media as defaults. Duplicates and the record's own volume are dropped. For a unique
 * value, one key is built from a head plus the raw value bytes. Every key is malloc'd and flagged
 * DB_DBT_APPMALLOC so the database frees it. Any other kind, a record with no value bytes, or a
 * key that is too short yields DB_DONOTINDEX.
 */
#include "records/attributes/KADU10AttributeIndex.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "QEL/QELText.h"

namespace {

// Blank, tab, CR, LF and the punctuation that separates volume words; the
// full stop joins the parts of a qualified volume.
constexpr char kWordDelimiters[] = " \t\r\n,;:!?()[]{}<>\"'`/\\|-_";
// The set holds only uppercase letters, so a word with any lowercase letter is never taken as a
// volume.
constexpr std::string_view kVolumeCharacters = ".0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ-";

// Zero-pads and cuts to the width; e.g. "ABCDEFGHIJKL" into 10 bytes keeps ABCDEFGHIJ with no NUL.
void CopyPart(char* pField, size_t nWidth, std::string_view sPart) {
  std::memset(pField, 0, nWidth);
  std::memcpy(pField, sPart.data(), std::min(nWidth, sPart.size()));
}

void CopyDefault(char* pField, size_t nWidth, const char* psDefault) {
  CopyPart(pField, nWidth, psDefault != nullptr ? std::string_view(psDefault, strnlen(psDefault, nWidth)) : "");
}

// The record's own volume key: the first 18 bytes of its attribute key.
const KADUVOLSKey* OwnVolume(const DBT* pKey) {
  // Key data shorter than a volume key gives NULL, which ReferenceKeys turns into DB_DONOTINDEX.
  return pKey->size >= sizeof(KADUVOLSKey) ? static_cast<const KADUVOLSKey*>(pKey->data) : nullptr;
}

bool SameVolume(const KADUVOLSKey& a, const KADUVOLSKey& b) { return std::memcmp(&a, &b, sizeof(a)) == 0; }

int ReferenceKeys(const DBT* pKey, const KADUATTRIBUTE& oRecord, uint32_t nValue, DBT* pResult) {
  KADU10ATTRIBUTE_REFERENCES oRefs{};
  oRefs.pOwn = OwnVolume(pKey);
  if (oRefs.pOwn == nullptr) return DB_DONOTINDEX;
  // Each word goes to ReferenceTokenCallBack, which fills oRefs. A value that names no other
  // volume gives no keys.
  QELForEachWord(oRecord.value, nValue, KADU10AttributeControlControl_ReferenceTokenCallBack, &oRefs, kWordDelimiters);
  if (oRefs.nCount == 0) return DB_DONOTINDEX;
  // The database frees the array and each key it holds.
  auto* pKeys = static_cast<DBT*>(std::calloc(oRefs.nCount, sizeof(DBT)));
  // On a failed allocation, the keys built so far and the array are freed here, because the array
  // only reaches the database on success.
  if (pKeys == nullptr) return ENOMEM;
  for (uint32_t i = 0; i < oRefs.nCount; ++i) {
    auto* pRef = static_cast<KADUATTRIBUTEREFKEY*>(std::malloc(sizeof(KADUATTRIBUTEREFKEY)));
    if (pRef == nullptr) {
      for (uint32_t j = 0; j < i; ++j) std::free(pKeys[j].data);
      std::free(pKeys);
      return ENOMEM;
    }
    pRef->kind = KADUATTRIBUTE_KIND_REFERENCE;
    pRef->volume = oRefs.aKey[i];
    pKeys[i].data = pRef;
    pKeys[i].size = sizeof(KADUATTRIBUTEREFKEY);
    pKeys[i].flags = DB_DBT_APPMALLOC;
  }
  std::memset(pResult, 0, sizeof(*pResult));
  pResult->data = pKeys;
  // With DB_DBT_MULTIPLE the size is the number of DBTs in the array, not a byte count; e.g. three
  // named volumes give size 3.
  pResult->size = oRefs.nCount;
  pResult->flags = DB_DBT_MULTIPLE | DB_DBT_APPMALLOC;
  return 0;
}

int UniqueKey(const DBT* pKey, const KADUATTRIBUTE& oRecord, uint32_t nValue, DBT* pResult) {
  // The unique key needs the attribute number as well as the volume part, so the whole attribute
  // key must be present.
  if (pKey->size < sizeof(KADUATTRIBUTEKEY)) return DB_DONOTINDEX;
  KADUATTRIBUTEKEY oKey;
  std::memcpy(&oKey, pKey->data, sizeof(oKey));
  // Value-initialised, so any head bytes not set below are zero in the index key.
  KADUATTRIBUTEUNIQUEHEAD oHead{};
  oHead.kind = KADUATTRIBUTE_KIND_UNIQUE;
  oHead.number = oKey.number;
  std::memcpy(oHead.customerID, oKey.volume.customerID, sizeof(oHead.customerID));
  std::memcpy(oHead.mediaID, oKey.volume.mediaID, sizeof(oHead.mediaID));
  // The head is followed by the raw value bytes with no NUL ending. nValue counts every byte past
  // the head, so a full 308-byte record puts its padding NULs into the key as well.
  auto* pUnique = static_cast<uint8_t*>(std::malloc(sizeof(oHead) + nValue));
  if (pUnique == nullptr) return ENOMEM;
  std::memcpy(pUnique, &oHead, sizeof(oHead));
  std::memcpy(pUnique + sizeof(oHead), oRecord.value, nValue);
  std::memset(pResult, 0, sizeof(*pResult));
  pResult->data = pUnique;
  pResult->size = static_cast<uint32_t>(sizeof(oHead) + nValue);
  pResult->flags = DB_DBT_APPMALLOC;
  return 0;
}

}  // namespace

int KADU10AttributeControlControl_AIXCallBack(DB*, const DBT* pKey, const DBT* pData, DBT* pResult) {
  // A record with nothing past its head has no value to index.
  if (pData->size <= KADUATTRIBUTE_HEADSIZE) return DB_DONOTINDEX;
  KADUATTRIBUTE oRecord{};
  // Copies at most one record's worth into a zeroed local, so a short record reads as zero past
  // its end and a longer one is cut.
  std::memcpy(&oRecord, pData->data, std::min<size_t>(pData->size, sizeof(oRecord)));
  // nValue counts only the value bytes actually present, capped at the record size; e.g. longer
  // data still gives the record size minus the head.
  const uint32_t nValue = static_cast<uint32_t>(std::min<size_t>(pData->size, sizeof(oRecord))) - KADUATTRIBUTE_HEADSIZE;
  if (oRecord.kind == KADUATTRIBUTE_KIND_REFERENCE) return ReferenceKeys(pKey, oRecord, nValue, pResult);
  if (oRecord.kind == KADUATTRIBUTE_KIND_UNIQUE) return UniqueKey(pKey, oRecord, nValue, pResult);
  return DB_DONOTINDEX;
}

int KADU10AttributeControlControl_ReferenceTokenCallBack(const char* psWord, void* pUser) {
  auto* pRefs = static_cast<KADU10ATTRIBUTE_REFERENCES*>(pUser);
  const size_t nLength = std::strlen(psWord);
  // Words that fail validation are skipped, and once the collector is full no further key is
  // added.
  if (KADUValidateVolume(psWord, nLength) != 0 && pRefs->nCount < KADUATTRIBUTE_MAXREFERENCES) {
    KADUVOLSKey oKey;
    // Parts the word leaves out come from the indexed record's own volume, so a bare serial names
    // a volume of the same customer and media.
    KADU10QuickBarcodeParse(psWord, nLength, &oKey, pRefs->pOwn->customerID, pRefs->pOwn->mediaID);
    const KADUVOLSKey* pBegin = pRefs->aKey;
    const KADUVOLSKey* pEnd = pBegin + pRefs->nCount;
    // A linear scan over the keys collected so far, which stay at or below the maximum.
    const bool bKnown = std::any_of(pBegin, pEnd, [&](const KADUVOLSKey& o) { return SameVolume(o, oKey); });
    if (!SameVolume(oKey, *pRefs->pOwn) && !bKnown) pRefs->aKey[pRefs->nCount++] = oKey;
  }
  // Once the twentieth distinct key is stored, this answers 0 and later words add nothing.
  return pRefs->nCount < KADUATTRIBUTE_MAXREFERENCES ? 1 : 0;
}

void KADU10QuickBarcodeParse(const char* psText, size_t nLength, KADUVOLSKey* pKey, const char* psCustomerID,
                             const char* psMediaID) {
  std::string_view aPart[3];
  size_t nParts = 0;
  std::string_view sRest(psText, psText != nullptr ? strnlen(psText, nLength) : 0);
  // At most three parts are taken, and text after the third is dropped. A dot with nothing before
  // it adds no part, so "A..B" gives A and B.
  while (!sRest.empty() && nParts < 3) {
    // find gives npos when no dot remains; min turns it into the rest's length, so the last piece
    // is taken whole.
    const size_t nDot = std::min(sRest.find('.'), sRest.size());
    if (nDot > 0) aPart[nParts++] = sRest.substr(0, nDot);
    // Drops the part and its dot; at the end, min keeps remove_prefix within the view.
    sRest.remove_prefix(std::min(nDot + 1, sRest.size()));
  }
  CopyDefault(pKey->customerID, sizeof(pKey->customerID), psCustomerID);
  CopyDefault(pKey->mediaID, sizeof(pKey->mediaID), psMediaID);
  // Trace: "C1.M1.V1" fills customer C1, media M1 and serial V1; "M1.V1" keeps the default
  // customer; "V1" keeps both defaults.
  if (nParts == 3) CopyPart(pKey->customerID, sizeof(pKey->customerID), aPart[0]);
  if (nParts >= 2) CopyPart(pKey->mediaID, sizeof(pKey->mediaID), aPart[nParts - 2]);
  // No parts, e.g. empty text or only dots, leaves the serial all zero.
  CopyPart(pKey->volumeID, sizeof(pKey->volumeID), nParts > 0 ? aPart[nParts - 1] : std::string_view());
}

int KADUValidateVolume(const char* psWord, size_t nLength) {
  if (psWord == nullptr || nLength < 4 || nLength > 20) return 0;
  const std::string_view sWord(psWord, nLength);
  if (sWord.find_first_not_of(kVolumeCharacters) != std::string_view::npos) return 0;
  // The dot count decides the answer: "AB12" gives 1, "C1.M1.AB12" gives 2, and both "A.B.C.D"
  // (three dots) and "ABCDEFGHIJK" (bare, 11 characters) give 0.
  const auto nDots = std::count(sWord.begin(), sWord.end(), '.');
  if (nDots > 2) return 0;
  if (nDots > 0) return 2;
  return nLength <= 10 ? 1 : 0;
}
