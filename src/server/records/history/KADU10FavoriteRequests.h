// The favorite requests of the session's own user: ADDFAVORITE (161),
// DELETEFAVORITE (162) and LISTFAVORITE (163). The User-ID is always the
// session's, whatever the request names.
#pragma once

struct KADU10CORE_CONTROL;
struct KADU10SESSION;
struct QELTCP_REQUEST;

void AddFavorite(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession);
void DeleteFavorite(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession);
// Favorites of customers the session may not read now are left out and
// counted as excluded items.
void ListFavorites(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession);
