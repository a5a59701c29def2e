// The catalog's lists.
#include <algorithm>
#include <cstring>
#include <optional>
#include <span>

#include "QEL/QELByteOrder.h"
#include "records/catalog/KADU10Catalog.h"
#include "records/catalog/KADU10CatalogBulk.h"
#include "records/catalog/KADU10CatalogRequestParts.h"
#include "records/catalog/KADU10CatalogRequests.h"
#include "records/catalog/KADU10CatalogText.h"
#include "session/KADU10Validate.h"

namespace {

// The access bits a session needs on a customer before its records are listed.
constexpr uint32_t kCatalogRead = KADU_ACCESS_READ | KADU_ACCESS_CATALOG;

// Copies at most sizeof(Record) bytes; a shorter span leaves the rest zero, so a short key never
// reads past its end.
template <class Record>
Record From(std::span<const uint8_t> o) {
  Record r{};
  std::memcpy(&r, o.data(), std::min(o.size(), sizeof(r)));
  return r;
}

template <class Record>
std::span<const uint8_t> BytesOf(const Record& o) {
  return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&o), sizeof(o));
}

// The reply code written through nRC is dropped; only a result of 1 counts as allowed.
bool MayRead(const KADU10SESSION* pSession, const char* psCustomerID) {
  uint32_t nRC = 0;
  return KADU10AllowCustomer(psCustomerID, pSession->pAccess, pSession->nAccessCount, kCatalogRead, &nRC) == 1;
}

// A DBT for an index walk's fixed-size key, primary key or data.
DBT Fixed(void* pData, uint32_t nLength) { return KADU10DBUserMem(pData, nLength); }
// A DBT that reads none of the record.
DBT Nothing() {
  // A partial DBT with zero length and offset makes the cursor move without copying any record
  // bytes.
  DBT o = {};
  o.flags = DB_DBT_USERMEM | DB_DBT_PARTIAL;
  return o;
}

// ---- ListCatalogByVolume ---------------------------------------------------

KADUCATALOGENTRY VolumeItem(KADU10CORE_CONTROL* pCore, KADU10CatalogTexts& oTexts,
                            const KADUCATALOGEXTENTKEY& oExtent) {
  // The customer, ID and name are filled before the entry is read, so a missing entry still yields
  // an item, with zero flags, value and expiry.
  KADUCATALOGENTRY o{};
  std::memcpy(o.customerID, oExtent.volume.customerID, sizeof(o.customerID));
  o.id = oExtent.id;
  // Tokens are stored little-endian; Fill turns the host-order token into its text.
  oTexts.Fill(letoh32(oExtent.name), o.name);
  KADUCATALOGKEY oKey{};
  std::memcpy(oKey.customerID, oExtent.volume.customerID, sizeof(oKey.customerID));
  oKey.id = oExtent.id;
  oKey.name = oExtent.name;
  KADUCATALOG oEntry;
  KADU10CATALOG_CONTROL* p = &pCore->oCatalog;
  if (p->validate(p, nullptr, &oKey, &oEntry) != 0) return o;
  o.flags = oEntry.flags;
  o.value = oEntry.value;
  o.expiry = oEntry.expiry;
  oTexts.Fill(letoh32(oEntry.text1), o.text1);
  oTexts.Fill(letoh32(oEntry.text2), o.text2);
  return o;
}

// The volume's extents lie together in key order, each data set's together
// inside them: one item per data set.
uint32_t CollectVolume(KADU10CORE_CONTROL* pCore, const KADUVOLSKey& oVolume, KADU10CatalogList* pList) {
  KADU10DBCursor oCursor(pCore->oCatalog.pExtent, "ListCatalogByVolume");
  if (!oCursor.Open()) return KADU10_SRVREP_DB_CURSOR_FAILED;
  KADU10CatalogBulk oBulk(KADU10CATALOG_LISTBUFFER);
  if (!oBulk.Have()) return KADU10_SRVREP_OUTOFMEMORY;
  KADUCATALOGEXTENTKEY oStart{};
  oStart.volume = oVolume;
  bool bAny = false, bFull = false;
  KADUCATALOGEXTENTKEY oLast{};
  KADU10CatalogTexts oTexts(&pCore->oDictionary);
  // Each visit gets one extent key in order, starting from the volume's first; the data is not
  // needed.
  const int nResult = oBulk.Walk(oCursor, BytesOf(oStart), [&](std::span<const uint8_t> oKey, auto) {
    const auto oExtent = From<KADUCATALOGEXTENTKEY>(oKey);
    // The first key of another volume ends the walk.
    if (std::memcmp(&oExtent.volume, &oVolume, sizeof(oVolume)) != 0) return false;
    // Compared only with the item just taken, so only a run of adjacent extents of one data set
    // gives a single item. Example: extents (7, A), (7, A), (8, A) give two items.
    if (bAny && oExtent.id == oLast.id && oExtent.name == oLast.name) return true;
    bAny = true;
    oLast = oExtent;
    const KADUCATALOGENTRY oItem = VolumeItem(pCore, oTexts, oExtent);
    // A failed Append stops the walk and turns into an out-of-memory reply.
    bFull = !pList->Append(&oItem, "ListCatalogByVolume");
    return !bFull;
  });
  if (bFull) return KADU10_SRVREP_OUTOFMEMORY;
  return nResult == 0 ? KADU10_SRVREP_OK : KADU10_SRVREP_DB_CURSOR_FAILED;
}

// ---- ListCatalogExtent -----------------------------------------------------

uint32_t CollectExtents(KADU10CORE_CONTROL* pCore, const KADUCATALOGKEY& oWanted, const char (&sName)[256],
                        KADU10CatalogList* pList) {
  // Walks the duplicates of one catalog key in the extent index: every extent of that data set.
  DB* pIndex = pCore->oCatalog.pExtentIndex;
  KADU10DBCursor oCursor(pIndex, "ListCatalogExtent");
  if (!oCursor.Open()) return KADU10_SRVREP_DB_CURSOR_FAILED;
  // DB_SET finds the first extent with exactly this key and DB_NEXT_DUP the rest of them.
  // Not-found on either ends the list with OK, so a data set with no extents answers an empty
  // list.
  for (uint32_t nFlag = DB_SET;; nFlag = DB_NEXT_DUP) {
    KADUCATALOGKEY oIndexKey = oWanted;
    KADUCATALOGEXTENTKEY oKey{};
    KADUCATALOGEXTENT oItem{};
    DBT oSecondary = Fixed(&oIndexKey, sizeof(oIndexKey));
    DBT oPrimary = Fixed(&oKey, sizeof(oKey));
    DBT oData = Fixed(oItem.data, sizeof(oItem.data));
    const int nResult = KADU10CatalogIndexStep(oCursor, pIndex, &oSecondary, &oPrimary, &oData, nFlag);
    if (nResult == DB_NOTFOUND) return KADU10_SRVREP_OK;
    if (nResult != 0) return KADU10_SRVREP_DB_CURSOR_FAILED;
    oItem.volume = oKey.volume;
    oItem.id = oKey.id;
    // The extent key holds only the name token, so the item takes the name text from the request.
    std::memcpy(oItem.name, sName, sizeof(oItem.name));
    oItem.first = oKey.first;
    oItem.second = oKey.second;
    if (!pList->Append(&oItem, "ListCatalogExtent")) return KADU10_SRVREP_OUTOFMEMORY;
  }
}

// ---- ListCatalogUnique -----------------------------------------------------

uint32_t CollectUnique(KADU10CORE_CONTROL* pCore, KADU10SESSION* pSession, KADU10CatalogList* pList,
                       uint32_t* pnExcluded) {
  // Steps once per distinct customer and name key of the name index, reading no data.
  DB* pIndex = pCore->oCatalog.pName;
  KADU10DBCursor oCursor(pIndex, "ListCatalogUnique");
  if (!oCursor.Open()) return KADU10_SRVREP_DB_CURSOR_FAILED;
  for (uint32_t nFlag = DB_FIRST;; nFlag = DB_NEXT_NODUP) {
    KADUCATALOGNAMEKEY oKeyData{};
    DBT oKey = Fixed(&oKeyData, sizeof(oKeyData));
    DBT oData = Nothing();
    const int nResult = oCursor.Step(&oKey, &oData, nFlag);
    if (nResult == DB_NOTFOUND) return KADU10_SRVREP_OK;
    if (nResult != 0) return KADU10_SRVREP_DB_CURSOR_FAILED;
    // Counted once per distinct key, not per entry under it.
    if (!MayRead(pSession, oKeyData.customerID)) {
      ++*pnExcluded;
      continue;
    }
    // The duplicate count under the cursor is the number of catalog entries, one per ID, sharing
    // this customer and name.
    db_recno_t nCount = 0;
    DBC* pCursor = oCursor.Get();
    if (KADU10DBRetry(pIndex->get_env(pIndex), [&]() { return pCursor->count(pCursor, &nCount, 0); }) != 0)
      return KADU10_SRVREP_DB_CURSOR_FAILED;
    KADUCATALOGUNIQUE oItem{};
    std::memcpy(oItem.customerID, oKeyData.customerID, sizeof(oItem.customerID));
    oItem.count = htole32(nCount);
    oItem.token = oKeyData.name;
    // The item carries both the token and its text.
    KADU10CatalogText(&pCore->oDictionary, letoh32(oKeyData.name), oItem.name);
    if (!pList->Append(&oItem, "ListCatalogUnique")) return KADU10_SRVREP_OUTOFMEMORY;
  }
}

// ---- ListCatalogByID -------------------------------------------------------

uint32_t CollectIDs(KADU10CORE_CONTROL* pCore, const KADUCATALOGNAMEKEY& oWanted, KADU10CatalogList* pList) {
  DB* pIndex = pCore->oCatalog.pName;
  KADU10DBCursor oCursor(pIndex, "ListCatalogByID");
  if (!oCursor.Open()) return KADU10_SRVREP_DB_CURSOR_FAILED;
  for (uint32_t nFlag = DB_SET;; nFlag = DB_NEXT_DUP) {
    KADUCATALOGNAMEKEY oIndexKey = oWanted;
    KADUCATALOGKEY oKey{};
    KADUCATALOG oEntry{};
    DBT oSecondary = Fixed(&oIndexKey, sizeof(oIndexKey));
    DBT oPrimary = Fixed(&oKey, sizeof(oKey));
    DBT oData = Fixed(&oEntry, sizeof(oEntry));
    const int nResult = KADU10CatalogIndexStep(oCursor, pIndex, &oSecondary, &oPrimary, &oData, nFlag);
    if (nResult == DB_NOTFOUND) return KADU10_SRVREP_OK;
    if (nResult != 0) return KADU10_SRVREP_DB_CURSOR_FAILED;
    // The stored ID is made negative when the entry's flag says so, by unsigned subtraction.
    // Example: a stored 5 with the flag gives 0 - 5, which reads as -5 once taken as an int64.
    uint64_t nID = le64toh(static_cast<uint64_t>(oKey.id));
    if ((letoh32(oEntry.flags) & KADUCATALOG_FLAG_NEGATIVEID) != 0) nID = 0 - nID;
    const uint64_t nItem = htole64(nID);
    if (!pList->Append(&nItem, "ListCatalogByID")) return KADU10_SRVREP_OUTOFMEMORY;
  }
}

// ---- ListCatalogFile -------------------------------------------------------

KADUCATALOGFILEITEM FileItem(KADU10CatalogTexts& oTexts, const KADUCATALOGFILEKEY& oKey, const KADUCATALOGFILE& oFile) {
  char sDirectory[KADUCATALOG_TEXTSIZE];
  char sFile[KADUCATALOG_TEXTSIZE];
  oTexts.Fill(letoh32(oFile.directory), sDirectory);
  oTexts.Fill(letoh32(oFile.file), sFile);
  KADUCATALOGFILEITEM o{};
  // The item's path is joined from the directory text and the file text, both turned back from
  // tokens.
  KADU10CatalogJoinPath(KADU10CatalogField(sDirectory), KADU10CatalogField(sFile), o.path);
  o.value = oFile.value;
  o.number = oKey.number;
  std::memcpy(o.values, oFile.values, sizeof(o.values));
  return o;
}

uint32_t CollectFiles(KADU10CORE_CONTROL* pCore, const KADUCATALOGFILEKEY& oStart, KADU10CatalogList* pList) {
  KADU10DBCursor oCursor(pCore->oCatalog.pFile, "ListCatalogFile");
  if (!oCursor.Open()) return KADU10_SRVREP_DB_CURSOR_FAILED;
  KADU10CatalogBulk oBulk(KADU10CATALOG_LISTBUFFER);
  if (!oBulk.Have()) return KADU10_SRVREP_OUTOFMEMORY;
  // Keys are compared only over this prefix, so the walk covers every number of one data set;
  // oStart's number field is left zero.
  constexpr size_t kSet = offsetof(KADUCATALOGFILEKEY, number);  // customer, ID and name
  bool bFull = false;
  KADU10CatalogTexts oTexts(&pCore->oDictionary);
  const int nResult = oBulk.Walk(oCursor, BytesOf(oStart), [&](std::span<const uint8_t> oKey, auto oData) {
    const auto oFileKey = From<KADUCATALOGFILEKEY>(oKey);
    // The first file key of another data set ends the walk.
    if (std::memcmp(&oFileKey, &oStart, kSet) != 0) return false;
    const KADUCATALOGFILEITEM oItem = FileItem(oTexts, oFileKey, From<KADUCATALOGFILE>(oData));
    bFull = !pList->Append(&oItem, "ListCatalogFile");
    return !bFull;
  });
  if (bFull) return KADU10_SRVREP_OUTOFMEMORY;
  return nResult == 0 ? KADU10_SRVREP_OK : KADU10_SRVREP_DB_CURSOR_FAILED;
}

// ---- ListCatalogByFile -----------------------------------------------------

// The tokens and bounds a record must meet; an absent text matches any, a
// directory or data-set name that no record carries none.
struct FileFilter {
  // Set when a directory or data-set name has no token, so no record can match and the search is
  // skipped.
  bool bNone;
  uint32_t nFile;
  bool bDirectory;
  uint32_t nDirectory;
  bool bName;
  uint32_t nName;
  int64_t nLowID, nHighID;
  uint64_t nLowValue, nHighValue;

  bool Matches(const KADUCATALOGFILEINDEXKEY& oIndex, const KADUCATALOGFILEKEY& oKey,
               const KADUCATALOGFILE& oFile) const {
    if (bDirectory && letoh32(oIndex.directory) != nDirectory) return false;
    if (bName && letoh32(oIndex.name) != nName) return false;
    const auto nID = static_cast<int64_t>(le64toh(static_cast<uint64_t>(oKey.id)));
    // A zero bound means no bound on that side. Example: low 0 and high 10 keep every ID up to 10,
    // negative ones included.
    if ((nLowID != 0 && nID < nLowID) || (nHighID != 0 && nID > nHighID)) return false;
    const uint64_t nValue = le64toh(oFile.value);
    // Values get the same zero-means-open rule, compared unsigned.
    return !((nLowValue != 0 && nValue < nLowValue) || (nHighValue != 0 && nValue > nHighValue));
  }
};

FileFilter MakeFilter(KADU10DICTIONARY_CONTROL* pDictionary, const KADUCATALOGBYFILE& oArg) {
  FileFilter o{};
  // The file text is looked up without being added; unlike the other two fields its token is used
  // as it comes back.
  o.nFile = KADU10CatalogToken(pDictionary, KADU10CatalogField(oArg.file), false, nullptr);
  const std::string_view sDirectory = KADU10CatalogField(oArg.directory);
  const std::string_view sName = KADU10CatalogField(oArg.name);
  const std::optional<uint32_t> oDirectory = KADU10CatalogFindToken(pDictionary, sDirectory);
  const std::optional<uint32_t> oName = KADU10CatalogFindToken(pDictionary, sName);
  // An empty directory or name turns its own check off through bDirectory or bName.
  o.bNone = !oDirectory || !oName;
  o.bDirectory = !sDirectory.empty();
  o.nDirectory = oDirectory.value_or(0);
  o.bName = !sName.empty();
  o.nName = oName.value_or(0);
  // The request's bounds arrive little-endian.
  o.nLowID = static_cast<int64_t>(le64toh(static_cast<uint64_t>(oArg.lowid)));
  o.nHighID = static_cast<int64_t>(le64toh(static_cast<uint64_t>(oArg.highid)));
  o.nLowValue = le64toh(oArg.lowvalue);
  o.nHighValue = le64toh(oArg.highvalue);
  return o;
}

uint32_t CollectByFile(KADU10CORE_CONTROL* pCore, KADU10SESSION* pSession, const FileFilter& oFilter,
                       KADU10CatalogList* pList, uint32_t* pnExcluded) {
  // A text that no record carries means nothing can match, so the list is empty and OK.
  if (oFilter.bNone) return KADU10_SRVREP_OK;
  DB* pIndex = pCore->oCatalog.pFileIndex;
  KADU10DBCursor oCursor(pIndex, "ListCatalogByFile");
  if (!oCursor.Open()) return KADU10_SRVREP_DB_CURSOR_FAILED;
  // Only the file token is set and the other fields are zero, so the range search starts at that
  // file's first index key.
  KADUCATALOGFILEINDEXKEY oIndex{};
  oIndex.file = htole32(oFilter.nFile);
  KADU10CatalogTexts oTexts(&pCore->oDictionary);
  // oIndex is the search key for the first step and is overwritten with each key found, which the
  // stop test then reads.
  for (uint32_t nFlag = DB_SET_RANGE;; nFlag = DB_NEXT) {
    KADUCATALOGFILEKEY oKey{};
    KADUCATALOGFILE oFile{};
    DBT oSecondary = Fixed(&oIndex, sizeof(oIndex));
    DBT oPrimary = Fixed(&oKey, sizeof(oKey));
    DBT oData = Fixed(&oFile, sizeof(oFile));
    const int nResult = KADU10CatalogIndexStep(oCursor, pIndex, &oSecondary, &oPrimary, &oData, nFlag);
    // Leaving the file's run of index keys ends the list.
    if (nResult == DB_NOTFOUND || (nResult == 0 && letoh32(oIndex.file) != oFilter.nFile)) return KADU10_SRVREP_OK;
    if (nResult != 0) return KADU10_SRVREP_DB_CURSOR_FAILED;
    // The filter runs before the access check, so the excluded count holds only records that would
    // otherwise have been listed.
    if (!oFilter.Matches(oIndex, oKey, oFile)) continue;
    if (!MayRead(pSession, oKey.customerID)) {
      ++*pnExcluded;
      continue;
    }
    KADUCATALOGREF oItem{};
    std::memcpy(oItem.customerID, oKey.customerID, sizeof(oItem.customerID));
    oItem.id = oKey.id;
    oTexts.Fill(letoh32(oKey.name), oItem.name);
    if (!pList->Append(&oItem, "ListCatalogByFile")) return KADU10_SRVREP_OUTOFMEMORY;
  }
}

}  // namespace

// Orders first by the low 32 bits of the ID read as signed, then by name text, then by the whole
// ID. Example: IDs 0x100000002 and 3 have low halves 2 and 3, so the first sorts first.
bool KADU10CatalogVolumeOrder(const KADUCATALOGENTRY& a, const KADUCATALOGENTRY& b) {
  const auto nA = static_cast<int32_t>(static_cast<uint32_t>(le64toh(static_cast<uint64_t>(a.id))));
  const auto nB = static_cast<int32_t>(static_cast<uint32_t>(le64toh(static_cast<uint64_t>(b.id))));
  if (nA != nB) return nA < nB;
  if (const int n = strncmp(a.name, b.name, KADUCATALOG_TEXTSIZE); n != 0) return n < 0;
  // IDs alike in their low half under one name: the whole ID keeps the
  // order the same from one request to the next.
  return static_cast<int64_t>(le64toh(static_cast<uint64_t>(a.id))) <
         static_cast<int64_t>(le64toh(static_cast<uint64_t>(b.id)));
}

void ListCatalogByVolume(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  const auto oVolume = KADU10RequestArgument<KADUVOLSKey>(pRequest);
  if (!KADU10CatalogCustomerKnown(pCore, pSession, oVolume.customerID, "ListCatalogByVolume")) return;
  if (!KADU10CatalogMediaKnown(pCore, pSession, oVolume, "ListCatalogByVolume")) return;
  KADU10CatalogList oList(sizeof(KADUCATALOGENTRY), 100);
  // An unready list answers out-of-memory without walking.
  uint32_t nCode = oList.Ready() ? CollectVolume(pCore, oVolume, &oList) : KADU10_SRVREP_OUTOFMEMORY;
  if (nCode == KADU10_SRVREP_OK) {
    auto* pItems = oList.Items<KADUCATALOGENTRY>();
    // Sorted only when the walk succeeded.
    std::sort(pItems, pItems + oList.Count(), KADU10CatalogVolumeOrder);
  }
  oList.Answer(pSession, nCode, 0, "ListCatalogByVolume");
}

void ListCatalogExtent(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  const auto oArg = KADU10RequestArgument<KADUCATALOGREF>(pRequest);
  if (!KADU10CatalogCustomerKnown(pCore, pSession, oArg.customerID, "ListCatalogExtent")) return;
  // Looked up without adding; a name with no token answers an empty list with OK.
  const std::optional<uint32_t> oName = KADU10CatalogFindToken(&pCore->oDictionary, KADU10CatalogField(oArg.name));
  KADUCATALOGKEY oWanted{};
  std::memcpy(oWanted.customerID, oArg.customerID, sizeof(oWanted.customerID));
  oWanted.id = oArg.id;
  oWanted.name = htole32(oName.value_or(0));
  KADU10CatalogList oList(sizeof(KADUCATALOGEXTENT), 100);
  uint32_t nCode = KADU10_SRVREP_OUTOFMEMORY;
  if (oList.Ready()) nCode = oName ? CollectExtents(pCore, oWanted, oArg.name, &oList) : KADU10_SRVREP_OK;
  if (nCode == KADU10_SRVREP_OK) {
    auto* pItems = oList.Items<KADUCATALOGEXTENT>();
    // stable_sort keeps the index order among extents with the same first value.
    std::stable_sort(pItems, pItems + oList.Count(), [](const KADUCATALOGEXTENT& a, const KADUCATALOGEXTENT& b) {
      return le16toh(a.first) < le16toh(b.first);
    });
  }
  oList.Answer(pSession, nCode, 0, "ListCatalogExtent");
}

void ListCatalogUnique(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  KADU10CatalogList oList(sizeof(KADUCATALOGUNIQUE), 100);
  uint32_t nExcluded = 0;
  // Lists every customer's names; those the session may not read are counted in nExcluded, not
  // listed.
  uint32_t nCode = oList.Ready() ? CollectUnique(pCore, pSession, &oList, &nExcluded) : KADU10_SRVREP_OUTOFMEMORY;
  oList.Answer(pSession, nCode, nExcluded, "ListCatalogUnique");
}

void ListCatalogByID(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  const auto oArg = KADU10RequestArgument<KADUCATALOGNAMEKEY>(pRequest);
  KADU10CatalogList oList(sizeof(int64_t), 100);
  uint32_t nCode = oList.Ready() ? CollectIDs(pCore, oArg, &oList) : KADU10_SRVREP_OUTOFMEMORY;
  oList.Answer(pSession, nCode, 0, "ListCatalogByID");
}

void ListCatalogFile(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  const auto oArg = KADU10RequestArgument<KADUCATALOGREF>(pRequest);
  if (!KADU10CatalogCustomerKnown(pCore, pSession, oArg.customerID, "ListCatalogFile")) return;
  const uint32_t nName = KADU10CatalogToken(&pCore->oDictionary, KADU10CatalogField(oArg.name), false, nullptr);
  // A name with no token is refused outright, where ListCatalogExtent answers an empty list.
  if (nName == 0) return KADU10Answer(pSession, KADU10_SRVREP_ILLEGAL_KEY, "ListCatalogFile");
  KADUCATALOGFILEKEY oStart{};
  std::memcpy(oStart.customerID, oArg.customerID, sizeof(oStart.customerID));
  oStart.id = oArg.id;
  oStart.name = htole32(nName);
  KADU10CatalogList oList(sizeof(KADUCATALOGFILEITEM), 100);
  uint32_t nCode = oList.Ready() ? CollectFiles(pCore, oStart, &oList) : KADU10_SRVREP_OUTOFMEMORY;
  oList.Answer(pSession, nCode, 0, "ListCatalogFile");
}

void ListCatalogByFile(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  const auto oArg = KADU10RequestArgument<KADUCATALOGBYFILE>(pRequest);
  // A file text is required, since the index walk starts from its token.
  if (KADU10CatalogField(oArg.file).empty())
    return KADU10Answer(pSession, KADU10_SRVREP_EMPTYFILE, "ListCatalogByFile");
  const FileFilter oFilter = MakeFilter(&pCore->oDictionary, oArg);
  KADU10CatalogList oList(sizeof(KADUCATALOGREF), 100);
  uint32_t nExcluded = 0;
  uint32_t nCode =
      oList.Ready() ? CollectByFile(pCore, pSession, oFilter, &oList, &nExcluded) : KADU10_SRVREP_OUTOFMEMORY;
  oList.Answer(pSession, nCode, nExcluded, "ListCatalogByFile");
}
