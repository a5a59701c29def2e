// The slots of a repository's ranges of zone slots: the one rule behind the
// slot total, the numbering of repository slots across the ranges, and the
// way back from a repository slot to its zone slot. A range whose first
// slot is 0 is unused and holds no slot; a used range holds
// last - first + 1 slots, none when last lies below first.
#pragma once

#include <cstdint>
#include <optional>

#include "kadu10/KADURepository.h"

// Slots the range holds (its fields little-endian, as stored).
uint64_t KADU10SlotRange_Size(const KADUREPOSITORYRANGE& oRange);

// Whether the range may be stored: unused, or 1 <= first <= last.
bool KADU10SlotRange_IsValid(const KADUREPOSITORYRANGE& oRange);

// The sum of the sizes of all ranges; more than 32 bits can hold only in
// records that were never checked.
uint64_t KADU10SlotRange_Total(const KADUREPOSITORY& oRecord);

// Whether every range may be stored and the total fits the 32-bit slot
// total: what an add or update of the record must see.
bool KADU10SlotRange_RecordIsValid(const KADUREPOSITORY& oRecord);

// The repository slot (from 1) of zone slot nZoneSlot of range nRange,
// which must hold it; nothing when the number does not fit 32 bits.
std::optional<uint32_t> KADU10SlotRange_Number(const KADUREPOSITORY& oRecord, uint32_t nRange, int64_t nZoneSlot);

// Whether range nRange of zone nZone holds the zone slot.
bool KADU10SlotRange_Holds(const KADUREPOSITORYRANGE& oRange, uint32_t nZone, int64_t nZoneSlot);

// The repository slot of the first range of the zone that holds the zone
// slot, in array order; nothing when no range does.
std::optional<uint32_t> KADU10SlotRange_Resolve(const KADUREPOSITORY& oRecord, uint32_t nZone, int64_t nZoneSlot);

// Where repository slot nSlot (from 1) lies: the range and the zone slot.
struct KADU10SLOTPLACE {
  uint32_t nRange;
  uint32_t nZone;
  int32_t nZoneSlot;
};
std::optional<KADU10SLOTPLACE> KADU10SlotRange_Locate(const KADUREPOSITORY& oRecord, uint32_t nSlot);
