// The history requests: LISTTRACK (58), one volume's history in history
// order, and LISTTRACKBYDATE (148), where each volume of a customer and
// media type was at a start time and what happened to it up to an end time.
#pragma once

#include <cstdint>

#include "kadu10/KADUHistory.h"

struct KADU10CORE_CONTROL;
struct KADU10SESSION;
struct QELTCP_REQUEST;

void ListTrack(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession);
void ListLocationByDate(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession);

// The report entry of one volume from its history in history order; 0 when
// no record lies at or before the to-time (the volume gives no entry).
int KADU10TrackControl_Summarise(const KADUHISTORY* pRecords, uint32_t nRecords, uint32_t nFrom, uint32_t nTo,
                                 KADUHISTORYENTRY* pEntry);
