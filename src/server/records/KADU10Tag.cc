// Stand-in tag area: no volume has a tag.
#include "records/KADU10Tag.h"

#include <cstring>

namespace {
int NoTag(KADU10TAG_CONTROL*, const char*, const char*, const char*) { return 0; }
}  // namespace

int KADU10TagControl_Init(KADU10TAG_CONTROL* p, KADU10DB_CONTROL*) {
  memset(p, 0, sizeof(*p));
  p->term = KADU10TagControl_Term;
  p->hastag = NoTag;
  return 1;
}

int KADU10TagControl_Term(KADU10TAG_CONTROL*) { return 1; }
