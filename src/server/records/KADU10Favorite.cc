// Stand-in favorites area: no user has favorites.
#include "records/KADU10Favorite.h"

#include <cstring>

namespace {
// All four fields are ignored and the answer is always 0, so no user has any volume as a favorite.
int NoFavorite(KADU10FAVORITE_CONTROL*, const char*, const char*, const char*, const char*) { return 0; }
}  // namespace

int KADU10FavoriteControl_Init(KADU10FAVORITE_CONTROL* p, KADU10DB_CONTROL*) {
  memset(p, 0, sizeof(*p));
  p->term = KADU10FavoriteControl_Term;
  p->check = NoFavorite;
  return 1;
}

int KADU10FavoriteControl_Term(KADU10FAVORITE_CONTROL*) { return 1; }
