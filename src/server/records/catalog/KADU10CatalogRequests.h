// The catalog requests: PUTCATALOG (155), PUTCATALOGEXTENT (156),
// LISTCATALOGBYVOLUME (157), LISTCATALOGEXTENT (158), LISTCATALOGUNIQUE
// (164), LISTCATALOGBYID (165), GETCATALOG (166), PUTCATALOGFILE (174),
// LISTCATALOGFILE (175) and LISTCATALOGBYFILE (176). Each validates the
// request first; stores create dictionary tokens, look-ups never do.
#pragma once

#include <cstdint>

struct KADU10CORE_CONTROL;
struct KADU10DB_EXIT;
struct KADU10SESSION;
struct QELTCP_REQUEST;

void PutCatalog(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession);
void PutCatalogEntry(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession);
void GetCatalog(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession);
void PutCatalogFile(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession);

void ListCatalogByVolume(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession);
void ListCatalogExtent(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession);
void ListCatalogUnique(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession);
void ListCatalogByID(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession);
void ListCatalogFile(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession);
void ListCatalogByFile(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession);

// PutCatalog's exit: flags bit 1 on the new record when its expiry date
// differs from the stored one (a new entry's stored date is 0).
uint32_t PutCatalogExit(KADU10DB_EXIT* pExit);

// The magnitude of an ID as extents store it (that of the lowest ID keeps
// its bits).
int64_t KADU10CatalogExtentID(int64_t nID);
// The order of LISTCATALOGBYVOLUME: the IDs' low 32 bits as signed values,
// then the name's first 256 bytes.
bool KADU10CatalogVolumeOrder(const struct KADUCATALOGENTRY& a, const struct KADUCATALOGENTRY& b);
