// The customer requests: add, read, list, update and delete customers, and
// list a customer's library-health totals.
#pragma once

#include "QEL/QELTCP.h"

struct KADU10CORE_CONTROL;
struct KADU10DB_EXIT;
struct KADU10SESSION;

void AddCustomer(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession);
void GetCustomer(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession);
void ListCustomers(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession);
void DeleteCustomer(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession);
void UpdateCustomer(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession);
void ListCustomerHealthTotals(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession);

// Read exit: the computed fields of the record in the reply.
uint32_t GetCustomerExit(KADU10DB_EXIT* pExit);
// Delete exit: 90 while the customer has media types, 56 when they cannot
// be counted.
uint32_t DeleteCustomerExit(KADU10DB_EXIT* pExit);
