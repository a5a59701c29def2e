/*
 * Turns a request's repository coordinate into a zone, a zone name and a position in that zone.
 * The repository record gives the slot ranges, KADU10SlotRange_Locate picks the zone and the slot
 * within it, and the zone record, when found, supplies the name and the KADU10GetVSlot mapping.
 * Every outcome first writes a zeroed reply that names the zone "Unknown".
 */
#include "inventory/site/KADU10AbsoluteLocation.h"

#include <endian.h>

#include <algorithm>
#include <cstring>

#include "KADU10Core.h"
#include "inventory/site/KADU10SlotRange.h"
#include "inventory/volume/KADU10VolumeRules.h"
#include "kadu10/KADU10Codes.h"

namespace {

// Zero-fills zoneID, then copies at most nLength bytes and at most the field's size, stopping at
// the text's first NUL.
void SetZoneID(KADUABSLOC* pOut, const char* psText, size_t nLength) {
  memset(pOut->zoneID, 0, sizeof(pOut->zoneID));
  memcpy(pOut->zoneID, psText, strnlen(psText, std::min(nLength, sizeof(pOut->zoneID))));
}

}  // namespace

uint32_t ResolveToAbsolute(KADU10CORE_CONTROL* pCore, const KADUABSLOCREQUEST* pLocation, KADUABSLOC* pOut) {
  memset(pOut, 0, sizeof(*pOut));
  SetZoneID(pOut, "Unknown", 10);
  // This check comes before the slot test, so "****" fails even with slot 0.
  if (memcmp(pLocation->repositoryID, "****", 4) == 0) return KADU10_SRVREP_RESOLVE_FAILED;
  const uint32_t nSlot = le32toh(pLocation->slot);
  // Slot 0 succeeds without any lookup: zone and vslot stay 0 and the name is "No-Alloc".
  if (nSlot == 0) {
    SetZoneID(pOut, "No-Alloc", 10);
    return KADU10_SRVREP_OK;
  }
  KADU10REPOSITORY_CONTROL* pRepository = &pCore->oRepository;
  KADUREPOSITORY oRecord;
  // A null session means validate sets no reply; the caller gets only the code 5 returned here.
  if (pRepository->validate == nullptr ||
      pRepository->validate(pRepository, nullptr, pLocation->customerID, pLocation->mediaID,
                            pLocation->repositoryID, &oRecord) != 0)
    return KADU10_SRVREP_UNKNOWN_REPOSITORYID;
  const auto oPlace = KADU10SlotRange_Locate(oRecord, nSlot);
  if (!oPlace) return KADU10_SRVREP_RESOLVE_FAILED;
  pOut->zone = htole32(oPlace->nZone);
  int32_t nPosition = oPlace->nZoneSlot;
  KADU10ZONE_CONTROL* pZone = &pCore->oZone;
  KADUZONE oZone;
  // If there is no zone record, the raw slot within the zone is reported as the position under the
  // name "UNDEFINED". If there is one, its name is used and the slot is mapped through the zone.
  if (pZone->validate != nullptr && pZone->validate(pZone, oPlace->nZone, nullptr, &oZone) == 0) {
    SetZoneID(pOut, oZone.name, sizeof(oZone.name));
    nPosition = KADU10GetVSlot(&oZone, static_cast<uint32_t>(nPosition));
  } else {
    SetZoneID(pOut, "UNDEFINED", 10);
  }
  pOut->vslot = static_cast<int32_t>(htole32(static_cast<uint32_t>(nPosition)));
  return KADU10_SRVREP_OK;
}
