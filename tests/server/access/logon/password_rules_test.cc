/*
 * Judges logon attempts on in-memory KADUPASSWORD records at a fixed clock: the lock-out after six
 * failures, the one-time code window before and after confirmation, checks of codes against keys,
 * and switching one-time passwords on and off. Record gives each test a fresh record after an
 * applied reset. Try hands KADU10PasswordJudge a digest, code, address and time, and the judge
 * changes the record in place. Each verdict and counter can then be read without any database.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "QEL/QELOTP.h"
#include "access/logon/KADU10PasswordRules.h"
#include "kadu10/KADU10Codes.h"
#include "kadu10/KADUPassword.h"

namespace {

// kNow - 30 and kNow + 30 fall in the steps on either side of kNow's, and kNow + 60 falls two
// steps on.
constexpr time_t kNow = 1700000015;  // 15 s into a 30-second step
constexpr char kKey[] = "JBSWY3DPEHPK3PXP";

// Code for the step t / 30; for kNow that is 1700000015 / 30 = step 56666667.
uint32_t CodeAt(const char* psKey, time_t t) {
  char sKey[17] = {};
  memcpy(sKey, psKey, 16);
  uint8_t* p = reinterpret_cast<uint8_t*>(sKey);
  const int n = decode_b32key(&p, 16);
  return TOTP(p, static_cast<size_t>(n), static_cast<uint64_t>(t / 30), 6);
}

KADUPASSWORD Record(const char* psPassword) {
  KADUPASSWORD o = {};
  KADU10PasswordApplyReset(o, KADUEncryptPassword(psPassword));
  return o;
}

// The defaults are no code, OTP off, and time kNow; braced lists fill the fields in order.
struct Attempt {
  const char* psPassword;
  uint32_t nCode = 0;
  bool bOTP = false;
  time_t t = kNow;
};

KADU10PASSWORD_VERDICT Try(KADUPASSWORD& o, const Attempt& a) {
  uint8_t digest[16];
  memcpy(digest, KADUEncryptPassword(a.psPassword), sizeof(digest));
  // 0x0A00000A is the address passed in; the judge records it as failip or goodip.
  return KADU10PasswordJudge(o, {digest, a.nCode, 0x0A00000A, a.t, a.bOTP});
}

}  // namespace

TEST(PasswordRules, SixFailuresLockTheAccountUntilAReset) {
  KADUPASSWORD o = Record("secret");
  for (int i = 1; i <= 6; ++i) {
    const auto v = Try(o, {"wrong"});
    EXPECT_EQ(v.nReply, KADU10_SRVREP_AUTH_FAILED);
    // Each failure asks for the record to be stored (bWrite). The seventh attempt, though right,
    // is ACCESS_REVOKED with nothing to write and an identical record.
    EXPECT_TRUE(v.bWrite);
    EXPECT_EQ(o.failures, i);
  }
  EXPECT_EQ(o.failcount, 6u);
  EXPECT_EQ(o.lastfailed, static_cast<uint32_t>(kNow));
  EXPECT_EQ(o.failip, 0x0A00000Au);
  const KADUPASSWORD oLocked = o;
  const auto v = Try(o, {"secret"});
  EXPECT_EQ(v.nReply, KADU10_SRVREP_ACCESS_REVOKED);
  EXPECT_FALSE(v.bWrite);
  EXPECT_EQ(memcmp(&o, &oLocked, sizeof(o)), 0);

  KADU10PasswordApplyReset(o, KADUEncryptPassword("new"));
  EXPECT_EQ(o.failures, 0);
  EXPECT_EQ(o.failcount, 6u);  // statistics stay
  EXPECT_EQ(Try(o, {"new"}).nReply, KADU10_SRVREP_OK);
}

TEST(PasswordRules, AGoodLogonAfterFiveFailuresClearsTheCount) {
  KADUPASSWORD o = Record("secret");
  for (int i = 0; i < 5; ++i) Try(o, {"wrong"});
  const auto v = Try(o, {"secret"});
  EXPECT_EQ(v.nReply, KADU10_SRVREP_OK);
  EXPECT_EQ(o.failures, 0);
  EXPECT_EQ(o.goodcount, 1u);
  EXPECT_EQ(o.lastgood, static_cast<uint32_t>(kNow));
  EXPECT_EQ(o.goodip, 0x0A00000Au);
}

TEST(PasswordRules, OneTimeCodesBeforeAndAfterConfirmation) {
  KADUPASSWORD o = Record("secret");
  memcpy(o.otpkey, kKey, 16);
  const uint32_t nCode = CodeAt(kKey, kNow);
  // Adds 1, wrapping 999999 to 1, so the wrong code always differs from nCode.
  const uint32_t nWrongCode = nCode == 999999 ? 1 : nCode + 1;

  // Unconfirmed: the password alone serves; a wrong code fails even with the right password.
  EXPECT_EQ(Try(o, {"secret", 0, true}).nReply, KADU10_SRVREP_OK);
  // A wrong code counts as a failure even with the right password.
  EXPECT_EQ(Try(o, {"secret", nWrongCode, true}).nReply, KADU10_SRVREP_AUTH_FAILED);
  EXPECT_EQ(o.failures, 1);
  // The code of the step before or after does not count.
  EXPECT_EQ(Try(o, {"secret", CodeAt(kKey, kNow - 30), true}).nReply, KADU10_SRVREP_AUTH_FAILED);
  EXPECT_EQ(Try(o, {"secret", CodeAt(kKey, kNow + 30), true}).nReply, KADU10_SRVREP_AUTH_FAILED);
  // A right code with a wrong password fails.
  EXPECT_EQ(Try(o, {"wrong", nCode, true}).nReply, KADU10_SRVREP_AUTH_FAILED);
  EXPECT_EQ(o.flags & KADUPASSWORD_FLAG_OTPCONFIRMED, 0);

  const auto v = Try(o, {"secret", nCode, true});
  EXPECT_EQ(v.nReply, KADU10_SRVREP_OK);
  EXPECT_TRUE(v.bConfirmed);
  EXPECT_EQ(o.flags & KADUPASSWORD_FLAG_OTPCONFIRMED, KADUPASSWORD_FLAG_OTPCONFIRMED);
  // Confirmed: the code is needed from now on.
  EXPECT_EQ(Try(o, {"secret", 0, true}).nReply, KADU10_SRVREP_AUTH_FAILED);
  // A confirmed code is checked at kNow + 60 against that time's own code.
  EXPECT_EQ(Try(o, {"secret", CodeAt(kKey, kNow + 60), true, kNow + 60}).nReply, KADU10_SRVREP_OK);
  // A user without the OTP bit is not asked for a code.
  EXPECT_EQ(Try(o, {"secret", 0, false}).nReply, KADU10_SRVREP_OK);
}

TEST(PasswordRules, CodesAgainstKeysThatAreNotBase32MatchNothing) {
  char sKey[16];
  memset(sKey, 0, sizeof(sKey));
  EXPECT_FALSE(KADU10PasswordCheckCode(sKey, 0, kNow));
  // A key made of characters outside base32 does not accept the code that kKey gives at kNow.
  memcpy(sKey, "!!!!!!!!!!!!!!!!", 16);
  EXPECT_FALSE(KADU10PasswordCheckCode(sKey, CodeAt(kKey, kNow), kNow));
  EXPECT_TRUE(KADU10PasswordCheckCode(kKey, CodeAt(kKey, kNow), kNow));
}

TEST(PasswordRules, SwitchingOneTimePasswordsOnAndOff) {
  KADUPASSWORD o = Record("secret");
  // ApplyOTP returns 1 for each switch shown. Switching on draws a key that validates as 16 base32
  // characters.
  ASSERT_EQ(KADU10PasswordApplyOTP(o, true), 1);
  ASSERT_TRUE(KADU10PasswordHasKey(o));
  EXPECT_EQ(validate_b32key(o.otpkey, 16, 0), 0);
  char sFirst[16];
  memcpy(sFirst, o.otpkey, 16);

  // On again: the key and its confirmation stay.
  o.flags |= KADUPASSWORD_FLAG_OTPCONFIRMED;
  ASSERT_EQ(KADU10PasswordApplyOTP(o, true), 1);
  EXPECT_EQ(memcmp(o.otpkey, sFirst, 16), 0);
  EXPECT_EQ(o.flags, KADUPASSWORD_FLAG_OTPCONFIRMED);

  // Off and on: a new key, unconfirmed.
  ASSERT_EQ(KADU10PasswordApplyOTP(o, false), 1);
  EXPECT_FALSE(KADU10PasswordHasKey(o));
  // Switching off clears the key and every flag bit, including the confirmation.
  EXPECT_EQ(o.flags, 0);
  ASSERT_EQ(KADU10PasswordApplyOTP(o, true), 1);
  EXPECT_NE(memcmp(o.otpkey, sFirst, 16), 0);  // drawn from the secure source, not the clock
  EXPECT_EQ(o.flags, 0);
}
