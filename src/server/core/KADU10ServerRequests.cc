/*
 * Answers a ping with an OK reply of no items.
 */
#include "core/KADU10ServerRequests.h"

#include "core/KADU10Session.h"
#include "kadu10/KADU10Codes.h"

void Ping(KADU10CORE_CONTROL*, QELTCP_REQUEST*, KADU10SESSION* pSession) {
  pSession->getreplyarea(pSession, 0, 0, KADU10_SRVREP_OK, "Ping");
}
