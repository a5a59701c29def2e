// The consignment area's block. Until the area itself is built, its Init
// installs what a server without consignments answers.
#pragma once

#include <cstdint>
#include <type_traits>

struct KADU10DB_CONTROL;

struct KADU10CONSIGNMENT_CONTROL {
  int (*term)(KADU10CONSIGNMENT_CONTROL* p);
  uint32_t (*count)(KADU10CONSIGNMENT_CONTROL* p);  // open consignments
};
static_assert(std::is_trivially_copyable_v<KADU10CONSIGNMENT_CONTROL>);

int KADU10ConsignmentControl_Init(KADU10CONSIGNMENT_CONTROL* p, KADU10DB_CONTROL* pDB);
int KADU10ConsignmentControl_Term(KADU10CONSIGNMENT_CONTROL* p);
uint32_t KADU10ConsignmentControl_Count(KADU10CONSIGNMENT_CONTROL* p);
