// GETUSER and LISTUSER: users as the caller may see them, with what the
// stored record does not hold filled in from the password record and the
// session table.
#include <syslog.h>

#include <cstring>
#include <memory>

#include "KADU10Core.h"
#include "QEL/QELArray.h"
#include "access/KADU10UserKey.h"
#include "access/users/KADU10UserCaller.h"
#include "access/users/KADU10UserRequests.h"
#include "db/KADU10DBRecord.h"
#include "db/KADU10DBRetry.h"
#include "kadu10/KADU10Codes.h"
#include "request/KADU10RequestArgument.h"
#include "session/KADU10Validate.h"

namespace {

// The confirmed bit mirrors the password record; a user without one has
// neither a one-time password nor a confirmation.
void FillFromPassword(KADU10CORE_CONTROL* pCore, const char* psUserID, KADUUSER& o, bool bStatistics) {
  KADU10PASSWORD_CONTROL* pPassword = &pCore->oPassword;
  KADUPASSWORD oPassword;
  const bool bFound = pPassword->verify(pPassword, psUserID, &oPassword) == 0;
  // The confirmed bit is copied from the password record rather than from the stored user record.
  const bool bConfirmed = (oPassword.flags & KADUPASSWORD_FLAG_OTPCONFIRMED) != 0;
  o.flags2 = static_cast<uint8_t>((o.flags2 & ~KADUUSER_F2_OTPCONFIRMED) | (bConfirmed ? KADUUSER_F2_OTPCONFIRMED : 0));
  // Only GETUSER clears the one-time-password bit when no password record exists; LISTUSER
  // (bStatistics) leaves it as stored.
  if (!bFound && !bStatistics) o.flags2 &= static_cast<uint8_t>(~KADUUSER_F2_OTP);
  // The statistics (last good and failed logon and their addresses) come only from the password
  // record, so they are copied for LISTUSER alone.
  if (!bStatistics) return;
  o.lastlogon = oPassword.lastgood;
  o.lastfailed = oPassword.lastfailed;
  o.lastip = oPassword.goodip;
  o.failip = oPassword.failip;
}

// Clients written before the e-mail field moved read it from its new place.
void MoveOldEmail(KADUUSER& o) {
  // The old field is moved only when the new field is empty and the old one is not. It is then
  // zeroed, so the address is shown once. If both are set, the new field wins.
  if (o.email[0] != '\0' || o.oldemail[0] == '\0') return;
  memcpy(o.email, o.oldemail, sizeof(o.oldemail));
  memset(o.oldemail, 0, sizeof(o.oldemail));
}

struct GetContext {
  const KADU10USER_CALLER* pCaller;
  const char* psUserID;
};

// Runs on the record read by KADU10DBGet, reached through pNew. A refusal from the manage rules is
// returned before pNew is touched. Otherwise a working copy gets the may-update bit, the live
// session count and the password-derived flags, and is written back into pNew.
uint32_t GetUserExit(KADU10DB_EXIT* pExit) {
  const auto* pContext = static_cast<const GetContext*>(pExit->pContext1);
  KADUUSER o;
  memcpy(&o, pExit->pNew, sizeof(o));
  if (const uint32_t nCode = KADU10UserMayManage(*pContext->pCaller, o); nCode != KADU10_SRVREP_OK) return nCode;
  MoveOldEmail(o);
  if (KADU10UserMayUpdate(*pContext->pCaller, o))
    o.flags3 |= KADUUSER_F3_MAYUPDATE;
  else
    o.flags3 &= static_cast<uint8_t>(~KADUUSER_F3_MAYUPDATE);
  KADU10CORE_CONTROL* pCore = pExit->pCore;
  // The count is stored little-endian and truncated to 16 bits.
  o.sessions = htole16(static_cast<uint16_t>(pCore->oThread.countloggedon(&pCore->oThread, pContext->psUserID)));
  FillFromPassword(pCore, pContext->psUserID, o, false);
  memcpy(pExit->pNew, &o, sizeof(o));
  return KADU10_SRVREP_OK;
}

// Closes the cursor on every return from CollectUsers, including the out-of-memory return in the
// middle of the loop.
struct CursorCloser {
  void operator()(DBC* pCursor) const { pCursor->close(pCursor); }
};

// Every user the caller may list, in key order; 0, 56 or 44.
uint32_t CollectUsers(DB* pDB, const KADU10USER_CALLER& oCaller, QELARRAY_CONTROL* pArray) {
  DBC* pRaw = nullptr;
  // A missing database is treated as a failed cursor open.
  const int nOpen =
      pDB == nullptr ? EINVAL
                     : KADU10DBRetry(pDB->get_env(pDB), [&]() -> int { return pDB->cursor(pDB, nullptr, &pRaw, 0); });
  if (nOpen != 0) {
    syslog(LOG_ERR, "%s: %s (%s)", "ListUsers", db_strerror(nOpen), "Failed to create cursor");
    return KADU10_SRVREP_DB_CURSOR_FAILED;
  }
  std::unique_ptr<DBC, CursorCloser> oCursor(pRaw);
  KADUUSEREx oItem;
  int nResult = 0;
  while (true) {
    // The item is zeroed on every pass, so a shorter key or record cannot keep bytes of the
    // previous one.
    oItem = {};
    nResult = KADU10DBRetry(pDB->get_env(pDB), [&]() -> int {
      DBT k = KADU10RecordDBT(oItem.userID, sizeof(oItem.userID));
      DBT d = KADU10RecordDBT(&oItem.user, sizeof(oItem.user));
      return oCursor->get(oCursor.get(), &k, &d, DB_NEXT);
    });
    // Any nonzero result ends the scan. DB_NOTFOUND is the normal end; any other code becomes a
    // read failure below.
    if (nResult != 0) break;
    // Only records the caller may list are appended. If an append fails, the items already added
    // stay in the array, and the caller terms it.
    if (KADU10UserMayList(oCaller, oItem.user) && pArray->append(pArray, &oItem, "ListUsers", __LINE__) != 1)
      return KADU10_SRVREP_OUTOFMEMORY;
  }
  return nResult == DB_NOTFOUND ? KADU10_SRVREP_OK : KADU10_SRVREP_DB_READ_FAILED;
}

}  // namespace

void GetUser(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  const KADU10UserSessionCaller oCaller(pSession);
  // This is only a first gate for managers; the per-record manage check runs later in GetUserExit.
  if (!oCaller.privileged() && !KADU10UserIsManager(oCaller.user()))
    return KADU10Answer(pSession, KADU10_SRVREP_AUTH_FAILED, "GetUser");
  const auto oArg = KADU10RequestArgument<KADU10USERID_ARG>(pRequest);
  KADU10UserKey oKey(oArg);
  GetContext oContext = {&oCaller.caller(), oKey.sID};
  KADU10DB_OPERATION oOp = {};
  oOp.pCore = pCore;
  oOp.pSession = pSession;
  oOp.pContext1 = &oContext;
  oOp.nRow = KADU10DB_ROW_USER;
  oOp.pKey = oKey.sID;
  oOp.oRead.pExit = GetUserExit;
  KADU10DBGet(pCore->oUser.pUser, &oOp);
}

void ListUsers(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  const KADU10UserSessionCaller oCaller(pSession);
  // A caller with no group but a role of 0 to 2 passes this gate. KADU10UserMayList then shows it
  // no user, because the targets must share its group.
  if (!oCaller.privileged() && KADUUserRole(oCaller.user()) > KADU10USER_MANAGERROLEMAX)
    return KADU10Answer(pSession, KADU10_SRVREP_AUTH_FAILED, "ListUsers");
  QELARRAY_CONTROL oArray;
  if (QELArray_Init(&oArray, sizeof(KADUUSEREx), 16, 64, 0, 0) != 1)
    return KADU10Answer(pSession, KADU10_SRVREP_OUTOFMEMORY, "ListUsers");
  const uint32_t nCode = CollectUsers(pCore->oUser.pUser, oCaller.caller(), &oArray);
  if (nCode != KADU10_SRVREP_OK) {
    oArray.term(&oArray);
    return KADU10Answer(pSession, nCode, "ListUsers");
  }
  // Password fields are filled only after CollectUsers has returned and its cursor is closed.
  for (uint32_t i = 0; i < oArray.oAttr.nUsed; ++i) {
    auto* pItem = static_cast<KADUUSEREx*>(oArray.get(&oArray, i, 0));
    KADUUSEREx oItem;
    memcpy(&oItem, pItem, sizeof(oItem));
    FillFromPassword(pCore, oItem.userID, oItem.user, true);
    memcpy(pItem, &oItem, sizeof(oItem));
  }
  pSession->getreplyarea2(pSession, &oArray, KADU10_SRVREP_OK, "ListUsers", 1);
}
