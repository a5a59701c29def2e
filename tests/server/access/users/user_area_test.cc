// The user area on a real database: the built-in administrator, inserts and
// rewrites with their reply codes, the e-mail index and group membership.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "kadu10/KADU10Codes.h"
#include "server/user_home.h"

namespace {

// Sets or clears an environment variable for one scope.
class ScopedEnv {
 public:
  // Saves whether the variable existed and its old value, so the destructor can restore that
  // state; a null psValue removes the variable.
  ScopedEnv(const char* psName, const char* psValue) : psName_(psName) {
    if (const char* ps = getenv(psName)) sOld_ = ps, bHad_ = true;
    if (psValue != nullptr)
      setenv(psName, psValue, 1);
    else
      unsetenv(psName);
  }
  // Puts back the saved value, or unsets the variable if it was absent, so later tests start from
  // the same environment.
  ~ScopedEnv() {
    if (bHad_)
      setenv(psName_, sOld_.c_str(), 1);
    else
      unsetenv(psName_);
  }

 private:
  const char* psName_;
  std::string sOld_;
  // Tells an absent variable from an empty one, so the destructor unsets it rather than setting an
  // empty string.
  bool bHad_ = false;
};

// Check callback that ignores both records and returns the code at pContext; 0 lets the rewrite
// through, and a non-zero value such as 85 comes back as rewrite's reply.
uint32_t Refuse(void* pContext, const KADUUSER&, const KADUUSER&) { return *static_cast<uint32_t*>(pContext); }

}  // namespace

// With the password variable unset, a new home holds only the built-in administrator, whose digest
// is that of the empty string.
TEST(UserArea, AFreshHomeGetsTheBuiltInAdministrator) {
  ScopedEnv oEnv(KADU10USER_ADMINPASSWORD_ENV, nullptr);
  UserHome h;
  ASSERT_EQ(h.nUserInit, 1);
  KADUUSER o;
  ASSERT_EQ(h.users()->get(h.users(), "brindlecot", &o), 0);
  EXPECT_EQ(o.flags0, KADUUSER_F0_ADMIN);
  EXPECT_EQ(o.accesscount, 1);
  // All four bytes are compared, so the three NUL bytes after the star must match too.
  EXPECT_EQ(std::string(o.access[0].customer, 4), std::string("*\0\0\0", 4));
  EXPECT_EQ(o.access[0].access, 15);
  EXPECT_STREQ(o.name, "Super User");
  EXPECT_STREQ(o.description, "Superuser Account");
  EXPECT_EQ(h.users()->count(h.users()), 1u);
  const KADUPASSWORD oPassword = h.Password("brindlecot");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(oPassword.digest), 16), UserHome::Digest(""));
}

TEST(UserArea, TheAdministratorsFirstPasswordComesFromTheEnvironment) {
  ScopedEnv oEnv(KADU10USER_ADMINPASSWORD_ENV, "first secret");
  UserHome h;
  KADUPASSWORD oPassword = h.Password("brindlecot");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(oPassword.digest), 16), UserHome::Digest("first secret"));

  // A restart repairs the record but keeps the password it has.
  KADUUSER o;
  ASSERT_EQ(h.users()->get(h.users(), "brindlecot", &o), 0);
  // Damages the stored administrator, revoked and given an e-mail address, to see what a restart
  // repairs and what it keeps.
  o.flags0 = KADUUSER_F0_REVOKED;
  strcpy(o.email, "root@example.org");
  ASSERT_EQ(h.users()->put(h.users(), "brindlecot", &o), 0);
  // A new value before the restart; the final check shows the password stays the first one.
  ScopedEnv oOther(KADU10USER_ADMINPASSWORD_ENV, "second secret");
  h.Restart();
  ASSERT_EQ(h.users()->get(h.users(), "brindlecot", &o), 0);
  EXPECT_EQ(o.flags0, KADUUSER_F0_ADMIN);
  EXPECT_STREQ(h.users()->sBrindlecotEmail, "root@example.org");
  oPassword = h.Password("brindlecot");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(oPassword.digest), 16), UserHome::Digest("first secret"));
}

TEST(UserArea, AddAnswersWithTheRowsCodes) {
  UserHome h;
  KADU10USER_CONTROL* p = h.users();
  const KADUUSER oUser = UserHome::User("G", 3, "anna@example.org");
  struct {
    const char* psID;
    const char* psEmail;
    uint32_t nCode;
  } aRows[] = {
      {"anna", "anna@example.org", KADU10_SRVREP_OK},
      {"anna", "other@example.org", KADU10_SRVREP_USERID_ALREADY_KNOWN},
      {"bert", "anna@example.org", KADU10_SRVREP_USERID_ALREADY_KNOWN},  // e-mail address taken
      {"a.b_c-d", "", KADU10_SRVREP_OK},
      {"e.f", "", KADU10_SRVREP_OK},  // no address: not indexed, no clash
      {".dot", "", KADU10_SRVREP_ILLEGAL_KEY},
      {"", "", KADU10_SRVREP_ILLEGAL_KEY},
      {"has space", "", KADU10_SRVREP_ILLEGAL_KEY},
      {"x", ".hidden@example.org", KADU10_SRVREP_OK},
      {"y", ".hidden@example.org", KADU10_SRVREP_OK},  // not indexed
      {"0123456789abcdef", "", KADU10_SRVREP_OK},      // 16 characters, no NUL
  };
  for (const auto& r : aRows) {
    KADUUSER o = oUser;
    // Zeroing first lets the unterminated copy end at the following zero bytes; an empty row
    // leaves the field all zero.
    memset(o.email, 0, sizeof(o.email));
    memcpy(o.email, r.psEmail, strlen(r.psEmail));
    // Rows share one home, so later rows clash with earlier ones; the ID is streamed to name a
    // failing row.
    EXPECT_EQ(p->add(p, r.psID, &o), r.nCode) << r.psID;
  }
  char sID[16];
  KADUUSER o;
  ASSERT_EQ(p->getbyemail(p, "anna@example.org", sID, &o), 0);
  EXPECT_EQ(std::string(sID, 4), "anna");
  // A dot-led address is stored in the record but not indexed, which is why rows x and y did not
  // clash.
  EXPECT_EQ(p->getbyemail(p, ".hidden@example.org", sID, &o), DB_NOTFOUND);
  ASSERT_EQ(p->get(p, "x", &o), 0);
  EXPECT_STREQ(o.email, ".hidden@example.org");
  // Six rows answered OK, plus the built-in administrator, give 7.
  EXPECT_EQ(p->count(p), 7u);  // brindlecot among them
}

TEST(UserArea, RewriteReadsChecksAndWritesInOneGo) {
  UserHome h;
  KADU10USER_CONTROL* p = h.users();
  KADUUSER oAnna = UserHome::User("G", 3, "anna@example.org");
  oAnna.update.time = {1000, 500};
  ASSERT_EQ(p->add(p, "anna", &oAnna), 0u);
  // Adds bert with its own address for a later clash; the assignment overwrites oAnna, hence the
  // rebuild right after.
  ASSERT_EQ(p->add(p, "bert", &(oAnna = UserHome::User("G", 4, "bert@example.org"))), 0u);
  oAnna = UserHome::User("G", 3, "anna@example.org");
  oAnna.update.time = {1000, 500};

  KADUUPDATEID oStamp = {};
  oStamp.time = {2000, 0};
  KADUUSER oStored;
  uint32_t nRefusal = 0;
  KADUUSER o = oAnna;
  EXPECT_EQ(p->rewrite(p, "anna", &o, &oStamp, &oStored, nullptr, nullptr), KADU10_SRVREP_NO_CHANGE);
  o = oAnna;
  // One microsecond older than the stored stamp of 1000 s and 500 µs, so the change is refused as
  // out of date.
  o.update.time = {1000, 499};
  KADUUserSetRole(o, 5);
  EXPECT_EQ(p->rewrite(p, "anna", &o, &oStamp, &oStored, nullptr, nullptr), KADU10_SRVREP_REQUEST_UPDATE_OLD);
  o = oAnna;
  KADUUserSetRole(o, 5);
  nRefusal = 85;
  // rewrite hands back Refuse's 85 and fills oStored with the stored record, whose role is still
  // 3.
  EXPECT_EQ(p->rewrite(p, "anna", &o, &oStamp, &oStored, Refuse, &nRefusal), 85u);
  EXPECT_EQ(KADUUserRole(oStored), 3);
  EXPECT_EQ(p->rewrite(p, "nobody", &o, &oStamp, &oStored, nullptr, nullptr), KADU10_SRVREP_UNKNOWN_USERID);
  strcpy(o.email, "bert@example.org");
  EXPECT_EQ(p->rewrite(p, "anna", &o, &oStamp, &oStored, nullptr, nullptr), KADU10_SRVREP_USERID_ALREADY_KNOWN);
  strcpy(o.email, "anna@example.net");
  nRefusal = 0;
  EXPECT_EQ(p->rewrite(p, "anna", &o, &oStamp, &oStored, Refuse, &nRefusal), KADU10_SRVREP_OK);

  KADUUSER oRead;
  ASSERT_EQ(p->get(p, "anna", &oRead), 0);
  EXPECT_EQ(KADUUserRole(oRead), 5);
  EXPECT_EQ(oRead.update.time.tv_sec, 2000u);  // the stamp given, not the one sent
  char sID[16];
  // The index follows the record: the old address no longer finds anna, the new one does.
  EXPECT_EQ(p->getbyemail(p, "anna@example.org", sID, &oRead), DB_NOTFOUND);
  EXPECT_EQ(p->getbyemail(p, "anna@example.net", sID, &oRead), 0);
}

TEST(UserArea, GroupMembershipAndWhoMayUpdateWhom) {
  UserHome h;
  KADU10USER_CONTROL* p = h.users();
  KADUUSER o;
  ASSERT_EQ(p->add(p, "boss", &(o = UserHome::User("OPS", 1))), 0u);
  ASSERT_EQ(p->add(p, "clerk", &(o = UserHome::User("OPS", 4))), 0u);
  ASSERT_EQ(p->add(p, "peer", &(o = UserHome::User("OPS", 1))), 0u);
  // OPSX is its own group, so OPS counts only boss, clerk and peer; n starts at 99 to show it is
  // written, 0 included.
  ASSERT_EQ(p->add(p, "dev", &(o = UserHome::User("OPSX", 4))), 0u);
  uint32_t n = 99;
  EXPECT_EQ(p->isgroupused(p, "OPS", &n), 0u);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(p->isgroupused(p, "NONE", &n), 0u);
  EXPECT_EQ(n, 0u);

  // Role 1 boss may update role 4 clerk of its group, but not an equal peer, another group's dev
  // or an unknown user; a last argument of 1 lets clerk update boss.
  EXPECT_EQ(p->isuseroktoupdateuser(p, "boss", "clerk", 0), 1);
  EXPECT_EQ(p->isuseroktoupdateuser(p, "boss", "peer", 0), 0);
  EXPECT_EQ(p->isuseroktoupdateuser(p, "boss", "dev", 0), 0);
  EXPECT_EQ(p->isuseroktoupdateuser(p, "clerk", "boss", 0), 0);
  EXPECT_EQ(p->isuseroktoupdateuser(p, "boss", "nobody", 0), 0);
  EXPECT_EQ(p->isuseroktoupdateuser(p, "clerk", "boss", 1), 1);

  // Without a database no count can be given: an answer, not zero members.
  DB* pSaved = p->pUser;
  // Without the database isgroupused fails with a cursor error rather than reporting zero; the
  // pointer is put back afterwards.
  p->pUser = nullptr;
  n = 99;
  EXPECT_EQ(p->isgroupused(p, "OPS", &n), KADU10_SRVREP_DB_CURSOR_FAILED);
  p->pUser = pSaved;
}
