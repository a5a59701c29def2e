/*
 * Opens the six handles of the catalog area and ties each index to its primary through a key
 * extractor, closing every handle again if any open or association fails. Validate reads one
 * catalog entry by its exact key through the retry wrapper. GetExpiryDate bulk-walks the extent
 * table from the volume's first key, looks up each extent's entry with Validate and keeps the
 * latest valid expiry. The three callbacks build fixed-size index keys from a primary record's
 * key, and for files from its data too. Init must come first; Term closes in the same order as a
 * failed Init.
 */
#include "records/catalog/KADU10Catalog.h"

#include <syslog.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <span>

#include "QEL/QELByteOrder.h"
#include "db/KADU10DB.h"
#include "db/KADU10DBCursor.h"
#include "db/KADU10DBRecordKey.h"
#include "db/KADU10DBRetry.h"
#include "kadu10/KADU10Codes.h"
#include "records/catalog/KADU10CatalogBulk.h"
#include "request/KADU10Session.h"

namespace {

// Nulls the field after closing so the control keeps no stale handle.
void Close(DB** ppDB) {
  KADU10DBClose(*ppDB);
  *ppDB = nullptr;
}

// Secondaries before their primaries: a primary must not outlive its
// associations.
void CloseAll(KADU10CATALOG_CONTROL* p) {
  Close(&p->pName);
  Close(&p->pExtentIndex);
  Close(&p->pFileIndex);
  Close(&p->pCatalog);
  Close(&p->pExtent);
  Close(&p->pFile);
}

using Extractor = int (*)(DB*, const DBT*, const DBT*, DBT*);

// nFlags: DB_IMMUTABLE_KEY where the secondary key comes from the primary
// key alone, which a replace never changes.
int Associate(KADU10DB_CONTROL* pDB, DB* pPrimary, DB* pSecondary, Extractor pExtract, uint32_t nFlags) {
  // The environment's own association flags always apply; nFlags only adds to them.
  return KADU10DBAssociate(pDB, pPrimary, pSecondary, pExtract, pDB->nAssociateFlags | nFlags);
}

// A secondary key of nSize bytes in memory Berkeley DB frees; DB_DONOTINDEX
// for a record too short to hold its parts.
template <class Key, class Fill>
int MakeSecondary(DBT* pResult, bool bComplete, Fill&& fill) {
  // With DB_DONOTINDEX the record simply gets no index entry and the primary write still goes
  // ahead.
  if (!bComplete) return DB_DONOTINDEX;
  // calloc zeroes the padding too, so two keys with equal fields are also equal byte for byte when
  // Berkeley DB compares them.
  auto* pKey = static_cast<Key*>(calloc(1, sizeof(Key)));
  if (pKey == nullptr) return ENOMEM;
  fill(pKey);
  std::memset(pResult, 0, sizeof(*pResult));
  pResult->data = pKey;
  pResult->size = sizeof(Key);
  // DB_DBT_APPMALLOC tells Berkeley DB to free this key itself once it has used it.
  pResult->flags = DB_DBT_APPMALLOC;
  return 0;
}

// Copies into an aligned local, since the record bytes may sit at any address; the caller must
// already have checked that the DBT holds sizeof(Record) bytes.
template <class Record>
Record Read(const DBT* p) {
  Record o;
  std::memcpy(&o, p->data, sizeof(o));
  return o;
}

// Compares the whole key bytewise, padding included, the same way the B-tree orders it.
bool SameVolume(const KADUVOLSKey& a, const KADUVOLSKey& b) { return std::memcmp(&a, &b, sizeof(a)) == 0; }

}  // namespace

int KADU10CatalogControl_Init(KADU10CATALOG_CONTROL* p, KADU10DB_CONTROL* pDB, KADU10DICTIONARY_CONTROL* pDictionary) {
  syslog(LOG_INFO, "Initiating Catalog Subsystem");
  // Zeroing first leaves every handle that was never opened as nullptr, which is what CloseAll and
  // Validate's EINVAL check see.
  std::memset(p, 0, sizeof(*p));
  p->term = KADU10CatalogControl_Term;
  p->validate = KADU10CatalogControl_Validate;
  p->getexpirydate = KADU10CatalogControl_GetExpiryDate;
  p->pDB = pDB;
  p->pDictionary = pDictionary;
  p->pCatalog = pDB->open(pDB, nullptr, KADU10DB_ROW_CATALOG);
  p->pName = pDB->open(pDB, nullptr, KADU10DB_ROW_CATALOGNAME);
  p->pExtent = pDB->open(pDB, nullptr, KADU10DB_ROW_CATALOGEXTENT);
  p->pExtentIndex = pDB->open(pDB, nullptr, KADU10DB_ROW_CATALOGEXTENTINDEX);
  p->pFile = pDB->open(pDB, nullptr, KADU10DB_ROW_CATALOGFILE);
  p->pFileIndex = pDB->open(pDB, nullptr, KADU10DB_ROW_CATALOGFILEINDEX);
  const bool bOpen = p->pCatalog != nullptr && p->pName != nullptr && p->pExtent != nullptr &&
                     p->pExtentIndex != nullptr && p->pFile != nullptr && p->pFileIndex != nullptr;
  // The file index's key holds the directory and file tokens of the
  // record, which a replace may change: Berkeley DB must rebuild it then.
  if (bOpen && Associate(pDB, p->pCatalog, p->pName, KADU10CatalogControlControl_IDCallBack, DB_IMMUTABLE_KEY) == 0 &&
      Associate(pDB, p->pExtent, p->pExtentIndex, KADU10CatalogControlControl_ExtentCallBack, DB_IMMUTABLE_KEY) == 0 &&
      Associate(pDB, p->pFile, p->pFileIndex, KADU10CatalogControlControl_FileCallBack, 0) == 0)
    return 1;
  // Reached when any open or any association failed; the handles that did open are closed too, so
  // a 0 result leaves nothing open.
  CloseAll(p);
  return 0;
}

// Always reports 1, whatever the closes did.
int KADU10CatalogControl_Term(KADU10CATALOG_CONTROL* p) {
  syslog(LOG_INFO, "Terminating Catalog Subsystem");
  CloseAll(p);
  return 1;
}

int KADU10CatalogControl_Validate(KADU10CATALOG_CONTROL* p, KADU10SESSION* pSession, const KADUCATALOGKEY* pKey,
                                  KADUCATALOG* pRecord) {
  // Cleared up front and again after a failure, so the caller never sees part of a record.
  std::memset(pRecord, 0, sizeof(*pRecord));
  DB* pDB = p->pCatalog;
  KADUCATALOGKEY oKeyData = *pKey;
  // A null catalog handle, as after a failed Init or after Term, gives EINVAL without touching the
  // database. The lambda rebuilds both DBTs on every retry, and the key is a local copy because
  // the DBT needs a non-const pointer.
  const int nResult = pDB == nullptr ? EINVAL : KADU10DBRetry(pDB->get_env(pDB), [&]() -> int {
    DBT oKey = KADU10DBUserMem(&oKeyData, sizeof(oKeyData));
    DBT oData = KADU10DBUserMem(pRecord, sizeof(*pRecord));
    return pDB->get(pDB, nullptr, &oKey, &oData, 0);
  });
  if (nResult != 0) std::memset(pRecord, 0, sizeof(*pRecord));
  // Only a not-found result with a session sets the unknown-entry reply; other errors are just
  // returned.
  if (pSession != nullptr && KADU10DBIsNotFound(nResult))
    pSession->getreplyarea(pSession, 0, 0, KADU10_SRVREP_UNKNOWN_CATALOGENTRY, "KADU10CatalogControl_Validate");
  return nResult;
}

// True when oDate comes strictly after oThan: oThan's year, month and day array is
// lexicographically smaller. Equal dates give false.
bool KADU10Catalog_IsLater(QEL_DATE oDate, QEL_DATE oThan) {
  int aDate[3] = {};
  int aThan[3] = {};
  QELDateUnMake(&oDate, &aDate[0], &aDate[1], &aDate[2]);
  QELDateUnMake(&oThan, &aThan[0], &aThan[1], &aThan[2]);
  return std::lexicographical_compare(aThan, aThan + 3, aDate, aDate + 3);
}

// An entry whose date lacks the valid bit is passed over and the walk goes
// on: the volume's other data sets still decide its expiry.
int KADU10CatalogControl_GetExpiryDate(KADU10CATALOG_CONTROL* p, const KADUVOLSKey* pVolume, uint32_t* pnDate) {
  *pnDate = 0;
  // A zero word means no expiry has been found yet; the check at the keep step relies on that.
  QEL_DATE oFound{};
  KADU10DBCursor oCursor(p->pExtent, "KADU10CatalogControl_GetExpiryDate");
  if (!oCursor.Open()) return oCursor.OpenResult();
  KADU10CatalogBulk oBulk(KADU10CATALOG_EXPIRYBUFFER);
  // Without a buffer the result is 0 and the date stays 0.
  if (!oBulk.Have()) return 0;
  // Only the volume is set and every other field is zero, so the range search lands on the
  // volume's lowest extent key.
  KADUCATALOGEXTENTKEY oStart{};
  oStart.volume = *pVolume;
  const auto* pStart = reinterpret_cast<const uint8_t*>(&oStart);
  const int nResult = oBulk.Walk(oCursor, std::span<const uint8_t>(pStart, sizeof(oStart)),
                                 [&](std::span<const uint8_t> oKey, std::span<const uint8_t>) {
                                   // A key too short to read is skipped rather than ending the
                                   // walk.
                                   if (oKey.size() < sizeof(KADUCATALOGEXTENTKEY)) return true;
                                   KADUCATALOGEXTENTKEY oExtent;
                                   std::memcpy(&oExtent, oKey.data(), sizeof(oExtent));
                                   // The first extent of another volume ends the walk; Walk then
                                   // returns 0.
                                   if (!SameVolume(oExtent.volume, *pVolume)) return false;
                                   // Rebuilds the catalog entry's key from the extent key, just as
                                   // ExtentCallBack does for the index.
                                   KADUCATALOGKEY oEntryKey{};
                                   std::memcpy(oEntryKey.customerID, pVolume->customerID, sizeof(oEntryKey.customerID));
                                   oEntryKey.id = oExtent.id;
                                   oEntryKey.name = oExtent.name;
                                   KADUCATALOG oEntry;
                                   // An extent whose entry is missing or unreadable is skipped.
                                   if (KADU10CatalogControl_Validate(p, nullptr, &oEntryKey, &oEntry) != 0) return true;
                                   if ((letoh32(oEntry.expiry.nWord) & QEL_DATE_VALID) == 0) return true;
                                   // The first valid date is taken as it stands; after that a date
                                   // replaces it only when it is strictly later.
                                   if (oFound.nWord == 0 || KADU10Catalog_IsLater(oEntry.expiry, oFound))
                                     oFound = oEntry.expiry;
                                   return true;
                                 });
  *pnDate = oFound.nWord;
  return nResult;
}

// The name index key keeps the customer and name but drops the ID, so every ID of one name shares
// one key as duplicates.
int KADU10CatalogControlControl_IDCallBack(DB*, const DBT* pKey, const DBT*, DBT* pResult) {
  return MakeSecondary<KADUCATALOGNAMEKEY>(pResult, pKey->size >= sizeof(KADUCATALOGKEY), [&](KADUCATALOGNAMEKEY* o) {
    const auto oKey = Read<KADUCATALOGKEY>(pKey);
    std::memcpy(o->customerID, oKey.customerID, sizeof(o->customerID));
    o->name = oKey.name;
  });
}

// Each extent maps back to its catalog entry's key; several extents of one entry give duplicate
// keys.
int KADU10CatalogControlControl_ExtentCallBack(DB*, const DBT* pKey, const DBT*, DBT* pResult) {
  return MakeSecondary<KADUCATALOGKEY>(pResult, pKey->size >= sizeof(KADUCATALOGEXTENTKEY), [&](KADUCATALOGKEY* o) {
    const auto oKey = Read<KADUCATALOGEXTENTKEY>(pKey);
    std::memcpy(o->customerID, oKey.volume.customerID, sizeof(o->customerID));
    o->id = oKey.id;
    o->name = oKey.name;
  });
}

// The file index needs the record data as well as the key, because the directory and file tokens
// live in the data.
int KADU10CatalogControlControl_FileCallBack(DB*, const DBT* pKey, const DBT* pData, DBT* pResult) {
  const bool bComplete = pKey->size >= sizeof(KADUCATALOGFILEKEY) && pData->size >= sizeof(KADUCATALOGFILE);
  return MakeSecondary<KADUCATALOGFILEINDEXKEY>(pResult, bComplete, [&](KADUCATALOGFILEINDEXKEY* o) {
    const auto oKey = Read<KADUCATALOGFILEKEY>(pKey);
    const auto oData = Read<KADUCATALOGFILE>(pData);
    o->file = oData.file;
    o->directory = oData.directory;
    o->name = oKey.name;
    o->number = oKey.number;
    std::memcpy(o->customerID, oKey.customerID, sizeof(o->customerID));
  });
}
