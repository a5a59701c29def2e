// The volume history area's block. Until the area itself is built, its Init
// installs what a server with the history switched off answers.
#pragma once

#include <db.h>

#include <cstdint>
#include <type_traits>

#include "kadu10/KADUVolume.h"

struct KADU10CORE_CONTROL;
struct KADU10DB_CONTROL;
struct KADU10SESSION;
struct QELARRAY_CONTROL;

struct KADU10TRACK_CONTROL {
  DB* pTrack;  // the history records; NULL while the area is switched off
  int (*term)(KADU10TRACK_CONTROL* p);
  // 0 written or excluded, else the Berkeley DB error. From and to may be
  // NULL; the record gives the stamp, consignment, dates and flags.
  int (*put)(KADU10TRACK_CONTROL* p, KADU10CORE_CONTROL* pCore, KADU10SESSION* pSession, uint32_t nEvent,
             const KADUVOLSKey* pKey, const KADUCOORD* pFrom, const KADUCOORD* pTo, const KADUVOLS* pRecord,
             DB_TXN* pTxn);
  // Appends the volume's history records to the array (its item size decides
  // how much of each is kept), deleting each when bDelete; 1 done, 0 no cursor.
  int (*list)(KADU10TRACK_CONTROL* p, QELARRAY_CONTROL* pArray, const KADUVOLSKey* pKey, DB_TXN* pTxn,
              DBC* pCursor, int bDelete);
};
static_assert(std::is_trivially_copyable_v<KADU10TRACK_CONTROL>);

int KADU10TrackControl_Init(KADU10CORE_CONTROL* pCore, KADU10TRACK_CONTROL* p, KADU10DB_CONTROL* pDB);
int KADU10TrackControl_Term(KADU10TRACK_CONTROL* p);
