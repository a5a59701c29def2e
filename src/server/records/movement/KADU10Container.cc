// The container registry: container numbers are queue record numbers, given
// by append and never reused; a removed registration stays as 18 zero bytes.
// A key's number is found through the registry's index, never by a walk of
// the registry, which only grows.
#include "records/movement/KADU10Container.h"

#include <endian.h>
#include <syslog.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "QEL/QELArray.h"
#include "QEL/QELByteOrder.h"
#include "db/KADU10DB.h"
#include "db/KADU10DBRecordKey.h"
#include "db/KADU10DBRetry.h"
#include "inventory/volume/KADU10Volume.h"
#include "inventory/volume/KADU10VolumeIndex.h"

namespace {

constexpr KADUVOLSKey kRemoved = {};

// In a transaction the cursor reads committed records only and lets each
// go as it moves on: a walk of a container's contents would otherwise hold
// one lock per volume until the end of the write.
int OpenCursor(DB* pDB, DB_TXN* pTxn, DBC** ppCursor, const char* psCaller) {
  *ppCursor = nullptr;
  int nResult = EINVAL;
  if (pDB != nullptr && pTxn != nullptr) nResult = pDB->cursor(pDB, pTxn, ppCursor, DB_READ_COMMITTED);
  if (pDB != nullptr && pTxn == nullptr)
    nResult = KADU10DBRetry(pDB->get_env(pDB), [&]() -> int { return pDB->cursor(pDB, nullptr, ppCursor, 0); });
  if (nResult != 0) syslog(LOG_INFO, "%s: %s (%s)", psCaller, db_strerror(nResult), "Failed to create cursor");
  return nResult;
}

// The lowest number registered under oKey (0 when none): the first entry
// of the index at or after the key with number 0. In the caller's
// transaction as it is (its owner redoes the work after a deadlock),
// outside one under the retry rule, the cursor closed before any pause.
// 0 and the number, else the failure.
int Find(DB* pIndex, DB_TXN* pTxn, const KADUVOLSKey& oKey, uint32_t* pnNumber) {
  *pnNumber = 0;
  if (pIndex == nullptr) return EINVAL;
  auto read = [&]() -> int {
    *pnNumber = 0;
    DBC* pCursor = nullptr;
    if (int nOpen = pIndex->cursor(pIndex, pTxn, &pCursor, 0); nOpen != 0) return nOpen;
    KADU10CONTAINER_INDEXKEY oAt{oKey, {}};
    DBT k = KADU10DBUserMem(&oAt, sizeof(oAt));
    DBT d{};  // the registration itself is not read
    d.flags = DB_DBT_USERMEM | DB_DBT_PARTIAL;
    const int nResult = pCursor->get(pCursor, &k, &d, DB_SET_RANGE);
    pCursor->close(pCursor);
    if (nResult == 0 && k.size == sizeof(oAt) && memcmp(&oAt.key, &oKey, sizeof(oKey)) == 0) {
      uint32_t nNumber = 0;
      memcpy(&nNumber, oAt.aNumber, sizeof(nNumber));
      *pnNumber = be32toh(nNumber);
    }
    return nResult == DB_NOTFOUND ? 0 : nResult;
  };
  return pTxn != nullptr ? read() : KADU10DBRetry(pIndex->get_env(pIndex), read);
}

int PutNumber(DB* pRegistry, DB_TXN* pTxn, uint32_t nNumber, const KADUVOLSKey& oKey) {
  db_recno_t nRecno = nNumber;
  KADUVOLSKey oData = oKey;
  DBT k = KADU10DBUserMem(&nRecno, sizeof(nRecno));
  DBT d = KADU10DBUserMem(&oData, sizeof(oData));
  return pRegistry->put(pRegistry, pTxn, &k, &d, 0);
}

// Runs work(txn) in pTxn when given, else in a transaction of its own that is
// redone after a deadlock.
template <class Work>
int InTransaction(DB* pRegistry, DB_TXN* pTxn, Work&& work) {
  if (pRegistry == nullptr) return EINVAL;
  if (pTxn != nullptr) return work(pTxn);
  int nResult = 0;
  KADU10DBRedo(
      pRegistry->get_env(pRegistry),
      [&](DB_TXN* pOwn) -> KADU10DB_ATTEMPT {
        const int n = work(pOwn);
        return {n, n == 0};
      },
      &nResult);
  return nResult;
}

KADUVOLSKey Padded(const KADUVOLSKey* pKey) {
  KADUVOLSKey o;
  KADU10VolumeCopyID(o.customerID, pKey->customerID, sizeof(o.customerID));
  KADU10VolumeCopyID(o.mediaID, pKey->mediaID, sizeof(o.mediaID));
  KADU10VolumeCopyID(o.volumeID, pKey->volumeID, sizeof(o.volumeID));
  return o;
}

}  // namespace

int KADU10ContainerControl_Init(KADU10CONTAINER_CONTROL* p, KADU10DB_CONTROL* pDB, KADU10VOLUME_CONTROL* pVolume) {
  syslog(LOG_INFO, "Initiating Container Subsystem");
  memset(p, 0, sizeof(*p));
  p->pVolume = pVolume;
  p->term = KADU10ContainerControl_Term;
  p->lookup = KADU10ContainerControl_Lookup;
  p->countcontents = KADU10ContainerControl_CountContents;
  p->add = KADU10ContainerControl_Add;
  p->remove = KADU10ContainerControl_Remove;
  p->rekey = KADU10ContainerControl_Rekey;
  p->addin = KADU10ContainerControl_AddIn;
  p->syncconfirm = KADU10ContainerControl_SyncConfirm;
  p->syncmove = KADU10ContainerControl_SyncMove;
  p->pRegistry = pDB->open(pDB, nullptr, KADU10DB_ROW_CONTAINER);
  p->pIndex = pDB->open(pDB, nullptr, KADU10DB_ROW_CONTAINERKEY);
  if (p->pRegistry != nullptr && p->pIndex != nullptr &&
      KADU10DBAssociate(pDB, p->pRegistry, p->pIndex, KADU10ContainerControl_KeyCallBack, pDB->nAssociateFlags) == 0)
    return 1;
  // A registry whose index is not kept with it must not be written.
  KADU10ContainerControl_Term(p);
  return 0;
}

int KADU10ContainerControl_Term(KADU10CONTAINER_CONTROL* p) {
  syslog(LOG_INFO, "Terminating Container Subsystem");
  // The index first: the primary must not outlive its association.
  KADU10DBClose(p->pIndex);
  p->pIndex = nullptr;
  KADU10DBClose(p->pRegistry);
  p->pRegistry = nullptr;
  return 1;
}

int KADU10ContainerControl_KeyCallBack(DB*, const DBT* pKey, const DBT* pData, DBT* pResult) {
  if (pKey->size != sizeof(db_recno_t) || pData->size != sizeof(KADUVOLSKey) ||
      memcmp(pData->data, &kRemoved, sizeof(kRemoved)) == 0)
    return DB_DONOTINDEX;
  auto* pIndexKey = static_cast<KADU10CONTAINER_INDEXKEY*>(std::malloc(sizeof(KADU10CONTAINER_INDEXKEY)));
  if (pIndexKey == nullptr) return ENOMEM;
  db_recno_t nRecno = 0;
  memcpy(&nRecno, pKey->data, sizeof(nRecno));
  memcpy(&pIndexKey->key, pData->data, sizeof(pIndexKey->key));
  const uint32_t nNumber = htobe32(nRecno);
  memcpy(pIndexKey->aNumber, &nNumber, sizeof(pIndexKey->aNumber));
  memset(pResult, 0, sizeof(*pResult));
  pResult->data = pIndexKey;
  pResult->size = sizeof(KADU10CONTAINER_INDEXKEY);
  pResult->flags = DB_DBT_APPMALLOC;
  return 0;
}

uint32_t KADU10ContainerControl_Lookup(KADU10CONTAINER_CONTROL* p, const KADUVOLSKey* pKey) {
  uint32_t nNumber = 0;
  Find(p->pIndex, nullptr, Padded(pKey), &nNumber);
  return nNumber;
}

uint32_t KADU10ContainerControl_CountContentsIn(KADU10CONTAINER_CONTROL* p, uint32_t nContainer,
                                                QELARRAY_CONTROL* pArray, DB_TXN* pTxn, int* pnResult) {
  *pnResult = 0;
  if (nContainer == 0) return 0;
  DB* pIndex = p->pVolume != nullptr ? p->pVolume->pContainer : nullptr;
  DBC* pCursor = nullptr;
  if (int nOpen = OpenCursor(pIndex, pTxn, &pCursor, "KADU10ContainerControl_CountContents"); nOpen != 0) {
    *pnResult = nOpen;
    return 0;
  }
  uint32_t nKey = htole32(nContainer);
  KADUVOLSKey oPrimary{};
  DBT k = KADU10DBUserMem(&nKey, sizeof(nKey));
  DBT pk = KADU10DBUserMem(&oPrimary, sizeof(oPrimary));
  DBT d{};
  d.flags = DB_DBT_USERMEM | DB_DBT_PARTIAL;
  int nResult = 0;
  if (pTxn != nullptr)
    nResult = pCursor->pget(pCursor, &k, &pk, &d, DB_SET);
  else
    nResult = KADU10DBRetry(pIndex->get_env(pIndex), [&]() -> int { return pCursor->pget(pCursor, &k, &pk, &d, DB_SET); });
  db_recno_t nCount = 0;
  if (nResult == 0 && pArray == nullptr) nResult = pCursor->count(pCursor, &nCount, 0);
  while (nResult == 0 && pArray != nullptr) {
    if (pArray->append(pArray, &oPrimary, "KADU10ContainerControl_CountContents", __LINE__) != 1) {
      nResult = ENOMEM;
      break;
    }
    if (pTxn != nullptr)
      nResult = pCursor->pget(pCursor, &k, &pk, &d, DB_NEXT_DUP);
    else
      nResult = KADU10DBRetry(pIndex->get_env(pIndex),
                              [&]() -> int { return pCursor->pget(pCursor, &k, &pk, &d, DB_NEXT_DUP); });
  }
  pCursor->close(pCursor);
  if (nResult != 0 && nResult != DB_NOTFOUND) *pnResult = nResult;
  return pArray != nullptr ? pArray->oAttr.nUsed : nCount;
}

uint32_t KADU10ContainerControl_CountContents(KADU10CONTAINER_CONTROL* p, uint32_t nContainer,
                                              QELARRAY_CONTROL* pArray) {
  int nResult = 0;
  return KADU10ContainerControl_CountContentsIn(p, nContainer, pArray, nullptr, &nResult);
}

int KADU10ContainerControl_AddIn(KADU10CONTAINER_CONTROL* p, const KADUVOLSKey* pKey, uint32_t* pnContainer,
                                 DB_TXN* pTxn) {
  if (p->pRegistry == nullptr) return EINVAL;
  const KADUVOLSKey oKey = Padded(pKey);
  uint32_t nNumber = 0;
  if (int nFind = Find(p->pIndex, pTxn, oKey, &nNumber); nFind != 0) return nFind;
  if (nNumber == 0) {
    db_recno_t nRecno = 0;
    KADUVOLSKey oData = oKey;
    DBT k = KADU10DBUserMem(&nRecno, sizeof(nRecno));
    DBT d = KADU10DBUserMem(&oData, sizeof(oData));
    if (int nPut = p->pRegistry->put(p->pRegistry, pTxn, &k, &d, DB_APPEND); nPut != 0) return nPut;
    nNumber = nRecno;
  }
  *pnContainer = nNumber;
  return 0;
}

int KADU10ContainerControl_Add(KADU10CONTAINER_CONTROL* p, const KADUVOLSKey* pKey, uint32_t* pnContainer,
                               DB_TXN* pTxn) {
  uint32_t nNumber = 0;
  const int nResult = InTransaction(p->pRegistry, pTxn, [&](DB_TXN* pWork) -> int {
    return KADU10ContainerControl_AddIn(p, pKey, &nNumber, pWork);
  });
  if (nResult != 0) return 0;
  *pnContainer = nNumber;
  return 1;
}

int KADU10ContainerControl_Remove(KADU10CONTAINER_CONTROL* p, const KADUVOLSKey* pKey, uint32_t* pnContainer,
                                  DB_TXN* pTxn) {
  const KADUVOLSKey oKey = Padded(pKey);
  const int nResult = InTransaction(p->pRegistry, pTxn, [&](DB_TXN* pWork) -> int {
    uint32_t nNumber = 0;
    if (int nFind = Find(p->pIndex, pWork, oKey, &nNumber); nFind != 0 || nNumber == 0) return nFind;
    int nCount = 0;
    const uint32_t nContents = KADU10ContainerControl_CountContentsIn(p, nNumber, nullptr, pWork, &nCount);
    if (nCount != 0) return nCount;
    if (nContents != 0) return DB_KEYEXIST;  // still holds volumes: nothing changes
    return PutNumber(p->pRegistry, pWork, nNumber, kRemoved);
  });
  if (nResult != 0) return 0;
  *pnContainer = 0;
  return 1;
}

int KADU10ContainerControl_Rekey(KADU10CONTAINER_CONTROL* p, const KADUVOLSKey* pOld, const KADUVOLSKey* pNew,
                                 DB_TXN* pTxn) {
  if (p->pRegistry == nullptr) return 0;
  uint32_t nNumber = 0;
  if (int nFind = Find(p->pIndex, pTxn, Padded(pOld), &nNumber); nFind != 0 || nNumber == 0) return nFind;
  return PutNumber(p->pRegistry, pTxn, nNumber, Padded(pNew));
}
