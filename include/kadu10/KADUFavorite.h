// A user's favorite volume as it travels: the stored key (User-ID and volume
// key) and the stored data (stamp and a text kept without its unused tail).
// The text is NUL-padded and may be full with no NUL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "kadu10/KADUIdentity.h"
#include "kadu10/KADUVolume.h"

inline constexpr size_t KADUFAVORITE_TEXTSIZE = 256;

struct KADUFAVORITEKey {
  char userID[16];
  KADUVOLSKey volume;
};
static_assert(sizeof(KADUFAVORITEKey) == 34);
static_assert(offsetof(KADUFAVORITEKey, volume) == 16);

struct KADUFAVORITEDATA {
  KADUUPDATEID update;
  char text[KADUFAVORITE_TEXTSIZE];
};
static_assert(sizeof(KADUFAVORITEDATA) == 292);
static_assert(offsetof(KADUFAVORITEDATA, text) == 36);

#pragma pack(push, 1)
struct KADUFAVORITE {
  KADUFAVORITEKey key;
  KADUFAVORITEDATA data;
};
#pragma pack(pop)
static_assert(sizeof(KADUFAVORITE) == 326);
static_assert(offsetof(KADUFAVORITE, data) == 34);
static_assert(offsetof(KADUFAVORITE, data) + offsetof(KADUFAVORITEDATA, text) == 70);

static_assert(std::is_trivially_copyable_v<KADUFAVORITE>);
