// The volume attribute area's block. Until the area itself is built, its
// Init installs operations that store nothing and succeed.
#pragma once

#include <cstdint>
#include <type_traits>

struct KADU10DB_CONTROL;
struct KADU10SESSION;

struct KADU10ATTRIBUTE_CONTROL {
  int (*term)(KADU10ATTRIBUTE_CONTROL* p);
  // Creates the empty attribute type table of a new customer: 0 done, else
  // the reply code.
  uint32_t (*inittype)(KADU10ATTRIBUTE_CONTROL* p, KADU10SESSION* pSession, const char* psCustomerID);
};
static_assert(std::is_trivially_copyable_v<KADU10ATTRIBUTE_CONTROL>);

int KADU10AttributeControl_Init(KADU10ATTRIBUTE_CONTROL* p, KADU10DB_CONTROL* pDB);
int KADU10AttributeControl_Term(KADU10ATTRIBUTE_CONTROL* p);
uint32_t KADU10AttributeControl_InitType(KADU10ATTRIBUTE_CONTROL* p, KADU10SESSION* pSession,
                                         const char* psCustomerID);
