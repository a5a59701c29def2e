// Handlers of the repository requests.
#pragma once

// Declares the request handlers for repositories, their slots, their usage and move statistics,
// and libraries, plus the routine that fills a repository reply's computed fields. Each handler
// has the same shape as the zone handlers: the core that holds the databases, the raw request, and
// the session through which the answer is sent.
struct KADU10CORE_CONTROL;
struct KADU10SESSION;
struct QELTCP_REQUEST;

// Each handler returns nothing; any result, success or error code, goes back to the client only
// through pSession.
void AddRepository(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession);
void GetRepository(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession);
void ListRepository(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession);
void DeleteRepository(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession);
void UpdateRepository(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession);
void ResolveSlot(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession);
void ListRepositoryUsage(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession);
void ListRepositoryMoveStats(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession);
void ListLibrary(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession);
void PutRepositorySlot(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession);
void ListRepositorySlot(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession);

// The computed fields of a repository's copy in a reply: volume counts,
// scratch shortfall, moving volumes and the key copies.
struct KADUREPOSITORY;
struct KADUREPOSITORYKEY;
void KADU10RepositoryFillComputed(KADU10CORE_CONTROL* pCore, const KADUREPOSITORYKEY& oKey, KADUREPOSITORY* pRecord);
