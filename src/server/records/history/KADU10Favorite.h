// The favorites area: each user's bookmark list of volumes with a short text
// (row 23, keyed by User-ID and volume key). The volume reads ask it for a
// volume's `favorite` flag.
#pragma once

#include <db.h>

#include <cstdint>
#include <type_traits>

struct KADU10DB_CONTROL;

inline constexpr uint32_t KADU10DB_ROW_FAVORITE = 23;

struct KADU10FAVORITE_CONTROL {
  KADU10DB_CONTROL* pDBControl;
  DB* pFavorite;
  int (*term)(KADU10FAVORITE_CONTROL* p);
  // 1 when the user has the volume as a favorite. Fixed fields: User-ID 16,
  // Customer-ID and Media-ID 4, Volume-ID 10.
  int (*check)(KADU10FAVORITE_CONTROL* p, const char* psUserID, const char* psCustomerID, const char* psMediaID,
               const char* psVolumeID);
};
static_assert(std::is_trivially_copyable_v<KADU10FAVORITE_CONTROL>);

int KADU10FavoriteControl_Init(KADU10FAVORITE_CONTROL* p, KADU10DB_CONTROL* pDB);
int KADU10FavoriteControl_Term(KADU10FAVORITE_CONTROL* p);
int KADU10FavoriteControl_Check(KADU10FAVORITE_CONTROL* p, const char* psUserID, const char* psCustomerID,
                                const char* psMediaID, const char* psVolumeID);
