// DELETEUSER and UPDATEUSER: changes to users within the caller's reach.
#include <syslog.h>

#include <cstring>

#include "KADU10Core.h"
#include "access/KADU10UserKey.h"
#include "access/users/KADU10UserCaller.h"
#include "access/users/KADU10UserNotify.h"
#include "access/users/KADU10UserRequests.h"
#include "db/KADU10DBRecord.h"
#include "kadu10/KADU10Codes.h"
#include "kadu10/KADU10MailSpool.h"
#include "request/KADU10RequestArgument.h"
#include "request/KADU10UpdateStamp.h"
#include "session/KADU10Validate.h"

namespace {

// The generic delete calls this before deleting, with the row's old bytes in pOld. They are copied
// into a local KADUUSER so that the rule reads a typed record; its reply code is the caller's
// right to delete.
uint32_t DeleteUserExit(KADU10DB_EXIT* pExit) {
  const auto* pCaller = static_cast<const KADU10USER_CALLER*>(pExit->pContext1);
  KADUUSER o;
  memcpy(&o, pExit->pOld, sizeof(o));
  return KADU10UserMayDelete(*pCaller, static_cast<const char*>(pExit->pKey), o);
}

// Bridges the rewrite's void context to the caller's rights, which were passed in as that context.
uint32_t UpdateUserCheck(void* pContext, const KADUUSER& oStored, const KADUUSER& oNew) {
  return KADU10UserCheckUpdate(*static_cast<const KADU10USER_CALLER*>(pContext), oStored, oNew);
}

}  // namespace

void DeleteUser(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  const KADU10UserSessionCaller oCaller(pSession);
  KADU10UserKey oKey(KADU10RequestArgument<KADU10USERID_ARG>(pRequest));
  KADUUSER oDeleted = {};
  KADU10DB_OPERATION oOp = {};
  oOp.pCore = pCore;
  oOp.pSession = pSession;
  // The const_cast only fits the void context; DeleteUserExit reads the caller back as const.
  oOp.pContext1 = const_cast<KADU10USER_CALLER*>(&oCaller.caller());
  oOp.nRow = KADU10DB_ROW_USER;
  oOp.pKey = oKey.sID;
  oOp.oDelete.pOld = &oDeleted;
  // oDeleted receives the row as found; both the exit and the deletion notice read it. The notice
  // goes out only when KADU10DBDelete returns 1.
  oOp.oDelete.pExitBefore = DeleteUserExit;
  // The password record stays: a user added again under the User-ID gets a
  // fresh digest but keeps its logon statistics.
  if (KADU10DBDelete(pCore->oUser.pUser, &oOp) == 1)
    KADU10UserNotify(pCore, KADU10_EMAIL_USERDELETED, oKey.sID, oDeleted, pSession->oLogon.userid);
}

void UpdateUser(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  KADUUSEREx oArg = KADU10RequestArgument<KADUUSEREx>(pRequest);
  const KADU10UserSessionCaller oCaller(pSession);
  // The caller-side rules on the sent record run first, before any database access, and answer the
  // session themselves.
  if (const uint32_t nCode = KADU10UserPrepareUpdate(oCaller.caller(), oArg.user); nCode != KADU10_SRVREP_OK)
    return KADU10Answer(pSession, nCode, "UpdateUser");
  // On a read-only database the refusal has already answered the session, so this returns without
  // a second answer.
  if (KADU10DBRefuseReadOnly(pCore->oUser.pUser, pSession, KADU10_SRVREP_DB_WRITE_FAILED, "UpdateUser")) return;
  KADUUPDATEID oStamp = {};
  // The stamp is made once, before the retried transaction, so every attempt writes the same
  // stamp.
  SetUpdate(pCore, pSession, &oStamp);
  KADUUSER oStored;
  KADU10USER_CONTROL* pUsers = &pCore->oUser;
  // oStored comes back with the record as it was before the update, for the role comparison below.
  const uint32_t nCode = pUsers->rewrite(pUsers, oArg.userID, &oArg.user, &oStamp, &oStored, UpdateUserCheck,
                                         const_cast<KADU10USER_CALLER*>(&oCaller.caller()));
  if (nCode == KADU10_SRVREP_OK) {
    // Only an update that went through changes the one-time password.
    KADU10PASSWORD_CONTROL* pPassword = &pCore->oPassword;
    // The one-time password setting follows the updated flags2 bit. A failure is only logged, and
    // the client still gets the OK code.
    if (pPassword->setotp(pPassword, oArg.userID, (oArg.user.flags2 & KADUUSER_F2_OTP) != 0) != KADU10_SRVREP_OK)
      syslog(LOG_ERR, "UpdateUser: one-time password of %.*s not set", static_cast<int>(KADUUSER_IDSIZE), oArg.userID);
    // The role notice compares the old stored record with the one sent.
    if (KADUUserRole(oStored) != KADUUserRole(oArg.user))
      KADU10UserNotifyRole(pCore, oArg.userID, oStored, oArg.user, pSession->oLogon.userid);
  }
  // Every path past the early returns answers exactly once, with the rewrite's code.
  KADU10Answer(pSession, nCode, "UpdateUser");
}
