// Stock records: one entry of the stock database (80 bytes, little-endian).
#pragma once

#include <cstddef>
#include <cstdint>

#include "kadu10/KADUIdentity.h"
#include "kadu10/KADUVolume.h"

inline constexpr uint32_t KADUSTOCK_TYPE_TAKE = 1;
inline constexpr uint32_t KADUSTOCK_TYPE_ADD = 2;
inline constexpr uint32_t KADUSTOCK_TYPE_SET = 4;
inline constexpr uint32_t KADUSTOCK_TAKE_AMOUNT = 0xFFFFFFFFu;  // written by the volume add

#pragma pack(push, 1)
struct KADUSTOCKRECORD {
  KADUUPDATEID update;
  KADUSESSIONID session;
  uint16_t stockID;  // 1..200
  uint32_t type;
  uint32_t balance;  // before this record
  uint32_t amount;
  KADUVOLSKey key;  // take records of the volume add only
};
#pragma pack(pop)
static_assert(sizeof(KADUSTOCKRECORD) == 80);
static_assert(offsetof(KADUSTOCKRECORD, session) == 36);
static_assert(offsetof(KADUSTOCKRECORD, stockID) == 48);
static_assert(offsetof(KADUSTOCKRECORD, type) == 50);
static_assert(offsetof(KADUSTOCKRECORD, balance) == 54);
static_assert(offsetof(KADUSTOCKRECORD, amount) == 58);
static_assert(offsetof(KADUSTOCKRECORD, key) == 62);
