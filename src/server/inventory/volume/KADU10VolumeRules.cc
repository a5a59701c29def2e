// Derived volume flags, virtual slots and the change and overdue tests.
#include "inventory/volume/KADU10VolumeRules.h"

#include <endian.h>

#include <cstring>
#include <ctime>

#include "inventory/volume/KADU10Volume.h"

namespace {

// Compares the whole coordinate byte for byte, repository and slot together.
bool SameCoordinate(const KADUCOORD& a, const KADUCOORD& b) { return memcmp(&a, &b, sizeof(KADUCOORD)) == 0; }

// Compares only the repository ID, up to the field's size, ignoring the slot.
bool SameRepository(const KADUCOORD& a, const KADUCOORD& b) {
  return strncmp(a.repositoryID, b.repositoryID, sizeof(a.repositoryID)) == 0;
}

void Derive(KADUVOLFLAGS* pFlags, uint32_t nMask, bool bSet) {
  if (bSet)
    KADU10VolumeHelper_SetFlags(pFlags, nMask);
  else
    KADU10VolumeHelper_UnSetFlags(pFlags, nMask);
}

// Only the year, month and day fields of a date take part in the move-date comparison.
constexpr uint32_t kDateFields = QEL_DATE_YEAR_MASK | QEL_DATE_MONTH_MASK | QEL_DATE_DAY_MASK;

}  // namespace

// The order matters. Actual takes official's location before confirmed is derived, so a scan at
// the official location makes actual equal scanned, sets confirmed, and leaves movereq clear.
void SetVolumeFlags(KADUVOLS* p) {
  KADUVOLFLAGS* pFlags = &p->flags;
  KADULOCATION& oOfficial = p->location[KADUVOLS_LOCATION_OFFICIAL];
  KADULOCATION& oActual = p->location[KADUVOLS_LOCATION_ACTUAL];
  const KADULOCATION& oScanned = p->location[KADUVOLS_LOCATION_SCANNED];
  Derive(pFlags, KADUVOLFLAGS_NOSLOT, oOfficial.co.slot == 0);
  // Copies the whole location entry, not only its coordinate.
  if (SameCoordinate(oOfficial.co, oScanned.co) && !SameCoordinate(oOfficial.co, oActual.co)) oActual = oOfficial;
  Derive(pFlags, KADUVOLFLAGS_CONFIRMED, SameCoordinate(oActual.co, oScanned.co));
  // Both move flags are cleared first and set again only while official and actual differ; moveint
  // also needs both to be in the same repository.
  KADU10VolumeHelper_UnSetFlags(pFlags, KADUVOLFLAGS_MOVEINT | KADUVOLFLAGS_MOVEREQ);
  if (!SameCoordinate(oOfficial.co, oActual.co)) {
    KADU10VolumeHelper_SetFlags(pFlags, KADUVOLFLAGS_MOVEREQ);
    if (SameRepository(oOfficial.co, oActual.co)) KADU10VolumeHelper_SetFlags(pFlags, KADUVOLFLAGS_MOVEINT);
  }
  // Dateexceeded holds only while usemovedate does, and movepending follows dateexceeded.
  if (!KADU10VolumeHelper_CheckFlags(pFlags, KADUVOLFLAGS_USEMOVEDATE))
    KADU10VolumeHelper_UnSetFlags(pFlags, KADUVOLFLAGS_DATEEXCEEDED);
  Derive(pFlags, KADUVOLFLAGS_MOVEPENDING, KADU10VolumeHelper_CheckFlags(pFlags, KADUVOLFLAGS_DATEEXCEEDED));
  Derive(pFlags, KADUVOLFLAGS_CONSIGNED, p->consignment != 0);
  Derive(pFlags, KADUVOLFLAGS_HASHOMESLOT, p->homeslot != 0);
  if (SameRepository(oOfficial.co, oActual.co))
    KADU10VolumeHelper_UnSetFlags(pFlags, KADUVOLFLAGS_SCANNEDOUT | KADUVOLFLAGS_PICKEDUP);
}

// With 10 slots per level, slot 25 gives rest 5, level 3 and position 5, so the result is
// -(3*65536+5) = -196613. Slot 20 gives level 2 and position 10, which is -131082, and slot 0
// gives -10.
int32_t KADU10GetVSlot(const KADUZONE* pZone, uint32_t nSlot) {
  const uint32_t nPerLevel = le32toh(pZone->levels) & KADUZONE_SLOTSPERLEVEL_MASK;
  if (nPerLevel == 0) return static_cast<int32_t>(nSlot);
  const uint32_t nRest = nSlot % nPerLevel;
  const uint32_t nLevel = nSlot / nPerLevel + (nRest != 0 ? 1 : 0);
  const uint32_t nPosition = nRest != 0 ? nRest : nPerLevel;
  // Unsigned: wraps instead of overflowing for large slots.
  const uint32_t nValue = nLevel * 65536u + nPosition;
  return static_cast<int32_t>(0u - nValue);
}

int KADU10VolumeControl_HasLocationChanged(const KADUCOORD* pA, const KADUCOORD* pB) {
  int n = 0;
  // Bit 2 means the repository differs and bit 1 means the slot differs, so a move to another
  // repository and slot gives 3.
  if (!SameRepository(*pA, *pB)) n |= 2;
  if (pA->slot != pB->slot) n |= 1;
  return n;
}

int KADU10VolumeControl_HasDateChanged(const KADUVOLS* pA, const KADUVOLS* pB) {
  const bool bA = KADU10VolumeHelper_CheckFlags(&pA->flags, KADUVOLFLAGS_USEMOVEDATE) != 0;
  const bool bB = KADU10VolumeHelper_CheckFlags(&pB->flags, KADUVOLFLAGS_USEMOVEDATE) != 0;
  // A switch of usemovedate on or off counts as a date change whatever the dates are.
  if (bA != bB) return 1;
  const uint32_t nA = le32toh(pA->dates.move.nWord) & kDateFields;
  const uint32_t nB = le32toh(pB->dates.move.nWord) & kDateFields;
  return nA != nB ? 1 : 0;
}

int KADU10VolumeControl_IsOverdue(uint32_t nStart, uint16_t nMinutes) {
  // Zero in either argument means no deadline. Otherwise, for example, start 1000 with 5 minutes
  // is due at 1300 and is overdue only once the clock is past it.
  if (nStart == 0 || nMinutes == 0) return 0;
  const time_t tDue = static_cast<time_t>(nStart) + static_cast<time_t>(nMinutes) * 60;
  return difftime(time(nullptr), tDue) > 0 ? 1 : 0;
}
