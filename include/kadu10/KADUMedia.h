// The media-type record (data of the media database, keyed by Customer-ID
// and Media-ID, 4 characters each), little-endian, byte for byte as it
// travels and is stored. Text fields are NUL-padded and may be full.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "kadu10/KADUIdentity.h"

inline constexpr size_t KADUMEDIA_IDSIZE = 4;

// Bits of KADUMEDIA::flags1.
inline constexpr uint8_t KADUMEDIA_FLAG1_ARRIVALSLOTTING = 0x20;  // no intervention on arrival-slotting
inline constexpr uint8_t KADUMEDIA_FLAG1_MOD43 = 0x40;            // serials end in a check character
inline constexpr uint8_t KADUMEDIA_FLAG1_DEFAULT = 0x80;          // the customer's default media type

// Bits of KADUMEDIA::flags2 (bits 4-7 computed).
inline constexpr uint8_t KADUMEDIA_FLAG2_USESMAN = 0x01;
inline constexpr uint8_t KADUMEDIA_FLAG2_CONTAINER = 0x02;
inline constexpr uint8_t KADUMEDIA_FLAG2_UPDATELOCK = 0x04;
inline constexpr uint8_t KADUMEDIA_FLAG2_RESERVED = 0x08;  // repository list includes the reserved ones
inline constexpr uint8_t KADUMEDIA_FLAG2_CONSIGNED = 0x10;
inline constexpr uint8_t KADUMEDIA_FLAG2_INTERVENTION = 0x20;
inline constexpr uint8_t KADUMEDIA_FLAG2_DONOTSLOT = 0x40;
inline constexpr uint8_t KADUMEDIA_FLAG2_COMPUTED = 0x80;

// Bits of KADUMEDIA::flags3.
inline constexpr uint8_t KADUMEDIA_FLAG3_OVERDUE = 0x01;  // computed
inline constexpr uint8_t KADUMEDIA_FLAG3_HIDDEN = 0x04;
inline constexpr uint8_t KADUMEDIA_FLAG3_RELAXED = 0x10;  // find a volume by its first 6 serial characters
inline constexpr uint8_t KADUMEDIA_FLAG3_STOCK = 0x20;
inline constexpr uint8_t KADUMEDIA_FLAG3_STOCKLOOKUP = 0x40;

inline constexpr uint16_t KADUMEDIA_DAYS_NONE = 65535;

struct KADUMEDIAKEY {
  char customerID[4];
  char mediaID[4];
};
static_assert(sizeof(KADUMEDIAKEY) == 8);

struct KADUMEDIA {
  KADUUPDATEID update;
  char description[20];
  uint32_t volumelimit;  // 0 = no limit
  uint8_t client1[12];
  uint8_t flags1;  // KADUMEDIA_FLAG1_*
  uint8_t flags2;  // KADUMEDIA_FLAG2_*
  uint8_t flags3;  // KADUMEDIA_FLAG3_*
  uint8_t client2[5];
  char serialfilter[256];  // pattern every new serial must match; empty: any
  uint32_t volumes;        // computed
  uint32_t moving;         // computed
  uint32_t repositories;   // computed
  uint32_t repositorylimit;  // 0 = no limit
  uint8_t client3[200];
  char serialsuffix[3];
  uint8_t checkexempt;  // bit k: serials of length k + 3 carry no check character
  uint32_t overdue;     // computed
  uint16_t repositoriesused;  // computed
  uint16_t daysoffsite;       // computed; KADUMEDIA_DAYS_NONE
  uint16_t dayssync;          // computed; KADUMEDIA_DAYS_NONE
  uint16_t failedaudit;       // computed
  char initialrepository[4];
  uint32_t scratchdeficit;  // computed
  uint8_t client4[16];
};
static_assert(sizeof(KADUMEDIA) == 592);
static_assert(offsetof(KADUMEDIA, description) == 36);
static_assert(offsetof(KADUMEDIA, volumelimit) == 56);
static_assert(offsetof(KADUMEDIA, client1) == 60);
static_assert(offsetof(KADUMEDIA, flags1) == 72);
static_assert(offsetof(KADUMEDIA, flags2) == 73);
static_assert(offsetof(KADUMEDIA, flags3) == 74);
static_assert(offsetof(KADUMEDIA, client2) == 75);
static_assert(offsetof(KADUMEDIA, serialfilter) == 80);
static_assert(offsetof(KADUMEDIA, volumes) == 336);
static_assert(offsetof(KADUMEDIA, moving) == 340);
static_assert(offsetof(KADUMEDIA, repositories) == 344);
static_assert(offsetof(KADUMEDIA, repositorylimit) == 348);
static_assert(offsetof(KADUMEDIA, client3) == 352);
static_assert(offsetof(KADUMEDIA, serialsuffix) == 552);
static_assert(offsetof(KADUMEDIA, checkexempt) == 555);
static_assert(offsetof(KADUMEDIA, overdue) == 556);
static_assert(offsetof(KADUMEDIA, repositoriesused) == 560);
static_assert(offsetof(KADUMEDIA, daysoffsite) == 562);
static_assert(offsetof(KADUMEDIA, dayssync) == 564);
static_assert(offsetof(KADUMEDIA, failedaudit) == 566);
static_assert(offsetof(KADUMEDIA, initialrepository) == 568);
static_assert(offsetof(KADUMEDIA, scratchdeficit) == 572);
static_assert(offsetof(KADUMEDIA, client4) == 576);
static_assert(std::is_trivially_copyable_v<KADUMEDIA>);

// Full list item: key and record with its computed fields.
struct KADUMEDIAITEM {
  KADUMEDIAKEY key;
  KADUMEDIA record;
};
static_assert(sizeof(KADUMEDIAITEM) == 600);
