// The consignment requests: GETCONSIGNMENT (54), PUTCONSIGNMENT (55) and
// LISTCONSIGNMENT (74). Each validates the request first and answers
// through the session's reply; a session sees and changes only the
// consignments of customers its access list allows.
#pragma once

#include <cstdint>

struct KADU10CORE_CONTROL;
struct KADU10DB_EXIT;
struct KADU10SESSION;
struct QELTCP_REQUEST;

void GetConsignment(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession);
void PutConsignment(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession);
void ListConsignment(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession);

// The update's exit before the write: 23 without write access to the stored
// customer, 71 unless the status steps exactly one forward; then stamps the
// new status's step with the session and keeps every other step's stamp.
uint32_t PutConsignmentExit(KADU10DB_EXIT* pExit);
// The exit after a stored change: journals it and spools its mails.
uint32_t PutConsignmentExit2(KADU10DB_EXIT* pExit);
