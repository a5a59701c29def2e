// The LOGON and INHERITACCESS handlers on a real home: the access list a
// session ends with, and what request validation then allows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

#include "KADU10Core.h"
#include "QEL/QELByteOrder.h"
#include "access/logon/KADU10Logon.h"
#include "kadu10/KADU10Codes.h"
#include "kadu10/KADUGroup.h"
#include "kadu10/KADULogon.h"
#include "kadu10/KADULogonStat.h"
#include "kadu10/KADUPassword.h"
#include "kadu10/KADUUser.h"
#include "server/db_home.h"
#include "session/KADU10Validate.h"

namespace {

// Fixture that opens a fresh home for each test and makes one session whose flags start at zero.
// Every test drives the LOGON and INHERITACCESS handlers on that one session and reads the
// handler's reply from it.
class LogonHandler : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(oHome_.Open(), 1);
    KADU10CORE_CONTROL* p = core();
    // The user control is set up after the password control because it is given &p->oPassword.
    // Each ASSERT stops SetUp at the first control whose init does not return 1.
    ASSERT_EQ(KADU10JournalControl_Init(p, &p->oJournal, &p->oDB), 1);
    ASSERT_EQ(KADU10EMailControl_Init(&p->oEMail, &p->oDB), 1);
    KADU10GroupControl_Init(&p->oGroup, &p->oDB);
    KADU10PasswordControl_Init(&p->oPassword, &p->oDB);
    ASSERT_EQ(KADU10UserControl_Init(&p->oUser, &p->oPassword, &p->oDB), 1);
    pSession_ = TestSession::Make(p, "");
    session()->nFlags = 0;
  }
  void TearDown() override {
    // The access list is released before any control is terminated. The controls are then
    // terminated in the reverse order of their set-up.
    FreeAccess();
    KADU10CORE_CONTROL* p = core();
    p->oUser.term(&p->oUser);
    p->oPassword.term(&p->oPassword);
    p->oGroup.term(&p->oGroup);
    p->oEMail.term(&p->oEMail);
    p->oJournal.term(&p->oJournal);
  }
  void FreeAccess() {
    KADU10SESSION* s = session();
    // pAccess is freed only when it is not the list returned by KADU10Session_UserAccess for this
    // session; otherwise it is left alone. In both cases the pointer is cleared, so a second call
    // does nothing.
    if (s->pAccess != nullptr && s->pAccess != KADU10Session_UserAccess(s)) std::free(s->pAccess);
    s->pAccess = nullptr;
  }
  KADU10CORE_CONTROL* core() { return oHome_.core(); }
  KADU10SESSION* session() { return pSession_->session(); }

  // Stores a user with the given group, its own access entries and flag bytes, then resets its
  // password to the digest of "pw" with no old digest. The right password in every logon below is
  // therefore "pw".
  void AddUser(const char* psUserID, const char* psGroup, std::vector<KADUACCESSENTRY> aAccess, uint8_t nFlags2 = 0,
               uint8_t nFlags3 = 0) {
    KADUUSER o{};
    o.flags3 = nFlags3;
    // At most sizeof(groupID) bytes are copied and no terminator is added; the zero-initialised
    // record pads a shorter name.
    std::memcpy(o.groupID, psGroup, strnlen(psGroup, sizeof(o.groupID)));
    o.flags2 = nFlags2;
    o.accesscount = static_cast<uint8_t>(aAccess.size());
    // std::copy writes without a bound, so callers pass no more entries than o.access holds;
    // accesscount is the size cast to uint8_t.
    std::copy(aAccess.begin(), aAccess.end(), o.access);
    ASSERT_EQ(KADU10UserControl_Add(&core()->oUser, psUserID, &o), 0u);
    ASSERT_EQ(KADU10PasswordControl_Reset(&core()->oPassword, nullptr, nullptr, psUserID, KADUEncryptPassword("pw"),
                                          nullptr, 1),
              0u);
  }
  // Writes the group record straight into the group database. The entry count is stored
  // little-endian, and the key is always the full KADUGROUP_IDSIZE bytes, zero-padded after the
  // ID.
  void AddGroup(const char* psGroupID, std::vector<KADUACCESSENTRY> aAccess) {
    KADUGROUP o{};
    o.accesscount = htole32(static_cast<uint32_t>(aAccess.size()));
    std::copy(aAccess.begin(), aAccess.end(), o.access);
    char sKey[KADUGROUP_IDSIZE] = {};
    std::memcpy(sKey, psGroupID, strnlen(psGroupID, sizeof(sKey)));
    DBT oKey{}, oData{};
    oKey.data = sKey;
    oKey.size = sizeof(sKey);
    oData.data = &o;
    oData.size = sizeof(o);
    DB* pDB = core()->oGroup.pGroup;
    ASSERT_EQ(pDB->put(pDB, nullptr, &oKey, &oData, 0), 0);
  }
  uint8_t Logon(const char* psUserID, const char* psPassword) {
    KADULOGON o{};
    std::memcpy(o.userid, psUserID, strnlen(psUserID, sizeof(o.userid)));
    // Only the digest goes into passwd and flags stay zero, so the handler sees a digest rather
    // than password text.
    std::memcpy(o.passwd, KADUEncryptPassword(psPassword), sizeof(o.passwd));
    return Logon(o);
  }
  // nLength defaults to the full structure. Tests pass other lengths to reach the handler's length
  // check. ::Logon returns nothing used here; the reply code is read back from the test session.
  uint8_t Logon(KADULOGON& o, uint32_t nLength = sizeof(KADULOGON)) {
    QELTCP_REQUEST r{};
    r.function = KADU10_SRVREQ_LOGON;
    r.var.length = nLength;
    r.var.address = &o;
    ::Logon(core(), &r, session());
    return pSession_->rc();
  }
  uint8_t Inherit(const char* psUserID) {
    KADUINHERITACCESS o{};
    std::memcpy(o.userid, psUserID, strnlen(psUserID, sizeof(o.userid)));
    QELTCP_REQUEST r{};
    r.function = KADU10_SRVREQ_INHERITACCESS;
    r.var.length = sizeof(o);
    r.var.address = &o;
    ::InheritAccess(core(), &r, session());
    return pSession_->rc();
  }
  // Asks validation whether the session's current access list grants nBits for a customer ID. nRC
  // stays 0 on a grant. Otherwise it holds the refusal: a security violation where a matching
  // entry lacks the bits, and 2 where no entry matches, as the tests below show.
  uint32_t Allow(const char* psCustomer, uint32_t nBits) {
    uint32_t nRC = 0;
    KADU10AllowCustomer(psCustomer, session()->pAccess, session()->nAccessCount, nBits, &nRC);
    return nRC;
  }

  OpenHome oHome_;
  std::unique_ptr<TestSession> pSession_;
};

// Takes exactly four pattern characters (the literal's fifth is its terminator) and a bit mask, so
// shorter patterns are written with explicit \0 padding.
constexpr KADUACCESSENTRY Entry(const char (&s)[5], uint8_t n) { return {{s[0], s[1], s[2], s[3]}, n}; }

}  // namespace

// The user's own "A*" entry comes first of the two, so for "ABCD" it alone decides and the group's
// "*" with mask 15 is never reached. "BCDE" misses "A*" and falls through to the group entry.
TEST_F(LogonHandler, UserEntriesComeBeforeGroupEntries) {
  AddGroup("OPS", {Entry("*\0\0\0", 15)});
  AddUser("anna", "OPS", {Entry("A*\0\0", KADU_ACCESS_READ)});
  ASSERT_EQ(Logon("anna", "pw"), 0);
  EXPECT_TRUE(KADU10Session_IsLoggedOn(session()));
  ASSERT_EQ(session()->nAccessCount, 2u);
  EXPECT_EQ(Allow("ABCD", KADU_ACCESS_WRITE), KADU10_SRVREP_SECURITY_VIOLATION);  // "A*" decides: read only
  EXPECT_EQ(Allow("ABCD", KADU_ACCESS_READ), 0u);
  EXPECT_EQ(Allow("BCDE", KADU_ACCESS_WRITE), 0u);  // the group's "*"
}

TEST_F(LogonHandler, UnknownGroupGivesTheUserEntriesOnly) {
  // Group "GONE" is never added, yet the logon succeeds with the user's single entry.
  AddUser("solo", "GONE", {Entry("S*\0\0", 3)});
  ASSERT_EQ(Logon("solo", "pw"), 0);
  EXPECT_EQ(session()->nAccessCount, 1u);
  EXPECT_EQ(Allow("SABC", KADU_ACCESS_WRITE), 0u);
  EXPECT_EQ(Allow("TABC", KADU_ACCESS_READ), 2u);  // no entry matches
}

// A successful inherit keeps the caller's own entries and replaces the group part with the named
// user's group entries. "LXYZ" is then granted by LAB, while "BCDE" (formerly the OPS "*") and
// "ZABC" (the other user's own "Z*") are not. A refused inherit leaves the count as it was.
TEST_F(LogonHandler, InheritReplacesTheGroupPartForThisSession) {
  AddGroup("OPS", {Entry("*\0\0\0", 15)});
  AddGroup("LAB", {Entry("L*\0\0", KADU_ACCESS_READ)});
  AddUser("anna", "OPS", {Entry("A*\0\0", KADU_ACCESS_READ)}, KADUUSER_F2_INHERIT);
  AddUser("lara", "LAB", {Entry("Z*\0\0", 15)});
  AddUser("bob", "OPS", {});
  ASSERT_EQ(Logon("anna", "pw"), 0);
  EXPECT_EQ(Inherit("nobody"), KADU10_SRVREP_AUTH_FAILED);
  EXPECT_EQ(session()->nAccessCount, 2u);
  EXPECT_EQ(Inherit("lara"), 0);
  ASSERT_EQ(session()->nAccessCount, 2u);  // anna's own, then LAB's; lara's own entries are not taken
  EXPECT_EQ(Allow("LXYZ", KADU_ACCESS_READ), 0u);
  EXPECT_EQ(Allow("BCDE", KADU_ACCESS_READ), 2u);
  EXPECT_EQ(Allow("ZABC", KADU_ACCESS_READ), 2u);

  // A second logon on the same session as a user without KADUUSER_F2_INHERIT replaces the list,
  // and that user's inherit is refused without touching it.
  ASSERT_EQ(Logon("bob", "pw"), 0);  // without the inherit bit
  const uint32_t nCount = session()->nAccessCount;
  EXPECT_EQ(Inherit("lara"), KADU10_SRVREP_AUTH_FAILED);
  EXPECT_EQ(session()->nAccessCount, nCount);
}

TEST_F(LogonHandler, NotLoggedOnInheritAnswers28AndFailedLogonLogsOff) {
  AddUser("anna", "", {Entry("A*\0\0", 15)}, KADUUSER_F2_INHERIT);
  // Before any logon, inherit answers KADU10_SRVREP_NOLOGON_DENIAL. A wrong password on a
  // logged-on session logs it off and empties the list, so the same denial comes back afterwards.
  EXPECT_EQ(Inherit("anna"), KADU10_SRVREP_NOLOGON_DENIAL);
  ASSERT_EQ(Logon("anna", "pw"), 0);
  EXPECT_EQ(Logon("anna", "wrong"), KADU10_SRVREP_AUTH_FAILED);
  EXPECT_FALSE(KADU10Session_IsLoggedOn(session()));
  EXPECT_EQ(session()->nAccessCount, 0u);
  EXPECT_EQ(Inherit("anna"), KADU10_SRVREP_NOLOGON_DENIAL);
}

TEST_F(LogonHandler, EmptyUserIDAndEmailIsAnUnknownUser) {
  // An all-zero user ID gives USER_UNDEFINED, no logon, and an empty e-mail spool.
  EXPECT_EQ(Logon("", "pw"), KADU10_SRVREP_USER_UNDEFINED);
  EXPECT_FALSE(KADU10Session_IsLoggedOn(session()));
  EXPECT_EQ(KADU10DBCount(core()->oEMail.pSpool), 0u) << "nothing is spooled for an unknown user";
}

// The password travels as text in both fields; after the logon neither the
// session nor the request's buffer holds it or its digest.
TEST_F(LogonHandler, NoPasswordIsLeftBehindWhateverTheOutcome) {
  AddUser("anna", "", {Entry("A*\0\0", 15)});
  struct Row {
    const char* psUserID;
    const char* psPassword;
    uint32_t nLength;
    uint8_t nRC;
  };
  const Row aRows[] = {
      {"anna", "pw", sizeof(KADULOGON), 0},
      {"anna", "wrongpassword", sizeof(KADULOGON), KADU10_SRVREP_AUTH_FAILED},
      {"nobody", "some secret", sizeof(KADULOGON), KADU10_SRVREP_USER_UNDEFINED},
      {"anna", "pw", 600, KADU10_SRVREP_INVALID_ARG_LENGTH},
  };
  const std::vector<char> aNone(sizeof(KADULOGON::password), 0);
  for (const Row& r : aRows) {
    SCOPED_TRACE(r.psPassword);
    KADULOGON o{};
    std::memcpy(o.userid, r.psUserID, std::strlen(r.psUserID));
    o.flags = KADULOGON_FLAG_PASSWORDTEXT;
    // passwd receives at most its own size of the text, while password receives the whole text.
    std::memcpy(o.passwd, r.psPassword, std::min(std::strlen(r.psPassword), sizeof(o.passwd)));
    std::memcpy(o.password, r.psPassword, std::strlen(r.psPassword));
    EXPECT_EQ(Logon(o, r.nLength), r.nRC);
    const KADULOGON& s = session()->oLogon;
    EXPECT_EQ(std::memcmp(s.passwd, aNone.data(), sizeof(s.passwd)), 0);
    EXPECT_EQ(std::memcmp(s.password, aNone.data(), sizeof(s.password)), 0);
    EXPECT_EQ(std::memcmp(o.passwd, aNone.data(), sizeof(o.passwd)), 0);
    // The caller's password field is checked only for the part inside the declared request length.
    EXPECT_EQ(std::memcmp(o.password, aNone.data(), r.nLength - offsetof(KADULOGON, password)), 0);
  }
}

TEST_F(LogonHandler, LogonOfTheWrongLengthLogsOff) {
  AddUser("anna", "", {Entry("A*\0\0", 15)}, KADUUSER_F2_INHERIT);
  ASSERT_EQ(Logon("anna", "pw"), 0);
  KADULOGON o{};
  // A 43-byte LOGON on a logged-on session is refused for its length and also logs the session
  // off, emptying its access list.
  EXPECT_EQ(Logon(o, 43), KADU10_SRVREP_INVALID_ARG_LENGTH);
  EXPECT_FALSE(KADU10Session_IsLoggedOn(session()));
  EXPECT_EQ(session()->nAccessCount, 0u);
  EXPECT_EQ(Inherit("anna"), KADU10_SRVREP_NOLOGON_DENIAL);
}

// The idle time-out reads every session's user copy: only a logged-on user's
// exemption counts.
TEST_F(LogonHandler, FailedLogonLendsTheConnectionNoIdleExemption) {
  // The exemption comes from flags3 of a logged-on user. A refused password and a request of the
  // wrong length both remove it.
  AddUser("keeper", "", {}, 0, KADUUSER_F3_IDLEEXEMPT);
  ASSERT_EQ(Logon("keeper", "pw"), 0);
  EXPECT_TRUE(KADU10Session_IsIdleExempt(session()));
  EXPECT_EQ(Logon("keeper", "wrong"), KADU10_SRVREP_AUTH_FAILED);
  EXPECT_FALSE(KADU10Session_IsIdleExempt(session()));
  KADULOGON o{};
  EXPECT_EQ(Logon(o, 43), KADU10_SRVREP_INVALID_ARG_LENGTH);
  EXPECT_FALSE(KADU10Session_IsIdleExempt(session()));
}

// The built-in and privileged flags come with an accepted password only.
TEST_F(LogonHandler, FailedLogonLeavesNoPrivilegedOrBuiltInFlag) {
  AddUser("boss", "", {}, 0, KADUUSER_F3_PRIVILEGE);
  KADUUSER oAdmin;
  // This user ID is read from the user database without being added, so the home provides it.
  ASSERT_EQ(core()->oUser.get(&core()->oUser, "brindlecot", &oAdmin), 0);
  constexpr uint8_t kGranted = KADU10SESSION_FLAG_PRIVILEGED | KADU10SESSION_FLAG_BRINDLECOT;
  for (const char* psUserID : {"brindlecot", "boss"}) {
    SCOPED_TRACE(psUserID);
    EXPECT_EQ(Logon(psUserID, "wrong"), KADU10_SRVREP_AUTH_FAILED);
    EXPECT_EQ(session()->nFlags & kGranted, 0);
  }
  // A good logon as a user with KADUUSER_F3_PRIVILEGE sets only the privileged flag of the two in
  // kGranted, and the refused logon after it clears that flag.
  ASSERT_EQ(Logon("boss", "pw"), 0);
  EXPECT_EQ(session()->nFlags & kGranted, KADU10SESSION_FLAG_PRIVILEGED);
  EXPECT_EQ(Logon("brindlecot", "wrong"), KADU10_SRVREP_AUTH_FAILED);
  EXPECT_EQ(session()->nFlags & kGranted, 0) << "a refused logon takes what the last one gave";
}
