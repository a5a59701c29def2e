// Stand-in attribute area: no attribute types yet.
#include "records/KADU10Attribute.h"

#include <cstring>

int KADU10AttributeControl_Init(KADU10ATTRIBUTE_CONTROL* p, KADU10DB_CONTROL*) {
  memset(p, 0, sizeof(*p));
  p->term = KADU10AttributeControl_Term;
  p->inittype = KADU10AttributeControl_InitType;
  return 1;
}

int KADU10AttributeControl_Term(KADU10ATTRIBUTE_CONTROL*) { return 1; }

uint32_t KADU10AttributeControl_InitType(KADU10ATTRIBUTE_CONTROL*, KADU10SESSION*, const char*) { return 0; }
