// What the catalog handlers share: the customer and media checks, the
// insert-or-replace store, lists that grow as their items come, and index
// walks that also want the primary key.
#pragma once

#include <db.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "KADU10Core.h"
#include "QEL/QELArray.h"
#include "db/KADU10DBCursor.h"
#include "db/KADU10DBRecord.h"
#include "db/KADU10DBRecordKey.h"
#include "db/KADU10DBRetry.h"
#include "kadu10/KADU10Codes.h"
#include "request/KADU10RequestArgument.h"

// The bulk-read buffer of the volume and file lists.
inline constexpr uint32_t KADU10CATALOG_LISTBUFFER = 64 * 1024 * 1024;

// Whether the customer exists; when not, the reply is set (2, or 44 when it
// could not be read).
inline bool KADU10CatalogCustomerKnown(KADU10CORE_CONTROL* pCore, KADU10SESSION* pSession, const char* psCustomerID,
                                       const char* psCaller) {
  KADUCUSTOMER oCustomer;
  const int nFound = pCore->oCustomer.validate(&pCore->oCustomer, pSession, psCustomerID, &oCustomer);
  if (nFound != 0 && nFound != DB_NOTFOUND) KADU10Answer(pSession, KADU10_SRVREP_DB_READ_FAILED, psCaller);
  return nFound == 0;
}

// Likewise for the customer's media type (3, or 44).
inline bool KADU10CatalogMediaKnown(KADU10CORE_CONTROL* pCore, KADU10SESSION* pSession, const KADUVOLSKey& oVolume,
                                    const char* psCaller) {
  KADUMEDIA oMedia;
  const int nFound = pCore->oMedia.validate(&pCore->oMedia, pSession, oVolume.customerID, oVolume.mediaID, &oMedia);
  if (nFound != 0 && nFound != DB_NOTFOUND) KADU10Answer(pSession, KADU10_SRVREP_DB_READ_FAILED, psCaller);
  return nFound == 0;
}

// Whether a record is stored under the key (a failed read counts as stored:
// the update that follows reports it).
inline bool KADU10CatalogStored(DB* pDB, const void* pKey, uint32_t nKey) {
  if (pDB == nullptr) return true;
  const int nResult = KADU10DBRetry(pDB->get_env(pDB), [&]() -> int {
    DBT oKey = KADU10DBUserMem(const_cast<void*>(pKey), nKey);
    DBT oData = {};
    oData.flags = DB_DBT_USERMEM | DB_DBT_PARTIAL;
    return pDB->get(pDB, nullptr, &oKey, &oData, 0);
  });
  return nResult != DB_NOTFOUND;
}

// Insert or replace: the same bytes again answer 17; no stamp to be stale.
// pExit judges the new record against the stored one, a new record against
// zeros. A new record is inserted rather than compared with zeros, so one
// whose bytes are all zero is stored too instead of answering 17.
template <class Record>
void KADU10CatalogStore(KADU10CORE_CONTROL* pCore, KADU10SESSION* pSession, DB* pDB, uint32_t nRow, const void* pKey,
                        Record* pRecord, KADU10DB_EXITPROC pExit) {
  Record oStored{};
  KADU10DB_OPERATION oOp = {};
  oOp.pCore = pCore;
  oOp.pSession = pSession;
  oOp.nRow = nRow;
  oOp.pKey = pKey;
  oOp.oWrite.nLength = sizeof(Record);
  if (!KADU10CatalogStored(pDB, pKey, KADU10DBGetAttribute(nRow)->nKeyLength)) {
    Record oNew = *pRecord;
    KADU10DB_EXIT oExit = {};
    oExit.pOld = &oStored;
    oExit.pNew = &oNew;
    oExit.pSession = pSession;
    oExit.pCore = pCore;
    oExit.pKey = pKey;
    if (pExit != nullptr) pExit(&oExit);
    oOp.oWrite.pRecord = &oNew;
    KADU10DBWrite(pDB, &oOp);
    // Another request stored it first: replace it as an update.
    if (oOp.nDBResult != DB_KEYEXIST) return;
  }
  oOp.oWrite.pRecord = pRecord;
  oOp.oWrite.pOld = &oStored;
  oOp.oWrite.nFlags = KADU10DB_WRITE_COMPARE | KADU10DB_WRITE_NOSTAMPCHECK | KADU10DB_WRITE_MISSINGEMPTY;
  oOp.oWrite.pExitBefore = pExit;
  KADU10DBWrite(pDB, &oOp);
}

// A list that takes storage as its items come, doubling: no request
// reserves room for items it may never find.
class KADU10CatalogList {
 public:
  KADU10CatalogList(uint32_t nItemSize, uint32_t nFirst) {
    bReady_ = QELArray_Init(&oArray_, nItemSize, nFirst, nFirst, 0, 0) == 1;
  }
  ~KADU10CatalogList() {
    if (bReady_) oArray_.term(&oArray_);
  }
  KADU10CatalogList(const KADU10CatalogList&) = delete;
  KADU10CatalogList& operator=(const KADU10CatalogList&) = delete;

  bool Ready() const { return bReady_; }
  bool Append(const void* pItem, const char* psCaller) {
    oArray_.nGrowBy = std::max(oArray_.nGrowBy, oArray_.oAttr.nUsed);
    return oArray_.append(&oArray_, pItem, psCaller, __LINE__) == 1;
  }
  uint32_t Count() const { return oArray_.oAttr.nUsed; }
  template <class Item>
  Item* Items() {
    return static_cast<Item*>(oArray_.pArray);
  }
  // Sends the items (or only nCode when it is not 0), with the excluded count.
  void Answer(KADU10SESSION* pSession, uint32_t nCode, uint32_t nExcluded, const char* psCaller) {
    if (nCode != KADU10_SRVREP_OK) return KADU10Answer(pSession, nCode, psCaller);
    KADU10REP* pReply = pSession->getreplyarea2(pSession, &oArray_, KADU10_SRVREP_OK, psCaller, 1);
    bReady_ = false;
    if (pReply != nullptr) pReply->itemexcluded = nExcluded;
  }

 private:
  QELARRAY_CONTROL oArray_;
  bool bReady_ = false;
};

// One step of an index walk that also wants the primary key (pget), under
// the retry rule: 0, DB_NOTFOUND or the failure.
inline int KADU10CatalogIndexStep(KADU10DBCursor& oCursor, DB* pIndex, DBT* pKey, DBT* pPrimary, DBT* pData,
                                  uint32_t nFlag) {
  DBC* pCursor = oCursor.Get();
  return KADU10DBRetry(pIndex->get_env(pIndex),
                       [&]() -> int { return pCursor->pget(pCursor, pKey, pPrimary, pData, nFlag); });
}
