/*
 * Writes and compares update stamps: SetUpdate fills a record's stamp with the time of day and the
 * writing session's identity, and IsUpdateOld compares a stored stamp's time with a request's.
 */
#include "request/KADU10UpdateStamp.h"

#include <cstring>

#include "QEL/QELByteOrder.h"
#include "request/KADU10Session.h"

void SetUpdate(KADU10CORE_CONTROL*, KADU10SESSION* pSession, KADUUPDATEID* pStamp) {
  if (pStamp == nullptr) return;
  timeval32 oNow;
  QELTimeTOD(&oNow);
  // Stored little-endian, so IsUpdateOld converts both sides back before comparing.
  pStamp->time.tv_sec = htole32(oNow.tv_sec);
  pStamp->time.tv_usec = htole32(oNow.tv_usec);
  if (pSession == nullptr) return;
  memcpy(pStamp->userid, pSession->oLogon.userid, sizeof(pStamp->userid));
  pStamp->program = pSession->oLogon.program;
  // The logon's os and function are replaced by the latest request header's and the current
  // request's; without a slot they stay.
  if (const KADU10THREAD_SLOT* pSlot = pSession->pConnection) {
    pStamp->program.os = pSlot->nClientOS;
    pStamp->program.function = htole16(pSlot->oConnection.nLastFunction);
  }
  pStamp->ip = pSession->nAddress;
}

int IsUpdateOld(const timeval32* pStored, const timeval32* pRequest) {
  const timeval32 oStored = {letoh32(pStored->tv_sec), letoh32(pStored->tv_usec)};
  const timeval32 oRequest = {letoh32(pRequest->tv_sec), letoh32(pRequest->tv_usec)};
  // Equal times give 0: only a strictly later stored time counts.
  return QELTimeCompare(&oStored, &oRequest) > 0 ? 1 : 0;
}
