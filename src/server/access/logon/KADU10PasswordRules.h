// The decisions of the password area on a record in memory: one logon
// attempt (lock-out, one-time code, digest), a reset, switching one-time
// passwords on and off. The area reads and writes the record around them.
#pragma once

#include <cstdint>
#include <ctime>

#include "kadu10/KADUPasswordRecord.h"

struct KADU10PASSWORD_ATTEMPT {
  const uint8_t* pDigest;  // the 16 bytes offered
  uint32_t nCode;          // one-time code; 0 = none given
  uint32_t nAddress;       // the client's IPv4 address, network order
  time_t tNow;
  bool bOTPRequired;  // the user's one-time-password bit
};

struct KADU10PASSWORD_VERDICT {
  uint32_t nReply;  // 0 good, 23 refused, 52 locked out
  bool bWrite;      // the record was changed and must be stored
  bool bConfirmed;  // the one-time password counts as confirmed after this logon
};

// The sixth consecutive failure locks the account until a reset.
bool KADU10PasswordIsLocked(const KADUPASSWORD& o);
bool KADU10PasswordHasKey(const KADUPASSWORD& o);

// Whether nCode is the TOTP of the key (30-second steps from the epoch, 6
// digits) for the step of tNow; no neighbouring step counts. A key that is
// not valid base 32 matches nothing.
bool KADU10PasswordCheckCode(const char* psKey, uint32_t nCode, time_t tNow);

// Judges one logon and updates the statistics in oRecord (unless locked).
KADU10PASSWORD_VERDICT KADU10PasswordJudge(KADUPASSWORD& oRecord, const KADU10PASSWORD_ATTEMPT& oAttempt);

// New digest, failure count 0; statistics, flags and key stay.
void KADU10PasswordApplyReset(KADUPASSWORD& oRecord, const uint8_t* pDigest);

// On: a user without a key gets a fresh one, unconfirmed; an existing key
// and its confirmation stay. Off: key and confirmation go. 1, or 0 when no
// key could be made (the record is then unchanged).
int KADU10PasswordApplyOTP(KADUPASSWORD& oRecord, bool bOn);
