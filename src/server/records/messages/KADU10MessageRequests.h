// The message requests: GETMESSAGEDETAIL (130), PUTMESSAGEDETAIL (131),
// LISTMESSAGEDETAIL (132), LISTMESSAGERESPONSE (133), PUTMESSAGERESPONSE
// (134), DELETEMESSAGERESPONSE (135) and GETMESSAGERESPONSE (136). Each
// validates the request first and answers through the session's reply.
#pragma once

struct KADU10CORE_CONTROL;
struct KADU10SESSION;
struct QELTCP_REQUEST;

void GetMessageDetail(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession);
void PutMessageDetail(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession);
void ListMessageDetail(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession);
void ListMessageResponse(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession);
void PutMessageResponse(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession);
void DeleteMessageResponse(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession);
void GetMessageResponse(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession);
