// The PWCHANGE journal record of a password reset made through a session.
#include <cstring>

#include "KADU10Core.h"
#include "access/logon/KADU10PasswordRewrite.h"
#include "kadu10/KADU10StatData.h"
#include "request/KADU10Session.h"
#include "session/KADU10Thread.h"

// The payload starts zeroed, so a session without a connection leaves its session field zero. The
// User-ID is copied up to its first NUL and at most the field's size; a full 16-character ID
// therefore has no terminator.
void KADU10PasswordJournalChange(KADU10CORE_CONTROL* pCore, KADU10SESSION* pSession, const char* psUserID) {
  KADU10STATLOGIN oPayload = {};
  if (pSession->pConnection != nullptr) SetSessionID(pSession->pConnection, &oPayload.session);
  oPayload.program = pSession->oLogon.program;
  memcpy(oPayload.userid, psUserID, strnlen(psUserID, sizeof(oPayload.userid)));
  oPayload.ip = pSession->nAddress;
  pCore->oJournal.write(&pCore->oJournal, KADU10_STATTYPE_PWCHANGE, &oPayload, nullptr);
}
