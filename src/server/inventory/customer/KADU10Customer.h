// The customer area: the customer database (row 17) and the customers'
// library-health totals (row 18), and the operations through which handlers
// and other areas validate customers, count them and walk their parents.
#pragma once

#include <db.h>

#include <cstdint>
#include <type_traits>

#include "kadu10/KADUCustomer.h"

struct KADU10DB_CONTROL;
struct KADU10MEDIA_CONTROL;
struct KADU10REPOSITORY_CONTROL;
struct KADU10SESSION;
struct KADU10VOLUME_CONTROL;

inline constexpr uint32_t KADU10DB_ROW_CUSTOMER = 17;
inline constexpr uint32_t KADU10DB_ROW_CUSTOMERHEALTH = 18;
// Records a parent walk reads before it gives up on the chain.
inline constexpr uint32_t KADU10CUSTOMER_PARENT_LIMIT = 100;

struct KADU10CUSTOMER_CONTROL {
  DB* pCustomer;  // 17
  DB* pHealth;    // 18
  uint32_t nCount;  // last Count

  int (*validate)(KADU10CUSTOMER_CONTROL* p, KADU10SESSION* pSession, const char* psCustomerID,
                  KADUCUSTOMER* pRecord);
  int (*term)(KADU10CUSTOMER_CONTROL* p);
  uint32_t (*count)(KADU10CUSTOMER_CONTROL* p);
  int (*validateparent)(KADU10CUSTOMER_CONTROL* p, const char* psCustomerID, const char* psParentID);
  int (*getdefaultcustomerid)(KADU10CUSTOMER_CONTROL* p, char* psCustomerID, KADU10SESSION* pSession);
  uint32_t (*getscratchdeficit)(KADU10CUSTOMER_CONTROL* p, KADU10MEDIA_CONTROL* pMedia,
                                KADU10REPOSITORY_CONTROL* pRepository, KADU10VOLUME_CONTROL* pVolume,
                                const char* psCustomerID);
};
static_assert(std::is_trivially_copyable_v<KADU10CUSTOMER_CONTROL>);

int KADU10CustomerControl_Init(KADU10CUSTOMER_CONTROL* p, KADU10DB_CONTROL* pDB);
int KADU10CustomerControl_Term(KADU10CUSTOMER_CONTROL* p);

// Customer-IDs are 4 characters, NUL-padded or full.

// 0 and the record when found, else the Berkeley DB result (the record
// zeroed); with a session, not found answers 2.
int KADU10CustomerControl_Validate(KADU10CUSTOMER_CONTROL* p, KADU10SESSION* pSession, const char* psCustomerID,
                                   KADUCUSTOMER* pRecord);
// Number of customers, also kept in the block.
uint32_t KADU10CustomerControl_Count(KADU10CUSTOMER_CONTROL* p);
// 1 when the parent chain from psParentID neither returns to the customer
// nor runs longer than the limit; an unknown parent ends the chain.
int KADU10CustomerControl_ValidateParent(KADU10CUSTOMER_CONTROL* p, const char* psCustomerID,
                                         const char* psParentID);
// 1 and the Customer-ID when the session may read exactly one customer.
int KADU10CustomerControl_GetDefaultCustomerID(KADU10CUSTOMER_CONTROL* p, char* psCustomerID,
                                               KADU10SESSION* pSession);
// The scratch deficits of the customer's media types, summed.
uint32_t KADU10CustomerControl_GetScratchDeficit(KADU10CUSTOMER_CONTROL* p, KADU10MEDIA_CONTROL* pMedia,
                                                 KADU10REPOSITORY_CONTROL* pRepository,
                                                 KADU10VOLUME_CONTROL* pVolume, const char* psCustomerID);
