// The certificate requests: ADDCERTIFICATE (144), LISTCERTIFICATE (146) and
// LISTCERTIFICATEITEM (147). Each validates the request first (the
// Customer-ID leads every argument), then the customer, media type and
// repository through their areas, and answers through the session's reply.
#pragma once

struct KADU10CORE_CONTROL;
struct KADU10SESSION;
struct QELTCP_REQUEST;

void AddCertificate(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession);
void ListCertificate(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession);
void ListCertificateItem(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession);
