// The catalog's stores and its one-entry read.
#include "records/catalog/KADU10CatalogRequests.h"

#include <cstring>
#include <optional>

#include "QEL/QELByteOrder.h"
#include "records/catalog/KADU10Catalog.h"
#include "records/catalog/KADU10CatalogRequestParts.h"
#include "records/catalog/KADU10CatalogText.h"
#include "session/KADU10Validate.h"

namespace {

// A text that should have got a dictionary token but got none is answered as a failed write,
// before any record is written.
void AnswerTokenFailure(KADU10SESSION* pSession, const char* psCaller) {
  KADU10Answer(pSession, KADU10_SRVREP_DB_WRITE_FAILED, psCaller);
}

// nName goes into the key unchanged, so callers pass it already in little-endian order; nID is
// copied as the request carries it, and the Customer-ID bytes are copied whole, so they need no
// NUL.
KADUCATALOGKEY EntryKey(const char* psCustomerID, int64_t nID, uint32_t nName) {
  KADUCATALOGKEY o{};
  std::memcpy(o.customerID, psCustomerID, sizeof(o.customerID));
  o.id = nID;
  o.name = nName;
  return o;
}

}  // namespace

// Converts to the host value, negates in unsigned arithmetic and converts back, so the lowest
// value wraps to itself instead of overflowing: -5 becomes 5, while -2^63 keeps its bits.
int64_t KADU10CatalogExtentID(int64_t nID) {
  const auto nBits = static_cast<uint64_t>(static_cast<int64_t>(le64toh(static_cast<uint64_t>(nID))));
  const uint64_t nMagnitude = static_cast<int64_t>(nBits) < 0 ? 0 - nBits : nBits;
  return static_cast<int64_t>(htole64(nMagnitude));
}

// The exit's records are untyped, so they are copied in and out with memcpy; flags stay
// little-endian and the bit is or'ed into the host value. Returns 0 in every case.
uint32_t PutCatalogExit(KADU10DB_EXIT* pExit) {
  KADUCATALOG oOld;
  KADUCATALOG oNew;
  std::memcpy(&oOld, pExit->pOld, sizeof(oOld));
  std::memcpy(&oNew, pExit->pNew, sizeof(oNew));
  if (oOld.expiry.nWord == oNew.expiry.nWord) return 0;
  oNew.flags = htole32(letoh32(oNew.flags) | KADUCATALOG_FLAG_EXPIRYCHANGED);
  std::memcpy(pExit->pNew, &oNew, sizeof(oNew));
  return 0;
}

// All three tokens are asked for before bFailed is checked, so a failure in any of them gets one
// answer; an empty name or text takes token 0 without a dictionary call.
void PutCatalog(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  const auto oArg = KADU10RequestArgument<KADUCATALOGENTRY>(pRequest);
  if (!KADU10CatalogCustomerKnown(pCore, pSession, oArg.customerID, "PutCatalog")) return;
  KADU10DICTIONARY_CONTROL* pDictionary = &pCore->oDictionary;
  bool bFailed = false;
  const KADUCATALOGKEY oKey =
      EntryKey(oArg.customerID, oArg.id,
               htole32(KADU10CatalogToken(pDictionary, KADU10CatalogField(oArg.name), true, &bFailed)));
  // Zero-initialised because the store compares whole records: fields left unset must be zero for
  // a repeated request to match byte for byte and answer 17.
  KADUCATALOG oRecord{};
  oRecord.flags = oArg.flags;
  oRecord.expiry = oArg.expiry;
  oRecord.value = oArg.value;
  oRecord.text1 = htole32(KADU10CatalogToken(pDictionary, KADU10CatalogField(oArg.text1), true, &bFailed));
  oRecord.text2 = htole32(KADU10CatalogToken(pDictionary, KADU10CatalogField(oArg.text2), true, &bFailed));
  if (bFailed) return AnswerTokenFailure(pSession, "PutCatalog");
  KADU10CatalogStore(pCore, pSession, pCore->oCatalog.pCatalog, KADU10DB_ROW_CATALOG, &oKey, &oRecord, PutCatalogExit);
}

// The catalog entry named by customer, ID and name must already exist before an extent is stored
// under it; a not-found result gets no answer of its own here, and any other failure answers 44.
void PutCatalogEntry(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  const auto oArg = KADU10RequestArgument<KADUCATALOGEXTENT>(pRequest);
  if (!KADU10CatalogCustomerKnown(pCore, pSession, oArg.volume.customerID, "PutCatalogEntry")) return;
  if (!KADU10CatalogMediaKnown(pCore, pSession, oArg.volume, "PutCatalogEntry")) return;
  bool bFailed = false;
  const uint32_t nName = KADU10CatalogToken(&pCore->oDictionary, KADU10CatalogField(oArg.name), true, &bFailed);
  if (bFailed) return AnswerTokenFailure(pSession, "PutCatalogEntry");
  KADU10CATALOG_CONTROL* p = &pCore->oCatalog;
  const KADUCATALOGKEY oEntryKey = EntryKey(oArg.volume.customerID, oArg.id, htole32(nName));
  KADUCATALOG oEntry;
  if (const int nFound = p->validate(p, pSession, &oEntryKey, &oEntry); nFound != 0) {
    if (!KADU10DBIsNotFound(nFound)) KADU10Answer(pSession, KADU10_SRVREP_DB_READ_FAILED, "PutCatalogEntry");
    return;
  }
  // Zero-initialised so that padding and unset bytes are zeros, which keeps repeated keys
  // byte-identical; the ID is stored as its magnitude and the name token in little-endian order.
  KADUCATALOGEXTENTKEY oKey{};
  oKey.volume = oArg.volume;
  oKey.id = KADU10CatalogExtentID(oArg.id);
  oKey.name = htole32(nName);
  oKey.first = oArg.first;
  oKey.second = oArg.second;
  // The wrapper gives the store template a record type whose size is exactly the extent data,
  // since the store writes sizeof(Record) bytes.
  struct ExtentData {
    uint8_t a[KADUCATALOG_EXTENTDATASIZE];
  } oData;
  std::memcpy(oData.a, oArg.data, sizeof(oData.a));
  KADU10CatalogStore(pCore, pSession, p->pExtent, KADU10DB_ROW_CATALOGEXTENT, &oKey, &oData, nullptr);
}

// The name is only looked up: a name the dictionary lacks answers 44 at once, because no entry can
// carry it. validate gets no session, so any nonzero result, not found included, answers 44 here.
void GetCatalog(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  const auto oArg = KADU10RequestArgument<KADUCATALOGREF>(pRequest);
  KADU10DICTIONARY_CONTROL* pDictionary = &pCore->oDictionary;
  const std::optional<uint32_t> oName = KADU10CatalogFindToken(pDictionary, KADU10CatalogField(oArg.name));
  if (!oName) return KADU10Answer(pSession, KADU10_SRVREP_DB_READ_FAILED, "GetCatalog");
  const KADUCATALOGKEY oKey = EntryKey(oArg.customerID, oArg.id, htole32(*oName));
  KADU10CATALOG_CONTROL* p = &pCore->oCatalog;
  KADUCATALOG oEntry;
  if (p->validate(p, nullptr, &oKey, &oEntry) != 0)
    return KADU10Answer(pSession, KADU10_SRVREP_DB_READ_FAILED, "GetCatalog");
  KADUCATALOGITEM oItem{};
  oItem.flags = oEntry.flags;
  oItem.value = oEntry.value;
  oItem.expiry = oEntry.expiry;
  KADU10CatalogText(pDictionary, letoh32(oEntry.text1), oItem.text1);
  KADU10CatalogText(pDictionary, letoh32(oEntry.text2), oItem.text2);
  // One item of sizeof(oItem) bytes; when no reply area is given, nothing is copied.
  KADU10REP* pReply = pSession->getreplyarea(pSession, 1, sizeof(oItem), KADU10_SRVREP_OK, "GetCatalog");
  if (pReply != nullptr) std::memcpy(pReply->var.address, &oItem, sizeof(oItem));
}

// The path is split at its last separator and each part is tokenised on its own: "/a/b.txt" gives
// "/a/" and "b.txt", and "b.txt" alone gives directory token 0.
void PutCatalogFile(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  const auto oArg = KADU10RequestArgument<KADUCATALOGFILEPUT>(pRequest);
  if (!KADU10CatalogCustomerKnown(pCore, pSession, oArg.customerID, "PutCatalogFile")) return;
  KADU10DICTIONARY_CONTROL* pDictionary = &pCore->oDictionary;
  bool bFailed = false;
  KADUCATALOGFILEKEY oKey{};
  std::memcpy(oKey.customerID, oArg.customerID, sizeof(oKey.customerID));
  oKey.id = oArg.id;
  oKey.name = htole32(KADU10CatalogToken(pDictionary, KADU10CatalogField(oArg.name), true, &bFailed));
  oKey.number = oArg.number;
  const KADU10CATALOG_PATH oPath = KADU10CatalogSplitPath(KADU10CatalogField(oArg.path));
  KADUCATALOGFILE oRecord{};
  oRecord.directory = htole32(KADU10CatalogToken(pDictionary, oPath.sDirectory, true, &bFailed));
  oRecord.file = htole32(KADU10CatalogToken(pDictionary, oPath.sFile, true, &bFailed));
  oRecord.value = oArg.value;
  std::memcpy(oRecord.values, oArg.values, sizeof(oRecord.values));
  if (bFailed) return AnswerTokenFailure(pSession, "PutCatalogFile");
  KADU10CatalogStore(pCore, pSession, pCore->oCatalog.pFile, KADU10DB_ROW_CATALOGFILE, &oKey, &oRecord, nullptr);
}
