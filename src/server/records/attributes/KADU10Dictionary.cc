#include "records/attributes/KADU10Dictionary.h"

#include <syslog.h>

#include <cerrno>
#include <cstring>

#include "db/KADU10DB.h"
#include "db/KADU10DBRetry.h"

namespace {

void Close(DB** ppDB) {
  KADU10DBClose(*ppDB);
  *ppDB = nullptr;
}

// Looks the text up in the index, in pTxn or none; 0 with *pnToken set,
// DB_NOTFOUND or the failure. Only the record number is read.
int Find(DB* pIndex, DB_TXN* pTxn, const void* pText, uint32_t nLength, uint32_t* pnToken) {
  db_recno_t nRecord = 0;
  DBT oKey{};
  oKey.data = const_cast<void*>(pText);
  oKey.size = nLength;
  DBT oPKey{};
  oPKey.data = &nRecord;
  oPKey.ulen = sizeof(nRecord);
  oPKey.flags = DB_DBT_USERMEM;
  DBT oData{};
  oData.flags = DB_DBT_USERMEM | DB_DBT_PARTIAL;  // the text itself is the key: no need to read it
  const int nResult = pIndex->pget(pIndex, pTxn, &oKey, &oPKey, &oData, 0);
  if (nResult == 0) *pnToken = nRecord;
  return nResult;
}

uint32_t FindAlone(DB* pIndex, const void* pText, uint32_t nLength) {
  uint32_t nToken = 0;
  const int nResult =
      KADU10DBRetry(pIndex->get_env(pIndex), [&]() -> int { return Find(pIndex, nullptr, pText, nLength, &nToken); });
  return nResult == 0 ? nToken : 0;
}

// The search and the append in one transaction, so the text and its index
// entry are written together or not at all.
uint32_t Create(KADU10DICTIONARY_CONTROL* p, const void* pText, uint32_t nLength) {
  uint32_t nToken = 0;
  int nResult = 0;
  const KADU10DB_TXNEND nEnd = KADU10DBRedo(
      p->pDBControl->pEnv,
      [&](DB_TXN* pTxn) -> KADU10DB_ATTEMPT {
        nToken = 0;
        const int nFind = Find(p->pIndex, pTxn, pText, nLength, &nToken);
        if (nFind != DB_NOTFOUND) return {nFind, false};  // found (nothing to write), or failed
        db_recno_t nRecord = 0;
        DBT oKey{};
        oKey.data = &nRecord;
        oKey.ulen = sizeof(nRecord);
        oKey.flags = DB_DBT_USERMEM;
        DBT oData{};
        oData.data = const_cast<void*>(pText);
        oData.size = nLength;
        const int nPut = p->pDictionary->put(p->pDictionary, pTxn, &oKey, &oData, DB_APPEND);
        nToken = nPut == 0 ? nRecord : 0;
        return {nPut, nPut == 0};
      },
      &nResult);
  if (nEnd == KADU10DB_TXNEND::Committed) return nToken;
  if (nEnd == KADU10DB_TXNEND::Aborted && nResult == 0) return nToken;  // it was there already
  // Another thread added the same text first: the index refused a second
  // entry. Its token is the answer.
  if (nResult == DB_KEYEXIST) return FindAlone(p->pIndex, pText, nLength);
  syslog(LOG_ERR, "%s: %s (%s)", "KADU10DictionaryControl_Lookup", db_strerror(nResult), "Append");
  return 0;
}

}  // namespace

int KADU10DictionaryControl_Init(KADU10DICTIONARY_CONTROL* p, KADU10DB_CONTROL* pDB) {
  syslog(LOG_INFO, "Initiating Dictionary Subsystem");
  std::memset(p, 0, sizeof(*p));
  p->term = KADU10DictionaryControl_Term;
  p->lookup = KADU10DictionaryControl_Lookup;
  p->reverselookup = KADU10DictionaryControl_ReverseLookup;
  p->pDBControl = pDB;
  if ((p->pDictionary = pDB->open(pDB, nullptr, KADU10DB_ROW_DICTIONARY)) == nullptr ||
      (p->pIndex = pDB->open(pDB, nullptr, KADU10DB_ROW_DICTIONARYDATA)) == nullptr)
    return 0;
  return KADU10DBAssociate(pDB, p->pDictionary, p->pIndex, KADU10DictionaryControl_Callback,
                           pDB->nAssociateFlags | DB_IMMUTABLE_KEY) == 0
             ? 1
             : 0;
}

int KADU10DictionaryControl_Term(KADU10DICTIONARY_CONTROL* p) {
  syslog(LOG_INFO, "Terminating Dictionary Subsystem");
  // The index first: the primary must not outlive its association.
  Close(&p->pIndex);
  Close(&p->pDictionary);
  return 1;
}

uint32_t KADU10DictionaryControl_Lookup(KADU10DICTIONARY_CONTROL* p, const void* pText, uint32_t nLength,
                                        int bCreate) {
  if (nLength == 0 || pText == nullptr || p->pIndex == nullptr) return 0;
  if (!bCreate || KADU10DBIsReadOnly(p->pDictionary)) return FindAlone(p->pIndex, pText, nLength);
  return Create(p, pText, nLength);
}

int KADU10DictionaryControl_ReverseLookup(KADU10DICTIONARY_CONTROL* p, uint32_t nToken, char* psBuffer,
                                          uint32_t nBuffer) {
  if (psBuffer != nullptr) std::memset(psBuffer, 0, nBuffer);
  if (nToken == 0 || p->pDictionary == nullptr) return 0;
  DB* pDB = p->pDictionary;
  db_recno_t nRecord = nToken;
  // A partial read: a text longer than the buffer is cut, never refused.
  const int nResult = KADU10DBRetry(pDB->get_env(pDB), [&]() -> int {
    DBT oKey{};
    oKey.data = &nRecord;
    oKey.size = oKey.ulen = sizeof(nRecord);
    oKey.flags = DB_DBT_USERMEM;
    DBT oData{};
    oData.data = psBuffer;
    oData.ulen = oData.dlen = psBuffer != nullptr ? nBuffer : 0;
    oData.flags = DB_DBT_USERMEM | DB_DBT_PARTIAL;
    return pDB->get(pDB, nullptr, &oKey, &oData, 0);
  });
  return nResult == 0 ? 1 : 0;
}

int KADU10DictionaryControl_Callback(DB*, const DBT*, const DBT* pData, DBT* pResult) {
  if (pData->size == 0) return DB_DONOTINDEX;
  std::memset(pResult, 0, sizeof(*pResult));
  pResult->data = pData->data;
  pResult->size = pData->size;
  return 0;
}
