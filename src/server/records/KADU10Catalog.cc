// Stand-in catalog area: no entry, so no expiry.
#include "records/KADU10Catalog.h"

#include <cstring>

namespace {
int NoExpiry(KADU10CATALOG_CONTROL*, const KADUVOLSKey*, uint32_t* pnDate) {
  *pnDate = 0;
  return 0;
}
}  // namespace

int KADU10CatalogControl_Init(KADU10CATALOG_CONTROL* p, KADU10DB_CONTROL*) {
  memset(p, 0, sizeof(*p));
  p->term = KADU10CatalogControl_Term;
  p->getexpirydate = NoExpiry;
  return 1;
}

int KADU10CatalogControl_Term(KADU10CATALOG_CONTROL*) { return 1; }
