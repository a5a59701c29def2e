// The stock requests: GETSTOCK (168), PUTSTOCK (169), ADDSTOCKRECORD (170)
// and LISTSTOCKRECORD (171, the stock id in the header's optargs). Each
// validates the request first and answers through the session's reply. The
// live balances are read and changed under the volume lock.
#pragma once

struct KADU10CORE_CONTROL;
struct KADU10SESSION;
struct QELTCP_REQUEST;

void GetStock(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession);
void PutStock(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession);
void AddStockRecord(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession);
void ListStock(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession);
