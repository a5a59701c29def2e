// ADDUSER: a new user in the caller's reach, with a random password that
// must be reset before the user can log on.
#include <sys/random.h>
#include <syslog.h>

#include <cstring>

#include "KADU10Core.h"
#include "access/KADU10UserKey.h"
#include "access/groups/KADU10GroupRules.h"
#include "access/users/KADU10UserCaller.h"
#include "access/users/KADU10UserNotify.h"
#include "access/users/KADU10UserRequests.h"
#include "db/KADU10DBRecord.h"
#include "kadu10/KADU10Codes.h"
#include "kadu10/KADU10MailSpool.h"
#include "kadu10/KADUGroup.h"
#include "request/KADU10RequestArgument.h"
#include "request/KADU10UpdateStamp.h"
#include "session/KADU10Validate.h"

namespace {

constexpr char kName[] = "AddUser";

// The group must exist and admit the User-ID; a user without a group has
// neither to pass.
uint32_t CheckGroup(KADU10CORE_CONTROL* pCore, const KADUUSEREx& oArg) {
  if (!KADU10UserHasGroup(oArg.user)) return KADU10_SRVREP_OK;
  KADU10GROUP_CONTROL* pGroups = &pCore->oGroup;
  KADUGROUP oGroup;
  if (pGroups->validate(pGroups, nullptr, oArg.user.groupID, &oGroup) != 0) return KADU10_SRVREP_UNKNOWN_GROUPID;
  return KADU10GroupAdmits(oGroup, oArg.userID) ? KADU10_SRVREP_OK : KADU10_SRVREP_DISALLOED_USER;
}

struct GroupCheck {
  KADU10CORE_CONTROL* pCore;
  const KADUUSEREx* pArg;
};

// The group again, inside the add's transaction: a DELETEGROUP that removed
// it since the first check has committed, or waits for the add and then
// counts the new member.
uint32_t CheckGroupInAdd(void* pContext, DB_TXN* pTxn, int* pnDBResult) {
  const auto* pCheck = static_cast<const GroupCheck*>(pContext);
  const KADUUSEREx& oArg = *pCheck->pArg;
  if (!KADU10UserHasGroup(oArg.user)) return KADU10_SRVREP_OK;
  DB* pDB = pCheck->pCore->oGroup.pGroup;
  if (pDB == nullptr) return KADU10_SRVREP_UNKNOWN_GROUPID;
  char sKey[KADUGROUP_IDSIZE] = {};
  memcpy(sKey, oArg.user.groupID, strnlen(oArg.user.groupID, sizeof(sKey)));
  KADUGROUP oGroup = {};
  DBT k = KADU10RecordDBT(sKey, sizeof(sKey));
  DBT d = KADU10RecordDBT(&oGroup, sizeof(oGroup));
  *pnDBResult = pDB->get(pDB, pTxn, &k, &d, 0);
  if (*pnDBResult != 0) return KADU10_SRVREP_UNKNOWN_GROUPID;
  return KADU10GroupAdmits(oGroup, oArg.userID) ? KADU10_SRVREP_OK : KADU10_SRVREP_DISALLOED_USER;
}

// 16 bytes nobody knows: the digest of a password nobody has.
bool RandomDigest(uint8_t* pDigest) {
  size_t nDone = 0;
  for (int nTry = 0; nTry < 10 && nDone < 16; ++nTry) {
    const ssize_t n = getrandom(pDigest + nDone, 16 - nDone, 0);
    if (n > 0) nDone += static_cast<size_t>(n);
  }
  return nDone == 16;
}

// The first password, then the one-time-password setting. A user whose
// password cannot be set would keep a password record left by an earlier
// user of the same User-ID, so it is taken out again.
uint32_t SetFirstPassword(KADU10CORE_CONTROL* pCore, KADU10SESSION* pSession, const KADUUSEREx& oArg,
                          const uint8_t* pDigest) {
  KADU10PASSWORD_CONTROL* pPassword = &pCore->oPassword;
  const uint32_t nReset = pPassword->reset(pPassword, pCore, pSession, oArg.userID, pDigest, nullptr, 1);
  if (nReset != KADU10_SRVREP_OK) {
    KADU10USER_CONTROL* pUsers = &pCore->oUser;
    syslog(LOG_ERR, "%s: no first password for %.*s, user removed again", kName, static_cast<int>(KADUUSER_IDSIZE),
           oArg.userID);
    pUsers->remove(pUsers, oArg.userID);
    return nReset;
  }
  if (pPassword->setotp(pPassword, oArg.userID, (oArg.user.flags2 & KADUUSER_F2_OTP) != 0) != KADU10_SRVREP_OK)
    syslog(LOG_ERR, "%s: one-time password of %.*s not set", kName, static_cast<int>(KADUUSER_IDSIZE), oArg.userID);
  return KADU10_SRVREP_OK;
}

}  // namespace

void AddUser(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  KADUUSEREx oArg = KADU10RequestArgument<KADUUSEREx>(pRequest);
  const KADU10UserSessionCaller oCaller(pSession);
  uint32_t nCode = KADU10UserPrepareAdd(oCaller.caller(), oArg.user);
  if (nCode == KADU10_SRVREP_OK) nCode = CheckGroup(pCore, oArg);
  if (nCode == KADU10_SRVREP_OK) nCode = KADU10UserAdoptFromCaller(oCaller.caller(), oArg.user);
  if (nCode == KADU10_SRVREP_OK &&
      KADU10DBRefuseReadOnly(pCore->oUser.pUser, pSession, KADU10_SRVREP_DB_WRITE_FAILED, kName))
    return;
  uint8_t aDigest[16];
  if (nCode == KADU10_SRVREP_OK && !RandomDigest(aDigest)) nCode = KADU10_SRVREP_INTERNALERROR;
  if (nCode != KADU10_SRVREP_OK) return KADU10Answer(pSession, nCode, kName);

  SetUpdate(pCore, pSession, &oArg.user.update);
  KADU10USER_CONTROL* pUsers = &pCore->oUser;
  GroupCheck oCheck = {pCore, &oArg};
  nCode = pUsers->addchecked(pUsers, oArg.userID, &oArg.user, CheckGroupInAdd, &oCheck);
  if (nCode == KADU10_SRVREP_OK) nCode = SetFirstPassword(pCore, pSession, oArg, aDigest);
  explicit_bzero(aDigest, sizeof(aDigest));
  if (nCode == KADU10_SRVREP_OK)
    KADU10UserNotify(pCore, KADU10_EMAIL_USERADDED, oArg.userID, oArg.user, pSession->oLogon.userid);
  KADU10Answer(pSession, nCode, kName);
}
