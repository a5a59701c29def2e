// The container registry (row 12): the container volumes by number, found
// by their keys through its index (row 69). The volumes inside a container
// carry its number in containerno and are found through the volume area's
// container index (row 52).
#pragma once

#include <db.h>

#include <cstdint>
#include <type_traits>

#include "kadu10/KADUVolume.h"

struct KADU10CORE_CONTROL;
struct KADU10DB_CONTROL;
struct KADU10SESSION;
struct KADU10VOLUME_CONTROL;
struct QELARRAY_CONTROL;

inline constexpr uint32_t KADU10DB_ROW_CONTAINER = 12;
inline constexpr uint32_t KADU10DB_ROW_CONTAINERKEY = 69;

// The registry index's key: the registration's volume key, then its number
// big-endian, so that the registrations of a key (a rename may leave two)
// sort lowest number first, as a walk of the registry meets them, and each
// is found and put in O(log n). A removed registration has no entry.
struct KADU10CONTAINER_INDEXKEY {
  KADUVOLSKey key;
  uint8_t aNumber[4];
};
static_assert(sizeof(KADU10CONTAINER_INDEXKEY) == 22);

struct KADU10CONTAINER_CONTROL {
  DB* pRegistry;                  // row 12
  DB* pIndex;                     // row 69, associated with the registry
  KADU10VOLUME_CONTROL* pVolume;  // its container index
  int (*term)(KADU10CONTAINER_CONTROL* p);
  // The volume's container number, 0 when it is not registered.
  uint32_t (*lookup)(KADU10CONTAINER_CONTROL* p, const KADUVOLSKey* pKey);
  // Volumes whose container number is nContainer; with an array (18-byte
  // items) their keys are appended and the array's count returned.
  uint32_t (*countcontents)(KADU10CONTAINER_CONTROL* p, uint32_t nContainer, QELARRAY_CONTROL* pArray);
  // 1 registered (the existing or new number in *pnContainer), 0 write
  // failed. In pTxn when given (a volume add registers inside its own
  // transaction, so a failed add leaves no registration), else on its own.
  int (*add)(KADU10CONTAINER_CONTROL* p, const KADUVOLSKey* pKey, uint32_t* pnContainer, DB_TXN* pTxn);
  // Add inside the caller's transaction, for a volume add: 0 or the Berkeley
  // DB result, which the owner of the transaction acts on (a deadlock redoes
  // the add).
  int (*addin)(KADU10CONTAINER_CONTROL* p, const KADUVOLSKey* pKey, uint32_t* pnContainer, DB_TXN* pTxn);
  // 1 cleared or not registered (*pnContainer 0), 0 still holds volumes or
  // the write failed.
  int (*remove)(KADU10CONTAINER_CONTROL* p, const KADUVOLSKey* pKey, uint32_t* pnContainer, DB_TXN* pTxn);
  // A renamed container keeps its number: 0 (also when not registered) or
  // the Berkeley DB error, in the rename's transaction.
  int (*rekey)(KADU10CONTAINER_CONTROL* p, const KADUVOLSKey* pOld, const KADUVOLSKey* pNew, DB_TXN* pTxn);
  // Carry the container volume's confirm or move into the volumes inside it,
  // in the container update's transaction; both return the number of volumes
  // in the container. *pnDBResult: 0, or the Berkeley DB failure that must
  // fail the whole container update.
  uint32_t (*syncconfirm)(KADU10CONTAINER_CONTROL* p, uint32_t nContainer, KADU10CORE_CONTROL* pCore,
                          KADU10SESSION* pSession, DB_TXN* pTxn, const KADUVOLSEx* pContainer, int bLeave,
                          int bConfirm, int* pnDBResult);
  uint32_t (*syncmove)(KADU10CONTAINER_CONTROL* p, uint32_t nContainer, KADU10CORE_CONTROL* pCore,
                       KADU10SESSION* pSession, DB_TXN* pTxn, const KADUVOLSEx* pContainer, int bMove,
                       int* pnDBResult);
};
static_assert(std::is_trivially_copyable_v<KADU10CONTAINER_CONTROL>);

// Opens the registry and its index and associates them (filling an index
// that is missing or was cut short); 0, with nothing left open, when any of
// that fails.
int KADU10ContainerControl_Init(KADU10CONTAINER_CONTROL* p, KADU10DB_CONTROL* pDB, KADU10VOLUME_CONTROL* pVolume);
int KADU10ContainerControl_Term(KADU10CONTAINER_CONTROL* p);
uint32_t KADU10ContainerControl_Lookup(KADU10CONTAINER_CONTROL* p, const KADUVOLSKey* pKey);
uint32_t KADU10ContainerControl_CountContents(KADU10CONTAINER_CONTROL* p, uint32_t nContainer,
                                              QELARRAY_CONTROL* pArray);
// As CountContents, in pTxn when given; *pnResult the walk's failure, 0 none.
uint32_t KADU10ContainerControl_CountContentsIn(KADU10CONTAINER_CONTROL* p, uint32_t nContainer,
                                                QELARRAY_CONTROL* pArray, DB_TXN* pTxn, int* pnResult);
int KADU10ContainerControl_Add(KADU10CONTAINER_CONTROL* p, const KADUVOLSKey* pKey, uint32_t* pnContainer,
                               DB_TXN* pTxn);
int KADU10ContainerControl_Remove(KADU10CONTAINER_CONTROL* p, const KADUVOLSKey* pKey, uint32_t* pnContainer,
                                  DB_TXN* pTxn);
int KADU10ContainerControl_AddIn(KADU10CONTAINER_CONTROL* p, const KADUVOLSKey* pKey, uint32_t* pnContainer,
                                 DB_TXN* pTxn);
uint32_t KADU10ContainerControl_SyncConfirm(KADU10CONTAINER_CONTROL* p, uint32_t nContainer, KADU10CORE_CONTROL* pCore,
                                            KADU10SESSION* pSession, DB_TXN* pTxn, const KADUVOLSEx* pContainer,
                                            int bLeave, int bConfirm, int* pnDBResult);
uint32_t KADU10ContainerControl_SyncMove(KADU10CONTAINER_CONTROL* p, uint32_t nContainer, KADU10CORE_CONTROL* pCore,
                                         KADU10SESSION* pSession, DB_TXN* pTxn, const KADUVOLSEx* pContainer,
                                         int bMove, int* pnDBResult);
int KADU10ContainerControl_Rekey(KADU10CONTAINER_CONTROL* p, const KADUVOLSKey* pOld, const KADUVOLSKey* pNew,
                                 DB_TXN* pTxn);

// Key extractor of the registry's index (KADU10CONTAINER_INDEXKEY).
int KADU10ContainerControl_KeyCallBack(DB* pSecondary, const DBT* pKey, const DBT* pData, DBT* pResult);
