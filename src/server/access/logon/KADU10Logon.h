// LOGON and INHERITACCESS: who a session is and which customers it reaches.
// Both run on the session's own connection thread and change only that
// session's fields.
#pragma once

struct KADU10CORE_CONTROL;
struct KADU10SESSION;
struct QELTCP_REQUEST;

// LOGON (any length; 44 and 620 accepted): one KADULOGONSTAT item. Reply
// codes 0, 14, 22, 23, 52, 54. A failed logon leaves the session not logged
// on, whatever an earlier logon on the connection had reached.
void Logon(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession);

// INHERITACCESS (16 bytes): the session's own entries, then the named
// user's group entries. 28 when not logged on, 23 when not allowed or the
// user is unknown, else 0.
void InheritAccess(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession);
