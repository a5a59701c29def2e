// The access areas on a read-only site: logon is judged on the stored
// password record, which stays as it was, and every change to users and
// passwords is refused before Berkeley DB sees it.
#include <gtest/gtest.h>

#include <cstring>

#include "kadu10/KADU10Codes.h"
#include "server/user_home.h"

namespace {

uint32_t Check(KADU10PASSWORD_CONTROL* p, const char* psUserID, const char* psPassword) {
  uint8_t aDigest[16];
  memcpy(aDigest, KADUEncryptPassword(psPassword), sizeof(aDigest));
  KADUPASSWORD oBefore;
  bool bConfirmed = false;
  // Each check passes code 0, OTP off and the fixed address; only the reply is kept.
  return KADU10PasswordControl_Check(p, {psUserID, aDigest, 0, 0x0100007F, false}, &oBefore, &bConfirmed);
}

// Compares whole records byte for byte.
bool Same(const KADUPASSWORD& a, const KADUPASSWORD& b) { return memcmp(&a, &b, sizeof(a)) == 0; }

class ReadOnlySite : public ::testing::Test {
 protected:
  // Both users get password "secret". The "locked" user takes six wrong checks and the other user
  // one good check while the site is still writable; only then does the home restart read-only and
  // both records get snapshotted.
  void SetUp() override {
    for (const char* ps : {"anna", "locked"}) {
      KADUUSER o = UserHome::User("", 5);
      ASSERT_EQ(h.users()->add(h.users(), ps, &o), 0u);
      ASSERT_EQ(
          KADU10PasswordControl_Reset(h.password(), nullptr, nullptr, ps, KADUEncryptPassword("secret"), nullptr, 1),
          0u);
    }
    for (int i = 0; i < 6; ++i) EXPECT_EQ(Check(h.password(), "locked", "wrong"), KADU10_SRVREP_AUTH_FAILED);
    ASSERT_EQ(Check(h.password(), "anna", "secret"), 0u);
    h.RestartReadOnly();
    oAnna = h.Password("anna");
    oLocked = h.Password("locked");
  }
  // Any write tried on the read-only home is expected to leave one of these texts in the error
  // file, so finding neither shows that none was tried.
  void ExpectNoWriteTried() {
    const std::string s = h.home().ErrorFile();
    EXPECT_EQ(s.find("dirty flag"), std::string::npos) << s;
    EXPECT_EQ(s.find("read-only database"), std::string::npos) << s;
  }

  UserHome h;
  KADUPASSWORD oAnna;
  KADUPASSWORD oLocked;
};

TEST_F(ReadOnlySite, LogonIsJudgedOnTheStoredRecordAndNothingIsCounted) {
  struct Case {
    const char* psUserID;
    const char* psPassword;
    uint32_t nReply;
  };
  // Seven rounds give the unlocked user seven wrong passwords, one more than locks an account on a
  // writable site, yet its record must still match the snapshot.
  for (int nRound = 0; nRound < 7; ++nRound) {
    for (const Case& c :
         {Case{"anna", "secret", 0}, Case{"anna", "wrong", KADU10_SRVREP_AUTH_FAILED},
          Case{"locked", "secret", KADU10_SRVREP_ACCESS_REVOKED}, Case{"nobody", "secret", KADU10_SRVREP_AUTH_FAILED}})
      EXPECT_EQ(Check(h.password(), c.psUserID, c.psPassword), c.nReply) << c.psUserID << " " << c.psPassword;
  }
  EXPECT_TRUE(Same(h.Password("anna"), oAnna)) << "seven failures in a row lock nothing here";
  EXPECT_TRUE(Same(h.Password("locked"), oLocked));
  ExpectNoWriteTried();
}

TEST_F(ReadOnlySite, ChangesToUsersAndPasswordsAreRefused) {
  uint8_t aNew[16], aWrong[16];
  memcpy(aNew, KADUEncryptPassword("new"), sizeof(aNew));
  memcpy(aWrong, KADUEncryptPassword("wrong"), sizeof(aWrong));
  EXPECT_EQ(KADU10PasswordControl_Reset(h.password(), nullptr, nullptr, "anna", aNew, nullptr, 1),
            KADU10_SRVREP_DB_WRITE_FAILED);
  // With a wrong old digest, the check answers AUTH_FAILED before any store is tried.
  EXPECT_EQ(KADU10PasswordControl_Reset(h.password(), nullptr, nullptr, "anna", aNew, aWrong, 0),
            KADU10_SRVREP_AUTH_FAILED)
      << "the checks before the store still answer";
  EXPECT_EQ(KADU10PasswordControl_SetOTP(h.password(), "anna", 1), KADU10_SRVREP_DB_WRITE_FAILED);
  // The lower-level update, put and remove return KADU10DB_READONLY_ERROR, while add, rewrite,
  // reset and setotp answer KADU10_SRVREP_DB_WRITE_FAILED.
  EXPECT_EQ(h.password()->update(h.password(), "anna", &oLocked), KADU10DB_READONLY_ERROR);
  EXPECT_TRUE(Same(h.Password("anna"), oAnna));

  KADUUSER oNew = UserHome::User("", 5);
  EXPECT_EQ(h.users()->add(h.users(), "zed", &oNew), KADU10_SRVREP_DB_WRITE_FAILED);
  EXPECT_EQ(h.users()->put(h.users(), "zed", &oNew), KADU10DB_READONLY_ERROR);
  KADUUSER oStored;
  KADUUSER oChanged = UserHome::User("", 6);
  EXPECT_EQ(h.users()->rewrite(h.users(), "anna", &oChanged, nullptr, &oStored, nullptr, nullptr),
            KADU10_SRVREP_DB_WRITE_FAILED);
  EXPECT_EQ(h.users()->remove(h.users(), "anna"), KADU10DB_READONLY_ERROR);
  KADUUSER oRead;
  // The refused add left no user, and the stored user keeps role 5 instead of the 6 offered by
  // rewrite.
  EXPECT_EQ(h.users()->get(h.users(), "zed", &oRead), DB_NOTFOUND);
  ASSERT_EQ(h.users()->get(h.users(), "anna", &oRead), 0);
  EXPECT_EQ(KADUUserRole(oRead), 5);
  ExpectNoWriteTried();
}

}  // namespace
