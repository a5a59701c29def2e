// The media-type requests: add, read, list, update and delete media types.
#pragma once

#include "QEL/QELTCP.h"

struct KADU10CORE_CONTROL;
struct KADU10DB_EXIT;
struct KADU10SESSION;

void AddMedia(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession);
void GetMedia(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession);
void ListMedia(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession);
void DeleteMedia(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession);
void UpdateMedia(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession);

// Read exit: the computed fields of the record in the reply.
uint32_t GetMediaExit(KADU10DB_EXIT* pExit);
// Update exit: 9 when the update makes a second default media type.
uint32_t UpdateMediaExit(KADU10DB_EXIT* pExit);
// Delete exit: 90 while the type has volumes or repositories, 56 when they
// cannot be counted.
uint32_t DeleteMediaExit(KADU10DB_EXIT* pExit);
