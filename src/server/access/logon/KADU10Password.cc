// The password area: opening, plain reads and writes, resets and the
// one-time-password switch. Logon's check is in KADU10PasswordLogon.cc.
#include "access/logon/KADU10Password.h"

#include <syslog.h>

#include <cerrno>
#include <cstring>

#include "access/KADU10UserKey.h"
#include "access/logon/KADU10PasswordRewrite.h"
#include "access/logon/KADU10PasswordRules.h"
#include "db/KADU10DB.h"
#include "db/KADU10DBRetry.h"
#include "kadu10/KADU10Codes.h"
#include "request/KADU10UpdateStamp.h"

// The block is zeroed and every slot filled before the open, so after a failed open the slots are
// still callable. pPassword is then null, and KADU10PasswordRewrite answers DB_OPEN_FAILED without
// calling the change. Returns 1 only when row 14 opened.
int KADU10PasswordControl_Init(KADU10PASSWORD_CONTROL* p, KADU10DB_CONTROL* pDB) {
  syslog(LOG_INFO, "Initiating Password Management Subsystem");
  memset(p, 0, sizeof(*p));
  p->pDBControl = pDB;
  p->term = KADU10PasswordControl_Term;
  p->logon = KADU10PasswordControl_Logon;
  p->reset = KADU10PasswordControl_Reset;
  p->verify = KADU10PasswordControl_Verify;
  p->update = KADU10PasswordControl_Update;
  p->setotp = KADU10PasswordControl_SetOTP;
  p->pPassword = pDB->open(pDB, nullptr, KADU10DB_ROW_PASSWORD);
  return p->pPassword != nullptr ? 1 : 0;
}

int KADU10PasswordControl_Term(KADU10PASSWORD_CONTROL* p) {
  syslog(LOG_INFO, "Terminating Password Management Subsystem");
  KADU10DBClose(p->pPassword);
  p->pPassword = nullptr;
  return 1;
}

// A plain read outside any transaction and without DB_RMW. A change that depends on the stored
// record goes through KADU10PasswordRewrite, not through Verify followed by Update.
int KADU10PasswordControl_Verify(KADU10PASSWORD_CONTROL* p, const char* psUserID, KADUPASSWORD* pRecord) {
  return KADU10UserKeyGet(p->pPassword, psUserID, pRecord, sizeof(*pRecord));
}

int KADU10PasswordControl_Update(KADU10PASSWORD_CONTROL* p, const char* psUserID, const KADUPASSWORD* pRecord) {
  return KADU10UserKeyPut(p->pPassword, psUserID, pRecord, sizeof(*pRecord));
}

uint32_t KADU10PasswordControl_Reset(KADU10PASSWORD_CONTROL* p, KADU10CORE_CONTROL* pCore, KADU10SESSION* pSession,
                                     const char* psUserID, const uint8_t* pNewDigest, const uint8_t* pOldDigest,
                                     int bForced) {
  // The change runs inside the rewrite's transaction and may run again after a deadlock, so it
  // depends only on the record handed in and the captured arguments. nInitial OK makes nChange OK
  // when the change never ran, and the failure then shows in nStore.
  const KADU10PASSWORD_REWRITE oOutcome =
      KADU10PasswordRewrite(p, psUserID, KADU10_SRVREP_OK, [&](KADUPASSWORD& oRecord, bool bFound, bool& bWrite) {
        // For a forced reset of a missing user, oRecord arrives all zeros and becomes the new
        // record.
        if (!bFound && !bForced) return static_cast<uint32_t>(KADU10_SRVREP_UNKNOWN_USERID);
        // Without force, a null pOldDigest is refused just like a wrong one.
        if (!bForced && (pOldDigest == nullptr || memcmp(pOldDigest, oRecord.digest, sizeof(oRecord.digest)) != 0))
          return static_cast<uint32_t>(KADU10_SRVREP_AUTH_FAILED);
        if (pSession != nullptr) SetUpdate(pCore, pSession, &oRecord.update);
        KADU10PasswordApplyReset(oRecord, pNewDigest);
        bWrite = true;
        return static_cast<uint32_t>(KADU10_SRVREP_OK);
      });
  // A refusal by the change wins over the store status. On a database that cannot be written, a
  // refused reset still answers its refusal.
  if (oOutcome.nChange != KADU10_SRVREP_OK) return oOutcome.nChange;
  // A reset that was not stored must not look like one that was.
  if (oOutcome.nStore != KADU10_SRVREP_OK) {
    syslog(LOG_ERR, "Password reset of %.*s not stored: %s", static_cast<int>(KADUUSER_IDSIZE), psUserID,
           db_strerror(oOutcome.nDBResult));
    return oOutcome.nStore;
  }
  // The journal record is written only after the store succeeded.
  if (pCore != nullptr && pSession != nullptr) KADU10PasswordJournalChange(pCore, pSession, psUserID);
  return KADU10_SRVREP_OK;
}

uint32_t KADU10PasswordControl_SetOTP(KADU10PASSWORD_CONTROL* p, const char* psUserID, int bOn) {
  const KADU10PASSWORD_REWRITE oOutcome =
      KADU10PasswordRewrite(p, psUserID, KADU10_SRVREP_OK, [&](KADUPASSWORD& oRecord, bool bFound, bool& bWrite) {
        // Unlike a forced reset, switching the one-time password never creates a record.
        if (!bFound) return static_cast<uint32_t>(KADU10_SRVREP_UNKNOWN_USERID);
        if (KADU10PasswordApplyOTP(oRecord, bOn != 0) != 1) {
          syslog(LOG_ERR, "No one-time-password key could be made for %.*s", static_cast<int>(KADUUSER_IDSIZE),
                 psUserID);
          return static_cast<uint32_t>(KADU10_SRVREP_INTERNALERROR);
        }
        bWrite = true;
        return static_cast<uint32_t>(KADU10_SRVREP_OK);
      });
  // The change's own answer comes first. For example, a good switch on a read-only database gives
  // nChange OK and nStore DB_WRITE_FAILED, so the caller gets DB_WRITE_FAILED.
  return oOutcome.nChange != KADU10_SRVREP_OK ? oOutcome.nChange : oOutcome.nStore;
}
