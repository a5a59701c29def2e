// Update stamps: who wrote a record, with what, from where and when.
#pragma once

#include "QEL/QELDate.h"
#include "kadu10/KADUIdentity.h"

struct KADU10CORE_CONTROL;
struct KADU10SESSION;

// Fills the stamp from the session and the request being handled, with the
// current time of day. A NULL stamp is ignored; without a session only the
// time is set.
void SetUpdate(KADU10CORE_CONTROL* pCore, KADU10SESSION* pSession, KADUUPDATEID* pStamp);

// 1 when the stored time is later than the request's (both as stored,
// little-endian).
int IsUpdateOld(const timeval32* pStored, const timeval32* pRequest);
