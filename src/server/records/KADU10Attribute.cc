// Stand-in attribute area: no attribute types yet.
#include "records/KADU10Attribute.h"

#include <cstring>

namespace {
// Reports every attribute absent (0), leaving pRecord untouched.
int NoAttribute(KADU10ATTRIBUTE_CONTROL*, const char*, const char*, const char*, uint32_t, void*, DB_TXN*) {
  return 0;
}
// Reports success (0) while storing nothing.
int StoreNothing(KADU10ATTRIBUTE_CONTROL*, KADU10CORE_CONTROL*, KADU10SESSION*, const char*, const char*, const char*,
                 uint32_t, const void*, DB_TXN*) {
  return 0;
}
// DB_NOTFOUND, as nothing was ever stored to remove.
int RemoveNothing(KADU10ATTRIBUTE_CONTROL*, const char*, const char*, const char*, uint32_t, DB_TXN*) {
  return DB_NOTFOUND;
}
}  // namespace

// Zeroes the block first, so members not set here stay null; it never fails and returns 1.
int KADU10AttributeControl_Init(KADU10ATTRIBUTE_CONTROL* p, KADU10DB_CONTROL*) {
  memset(p, 0, sizeof(*p));
  p->term = KADU10AttributeControl_Term;
  p->inittype = KADU10AttributeControl_InitType;
  p->get = NoAttribute;
  p->put = StoreNothing;
  p->remove = RemoveNothing;
  return 1;
}

int KADU10AttributeControl_Term(KADU10ATTRIBUTE_CONTROL*) { return 1; }

uint32_t KADU10AttributeControl_InitType(KADU10ATTRIBUTE_CONTROL*, KADU10SESSION*, const char*) { return 0; }
