// The zone record and the zone-slot item, byte for byte as the zone database
// stores them and replies carry them. Little-endian; char fields NUL-padded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "kadu10/KADUIdentity.h"
#include "kadu10/KADUVolume.h"

// Bits 0-9 of KADUZONE::levels: slots per level; 0 = the zone has no levels.
inline constexpr uint32_t KADUZONE_SLOTSPERLEVEL_MASK = 0x3FFu;

struct KADUZONE {
  KADUUPDATEID update;
  char description[20];
  char name[10];  // shown as the zone of an absolute location
  uint8_t client1[2];
  uint32_t levels;     // bits 0-9 slots per level, 10-31 client data
  int32_t firstslot;   // first zone slot
  int32_t lastslot;    // last zone slot
  uint32_t freeslots;  // computed: free slots in gaps
  uint16_t gaps;       // computed
  uint16_t conflicts;  // computed
  uint8_t client2[16];
};
static_assert(sizeof(KADUZONE) == 104);
static_assert(offsetof(KADUZONE, description) == 36);
static_assert(offsetof(KADUZONE, name) == 56);
static_assert(offsetof(KADUZONE, levels) == 68);
static_assert(offsetof(KADUZONE, firstslot) == 72);
static_assert(offsetof(KADUZONE, lastslot) == 76);
static_assert(offsetof(KADUZONE, freeslots) == 80);
static_assert(offsetof(KADUZONE, gaps) == 84);
static_assert(offsetof(KADUZONE, conflicts) == 86);
static_assert(offsetof(KADUZONE, client2) == 88);

// One volume (or an empty slot) of a zone slot.
struct KADUZONESLOTITEM {
  char customerID[4];
  char mediaID[4];
  char volumeID[10];  // empty for an empty slot
  char filler1[2];
  int32_t zoneslot;  // level form with the zone's slots per level
  char repositoryID[4];
  uint32_t slot;  // repository slot
  KADUVOLFLAGS flags;
  uint16_t count;  // running number among the volumes of this zone slot
  char filler2[2];
};
static_assert(sizeof(KADUZONESLOTITEM) == 40);
static_assert(offsetof(KADUZONESLOTITEM, volumeID) == 8);
static_assert(offsetof(KADUZONESLOTITEM, zoneslot) == 20);
static_assert(offsetof(KADUZONESLOTITEM, repositoryID) == 24);
static_assert(offsetof(KADUZONESLOTITEM, slot) == 28);
static_assert(offsetof(KADUZONESLOTITEM, flags) == 32);
static_assert(offsetof(KADUZONESLOTITEM, count) == 36);

static_assert(std::is_trivially_copyable_v<KADUZONE> && std::is_trivially_copyable_v<KADUZONESLOTITEM>);

// One element of a zone's map: a repository's claim, a conflict or a gap.
inline constexpr uint32_t KADUZONEMAP_CLAIM = 0;
inline constexpr uint32_t KADUZONEMAP_CONFLICT = 1;
inline constexpr uint32_t KADUZONEMAP_GAP = 2;

struct KADUZONEMAPELEMENT {
  char customerID[4];  // the claiming repository's key; zero for a gap
  char mediaID[4];
  char repositoryID[4];
  int32_t first;
  int32_t last;
  uint32_t type;
};
static_assert(sizeof(KADUZONEMAPELEMENT) == 24);

// PUTZONE argument and the full LISTZONE item: zone number + record.
struct KADUZONEEx {
  uint32_t zone;
  KADUZONE rec;
};
static_assert(sizeof(KADUZONEEx) == 108);

struct KADUZONESHORTITEM {
  uint32_t zone;
  uint32_t levels;
  char description[20];
  char name[10];
  char zero[2];
};
static_assert(sizeof(KADUZONESHORTITEM) == 40);

// RESOLVEZONE and LISTZONESLOTS arguments.
struct KADUZONERESOLVE {
  char customerID[4];
  char mediaID[4];
  uint32_t zone;
  int32_t zoneslot;
};
static_assert(sizeof(KADUZONERESOLVE) == 16);

struct KADUZONESLOTSREQUEST {
  uint32_t zone;
  uint32_t first;
  uint32_t last;
};
static_assert(sizeof(KADUZONESLOTSREQUEST) == 12);
static_assert(std::is_trivially_copyable_v<KADUZONEMAPELEMENT> && std::is_trivially_copyable_v<KADUZONEEx>);
