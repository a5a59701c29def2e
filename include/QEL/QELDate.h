// Packed calendar dates and the time stamps of records.
#pragma once

#include <cstdint>

// A calendar date packed into one 32-bit little-endian word:
// bits 0-15 year, 16-19 month, 20-23 filler, 24-29 day, 30 valid, 31 flag.
// A nonzero word with bit 31 clear is a legacy time value; 0 is "no date".
struct QEL_DATE {
  uint32_t nWord;
};
static_assert(sizeof(QEL_DATE) == 4);

inline constexpr uint32_t QEL_DATE_YEAR_MASK = 0x0000FFFFu;
inline constexpr uint32_t QEL_DATE_MONTH_MASK = 0x000F0000u;
inline constexpr uint32_t QEL_DATE_FILLER_MASK = 0x00F00000u;
inline constexpr uint32_t QEL_DATE_DAY_MASK = 0x3F000000u;
inline constexpr uint32_t QEL_DATE_VALID = 0x40000000u;
inline constexpr uint32_t QEL_DATE_FLAG = 0x80000000u;

// Seconds and microseconds: the time part of the update stamps on records.
struct timeval32 {
  uint32_t tv_sec;
  uint32_t tv_usec;
};
static_assert(sizeof(timeval32) == 8);
