// The group record: role names, the User-ID pattern of its members and the
// access entries every member receives at logon, byte for byte as the group
// database stores it and the group requests carry it. Numbers are
// little-endian; char fields are NUL-padded and not terminated when full.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "kadu10/KADUIdentity.h"
#include "kadu10/KADUUser.h"

inline constexpr size_t KADUGROUP_IDSIZE = 10;
inline constexpr size_t KADUGROUP_ROLES = 8;
inline constexpr size_t KADUGROUP_ROLENAMESIZE = 20;
inline constexpr size_t KADUGROUP_FILTERSIZE = 128;
inline constexpr size_t KADUGROUP_ACCESSMAX = 200;
inline constexpr char KADUGROUP_TEMPLATE[] = "$template";

// Bits of KADUGROUP::flags.
inline constexpr uint8_t KADUGROUP_FLAG_TEMPLATE = 0x02;  // set exactly on "$template"

struct KADUGROUP {
  KADUUPDATEID update;
  char name[40];
  uint8_t flags;
  uint8_t reserved77[3];
  char rolenames[KADUGROUP_ROLES][KADUGROUP_ROLENAMESIZE];
  char filter[KADUGROUP_FILTERSIZE];  // User-ID pattern; empty: any
  uint32_t accesscount;
  KADUACCESSENTRY access[KADUGROUP_ACCESSMAX];
  uint8_t reserved1372[1024];
};
static_assert(sizeof(KADUGROUP) == 2396);
static_assert(offsetof(KADUGROUP, name) == 36);
static_assert(offsetof(KADUGROUP, flags) == 76);
static_assert(offsetof(KADUGROUP, rolenames) == 80);
static_assert(offsetof(KADUGROUP, filter) == 240);
static_assert(offsetof(KADUGROUP, accesscount) == 368);
static_assert(offsetof(KADUGROUP, access) == 372);
static_assert(offsetof(KADUGROUP, reserved1372) == 1372);
static_assert(std::is_trivially_copyable_v<KADUGROUP>);

// ADDGROUP and UPDATEGROUP arguments and full LISTGROUP items.
struct KADUGROUPEx {
  char groupID[KADUGROUP_IDSIZE];
  uint8_t reserved10[2];
  KADUGROUP group;
};
static_assert(sizeof(KADUGROUPEx) == 2408);
static_assert(offsetof(KADUGROUPEx, group) == 12);

// Short LISTGROUP items.
struct KADUGROUPShort {
  char groupID[KADUGROUP_IDSIZE];
  char name[40];
};
static_assert(sizeof(KADUGROUPShort) == 50);
static_assert(std::is_trivially_copyable_v<KADUGROUPEx> && std::is_trivially_copyable_v<KADUGROUPShort>);
