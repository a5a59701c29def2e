/*
 * Maps between a repository's per-zone slot ranges and one flat repository slot numbering. Slots
 * are numbered from 1 through the ranges in array order, and unused or empty ranges contribute
 * nothing. Number and Resolve go from zone slot to repository slot, and Locate goes back. The
 * total and the validity checks use the same size rule as the numbering.
 */
#include "inventory/site/KADU10SlotRange.h"

#include <endian.h>

namespace {

struct Bounds {
  uint32_t nZone;
  int64_t nFirst;
  int64_t nLast;
};

// The bounds are stored as little-endian signed 32-bit values. They are widened to 64 bits so that
// last - first + 1 cannot overflow; for example, first 1 and last INT32_MAX gives 2147483647.
Bounds Read(const KADUREPOSITORYRANGE& o) {
  return {le32toh(o.zone), static_cast<int32_t>(le32toh(static_cast<uint32_t>(o.first))),
          static_cast<int32_t>(le32toh(static_cast<uint32_t>(o.last)))};
}

}  // namespace

uint64_t KADU10SlotRange_Size(const KADUREPOSITORYRANGE& oRange) {
  const Bounds b = Read(oRange);
  // A first bound of 0 marks an unused range. A negative first with last >= first still yields a
  // size here; only IsValid rejects it.
  if (b.nFirst == 0 || b.nLast < b.nFirst) return 0;
  return static_cast<uint64_t>(b.nLast - b.nFirst + 1);
}

bool KADU10SlotRange_IsValid(const KADUREPOSITORYRANGE& oRange) {
  const Bounds b = Read(oRange);
  return b.nFirst == 0 || (b.nFirst >= 1 && b.nFirst <= b.nLast);
}

uint64_t KADU10SlotRange_Total(const KADUREPOSITORY& oRecord) {
  uint64_t nTotal = 0;
  for (const KADUREPOSITORYRANGE& o : oRecord.range) nTotal += KADU10SlotRange_Size(o);
  return nTotal;
}

bool KADU10SlotRange_RecordIsValid(const KADUREPOSITORY& oRecord) {
  for (const KADUREPOSITORYRANGE& o : oRecord.range)
    if (!KADU10SlotRange_IsValid(o)) return false;
  // The total must fit the record's 32-bit slot total. Ranges of 2^31 slots each would exceed it
  // within a few ranges.
  return KADU10SlotRange_Total(oRecord) <= UINT32_MAX;
}

bool KADU10SlotRange_Holds(const KADUREPOSITORYRANGE& oRange, uint32_t nZone, int64_t nZoneSlot) {
  const Bounds b = Read(oRange);
  return b.nZone == nZone && KADU10SlotRange_Size(oRange) != 0 && b.nFirst <= nZoneSlot && nZoneSlot <= b.nLast;
}

std::optional<uint32_t> KADU10SlotRange_Number(const KADUREPOSITORY& oRecord, uint32_t nRange, int64_t nZoneSlot) {
  if (nRange >= KADUREPOSITORY_RANGES) return std::nullopt;
  uint64_t nBefore = 0;
  for (uint32_t i = 0; i < nRange; ++i) nBefore += KADU10SlotRange_Size(oRecord.range[i]);
  // Example: range 0 is 1..10 (10 slots) and range 1 is 101..105. Zone slot 103 of range 1 gives
  // 10 + (103 - 101 + 1) = 13.
  const uint64_t nSlot = nBefore + static_cast<uint64_t>(nZoneSlot - Read(oRecord.range[nRange]).nFirst + 1);
  if (nSlot == 0 || nSlot > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(nSlot);
}

std::optional<uint32_t> KADU10SlotRange_Resolve(const KADUREPOSITORY& oRecord, uint32_t nZone, int64_t nZoneSlot) {
  for (uint32_t i = 0; i < KADUREPOSITORY_RANGES; ++i)
    if (KADU10SlotRange_Holds(oRecord.range[i], nZone, nZoneSlot)) return KADU10SlotRange_Number(oRecord, i, nZoneSlot);
  return std::nullopt;
}

// This is the inverse of Number. Slot 13 with the ranges above: range 0 ends at 10 < 13, so
// nBefore becomes 10. Range 1 reaches 15 >= 13, giving zone slot 101 + 3 - 1 = 103. Unused ranges
// have size 0, so the test never stops on them.
std::optional<KADU10SLOTPLACE> KADU10SlotRange_Locate(const KADUREPOSITORY& oRecord, uint32_t nSlot) {
  if (nSlot == 0) return std::nullopt;
  uint64_t nBefore = 0;
  for (uint32_t i = 0; i < KADUREPOSITORY_RANGES; ++i) {
    const uint64_t nSize = KADU10SlotRange_Size(oRecord.range[i]);
    if (nBefore + nSize >= nSlot) {
      const Bounds b = Read(oRecord.range[i]);
      return KADU10SLOTPLACE{i, b.nZone, static_cast<int32_t>(b.nFirst + static_cast<int64_t>(nSlot - nBefore) - 1)};
    }
    nBefore += nSize;
  }
  return std::nullopt;
}
