/*
 * Unpacks a movement rule's 12-byte little-endian schedule into KADU10SMAN_SCHEDULE, one field per
 * bit range. U16 and U32 build words byte by byte, so fields that cross byte edges read the same
 * on any host.
 */
#include "inventory/schedule/KADU10SMANSchedule.h"

#include "QEL/QELByteOrder.h"

namespace {

uint32_t U16(const KADUSMANSCHEDULE& o, int n) { return uint32_t{o.bytes[n]} | (uint32_t{o.bytes[n + 1]} << 8); }

uint32_t U32(const KADUSMANSCHEDULE& o, int n) { return U16(o, n) | (U16(o, n + 2) << 16); }

// Gives the nCount bits that start at bit nFirst; nCount must stay below 32 for the mask to be
// formed.
uint32_t Bits(uint32_t nWord, int nFirst, int nCount) { return (nWord >> nFirst) & ((1u << nCount) - 1); }

}  // namespace

KADU10SMAN_SCHEDULE KADU10SMANSchedule_Decode(const KADUSMANSCHEDULE& o) {
  KADU10SMAN_SCHEDULE s{};
  // Example: a byte 0 of 0x0B gives type 3 from bits 0-2 and weekday 1 from bits 3-5.
  s.nType = static_cast<uint8_t>(Bits(o.bytes[0], 0, 3));
  s.nWeekday = static_cast<uint8_t>(Bits(o.bytes[0], 3, 3));
  // Out-of-range values are clamped, not rejected: weekday 7 reads as 6, and weeks 6 and 7 read as
  // 5.
  if (s.nWeekday > 6) s.nWeekday = 6;
  s.nWeek = static_cast<uint8_t>(Bits(U16(o, 0), 6, 3));
  if (s.nWeek > 5) s.nWeek = 5;
  s.nDays = static_cast<uint16_t>(Bits(U32(o, 0), 9, 12));
  s.bAnchored = Bits(U32(o, 0), 21, 1) != 0;
  s.bYearly = Bits(o.bytes[4], 0, 1) != 0;
  s.nDay = static_cast<uint16_t>(Bits(U16(o, 2), 7, 9));
  if (!s.bYearly && s.nDay > 31) s.nDay = 31;
  const uint32_t nOffset = Bits(U16(o, 4), 1, 9);
  // The 9 bits are two's complement: 511 becomes -1, 256 becomes -256, and 255 stays 255.
  s.nOffset = static_cast<int16_t>(nOffset >= 256 ? static_cast<int>(nOffset) - 512 : static_cast<int>(nOffset));
  s.nMonthEnd = static_cast<uint8_t>(Bits(o.bytes[5], 2, 3));
  s.bHolidayCheck = Bits(o.bytes[5], 5, 1) != 0;
  s.nExcluded = static_cast<uint8_t>(Bits(U32(o, 4), 14, 7));
  s.bBusinessDays = Bits(o.bytes[6], 5, 1) != 0;
  s.nRepeat = static_cast<uint8_t>(Bits(U16(o, 6), 6, 4));
  s.nAdjustMode = static_cast<uint8_t>(Bits(o.bytes[7], 2, 3));
  s.nAdjustTo = static_cast<uint8_t>(Bits(o.bytes[7], 5, 3));
  // U32 gives the host value, and htole32 turns it back into stored byte order, so nWord holds the
  // bytes as written.
  s.oAnchor.nWord = htole32(U32(o, 8));  // QEL_DATE holds the stored word
  return s;
}
