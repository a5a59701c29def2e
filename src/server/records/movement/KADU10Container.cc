// The container registry: container numbers are queue record numbers, given
// by append and never reused; a removed registration stays as 18 zero bytes.
#include "records/movement/KADU10Container.h"

#include <syslog.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "QEL/QELArray.h"
#include "QEL/QELByteOrder.h"
#include "db/KADU10DB.h"
#include "db/KADU10DBRecordKey.h"
#include "db/KADU10DBRetry.h"
#include "inventory/volume/KADU10Volume.h"
#include "inventory/volume/KADU10VolumeIndex.h"

namespace {

constexpr KADUVOLSKey kRemoved = {};
constexpr size_t kBlockBytes = 64 * 1024;  // about 2,000 registrations a read

// Steps a cursor in the caller's transaction as it is (its owner redoes the
// work after a deadlock), outside one under the retry rule.
int Step(DBC* pCursor, DB_TXN* pTxn, DBT* pKey, DBT* pData, uint32_t nFlags) {
  if (pTxn != nullptr) return pCursor->get(pCursor, pKey, pData, nFlags);
  return KADU10DBRetry(pCursor->dbp->get_env(pCursor->dbp),
                       [&]() -> int { return pCursor->get(pCursor, pKey, pData, nFlags); });
}

// In a transaction the cursor reads committed records only and lets each
// go as it moves on: a walk of the whole registry would otherwise hold one
// lock per registration until the end of the add.
int OpenCursor(DB* pDB, DB_TXN* pTxn, DBC** ppCursor, const char* psCaller) {
  *ppCursor = nullptr;
  int nResult = EINVAL;
  if (pDB != nullptr && pTxn != nullptr) nResult = pDB->cursor(pDB, pTxn, ppCursor, DB_READ_COMMITTED);
  if (pDB != nullptr && pTxn == nullptr)
    nResult = KADU10DBRetry(pDB->get_env(pDB), [&]() -> int { return pDB->cursor(pDB, nullptr, ppCursor, 0); });
  if (nResult != 0) syslog(LOG_INFO, "%s: %s (%s)", psCaller, db_strerror(nResult), "Failed to create cursor");
  return nResult;
}

// The registration of oKey in a block of records read at once, 0 when none.
uint32_t Match(DBT* pBlock, const KADUVOLSKey& oKey) {
  void* p = nullptr;
  DB_MULTIPLE_INIT(p, pBlock);
  while (true) {
    db_recno_t nRecno = 0;
    void* pData = nullptr;
    uint32_t nLength = 0;
    DB_MULTIPLE_RECNO_NEXT(p, pBlock, nRecno, pData, nLength);
    if (p == nullptr) return 0;
    if (nLength == sizeof(oKey) && memcmp(pData, &oKey, sizeof(oKey)) == 0) return nRecno;
  }
}

// The walk passes over the holes an aborted append leaves: only the end of
// the queue ends it. Records are read a block at a time. 0 and the number
// (0 not registered), else the failure.
int Find(DB* pRegistry, DB_TXN* pTxn, const KADUVOLSKey& oKey, uint32_t* pnNumber) {
  *pnNumber = 0;
  DBC* pCursor = nullptr;
  if (int nOpen = OpenCursor(pRegistry, pTxn, &pCursor, "KADU10ContainerControl_Lookup"); nOpen != 0) return nOpen;
  std::vector<uint8_t> aBlock(kBlockBytes);
  int nResult = 0;
  while (*pnNumber == 0) {
    db_recno_t nRecno = 0;
    DBT k = KADU10DBUserMem(&nRecno, sizeof(nRecno));
    DBT d = KADU10DBUserMem(aBlock.data(), static_cast<uint32_t>(aBlock.size()));
    nResult = Step(pCursor, pTxn, &k, &d, DB_NEXT | DB_MULTIPLE_KEY);
    if (nResult != 0) break;
    *pnNumber = Match(&d, oKey);
  }
  pCursor->close(pCursor);
  return nResult == DB_NOTFOUND ? 0 : nResult;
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
  return p->pRegistry != nullptr ? 1 : 0;
}

int KADU10ContainerControl_Term(KADU10CONTAINER_CONTROL* p) {
  syslog(LOG_INFO, "Terminating Container Subsystem");
  KADU10DBClose(p->pRegistry);
  p->pRegistry = nullptr;
  return 1;
}

uint32_t KADU10ContainerControl_Lookup(KADU10CONTAINER_CONTROL* p, const KADUVOLSKey* pKey) {
  uint32_t nNumber = 0;
  if (p->pRegistry == nullptr) return 0;
  Find(p->pRegistry, nullptr, Padded(pKey), &nNumber);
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
  if (int nFind = Find(p->pRegistry, pTxn, oKey, &nNumber); nFind != 0) return nFind;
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
    if (int nFind = Find(p->pRegistry, pWork, oKey, &nNumber); nFind != 0 || nNumber == 0) return nFind;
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
  if (int nFind = Find(p->pRegistry, pTxn, Padded(pOld), &nNumber); nFind != 0 || nNumber == 0) return nFind;
  return PutNumber(p->pRegistry, pTxn, nNumber, Padded(pNew));
}
