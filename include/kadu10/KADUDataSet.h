// The data-set record: the name of one data set written on a volume, byte
// for byte as the data-set database stores it (trimmed after the name) and
// replies carry it (padded with zeros to its full size). Little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "kadu10/KADUIdentity.h"
#include "kadu10/KADUVolume.h"

inline constexpr uint32_t KADUDATASET_NAMESIZE = 256;
inline constexpr uint32_t KADUDATASET_HEADSIZE = 80;  // stored whole; the name follows up to its NUL

struct KADUDATASET {
  KADUUPDATEID update;
  uint8_t reserved[44];  // stored as sent
  char name[KADUDATASET_NAMESIZE];
};
static_assert(sizeof(KADUDATASET) == 336);
static_assert(offsetof(KADUDATASET, reserved) == 36);
static_assert(offsetof(KADUDATASET, name) == KADUDATASET_HEADSIZE);
static_assert(std::is_trivially_copyable_v<KADUDATASET>);

// ADDDSN's argument.
struct KADUDATASETEx {
  KADUVOLSKey key;
  uint8_t reserved[6];
  KADUDATASET record;
};
static_assert(sizeof(KADUDATASETEx) == 360);
static_assert(offsetof(KADUDATASETEx, record) == 24);
static_assert(std::is_trivially_copyable_v<KADUDATASETEx>);
