// The option requests: read and replace the run-time options, the journal
// list, the attribute list and the directory-group table. Each validates
// first and answers through the session's reply.
#pragma once

struct KADU10CORE_CONTROL;
struct KADU10SESSION;
struct QELTCP_REQUEST;

void GetServerOptions(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession);
void PutServerOptions(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession);
void GetJournalList(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession);
void PutJournalList(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession);
void GetADGroup(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession);
void PutADGroup(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession);
void GetAttributeList(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession);
void PutAttributeList(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession);
