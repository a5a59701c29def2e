/*
 * Decides logon attempts, resets and one-time-password switches on a KADUPASSWORD held in memory,
 * without touching the database; the callers read the record before and store it after. Counters
 * and times are kept little-endian, while addresses are stored as they were given.
 * KADU10PasswordJudge checks the lock-out first, then the one-time code when the user needs one,
 * then the digest, and records a success or a failure. KADU10PasswordCheckCode turns the stored
 * base-32 key into the expected TOTP for the current 30-second step.
 */
#include "access/logon/KADU10PasswordRules.h"

#include <cstring>

#include "QEL/QELByteOrder.h"
#include "QEL/QELOTP.h"
#include "kadu10/KADU10Codes.h"

namespace {

constexpr int kCodeDigits = 6;
constexpr time_t kStepSeconds = 30;

// A success sets the run of consecutive failures back to zero, which restarts the count toward
// lock-out. goodcount keeps growing as the total of good logons.
void RecordGood(KADUPASSWORD& o, const KADU10PASSWORD_ATTEMPT& a, bool bConfirming) {
  o.goodip = a.nAddress;
  o.lastgood = htole32(static_cast<uint32_t>(a.tNow));
  o.failures = 0;
  o.goodcount = htole32(letoh32(o.goodcount) + 1);
  if (bConfirming) o.flags |= KADUPASSWORD_FLAG_OTPCONFIRMED;
}

void RecordFailure(KADUPASSWORD& o, const KADU10PASSWORD_ATTEMPT& a) {
  o.failip = a.nAddress;
  o.lastfailed = htole32(static_cast<uint32_t>(a.tNow));
  // The count is read as little-endian, raised as a signed value and stored back the same way; for
  // example, a stored 2 becomes 3.
  o.failures = static_cast<int32_t>(htole32(static_cast<uint32_t>(static_cast<int32_t>(letoh32(o.failures)) + 1)));
  o.failcount = htole32(letoh32(o.failcount) + 1);
}

int32_t Failures(const KADUPASSWORD& o) { return static_cast<int32_t>(letoh32(static_cast<uint32_t>(o.failures))); }

}  // namespace

// Only KADU10PasswordApplyReset lowers the count of a locked record. Judge returns before
// RecordGood can run, so a good logon never unlocks.
bool KADU10PasswordIsLocked(const KADUPASSWORD& o) { return Failures(o) > KADUPASSWORD_FAILURELIMIT; }

// The key counts as present when any of its bytes is non-zero. KADU10PasswordApplyOTP removes a
// key by zeroing it.
bool KADU10PasswordHasKey(const KADUPASSWORD& o) {
  for (char c : o.otpkey)
    if (c != '\0') return true;
  return false;
}

namespace {

// The expected code of a base-32 key at tNow; QELOTP_FAIL for a bad key.
// Decodes in place: sKey holds the key in clear afterwards.
uint32_t ExpectedCode(char (&sKey)[KADUPASSWORD_OTPKEYSIZE + 1], time_t tNow) {
  if (validate_b32key(sKey, KADUPASSWORD_OTPKEYSIZE, 0) != 0) return QELOTP_FAIL;
  uint8_t* pKey = reinterpret_cast<uint8_t*>(sKey);
  const int nBytes = decode_b32key(&pKey, KADUPASSWORD_OTPKEYSIZE);
  if (nBytes <= 0 || tNow < 0) return QELOTP_FAIL;
  // The step is whole 30-second periods since the epoch; for example, tNow 95 gives step 3 and
  // tNow 89 gives step 2.
  const uint64_t nStep = static_cast<uint64_t>(tNow / kStepSeconds);
  return TOTP(pKey, static_cast<size_t>(nBytes), nStep, kCodeDigits);
}

}  // namespace

bool KADU10PasswordCheckCode(const char* psKey, uint32_t nCode, time_t tNow) {
  // The stored key has no terminator, so it is copied into a buffer one byte longer that stays
  // NUL-terminated for the base-32 routines.
  char sKey[KADUPASSWORD_OTPKEYSIZE + 1] = {};
  memcpy(sKey, psKey, KADUPASSWORD_OTPKEYSIZE);
  const uint32_t nExpected = ExpectedCode(sKey, tNow);
  // ExpectedCode leaves the decoded key in the buffer, so the buffer is wiped before returning.
  explicit_bzero(sKey, sizeof(sKey));
  return nExpected != QELOTP_FAIL && nExpected == nCode;
}

KADU10PASSWORD_VERDICT KADU10PasswordJudge(KADUPASSWORD& oRecord, const KADU10PASSWORD_ATTEMPT& oAttempt) {
  // The verdict starts as refused and not to be written, with the confirmation the record already
  // had.
  KADU10PASSWORD_VERDICT oVerdict = {KADU10_SRVREP_AUTH_FAILED, false,
                                     (oRecord.flags & KADUPASSWORD_FLAG_OTPCONFIRMED) != 0};
  // A locked record is left as it is and bWrite stays false, so lock-out attempts are not counted
  // or stored.
  if (KADU10PasswordIsLocked(oRecord)) {
    oVerdict.nReply = KADU10_SRVREP_ACCESS_REVOKED;
    return oVerdict;
  }
  bool bGood = true;
  bool bConfirming = false;
  if (oAttempt.bOTPRequired) {
    if (oAttempt.nCode != 0) {
      bGood = KADU10PasswordCheckCode(oRecord.otpkey, oAttempt.nCode, oAttempt.tNow);
      // Confirmation only takes hold when the digest below also matches, because RecordGood is the
      // only step that sets the flag.
      bConfirming = bGood && !oVerdict.bConfirmed;
    } else {
      // Until the first good code the password alone still serves.
      bGood = !oVerdict.bConfirmed;
    }
  }
  // Both the code and the digest must pass. A good code with a wrong digest is recorded as a
  // failure.
  bGood = bGood && memcmp(oAttempt.pDigest, oRecord.digest, sizeof(oRecord.digest)) == 0;
  if (bGood) {
    RecordGood(oRecord, oAttempt, bConfirming);
    oVerdict.bConfirmed = oVerdict.bConfirmed || bConfirming;
    oVerdict.nReply = KADU10_SRVREP_OK;
  } else {
    RecordFailure(oRecord, oAttempt);
  }
  // Every attempt that gets past the lock-out check changes the statistics, so each one is stored.
  oVerdict.bWrite = true;
  return oVerdict;
}

void KADU10PasswordApplyReset(KADUPASSWORD& oRecord, const uint8_t* pDigest) {
  oRecord.failures = 0;
  memcpy(oRecord.digest, pDigest, sizeof(oRecord.digest));
}

// When a key cannot be made, the function returns before touching the record. Switching on a user
// who already has a key, or off a user who has none, changes nothing.
int KADU10PasswordApplyOTP(KADUPASSWORD& oRecord, bool bOn) {
  const bool bHasKey = KADU10PasswordHasKey(oRecord);
  if (bOn && !bHasKey) {
    char sKey[KADUPASSWORD_OTPKEYSIZE];
    if (create_b32key(sKey, sizeof(sKey)) != 1) return 0;
    memcpy(oRecord.otpkey, sKey, sizeof(sKey));
    oRecord.flags &= static_cast<uint8_t>(~KADUPASSWORD_FLAG_OTPCONFIRMED);
  } else if (!bOn && bHasKey) {
    memset(oRecord.otpkey, 0, sizeof(oRecord.otpkey));
    oRecord.flags &= static_cast<uint8_t>(~KADUPASSWORD_FLAG_OTPCONFIRMED);
  }
  return 1;
}
