// The volume history record (one per event of a volume, stored under the
// volume key as a sorted duplicate) and the entry of the history-by-date
// report. Little-endian, byte for byte as they are stored and travel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "QEL/QELDate.h"
#include "kadu10/KADUIdentity.h"
#include "kadu10/KADUVolume.h"

// Bits of KADUHISTORY::event.
inline constexpr uint16_t KADUHISTORY_OFFICIAL = 0x0001;  // from/to: old and new official location
inline constexpr uint16_t KADUHISTORY_ACTUAL = 0x0002;    // from/to: old and new actual location
inline constexpr uint16_t KADUHISTORY_SCANNED = 0x0004;   // from/to: old and new scanned location
inline constexpr uint16_t KADUHISTORY_DELETED = 0x0008;   // from: the actual location
inline constexpr uint16_t KADUHISTORY_ADDED = 0x0010;     // to: the actual location
inline constexpr uint16_t KADUHISTORY_DATE = 0x0020;
inline constexpr uint16_t KADUHISTORY_CONTAINER = 0x0040;
inline constexpr uint16_t KADUHISTORY_FAILEDAUDIT = 0x0100;
inline constexpr uint16_t KADUHISTORY_SCANNEDOUT = 0x0200;
inline constexpr uint16_t KADUHISTORY_REQUESTED = 0x0400;
inline constexpr uint16_t KADUHISTORY_AUDITSCAN = 0x0800;
inline constexpr uint16_t KADUHISTORY_PICKEDUP = 0x1000;
inline constexpr uint16_t KADUHISTORY_MISSCAN = 0x2000;
inline constexpr uint16_t KADUHISTORY_SCRATCH = 0x4000;

struct KADUHISTORY {
  KADUUPDATEID update;  // the volume's stamp at the event; its time orders the history
  uint16_t event;       // KADUHISTORY_*
  uint16_t renames;     // 0 when written; each rename of the volume adds 1
  KADUCOORD from;       // zero when the event has none
  KADUCOORD to;
  uint32_t consignment;
  QEL_DATE move;  // the volume's move date
  uint32_t containerno;
  KADUVOLFLAGS flags;
  KADUSESSIONID session;  // the writing request
};
static_assert(sizeof(KADUHISTORY) == 84);
static_assert(offsetof(KADUHISTORY, event) == 36);
static_assert(offsetof(KADUHISTORY, renames) == 38);
static_assert(offsetof(KADUHISTORY, from) == 40);
static_assert(offsetof(KADUHISTORY, to) == 48);
static_assert(offsetof(KADUHISTORY, consignment) == 56);
static_assert(offsetof(KADUHISTORY, move) == 60);
static_assert(offsetof(KADUHISTORY, containerno) == 64);
static_assert(offsetof(KADUHISTORY, flags) == 68);
static_assert(offsetof(KADUHISTORY, session) == 72);

// The LISTTRACKBYDATE argument.
struct KADUHISTORYWINDOW {
  char customerID[4];
  char mediaID[4];
  uint32_t from;  // seconds since 1970
  uint32_t to;
};
static_assert(sizeof(KADUHISTORYWINDOW) == 16);

// Bits of KADUHISTORYENTRY::flags.
inline constexpr uint32_t KADUHISTORYENTRY_DELETED = 1;     // deleted at the end of the scan
inline constexpr uint32_t KADUHISTORYENTRY_NOLOCATION = 2;  // no location known at the from-time

// Where a volume was at the from-time and what happened to it up to the to-time.
#pragma pack(push, 1)
struct KADUHISTORYENTRY {
  char customerID[4];
  char mediaID[4];
  char volumeID[10];
  uint32_t flags;  // KADUHISTORYENTRY_*
  KADUCOORD start;
  uint32_t starttime;  // seconds: the last record before the from-time
  KADUCOORD end;       // the coordinate last reached up to the to-time
  uint32_t endtime;    // seconds: the record that set it
  uint32_t additions;
  uint32_t deletions;
  uint32_t actualmoves;    // between repositories
  uint32_t officialmoves;  // between repositories
  uint32_t datechanges;
};
#pragma pack(pop)
static_assert(sizeof(KADUHISTORYENTRY) == 66);
static_assert(offsetof(KADUHISTORYENTRY, volumeID) == 8);
static_assert(offsetof(KADUHISTORYENTRY, flags) == 18);
static_assert(offsetof(KADUHISTORYENTRY, start) == 22);
static_assert(offsetof(KADUHISTORYENTRY, starttime) == 30);
static_assert(offsetof(KADUHISTORYENTRY, end) == 34);
static_assert(offsetof(KADUHISTORYENTRY, endtime) == 42);
static_assert(offsetof(KADUHISTORYENTRY, additions) == 46);
static_assert(offsetof(KADUHISTORYENTRY, deletions) == 50);
static_assert(offsetof(KADUHISTORYENTRY, actualmoves) == 54);
static_assert(offsetof(KADUHISTORYENTRY, officialmoves) == 58);
static_assert(offsetof(KADUHISTORYENTRY, datechanges) == 62);

static_assert(std::is_trivially_copyable_v<KADUHISTORY> && std::is_trivially_copyable_v<KADUHISTORYENTRY>);
