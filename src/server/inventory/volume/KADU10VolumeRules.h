// The volume state rules: the derived flags every add and update applies
// before storing, the virtual slot of a zone divided into levels, and the
// change tests and overdue test that reads and updates share.
#pragma once

#include <cstdint>

#include "kadu10/KADUVolume.h"
#include "kadu10/KADUZone.h"

// Derives noslot, confirmed, moveint, movereq, movepending, consigned and
// hashomeslot in place; a scan at the target completes the move, and
// dateexceeded, scannedout and pickedup are cleared where they no longer
// hold.
void SetVolumeFlags(KADUVOLS* pRecord);

// The slot as users see it in a zone with levels: -(level * 65536 +
// position), computed in unsigned arithmetic for every slot; the slot
// itself when the zone has no levels.
int32_t KADU10GetVSlot(const KADUZONE* pZone, uint32_t nSlot);
