// The session side of the password area: logon's check on the session's
// request and user copy, and the journal record of a reset.
#include <cstring>

#include "core/KADU10Core.h"
#include "core/KADU10Password.h"
#include "core/KADU10PasswordRewrite.h"
#include "core/KADU10Session.h"
#include "kadu10/KADU10StatData.h"
#include "kadu10/KADULogon.h"
#include "kadu10/KADUPassword.h"
#include "kadu10/KADUUser.h"

namespace {

// The offset of flags2 in a KADUUSER, used to reach the bit inside the session's raw user copy
// aUser.
constexpr size_t kUserFlags2 = offsetof(KADUUSER, flags2);

// The request carries the password as text: its digest replaces passwd.
void DigestPasswordText(KADULOGON* pLogon) {
  // Only a text logon is digested; a request that already carries a digest keeps passwd as sent.
  if ((pLogon->flags & KADULOGON_FLAG_PASSWORDTEXT) == 0) return;
  // One spare zero byte keeps the copy terminated even when the source field is full.
  char sText[sizeof(pLogon->password) + 1] = {};
  if (pLogon->password[0] != '\0')
    memcpy(sText, pLogon->password, strnlen(pLogon->password, sizeof(pLogon->password)));
  else
    memcpy(sText, pLogon->passwd, strnlen(pLogon->passwd, sizeof(pLogon->passwd)));
  const unsigned char* pDigest = KADUEncryptPassword(sText);
  // Wipes the plaintext from the stack; unlike a plain memset, explicit_bzero is not dropped by
  // the optimiser.
  explicit_bzero(sText, sizeof(sText));
  // When no digest comes back, passwd is left as it was.
  if (pDigest != nullptr) memcpy(pLogon->passwd, pDigest, sizeof(pLogon->passwd));
}

uint8_t* SessionUserFlags2(KADU10SESSION* pSession) { return pSession->aUser + kUserFlags2; }

}  // namespace

uint32_t KADU10PasswordControl_Logon(KADU10PASSWORD_CONTROL* p, void** ppDirectoryGroups, KADULOGON* pLogon,
                                     KADU10SESSION* pSession, KADUPASSWORD* pRecord, uint32_t nCode) {
  if (ppDirectoryGroups != nullptr) *ppDirectoryGroups = nullptr;
  DigestPasswordText(pLogon);
  uint8_t* pFlags2 = SessionUserFlags2(pSession);
  uint8_t aDigest[sizeof(pLogon->passwd)];
  memcpy(aDigest, pLogon->passwd, sizeof(aDigest));
  const KADU10PASSWORD_LOGON oLogon = {pLogon->userid, aDigest, nCode, pSession->nAddress,
                                       (*pFlags2 & KADUUSER_F2_OTP) != 0};
  bool bConfirmed = false;
  const uint32_t nReply = KADU10PasswordControl_Check(p, oLogon, pRecord, &bConfirmed);
  // The confirmed bit is set or cleared on every logon, so a confirmation from an earlier logon of
  // the session never outlives a later check.
  if (bConfirmed)
    *pFlags2 |= KADUUSER_F2_OTPCONFIRMED;
  else
    *pFlags2 &= static_cast<uint8_t>(~KADUUSER_F2_OTPCONFIRMED);
  return nReply;
}
