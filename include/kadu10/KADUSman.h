// Movement rules: the stored rule (database "simplemanagement", keyed by
// Customer-ID and rule number), its 12-byte schedule of packed bit fields,
// and the arguments and items of the rule requests. Little-endian, byte for
// byte as they travel and are stored. Patterns may be full with no NUL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "QEL/QELDate.h"
#include "kadu10/KADUIdentity.h"

inline constexpr size_t KADUSMAN_PATTERNSIZE = 10;

// Bits of KADUSMAN::flags.
inline constexpr uint8_t KADUSMAN_FLAG_ENABLED = 0x01;
inline constexpr uint8_t KADUSMAN_FLAG_BLOCKED = 0x0E;   // any set: never chosen
inline constexpr uint8_t KADUSMAN_FLAG_KEEPSAVED = 0x10;  // keep a saved move date after tomorrow

struct KADUSMANKEY {
  char customerID[4];
  uint32_t rule;  // orders the rules by its stored bytes
};
static_assert(sizeof(KADUSMANKEY) == 8);
static_assert(offsetof(KADUSMANKEY, rule) == 4);

// The schedule as stored; KADU10SMANSchedule_Decode reads its fields.
struct KADUSMANSCHEDULE {
  uint8_t bytes[12];
};
static_assert(sizeof(KADUSMANSCHEDULE) == 12);

struct KADUSMAN {
  uint8_t flags;  // KADUSMAN_FLAG_*
  uint8_t client1[3];
  KADUUPDATEID update;
  uint8_t client2[4];
  char mediapattern[KADUSMAN_PATTERNSIZE];
  char serialpattern[KADUSMAN_PATTERNSIZE];
  uint8_t client3[4];
  uint32_t clusterID;  // 0 = any
  uint8_t weekdays;    // bit k: not chosen on weekday k (0 Sunday)
  uint8_t client4;
  char actualpattern[KADUSMAN_PATTERNSIZE];    // the volume's actual repository
  char officialpattern[KADUSMAN_PATTERNSIZE];  // the volume's official repository
  uint8_t client5[2];
  KADUSMANSCHEDULE schedule;
  uint8_t client6[20];
};
static_assert(sizeof(KADUSMAN) == 128);
static_assert(offsetof(KADUSMAN, update) == 4);
static_assert(offsetof(KADUSMAN, client2) == 40);
static_assert(offsetof(KADUSMAN, mediapattern) == 44);
static_assert(offsetof(KADUSMAN, serialpattern) == 54);
static_assert(offsetof(KADUSMAN, client3) == 64);
static_assert(offsetof(KADUSMAN, clusterID) == 68);
static_assert(offsetof(KADUSMAN, weekdays) == 72);
static_assert(offsetof(KADUSMAN, client4) == 73);
static_assert(offsetof(KADUSMAN, actualpattern) == 74);
static_assert(offsetof(KADUSMAN, officialpattern) == 84);
static_assert(offsetof(KADUSMAN, client5) == 94);
static_assert(offsetof(KADUSMAN, schedule) == 96);
static_assert(offsetof(KADUSMAN, client6) == 108);
static_assert(std::is_trivially_copyable_v<KADUSMAN>);

// PUTSMAN's argument: rule number 0 asks for a new rule.
struct KADUSMANEx {
  KADUSMANKEY key;
  KADUSMAN rule;
};
static_assert(sizeof(KADUSMANEx) == 136);

// LISTSMAN's item.
struct KADUSMANITEM {
  uint32_t rule;
  KADUSMAN data;
};
static_assert(sizeof(KADUSMANITEM) == 132);

// CALCSMAN's argument.
struct KADUSMANCALC {
  KADUSMANSCHEDULE schedule;
  QEL_DATE start;
  QEL_DATE end;
  uint32_t count;
  char customerID[4];
};
static_assert(sizeof(KADUSMANCALC) == 28);
static_assert(offsetof(KADUSMANCALC, start) == 12);
static_assert(offsetof(KADUSMANCALC, end) == 16);
static_assert(offsetof(KADUSMANCALC, count) == 20);
static_assert(offsetof(KADUSMANCALC, customerID) == 24);
