#include "session/KADU10ServerRequests.h"

#include "kadu10/KADU10Codes.h"
#include "request/KADU10Session.h"

void Ping(KADU10CORE_CONTROL*, QELTCP_REQUEST*, KADU10SESSION* pSession) {
  pSession->getreplyarea(pSession, 0, 0, KADU10_SRVREP_OK, "Ping");
}
