// GETVOLUME: one volume with every value computed on read.
#pragma once

#include "QEL/QELTCP.h"

struct KADU10CORE_CONTROL;
struct KADU10DB_EXIT;
struct KADU10SESSION;

void GetVolume(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession);

// Read exit: the computed values of the record in the reply (pContext1 the
// volume's customer record).
uint32_t GetVolumeExit(KADU10DB_EXIT* pExit);
