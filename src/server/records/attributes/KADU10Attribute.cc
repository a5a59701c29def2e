/*
 * Stores and reads volume attributes and each customer's attribute-type table in the Berkeley DB
 * rows that Init opens. Init also binds the index row to the attribute row through the key
 * extractor, so the database updates the index on every attribute write. Init must succeed before
 * any other call: each call takes its handle from the block and answers 0 or EINVAL when that
 * handle is NULL. Keys come from KADU10Attribute_Key as fixed-width, NUL-padded fields plus a
 * little-endian number. Calls given a caller's transaction run once; without one they go through
 * KADU10DBRetry or KADU10DBRetryWrite.
 */
#include "records/attributes/KADU10Attribute.h"

#include <syslog.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "QEL/QELByteOrder.h"
#include "db/KADU10DB.h"
#include "db/KADU10DBRecordKey.h"
#include "db/KADU10DBRetry.h"
#include "kadu10/KADU10Codes.h"
#include "records/attributes/KADU10AttributeIndex.h"

namespace {

// Clearing the pointer after the close lets the getters' NULL checks answer 0 or EINVAL after
// Term.
void Close(DB** ppDB) {
  KADU10DBClose(*ppDB);
  *ppDB = nullptr;
}

// Zero-fills the field, then copies at most nWidth bytes, so short text is NUL-padded and
// full-width text has no terminator; e.g. "AB" in 4 bytes gives A,B,0,0 and "ABCDE" gives A,B,C,D.
// NULL text leaves the field all zero.
void CopyField(char* pField, size_t nWidth, const char* psText) {
  std::memset(pField, 0, nWidth);
  if (psText != nullptr) std::memcpy(pField, psText, strnlen(psText, nWidth));
}

// A call in the caller's transaction is not retried: its owner redoes the work.
template <class Call>
int InTxnOrRetried(DB* pDB, DB_TXN* pTxn, Call&& call) {
  if (pTxn != nullptr) return call();
  return KADU10DBRetry(pDB->get_env(pDB), call);
}

}  // namespace

KADUATTRIBUTEKEY KADU10Attribute_Key(const char* psCustomerID, const char* psMediaID, const char* psSerial,
                                     uint32_t nNumber) {
  // Value-initialised, so bytes that no field covers are zero and two equal keys have equal bytes.
  KADUATTRIBUTEKEY o{};
  CopyField(o.volume.customerID, sizeof(o.volume.customerID), psCustomerID);
  CopyField(o.volume.mediaID, sizeof(o.volume.mediaID), psMediaID);
  CopyField(o.volume.volumeID, sizeof(o.volume.volumeID), psSerial);
  // The number is stored little-endian on every host, so one number always gives the same key
  // bytes.
  o.number = htole32(nNumber);
  return o;
}

uint32_t KADU10Attribute_ValueLength(const KADUATTRIBUTE& oRecord) {
  // strnlen stops at the field width, so a value with no NUL counts as the full field.
  return static_cast<uint32_t>(strnlen(oRecord.value, sizeof(oRecord.value)));
}

int KADU10AttributeControl_Init(KADU10ATTRIBUTE_CONTROL* p, KADU10DB_CONTROL* pDB,
                                KADU10DICTIONARY_CONTROL* pDictionary) {
  syslog(LOG_INFO, "Initiating Volume Attribute Subsystem");
  std::memset(p, 0, sizeof(*p));
  p->term = KADU10AttributeControl_Term;
  p->get = KADU10AttributeControl_Get;
  p->put = KADU10AttributeControl_Put;
  p->remove = KADU10AttributeControl_Remove;
  p->gettype = KADU10AttributeControl_GetType;
  p->puttype = KADU10AttributeControl_PutType;
  p->inittype = KADU10AttributeControl_InitType;
  p->pDBControl = pDB;
  p->pDictionary = pDictionary;
  // The index can only be associated once both it and the attribute row are open, hence this
  // order. A failure answers 0 and leaves any handles already opened in the block.
  if ((p->pAttribute = pDB->open(pDB, nullptr, KADU10DB_ROW_ATTRIBUTE)) == nullptr ||
      (p->pIndex = pDB->open(pDB, nullptr, KADU10DB_ROW_ATTRIBUTEAIX)) == nullptr ||
      KADU10DBAssociate(pDB, p->pAttribute, p->pIndex, KADU10AttributeControlControl_AIXCallBack,
                        pDB->nAssociateFlags) != 0 ||
      (p->pType = pDB->open(pDB, nullptr, KADU10DB_ROW_ATTRIBUTETYPE)) == nullptr)
    return 0;
  // The history row is opened last; once the others succeed, its open alone decides whether Init
  // answers 1 or 0.
  p->pHistory = pDB->open(pDB, nullptr, KADU10DB_ROW_ATTRIBUTEHISTORY);
  return p->pHistory != nullptr ? 1 : 0;
}

int KADU10AttributeControl_Term(KADU10ATTRIBUTE_CONTROL* p) {
  syslog(LOG_INFO, "Terminating Volume Attribute Subsystem");
  // The index before its primary.
  Close(&p->pIndex);
  Close(&p->pAttribute);
  Close(&p->pType);
  Close(&p->pHistory);
  return 1;
}

int KADU10AttributeControl_Get(KADU10ATTRIBUTE_CONTROL* p, const char* psCustomerID, const char* psMediaID,
                               const char* psSerial, uint32_t nNumber, void* pRecord, DB_TXN* pTxn) {
  KADUATTRIBUTE oScratch;
  // With no caller record, the read goes into a local scratch record, so the call still works as
  // an existence check.
  auto* pOut = pRecord != nullptr ? static_cast<KADUATTRIBUTE*>(pRecord) : &oScratch;
  // The record is zeroed before the read, so a shorter stored record comes back zero-padded.
  std::memset(pOut, 0, sizeof(*pOut));
  DB* pDB = p->pAttribute;
  if (pDB == nullptr) return 0;
  KADUATTRIBUTEKEY oKeyData = KADU10Attribute_Key(psCustomerID, psMediaID, psSerial, nNumber);
  const int nResult = InTxnOrRetried(pDB, pTxn, [&]() -> int {
    DBT oKey = KADU10DBUserMem(&oKeyData, sizeof(oKeyData));
    DBT oData = KADU10DBUserMem(pOut, sizeof(*pOut));
    return pDB->get(pDB, pTxn, &oKey, &oData, 0);
  });
  // Any failure, DB_NOTFOUND included, leaves the caller an all-zero record and answers 0. The
  // Berkeley DB code is not passed on.
  if (nResult != 0) std::memset(pOut, 0, sizeof(*pOut));
  return nResult == 0 ? 1 : 0;
}

int KADU10AttributeControl_Remove(KADU10ATTRIBUTE_CONTROL* p, const char* psCustomerID, const char* psMediaID,
                                  const char* psSerial, uint32_t nNumber, DB_TXN* pTxn) {
  DB* pDB = p->pAttribute;
  if (pDB == nullptr) return EINVAL;
  // Both refusals come before any database call, so nothing is retried.
  if (KADU10DBIsReadOnly(pDB)) return KADU10DB_READONLY_ERROR;
  KADUATTRIBUTEKEY oKeyData = KADU10Attribute_Key(psCustomerID, psMediaID, psSerial, nNumber);
  return InTxnOrRetried(pDB, pTxn, [&]() -> int {
    DBT oKey = KADU10DBUserMem(&oKeyData, sizeof(oKeyData));
    return pDB->del(pDB, pTxn, &oKey, 0);
  });
}

int KADU10AttributeControl_GetType(KADU10ATTRIBUTE_CONTROL* p, const char* psCustomerID, KADUATTRIBUTETYPES* pTable) {
  KADUATTRIBUTETYPES* pOut = pTable;
  // With no caller table, a heap scratch table takes the read and is freed on return.
  std::unique_ptr<KADUATTRIBUTETYPES> pScratch;
  if (pOut == nullptr) {
    pScratch = std::make_unique<KADUATTRIBUTETYPES>();
    pOut = pScratch.get();
  }
  std::memset(pOut, 0, sizeof(*pOut));
  DB* pDB = p->pType;
  if (pDB == nullptr) return 0;
  // The key is the Customer-ID's 4 bytes, NUL-padded, with no terminator.
  char sKey[4];
  CopyField(sKey, sizeof(sKey), psCustomerID);
  // This read never joins a caller's transaction and is always retried.
  const int nResult = KADU10DBRetry(pDB->get_env(pDB), [&]() -> int {
    DBT oKey = KADU10DBUserMem(sKey, sizeof(sKey));
    DBT oData = KADU10DBUserMem(pOut, sizeof(*pOut));
    return pDB->get(pDB, nullptr, &oKey, &oData, 0);
  });
  if (nResult != 0) {
    std::memset(pOut, 0, sizeof(*pOut));
    return 0;
  }
  // Every successful read overwrites the stored numbers of all entries but the last: with 200
  // types, entry 0 becomes 1 and entry 198 becomes 199, and entry 199 keeps what was stored.
  for (uint32_t i = 0; i + 1 < KADUATTRIBUTE_TYPES; ++i) pOut->entry[i].number = static_cast<uint8_t>(i + 1);
  return 1;
}

namespace {

// In pTxn, whose owner redoes it after a deadlock, or on its own.
int StoreType(KADU10ATTRIBUTE_CONTROL* p, const char* psCustomerID, const KADUATTRIBUTETYPES* pTable,
              uint32_t nFlags, DB_TXN* pTxn = nullptr) {
  // The same checks as Remove, in the same order, all before any write: EINVAL without a handle,
  // then the read-only error.
  DB* pDB = p->pType;
  if (pDB == nullptr) return EINVAL;
  if (KADU10DBIsReadOnly(pDB)) return KADU10DB_READONLY_ERROR;
  char sKey[4];
  CopyField(sKey, sizeof(sKey), psCustomerID);
  auto put = [&]() -> int {
    DBT oKey = KADU10DBUserMem(sKey, sizeof(sKey));
    DBT oData = KADU10DBUserMem(const_cast<KADUATTRIBUTETYPES*>(pTable), sizeof(*pTable));
    return pDB->put(pDB, pTxn, &oKey, &oData, nFlags);
  };
  // nFlags passes straight through, so PutType replaces any table, while InitType's DB_NOOVERWRITE
  // makes an existing table answer DB_KEYEXIST.
  return pTxn != nullptr ? put() : KADU10DBRetryWrite(pDB->get_env(pDB), put);
}

}  // namespace

int KADU10AttributeControl_PutType(KADU10ATTRIBUTE_CONTROL* p, const char* psCustomerID,
                                   const KADUATTRIBUTETYPES* pTable) {
  return StoreType(p, psCustomerID, pTable, 0);
}

uint32_t KADU10AttributeControl_InitType(KADU10ATTRIBUTE_CONTROL* p, DB_TXN* pTxn, const char* psCustomerID,
                                         int* pnDBResult) {
  // make_unique value-initialises the table, so every byte is zero.
  auto pEmpty = std::make_unique<KADUATTRIBUTETYPES>();
  const int nResult = StoreType(p, psCustomerID, pEmpty.get(), DB_NOOVERWRITE, pTxn);
  // DB_KEYEXIST counts as success, so an existing customer table is left untouched.
  if (nResult == 0 || nResult == DB_KEYEXIST) return KADU10_SRVREP_OK;
  if (pnDBResult != nullptr) *pnDBResult = nResult;
  // A deadlock is not logged; the caller still gets its code through *pnDBResult and the
  // write-failed reply.
  if (!KADU10DBIsDeadlock(nResult))
    syslog(LOG_ERR, "%s: %s (%s)", "KADU10AttributeControl_InitType", db_strerror(nResult), "Put failed");
  return KADU10_SRVREP_DB_WRITE_FAILED;
}
