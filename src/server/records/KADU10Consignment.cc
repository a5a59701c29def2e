// Stand-in consignment area: none open.
#include "records/KADU10Consignment.h"

#include <cstring>

// Zeroes the block, then sets only term and count; always returns 1.
int KADU10ConsignmentControl_Init(KADU10CONSIGNMENT_CONTROL* p, KADU10DB_CONTROL*) {
  memset(p, 0, sizeof(*p));
  p->term = KADU10ConsignmentControl_Term;
  p->count = KADU10ConsignmentControl_Count;
  return 1;
}

int KADU10ConsignmentControl_Term(KADU10CONSIGNMENT_CONTROL*) { return 1; }

// Always 0, since no consignment is open.
uint32_t KADU10ConsignmentControl_Count(KADU10CONSIGNMENT_CONTROL*) { return 0; }
