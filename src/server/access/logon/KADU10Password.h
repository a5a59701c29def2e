// The password area: one KADUPASSWORD record per User-ID in database row 14
// (hash), the only writer of that database inside the server. Every change
// reads and rewrites the record in one transaction with DB_RMW, so that
// concurrent logons cannot lose a failure and slip past the lock-out.
#pragma once

#include <db.h>

#include <cstdint>
#include <type_traits>

#include "kadu10/KADUPasswordRecord.h"

struct KADU10CORE_CONTROL;
struct KADU10DB_CONTROL;
struct KADU10SESSION;
struct KADU10PASSWORD_CONTROL;
struct KADULOGON;

inline constexpr uint32_t KADU10DB_ROW_PASSWORD = 14;

// What one logon offers the password check.
struct KADU10PASSWORD_LOGON {
  const char* psUserID;    // 16 characters, NUL-padded
  const uint8_t* pDigest;  // 16 bytes
  uint32_t nCode;          // one-time code, 0 = none
  uint32_t nAddress;       // the client's IPv4 address, network order
  bool bOTPRequired;       // the user's one-time-password bit
};

struct KADU10PASSWORD_CONTROL {
  KADU10DB_CONTROL* pDBControl;
  DB* pPassword;
  int (*term)(KADU10PASSWORD_CONTROL* p);
  // ppDirectoryGroups: the session's directory-group set, cleared here (this
  // area puts none there). pRecord receives the record as it was before.
  uint32_t (*logon)(KADU10PASSWORD_CONTROL* p, void** ppDirectoryGroups, KADULOGON* pLogon, KADU10SESSION* pSession,
                    KADUPASSWORD* pRecord, uint32_t nCode);
  uint32_t (*reset)(KADU10PASSWORD_CONTROL* p, KADU10CORE_CONTROL* pCore, KADU10SESSION* pSession, const char* psUserID,
                    const uint8_t* pNewDigest, const uint8_t* pOldDigest, int bForced);
  int (*verify)(KADU10PASSWORD_CONTROL* p, const char* psUserID, KADUPASSWORD* pRecord);
  int (*update)(KADU10PASSWORD_CONTROL* p, const char* psUserID, const KADUPASSWORD* pRecord);
  uint32_t (*setotp)(KADU10PASSWORD_CONTROL* p, const char* psUserID, int bOn);
};
static_assert(std::is_trivially_copyable_v<KADU10PASSWORD_CONTROL>);

int KADU10PasswordControl_Init(KADU10PASSWORD_CONTROL* p, KADU10DB_CONTROL* pDB);
int KADU10PasswordControl_Term(KADU10PASSWORD_CONTROL* p);

// 0 or the Berkeley DB error; a missing record gives DB_NOTFOUND and a zeroed
// buffer.
int KADU10PasswordControl_Verify(KADU10PASSWORD_CONTROL* p, const char* psUserID, KADUPASSWORD* pRecord);
// Replaces the record; 0 or the Berkeley DB error.
int KADU10PasswordControl_Update(KADU10PASSWORD_CONTROL* p, const char* psUserID, const KADUPASSWORD* pRecord);

// Sets a new digest and clears the failure count; statistics, flags and key
// stay. Not forced: the record must exist (49) and pOldDigest match (23).
// Forced: a missing record is made from zeros. With a session the record is
// stamped, and with core and session a PWCHANGE journal record is written.
// Reply code: 0, 23, 44 read failed, 49, 27 write failed, 88.
uint32_t KADU10PasswordControl_Reset(KADU10PASSWORD_CONTROL* p, KADU10CORE_CONTROL* pCore, KADU10SESSION* pSession,
                                     const char* psUserID, const uint8_t* pNewDigest, const uint8_t* pOldDigest,
                                     int bForced);

// Switches the one-time password on (a key is made unless one exists) or off.
// Reply code: 0, 49 no record, 47 no key could be made, 44, 27, 88.
uint32_t KADU10PasswordControl_SetOTP(KADU10PASSWORD_CONTROL* p, const char* psUserID, int bOn);

// The password and one-time-code check of a logon with its statistics,
// lock-out included. Reply code 0, 23 (also for a user without a record) or
// 52; *pBefore gets the record as it was, *pbConfirmed whether the one-time
// password counts as confirmed afterwards. A failed write is not reported.
uint32_t KADU10PasswordControl_Check(KADU10PASSWORD_CONTROL* p, const KADU10PASSWORD_LOGON& oLogon,
                                     KADUPASSWORD* pBefore, bool* pbConfirmed);

// The session form of the check (see the logon slot).
uint32_t KADU10PasswordControl_Logon(KADU10PASSWORD_CONTROL* p, void** ppDirectoryGroups, KADULOGON* pLogon,
                                     KADU10SESSION* pSession, KADUPASSWORD* pRecord, uint32_t nCode);
