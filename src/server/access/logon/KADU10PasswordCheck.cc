// The password and one-time-code check of a logon, with its statistics.
#include <ctime>

#include "access/logon/KADU10Password.h"
#include "access/logon/KADU10PasswordRewrite.h"
#include "access/logon/KADU10PasswordRules.h"

uint32_t KADU10PasswordControl_Check(KADU10PASSWORD_CONTROL* p, const KADU10PASSWORD_LOGON& oLogon,
                                     KADUPASSWORD* pBefore, bool* pbConfirmed) {
  *pBefore = {};
  *pbConfirmed = false;
  const KADU10PASSWORD_ATTEMPT oAttempt = {oLogon.pDigest, oLogon.nCode, oLogon.nAddress, time(nullptr),
                                           oLogon.bOTPRequired};
  const KADU10PASSWORD_REWRITE oOutcome = KADU10PasswordRewrite(
      p, oLogon.psUserID, KADU10_SRVREP_AUTH_FAILED, [&](KADUPASSWORD& oRecord, bool bFound, bool& bWrite) {
        *pBefore = oRecord;
        *pbConfirmed = (oRecord.flags & KADUPASSWORD_FLAG_OTPCONFIRMED) != 0;
        if (!bFound) return static_cast<uint32_t>(KADU10_SRVREP_AUTH_FAILED);
        const KADU10PASSWORD_VERDICT oVerdict = KADU10PasswordJudge(oRecord, oAttempt);
        bWrite = oVerdict.bWrite;
        *pbConfirmed = oVerdict.bConfirmed;
        return oVerdict.nReply;
      });
  // A record that no try could read (a lock that stayed taken through every
  // retry above all) is no verdict: the logon answers the database failure,
  // never a wrong password, and counts as no failed logon.
  if (oOutcome.nStore == KADU10_SRVREP_DB_READ_FAILED || oOutcome.nStore == KADU10_SRVREP_DB_TRANSACTION_FAILED) {
    *pBefore = {};
    *pbConfirmed = false;
    return oOutcome.nStore;
  }
  // A failed write of the statistics does not change the verdict.
  return oOutcome.nChange;
}
