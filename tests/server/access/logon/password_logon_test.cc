// The password area's logon operation on a session: password texts and
// digests, the session's confirmed bit, the record handed back, lock-out.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <ctime>

#include "QEL/QELOTP.h"
#include "kadu10/KADU10Codes.h"
#include "kadu10/KADULogon.h"
#include "request/KADU10Session.h"
#include "server/held_record.h"
#include "server/user_home.h"

namespace {

class PasswordLogon : public ::testing::Test {
 protected:
  void SetUp() override {
    KADU10PASSWORD_CONTROL* p = h_.password();
    ASSERT_EQ(p->reset(p, nullptr, nullptr, "anna", KADUEncryptPassword("right"), nullptr, 1), 0u);
    memset(&oSession_, 0, sizeof(oSession_));
    oSession_.nAddress = htonl(0x0A000001);
  }

  // A logon request as the session holds it; bText sends the password as text.
  uint32_t Logon(const char* psPassword, bool bText, uint32_t nCode = 0, bool bOTP = false) {
    KADULOGON& o = oSession_.oLogon;
    memset(&o, 0, sizeof(o));
    memcpy(o.userid, "anna", 4);
    if (bText) {
      o.flags = KADULOGON_FLAG_PASSWORDTEXT;
      memcpy(o.password, psPassword, strlen(psPassword));
    } else {
      memcpy(o.passwd, KADUEncryptPassword(psPassword), 16);
    }
    oSession_.aUser[offsetof(KADUUSER, flags2)] = bOTP ? KADUUSER_F2_OTP : 0;
    void* pGroups = &oSession_;
    const uint32_t n = h_.password()->logon(h_.password(), &pGroups, &o, &oSession_, &oBefore_, nCode);
    EXPECT_EQ(pGroups, nullptr);
    return n;
  }

  bool SessionConfirmed() const {
    return (oSession_.aUser[offsetof(KADUUSER, flags2)] & KADUUSER_F2_OTPCONFIRMED) != 0;
  }

  UserHome h_;
  KADU10SESSION oSession_;
  KADUPASSWORD oBefore_;
};

}  // namespace

TEST_F(PasswordLogon, TextsAndDigests) {
  EXPECT_EQ(Logon("right", true), 0u);
  EXPECT_EQ(memcmp(oSession_.oLogon.passwd, KADUEncryptPassword("right"), 16), 0) << "the text's digest replaces it";
  EXPECT_EQ(Logon("right", false), 0u);
  EXPECT_EQ(Logon("wrong", true), KADU10_SRVREP_AUTH_FAILED);
  // An empty password field: the 16 bytes of passwd are the text.
  KADULOGON& o = oSession_.oLogon;
  EXPECT_EQ(Logon("", true), KADU10_SRVREP_AUTH_FAILED);
  memset(o.password, 0, sizeof(o.password));
  memcpy(o.passwd, "right", 5);
  void* pGroups = nullptr;
  EXPECT_EQ(h_.password()->logon(h_.password(), &pGroups, &o, &oSession_, &oBefore_, 0), 0u);
}

TEST_F(PasswordLogon, TheRecordHandedBackIsTheOneBeforeThisLogon) {
  const time_t tStart = time(nullptr);
  ASSERT_EQ(Logon("wrong", false), KADU10_SRVREP_AUTH_FAILED);
  ASSERT_EQ(Logon("right", false), 0u);
  EXPECT_EQ(oBefore_.failures, 1);
  EXPECT_EQ(oBefore_.lastgood, 0u);
  EXPECT_EQ(oBefore_.failip, htonl(0x0A000001));
  EXPECT_GE(static_cast<time_t>(oBefore_.lastfailed), tStart);
  ASSERT_EQ(Logon("right", false), 0u);
  EXPECT_EQ(oBefore_.failures, 0);
  EXPECT_EQ(oBefore_.goodcount, 1u);
  EXPECT_EQ(oBefore_.goodip, htonl(0x0A000001));
}

TEST_F(PasswordLogon, SixWrongPasswordsLockTheAccount) {
  for (int i = 0; i < 6; ++i) EXPECT_EQ(Logon("wrong", true), KADU10_SRVREP_AUTH_FAILED);
  EXPECT_EQ(Logon("right", true), KADU10_SRVREP_ACCESS_REVOKED);
  EXPECT_EQ(h_.Password("anna").failures, 6);
  void* pGroups = nullptr;
  KADULOGON oUnknown = {};
  memcpy(oUnknown.userid, "nobody", 6);
  EXPECT_EQ(h_.password()->logon(h_.password(), &pGroups, &oUnknown, &oSession_, &oBefore_, 0),
            KADU10_SRVREP_AUTH_FAILED);
}

TEST_F(PasswordLogon, OneTimePasswordConfirmation) {
  ASSERT_EQ(h_.password()->setotp(h_.password(), "anna", 1), 0u);
  const KADUPASSWORD oRecord = h_.Password("anna");
  char sKey[17] = {};
  memcpy(sKey, oRecord.otpkey, 16);
  uint8_t* pKey = reinterpret_cast<uint8_t*>(sKey);
  const size_t nKey = static_cast<size_t>(decode_b32key(&pKey, 16));

  EXPECT_EQ(Logon("right", true, 0, true), 0u);
  EXPECT_FALSE(SessionConfirmed());
  uint32_t nReply = 1;
  for (int i = 0; i < 3 && nReply != 0; ++i) {
    const uint32_t nCode = TOTP(pKey, nKey, static_cast<uint64_t>(time(nullptr) / 30), 6);
    nReply = Logon("right", true, nCode, true);
  }
  EXPECT_EQ(nReply, 0u);
  EXPECT_TRUE(SessionConfirmed());
  EXPECT_EQ(Logon("right", true, 0, true), KADU10_SRVREP_AUTH_FAILED);
  EXPECT_TRUE(SessionConfirmed()) << "the stored confirmation stands";
}

// Another transaction holds anna's record. The logon tries again under the
// retry rule and judges the record once it comes free. A record that stays locked
// through every try is a database failure, never a wrong password, and
// counts as no failed logon.
TEST_F(PasswordLogon, ALockedRecordIsWaitedForAndNeverTakenForAWrongPassword) {
  DB* pDB = h_.password()->pPassword;
  char sKey[16] = "anna";

  // The holder lets go during the logon's fifth pause before a retry.
  static HeldRecord* pHolder;
  static int nPauses;
  HeldRecord oFreed(pDB, sKey, sizeof(sKey));
  pHolder = &oFreed;
  nPauses = 0;
  KADU10DB_CONTROL* pControl = h_.home().db();
  auto* const pPause = pControl->pause;
  pControl->pause = [](KADU10DB_CONTROL*, uint32_t) {
    if (++nPauses == 5) pHolder->Release();
  };
  EXPECT_EQ(Logon("right", false), 0u) << "judged once the record came free";
  pControl->pause = pPause;
  EXPECT_EQ(nPauses, 5);
  oFreed.Release();

  {
    HeldRecord oHeld(pDB, sKey, sizeof(sKey));
    EXPECT_EQ(Logon("right", false), KADU10_SRVREP_DB_READ_FAILED);
    EXPECT_EQ(Logon("wrong", false), KADU10_SRVREP_DB_READ_FAILED);
  }
  EXPECT_EQ(CountLineEnds(h_.home().ErrorFile(), "Iteration=99"), 2u) << "each logon made every try";
  EXPECT_EQ(h_.Password("anna").failures, 0);
  EXPECT_EQ(h_.Password("anna").goodcount, 1u);
  EXPECT_EQ(Logon("right", false), 0u);
}
