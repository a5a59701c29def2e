// The container registry's block. Until the area itself is built, its Init
// installs what a server without registered containers answers.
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

struct KADU10CONTAINER_CONTROL {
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
  // 1 cleared or not registered (*pnContainer 0), 0 still holds volumes or
  // the write failed.
  int (*remove)(KADU10CONTAINER_CONTROL* p, const KADUVOLSKey* pKey, uint32_t* pnContainer, DB_TXN* pTxn);
  // A renamed container keeps its number: 0 (also when not registered) or
  // the Berkeley DB error, in the rename's transaction.
  int (*rekey)(KADU10CONTAINER_CONTROL* p, const KADUVOLSKey* pOld, const KADUVOLSKey* pNew, DB_TXN* pTxn);
  // Moves the contents along with the container volume's new record; both
  // return the number of volumes in the container.
  uint32_t (*syncconfirm)(KADU10CONTAINER_CONTROL* p, uint32_t nContainer, KADU10CORE_CONTROL* pCore,
                          KADU10SESSION* pSession, DB_TXN* pTxn, const KADUVOLSEx* pContainer, int bLeave,
                          int bConfirm);
  uint32_t (*syncmove)(KADU10CONTAINER_CONTROL* p, uint32_t nContainer, KADU10CORE_CONTROL* pCore,
                       KADU10SESSION* pSession, DB_TXN* pTxn, const KADUVOLSEx* pContainer, int bMove);
};
static_assert(std::is_trivially_copyable_v<KADU10CONTAINER_CONTROL>);

int KADU10ContainerControl_Init(KADU10CONTAINER_CONTROL* p, KADU10DB_CONTROL* pDB, KADU10VOLUME_CONTROL* pVolume);
int KADU10ContainerControl_Term(KADU10CONTAINER_CONTROL* p);
