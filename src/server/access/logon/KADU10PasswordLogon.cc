// The session side of the password area: logon's check on the session's
// request and user copy, and the journal record of a reset.
#include <cstring>

#include "KADU10Core.h"
#include "access/logon/KADU10LogonPassword.h"
#include "access/logon/KADU10Password.h"
#include "access/logon/KADU10PasswordRewrite.h"
#include "kadu10/KADU10Codes.h"
#include "kadu10/KADU10StatData.h"
#include "kadu10/KADULogon.h"
#include "kadu10/KADUUser.h"
#include "request/KADU10Session.h"
#include "session/KADU10Thread.h"

namespace {

constexpr size_t kUserFlags2 = offsetof(KADUUSER, flags2);

// The request carries the password as text: its digest replaces passwd.
bool DigestPasswordText(KADULOGON* pLogon) {
  if ((pLogon->flags & KADULOGON_FLAG_PASSWORDTEXT) == 0) return true;
  uint8_t aDigest[sizeof(pLogon->passwd)];
  const bool bMade = KADU10LogonTextDigest(pLogon->password, pLogon->passwd, aDigest) != 0;
  if (bMade) memcpy(pLogon->passwd, aDigest, sizeof(pLogon->passwd));
  explicit_bzero(aDigest, sizeof(aDigest));
  return bMade;
}

uint8_t* SessionUserFlags2(KADU10SESSION* pSession) { return pSession->aUser + kUserFlags2; }

}  // namespace

uint32_t KADU10PasswordControl_Logon(KADU10PASSWORD_CONTROL* p, void** ppDirectoryGroups, KADULOGON* pLogon,
                                     KADU10SESSION* pSession, KADUPASSWORD* pRecord, uint32_t nCode) {
  if (ppDirectoryGroups != nullptr) *ppDirectoryGroups = nullptr;
  if (!DigestPasswordText(pLogon)) return KADU10_SRVREP_AUTH_FAILED;
  uint8_t* pFlags2 = SessionUserFlags2(pSession);
  uint8_t aDigest[sizeof(pLogon->passwd)];
  memcpy(aDigest, pLogon->passwd, sizeof(aDigest));
  char sUserID[sizeof(pLogon->userid) + 1] = {};  // the field may be full with no NUL
  memcpy(sUserID, pLogon->userid, sizeof(pLogon->userid));
  const KADU10PASSWORD_LOGON oLogon = {sUserID, aDigest, nCode, pSession->nAddress, (*pFlags2 & KADUUSER_F2_OTP) != 0};
  bool bConfirmed = false;
  const uint32_t nReply = KADU10PasswordControl_Check(p, oLogon, pRecord, &bConfirmed);
  explicit_bzero(aDigest, sizeof(aDigest));
  // The session list copies the user from other threads under this lock.
  const KADU10SessionWriteGuard oGuard(pSession);
  if (bConfirmed)
    *pFlags2 |= KADUUSER_F2_OTPCONFIRMED;
  else
    *pFlags2 &= static_cast<uint8_t>(~KADUUSER_F2_OTPCONFIRMED);
  return nReply;
}
