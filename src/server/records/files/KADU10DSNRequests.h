// The data-set requests: LISTDSN (75), ERASEDSN (76) and ADDDSN (77). Each
// validates the request first (the Customer-ID leads the volume key) and
// answers through the session's reply.
#pragma once

struct KADU10CORE_CONTROL;
struct KADU10SESSION;
struct QELTCP_REQUEST;

void ListDSN(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession);
void EraseDSN(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession);
void AddDSN(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession);
