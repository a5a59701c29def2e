// The zone area: the zones (row 22, a queue whose record number is the
// zone number; zone 0 is the unknown zone and has no record) and the map of
// a zone: which repositories claim which of its slots, where claims
// overlap, and the free gaps.
#pragma once

#include <db.h>

#include <cstdint>
#include <type_traits>

#include "kadu10/KADUZone.h"

struct KADU10DB_CONTROL;
struct KADU10SESSION;
struct KADU10ZONE_CONTROL;
struct QELARRAY_CONTROL;

inline constexpr uint32_t KADU10DB_ROW_ZONE = 22;

struct KADU10ZONE_CONTROL {
  KADU10DB_CONTROL* pDBControl;
  DB* pZone;  // row 22
  int (*term)(KADU10ZONE_CONTROL* p);
  int (*validate)(KADU10ZONE_CONTROL* p, uint32_t nZone, KADU10SESSION* pSession, KADUZONE* pRecord);
  uint32_t (*validateslotrange)(KADU10ZONE_CONTROL* p, uint32_t nZone, int32_t nFirst, int32_t nLast,
                                DB* pRepository);
  uint32_t (*mapzone)(KADU10ZONE_CONTROL* p, uint32_t nZone, DB* pRepository, QELARRAY_CONTROL* pArray);
};
static_assert(std::is_trivially_copyable_v<KADU10ZONE_CONTROL>);

int KADU10ZoneControl_Init(KADU10ZONE_CONTROL* p, KADU10DB_CONTROL* pDB);
int KADU10ZoneControl_Term(KADU10ZONE_CONTROL* p);
// 0 and the record when found, else the Berkeley DB result (the record
// zeroed); with a session, not found answers 6.
int KADU10ZoneControl_Validate(KADU10ZONE_CONTROL* p, uint32_t nZone, KADU10SESSION* pSession, KADUZONE* pRecord);
// 0 when the zone may end at nLast: no repository range in the zone ends
// after it, else 90; 56 when the repositories cannot be walked.
uint32_t KADU10ZoneControl_ValidateSlotRange(KADU10ZONE_CONTROL* p, uint32_t nZone, int32_t nFirst, int32_t nLast,
                                             DB* pRepository);
// 0 and the map of the zone, sorted by first slot, in pArray (initialised
// here with 24-byte elements; the caller ends it); 6 unknown zone, 56 when
// the repositories cannot be walked (pArray then ended).
//
// Claims are sorted by first slot; a claim that starts at or before the
// highest last slot of the claims before it is a conflict (type 1, the later
// claim marked). Gaps (type 2) are the stretches of the zone's own slots
// that no claim covers. Claims outside the zone stay and make no gap.
uint32_t KADU10ZoneControl_MapZone(KADU10ZONE_CONTROL* p, uint32_t nZone, DB* pRepository, QELARRAY_CONTROL* pArray);

// The zone's conflicts, gaps and free slots in its gaps; all 0 when the map
// cannot be built.
void CountZoneUsage(KADU10ZONE_CONTROL* p, DB* pRepository, uint32_t nZone, uint16_t* pnConflicts, uint16_t* pnGaps,
                    uint32_t* pnFreeSlots);
