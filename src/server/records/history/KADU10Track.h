// The volume history area: one record per event of a volume (row 67, sorted
// duplicates under the volume key), written by the volume area inside the
// transaction of each volume change. -H switches it off ("#CyLzRiB") or
// names the customers whose events are not recorded.
#pragma once

#include <db.h>

#include <cstdint>
#include <type_traits>

#include "kadu10/KADUHistory.h"
#include "kadu10/KADUVolume.h"

struct KADU10CORE_CONTROL;
struct KADU10DB_CONTROL;
struct KADU10SESSION;
struct QELARRAY_CONTROL;

inline constexpr uint32_t KADU10DB_ROW_HISTORY = 67;
// The -H value that switches history off.
inline constexpr const char* KADU10TRACK_OFF = "#CyLzRiB";

struct KADU10TRACK_CONTROL {
  const char* psFilter;  // -H: customers whose events are not recorded; may be NULL
  DB* pTrack;            // the history records
  int (*term)(KADU10TRACK_CONTROL* p);
  // 0 written or excluded, else the Berkeley DB error (a deadlock in pTxn
  // goes back to the transaction's owner). From and to may be NULL; the
  // record gives the stamp, consignment, move date, container and flags.
  int (*put)(KADU10TRACK_CONTROL* p, KADU10CORE_CONTROL* pCore, KADU10SESSION* pSession, uint32_t nEvent,
             const KADUVOLSKey* pKey, const KADUCOORD* pFrom, const KADUCOORD* pTo, const KADUVOLS* pRecord,
             DB_TXN* pTxn);
  // Appends the volume's history records to the array in history order (its
  // item size decides how much of each is kept), deleting each when bDelete.
  // 0 done, else the failing step's Berkeley DB result (ENOMEM: the array
  // could not grow), a deadlock inside pTxn included, so that the
  // transaction's owner aborts and redoes its change. Outside a transaction
  // deadlocks are retried. A cursor handed in stays open.
  int (*list)(KADU10TRACK_CONTROL* p, QELARRAY_CONTROL* pArray, const KADUVOLSKey* pKey, DB_TXN* pTxn,
              DBC* pCursor, int bDelete);
  // Appends the 10-byte Volume-ID of every volume of the customer and media
  // type (8 bytes) that has history, once each, in key order. 1 done, 0 a
  // failing step.
  int (*listlibrary)(KADU10TRACK_CONTROL* p, QELARRAY_CONTROL* pArray, const char* psCustomerMedia, DBC* pCursor);
};
static_assert(std::is_trivially_copyable_v<KADU10TRACK_CONTROL>);

// 0 (nothing open) when the history database cannot be opened: the server
// does not start without it.
int KADU10TrackControl_Init(KADU10CORE_CONTROL* pCore, KADU10TRACK_CONTROL* p, KADU10DB_CONTROL* pDB);
int KADU10TrackControl_Term(KADU10TRACK_CONTROL* p);

int KADU10TrackControl_Put(KADU10TRACK_CONTROL* p, KADU10CORE_CONTROL* pCore, KADU10SESSION* pSession,
                           uint32_t nEvent, const KADUVOLSKey* pKey, const KADUCOORD* pFrom, const KADUCOORD* pTo,
                           const KADUVOLS* pRecord, DB_TXN* pTxn);
int KADU10TrackControl_Put_Dummy(KADU10TRACK_CONTROL* p, KADU10CORE_CONTROL* pCore, KADU10SESSION* pSession,
                                 uint32_t nEvent, const KADUVOLSKey* pKey, const KADUCOORD* pFrom,
                                 const KADUCOORD* pTo, const KADUVOLS* pRecord, DB_TXN* pTxn);
int KADU10TrackControl_List(KADU10TRACK_CONTROL* p, QELARRAY_CONTROL* pArray, const KADUVOLSKey* pKey, DB_TXN* pTxn,
                            DBC* pCursor, int bDelete);
int KADU10TrackControl_ListLibrary(KADU10TRACK_CONTROL* p, QELARRAY_CONTROL* pArray, const char* psCustomerMedia,
                                   DBC* pCursor);

// History order: the stamp's seconds, then its microseconds; an addition
// after any other record of the same instant; else equal.
int KADU10TrackControl_Compare(const KADUHISTORY& oLeft, const KADUHISTORY& oRight);
