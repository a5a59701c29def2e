// Handlers of the requests the server answers about itself.
#pragma once

struct KADU10CORE_CONTROL;
struct KADU10SESSION;
struct QELTCP_REQUEST;

// PING: no items, reply code 0; needs no logon.
void Ping(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession);
