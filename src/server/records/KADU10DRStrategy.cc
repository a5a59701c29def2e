// Stand-in DR strategy area: no strategies yet.
#include "records/KADU10DRStrategy.h"

#include <cstring>

int KADU10DRStrategyControl_Init(KADU10DRSTRATEGY_CONTROL* p, KADU10DB_CONTROL*) {
  memset(p, 0, sizeof(*p));
  p->term = KADU10DRStrategyControl_Term;
  p->customerstatus = KADU10DRStrategyControl_CustomerStatus;
  return 1;
}

int KADU10DRStrategyControl_Term(KADU10DRSTRATEGY_CONTROL*) { return 1; }

// Gives every customer zero strategies and errors, with nDaysSinceDR set to 65535, the header's
// "none". The Customer-ID is never read.
void KADU10DRStrategyControl_CustomerStatus(KADU10DRSTRATEGY_CONTROL*, const char*, KADU10DRSTRATEGY_STATUS* pOut) {
  *pOut = KADU10DRSTRATEGY_STATUS{0, 0, 0, 65535};
}
