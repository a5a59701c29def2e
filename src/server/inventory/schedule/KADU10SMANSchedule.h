// The 12-byte schedule of a movement rule read into plain fields. Words are
// little-endian; "u16 at n" and "u32 at n" are the words at byte n.
#pragma once

#include <cstdint>

#include "QEL/QELDate.h"
#include "kadu10/KADUSman.h"

enum KADU10SMAN_TYPE : uint8_t {
  KADU10SMAN_TYPE_NONE = 0,
  KADU10SMAN_TYPE_WEEKDAY = 1,
  KADU10SMAN_TYPE_NDAYS = 2,
  KADU10SMAN_TYPE_MONTHYEAR = 3,
  KADU10SMAN_TYPE_KEEP = 4,  // keep the volume's move date
};

enum KADU10SMAN_ADJUST : uint8_t {
  KADU10SMAN_ADJUST_NONE = 0,
  KADU10SMAN_ADJUST_FORWARD = 1,
  KADU10SMAN_ADJUST_BACKWARD = 2,
  KADU10SMAN_ADJUST_NEAREST = 3,
};
inline constexpr uint8_t KADU10SMAN_TARGET_OFFWEEKEND = 7;

struct KADU10SMAN_SCHEDULE {
  uint8_t nType;        // byte 0 bits 0-2
  uint8_t nWeekday;     // W, byte 0 bits 3-5, at most 6
  uint8_t nWeek;        // K, u16@0 bits 6-8, at most 5; 0 any
  uint16_t nDays;       // N, u32@0 bits 9-20
  bool bAnchored;       // u32@0 bit 21
  uint16_t nDay;        // D, u16@2 bits 7-15 (a day of the month at most 31 unless yearly)
  bool bYearly;         // byte 4 bit 0
  int16_t nOffset;      // u16@4 bits 1-9, signed
  uint8_t nMonthEnd;    // E, byte 5 bits 2-4
  bool bHolidayCheck;   // byte 5 bit 5
  uint8_t nExcluded;    // u32@4 bits 14-20: bit k = weekday k
  bool bBusinessDays;   // byte 6 bit 5
  uint8_t nRepeat;      // R, u16@6 bits 6-9
  uint8_t nAdjustMode;  // byte 7 bits 2-4
  uint8_t nAdjustTo;    // byte 7 bits 5-7: weekday, or 7 off the weekend
  QEL_DATE oAnchor;     // u32@8
};

KADU10SMAN_SCHEDULE KADU10SMANSchedule_Decode(const KADUSMANSCHEDULE& oRaw);
