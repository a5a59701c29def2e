// The volume attribute area's block. Until the area itself is built, its
// Init installs operations that store nothing and succeed.
#pragma once

#include <db.h>

#include <cstdint>
#include <type_traits>

struct KADU10CORE_CONTROL;
struct KADU10DB_CONTROL;
struct KADU10SESSION;

struct KADU10ATTRIBUTE_CONTROL {
  int (*term)(KADU10ATTRIBUTE_CONTROL* p);
  // Creates the empty attribute type table of a new customer: 0 done, else
  // the reply code.
  uint32_t (*inittype)(KADU10ATTRIBUTE_CONTROL* p, KADU10SESSION* pSession, const char* psCustomerID);
  // One attribute of a volume (Customer-ID and Media-ID 4, serial 10
  // characters). Get: 1 and the 308-byte record (pRecord may be NULL) when it
  // exists, else 0. Put and Remove: 0 or the Berkeley DB result.
  int (*get)(KADU10ATTRIBUTE_CONTROL* p, const char* psCustomerID, const char* psMediaID, const char* psSerial,
             uint32_t nNumber, void* pRecord, DB_TXN* pTxn);
  int (*put)(KADU10ATTRIBUTE_CONTROL* p, KADU10CORE_CONTROL* pCore, KADU10SESSION* pSession, const char* psCustomerID,
             const char* psMediaID, const char* psSerial, uint32_t nNumber, const void* pRecord, DB_TXN* pParent);
  int (*remove)(KADU10ATTRIBUTE_CONTROL* p, const char* psCustomerID, const char* psMediaID, const char* psSerial,
                uint32_t nNumber, DB_TXN* pTxn);
};
static_assert(std::is_trivially_copyable_v<KADU10ATTRIBUTE_CONTROL>);

int KADU10AttributeControl_Init(KADU10ATTRIBUTE_CONTROL* p, KADU10DB_CONTROL* pDB);
int KADU10AttributeControl_Term(KADU10ATTRIBUTE_CONTROL* p);
uint32_t KADU10AttributeControl_InitType(KADU10ATTRIBUTE_CONTROL* p, KADU10SESSION* pSession,
                                         const char* psCustomerID);
