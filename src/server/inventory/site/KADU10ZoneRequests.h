// Handlers of the zone requests.
#pragma once

// Declares the six zone request handlers, each taking the core, the incoming request and the
// session; those three types are only forward-declared, so this header pulls in none of their
// definitions.
struct KADU10CORE_CONTROL;
struct KADU10SESSION;
struct QELTCP_REQUEST;

void PutZone(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession);
void GetZone(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession);
void ListZone(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession);
void ResolveZone(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession);
void ListZoneUsage(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession);
void ListZoneSlots(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession);
