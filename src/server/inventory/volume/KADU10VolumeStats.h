// What an update changed, journalled and recorded in the history: the
// volume block's updatestats operation.
#pragma once

#include <db.h>

#include "kadu10/KADUVolume.h"

struct KADU10CORE_CONTROL;
struct KADU10SESSION;

// One VOLMOVE journal record per changed location and the history records
// of the change, in the update's transaction: 0 or the failing result (the
// media type's read, a journal write or a history put).
int KADU10VolumeControl_UpdateStats(const KADUVOLSKey* pKey, KADU10CORE_CONTROL* pCore, KADU10SESSION* pSession,
                                    const KADUVOLS* pOld, const KADUVOLS* pNew, DB_TXN* pTxn);
