// Volume attribute records: the value record and its key, the per-customer
// type table, the history record, the keys of the attribute index, and the
// items and arguments of the attribute requests. Little-endian throughout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "kadu10/KADUIdentity.h"
#include "kadu10/KADUVolume.h"

inline constexpr uint32_t KADUATTRIBUTE_VALUESIZE = 256;
inline constexpr uint32_t KADUATTRIBUTE_HEADSIZE = 52;  // stored whole; the value follows, unterminated
inline constexpr uint32_t KADUATTRIBUTE_NUMBERS = 200;  // numbers 0-199; 1-199 have type entries
inline constexpr uint32_t KADUATTRIBUTE_TYPES = 200;    // entries in a type table (the last one unused)
inline constexpr uint8_t KADUATTRIBUTE_KIND_REFERENCE = 5;
inline constexpr uint8_t KADUATTRIBUTE_KIND_UNIQUE = 7;
inline constexpr uint16_t KADUATTRIBUTE_FLAG_REMOVED = 1;  // history list items: the change removed the value
inline constexpr uint32_t KADUATTRIBUTE_MAXREFERENCES = 20;

// Key of "attributes" and "attribute-history".
struct KADUATTRIBUTEKEY {
  KADUVOLSKey volume;
  uint8_t zero[2];
  uint32_t number;
};
static_assert(sizeof(KADUATTRIBUTEKEY) == 24);
static_assert(offsetof(KADUATTRIBUTEKEY, number) == 20);

struct KADUATTRIBUTE {
  KADUUPDATEID update;
  uint8_t kind;  // 5 reference, 7 unique, other values plain
  uint8_t reserved1;
  uint16_t flags;
  uint32_t number;
  uint8_t reserved2[8];
  char value[KADUATTRIBUTE_VALUESIZE];  // NUL-padded when shorter
};
static_assert(sizeof(KADUATTRIBUTE) == 308);
static_assert(offsetof(KADUATTRIBUTE, kind) == 36);
static_assert(offsetof(KADUATTRIBUTE, flags) == 38);
static_assert(offsetof(KADUATTRIBUTE, number) == 40);
static_assert(offsetof(KADUATTRIBUTE, value) == KADUATTRIBUTE_HEADSIZE);

// Bits of KADUATTRIBUTETYPE::flags.
inline constexpr uint8_t KADUATTRIBUTETYPE_MANDATORY = 0x02;
inline constexpr uint8_t KADUATTRIBUTETYPE_KINDMASK = 0x1C;  // bits 2-4
inline constexpr uint8_t KADUATTRIBUTETYPE_KINDSHIFT = 2;
inline constexpr uint8_t KADUATTRIBUTETYPE_WRITEONCE = 0x80;

// Entry i of a type table describes attribute number i + 1.
struct KADUATTRIBUTETYPE {
  uint8_t flags;
  uint8_t number;  // filled on reading
  uint8_t client1[2];
  uint8_t text[40];  // returned with association lists
  uint8_t client2[12];
};
static_assert(sizeof(KADUATTRIBUTETYPE) == 56);
static_assert(offsetof(KADUATTRIBUTETYPE, text) == 4);

struct KADUATTRIBUTETYPES {
  KADUUPDATEID update;
  KADUATTRIBUTETYPE entry[KADUATTRIBUTE_TYPES];
};
static_assert(sizeof(KADUATTRIBUTETYPES) == 11236);
static_assert(offsetof(KADUATTRIBUTETYPES, entry) == 36);

#pragma pack(push, 1)
struct KADUATTRIBUTEHISTORY {
  KADUUPDATEID update;
  uint8_t length;  // low eight bits of the new value's length; 0 when removed
  uint32_t token;  // dictionary token of the previous value
};
static_assert(sizeof(KADUATTRIBUTEHISTORY) == 41);
static_assert(offsetof(KADUATTRIBUTEHISTORY, token) == 37);

// Keys of "attribute-aix".
struct KADUATTRIBUTEREFKEY {
  uint8_t kind;  // 5
  KADUVOLSKey volume;
};
static_assert(sizeof(KADUATTRIBUTEREFKEY) == 19);

struct KADUATTRIBUTEUNIQUEHEAD {
  uint8_t kind;  // 7
  uint32_t number;
  char customerID[4];
  char mediaID[4];
};
static_assert(sizeof(KADUATTRIBUTEUNIQUEHEAD) == 13);

// LISTATTRIBUTEASSOC item.
struct KADUATTRIBUTEASSOC {
  KADUVOLSKey volume;  // the referring volume
  uint8_t zero1[2];
  uint32_t number;
  uint8_t kind;
  uint8_t text[40];  // bytes 4-43 of the type entry
  char value[KADUATTRIBUTE_VALUESIZE];
  KADUUPDATEID update;
  uint8_t zero2[3];
};
static_assert(sizeof(KADUATTRIBUTEASSOC) == 360);
static_assert(offsetof(KADUATTRIBUTEASSOC, kind) == 24);
static_assert(offsetof(KADUATTRIBUTEASSOC, text) == 25);
static_assert(offsetof(KADUATTRIBUTEASSOC, value) == 65);
static_assert(offsetof(KADUATTRIBUTEASSOC, update) == 321);
#pragma pack(pop)

// LISTATTRIBUTE and LISTATTRIBUTEHISTORY item.
struct KADUATTRIBUTEITEM {
  char volumeID[10];
  uint8_t zero[2];
  uint32_t number;
  KADUATTRIBUTE record;
};
static_assert(sizeof(KADUATTRIBUTEITEM) == 324);
static_assert(offsetof(KADUATTRIBUTEITEM, record) == 16);

// PUTATTRIBUTE's argument.
struct KADUATTRIBUTEPUT {
  KADUATTRIBUTEKEY key;
  KADUATTRIBUTE record;
};
static_assert(sizeof(KADUATTRIBUTEPUT) == 332);

// LISTATTRIBUTE's argument.
struct KADUATTRIBUTELISTARG {
  char customerID[4];
  char mediaID[4];
  uint32_t number;
};
static_assert(sizeof(KADUATTRIBUTELISTARG) == 12);

// PUTATTRIBUTETYPE's argument.
struct KADUATTRIBUTETYPEPUT {
  char customerID[4];
  KADUATTRIBUTETYPES table;
};
static_assert(sizeof(KADUATTRIBUTETYPEPUT) == 11240);

static_assert(std::is_trivially_copyable_v<KADUATTRIBUTE> && std::is_trivially_copyable_v<KADUATTRIBUTETYPES> &&
              std::is_trivially_copyable_v<KADUATTRIBUTEHISTORY> && std::is_trivially_copyable_v<KADUATTRIBUTEASSOC> &&
              std::is_trivially_copyable_v<KADUATTRIBUTEITEM> && std::is_trivially_copyable_v<KADUATTRIBUTEPUT>);
