// Handlers of the requests the server answers about itself. All but PING
// validate the request first; each answers through the session's reply.
#pragma once

#include <cstdint>

struct KADU10CORE_CONTROL;
struct KADU10SESSION;
struct QELTCP_REQUEST;

// PING: no items, reply code 0; needs no logon.
void Ping(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession);
// IDSERVER (36): one KADUSERVERID.
void IDServer(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession);
// LISTLOGONS (41): one KADULOGONITEM per open connection, in slot order.
void ListLogons(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession);
// JOURNALNOTE (60): writes a NOTE record; categories below 100 are the
// administrators' (23 for anyone else).
void JournalNote(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession);
// RESETPASSWORD (73): one's own password (old digest checked) or, when the
// role rules allow, another user's; the reset's reply code.
void ResetPassword(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession);
// DISCONNECT (109): drops the session of that slot and sequence; always 0.
void DisconnectClient(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession);
// GETIPDETAILS (142): the connection log record of an address; only
// administrators read addresses other than their own (40).
void GetIPDetails(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession);

// The lists (KADU10ServerLists.cc). A walk ends only at the end of the
// data: a failing step answers 56, an array that cannot grow 75, either
// without items.
// LISTOUTAGE (127): the gaps of over 100 seconds in the heartbeat, then
// {latest heartbeat, now}.
void ListOutage(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession);
// LISTDBFILE (128): one KADUDBFILEITEM per row of the database table.
void ListDBFiles(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession);
// LISTTRANSACTIONSTATS (129): one KADUTRANSACTIONSTAT per registered code.
void ListTransactionStats(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession);
// LISTIPDETAILS (143): the whole IP connection log, with GeoIP countries.
void ListIPDetails(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession);
// LISTDBREPSITES (149): one KADUREPSITES.
void ListDBReplicatonSites(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession);

// GETSTATS (42): one KADUSERVERSTATS (KADU10ServerStats.cc). The counts are
// read without the areas' locks.
void GetStats(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession);
// Requests per minute of uptime, truncated; 0 at uptime 0, saturated at the
// largest 32-bit value.
uint32_t KADU10RequestsPerMinute(uint64_t nRequests, uint32_t nUptime);
