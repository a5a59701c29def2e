// The disaster-recovery strategy area's block. Until the area itself is
// built, its Init installs what a server without DR strategies answers.
#pragma once

#include <cstdint>
#include <type_traits>

struct KADU10DB_CONTROL;

// A customer's DR figures, as the computing reads show them.
struct KADU10DRSTRATEGY_STATUS {
  uint16_t nStrategies;
  uint16_t nWithErrors;
  uint16_t nItemErrors;
  uint16_t nDaysSinceDR;  // 65535 = none
};

struct KADU10DRSTRATEGY_CONTROL {
  int (*term)(KADU10DRSTRATEGY_CONTROL* p);
  // The DR figures of the 4-character Customer-ID.
  void (*customerstatus)(KADU10DRSTRATEGY_CONTROL* p, const char* psCustomerID, KADU10DRSTRATEGY_STATUS* pOut);
};
static_assert(std::is_trivially_copyable_v<KADU10DRSTRATEGY_CONTROL>);

int KADU10DRStrategyControl_Init(KADU10DRSTRATEGY_CONTROL* p, KADU10DB_CONTROL* pDB);
int KADU10DRStrategyControl_Term(KADU10DRSTRATEGY_CONTROL* p);
void KADU10DRStrategyControl_CustomerStatus(KADU10DRSTRATEGY_CONTROL* p, const char* psCustomerID,
                                            KADU10DRSTRATEGY_STATUS* pOut);
