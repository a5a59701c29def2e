// The favorites area's block. Until the area itself is built, its Init
// installs what a server without favorites answers.
#pragma once

#include <cstdint>
#include <type_traits>

struct KADU10DB_CONTROL;

struct KADU10FAVORITE_CONTROL {
  int (*term)(KADU10FAVORITE_CONTROL* p);
  // 1 when the user has the volume as a favorite. Fixed fields: User-ID 16,
  // Customer-ID and Media-ID 4, Volume-ID 10.
  int (*check)(KADU10FAVORITE_CONTROL* p, const char* psUserID, const char* psCustomerID, const char* psMediaID,
               const char* psVolumeID);
};
static_assert(std::is_trivially_copyable_v<KADU10FAVORITE_CONTROL>);

int KADU10FavoriteControl_Init(KADU10FAVORITE_CONTROL* p, KADU10DB_CONTROL* pDB);
int KADU10FavoriteControl_Term(KADU10FAVORITE_CONTROL* p);
