// Stock records: one entry of the stock database (80 bytes, little-endian).
#pragma once

#include <cstddef>
#include <cstdint>

#include "kadu10/KADUIdentity.h"
#include "kadu10/KADUOptions.h"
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

// Records added by request store only their head; the queue pads the rest.
inline constexpr uint32_t KADUSTOCK_REQUEST_SIZE = 62;

// The stock definitions: option record "Stock" of 200 entries, entry n
// being stock id n. The server interprets only the enabled bit, the balance
// and the three filters; everything else is stored as sent.
inline constexpr uint32_t KADUSTOCK_MAX = 200;
inline constexpr uint32_t KADUSTOCK_FLAG_ENABLED = 0x40000000u;

struct KADUSTOCKDEF {
  uint32_t flags;  // KADUSTOCK_FLAG_ENABLED; other bits not interpreted
  uint8_t client1[40];
  uint32_t balance;  // units available; kept by the server
  uint8_t client2[4];
  char customerfilter[32];  // QELFilter patterns; empty matches all
  char mediafilter[32];
  char volumefilter[64];
};
static_assert(sizeof(KADUSTOCKDEF) == 180);
static_assert(offsetof(KADUSTOCKDEF, balance) == 44);
static_assert(offsetof(KADUSTOCKDEF, customerfilter) == 52);
static_assert(offsetof(KADUSTOCKDEF, mediafilter) == 84);
static_assert(offsetof(KADUSTOCKDEF, volumefilter) == 116);

struct KADUSTOCKTABLE {
  KADUTABLEHEADER header;
  KADUSTOCKDEF entries[KADUSTOCK_MAX];
};
static_assert(sizeof(KADUSTOCKTABLE) == 36044);
static_assert(offsetof(KADUSTOCKTABLE, entries) == 44);
