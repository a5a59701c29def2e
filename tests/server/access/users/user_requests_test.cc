// The user requests through real sessions on a real database: who may add,
// see, change and delete whom, the refused escalations, and the records the
// requests leave in the password database and the mail spool.
#include <gtest/gtest.h>

#include <ctime>

#include "kadu10/KADU10MailSpool.h"
#include "kadu10/KADU10StatData.h"
#include "server/user_road.h"

using namespace userroad;

namespace {

// Reply items are the records as stored, in order.
template <class Record>
std::vector<Record> Items(const tcptest::Reply& r) {
  // The record count is the payload size divided by the record size, so a trailing partial record
  // is dropped; the copy is skipped when there are none.
  std::vector<Record> o(r.aPayload.size() / sizeof(Record));
  if (!o.empty()) memcpy(o.data(), r.aPayload.data(), o.size() * sizeof(Record));
  return o;
}

// A DELETEGROUP of "OPS" that commits between ADDUSER's first group check
// and its add: whichever add operation the request uses, the group goes
// first.
KADU10CORE_CONTROL* g_pRaceCore = nullptr;
// Removes the OPS group record straight from the group database, outside any transaction, keyed by
// a zero-padded buffer of the full group-ID size to match the stored key.
void DeleteOps() {
  DB* pDB = g_pRaceCore->oGroup.pGroup;
  char sKey[KADUGROUP_IDSIZE] = "OPS";
  DBT k = KADU10RecordDBT(sKey, sizeof(sKey));
  // Must succeed, so the hook may run only while OPS still exists.
  EXPECT_EQ(pDB->del(pDB, nullptr, &k, 0), 0);
}
// Installed in the control's add pointer: when the request calls it, ADDUSER's own group check has
// already passed, and the group is deleted just before the real add runs.
uint32_t AddAfterDelete(KADU10USER_CONTROL* p, const char* psUserID, const KADUUSER* pRecord) {
  DeleteOps();
  return KADU10UserControl_Add(p, psUserID, pRecord);
}
// The same for the checked add, so the race holds whichever of the two entries ADDUSER uses.
uint32_t AddCheckedAfterDelete(KADU10USER_CONTROL* p, const char* psUserID, const KADUUSER* pRecord,
                               KADU10USER_ADDCHECK check, void* pContext) {
  DeleteOps();
  return KADU10UserControl_AddChecked(p, psUserID, pRecord, check, pContext);
}

// Fixture: groups OPS and DEV, a manager mgr with role 2 in OPS, and users of several roles, in
// either group or none, all stored before each test.
class UserRequests : public Road {
 protected:
  void SetUp() override {
    Road::SetUp();
    KADUGROUPEx oOps = GroupArg("OPS", "Operations");
    // Role names for 3 and 5, which the mail-spool test expects in its notification texts.
    snprintf(oOps.group.rolenames[3], 20, "Operator");
    snprintf(oOps.group.rolenames[5], 20, "Trainee");
    KADUGROUPEx oDev = GroupArg("DEV", "Development");
    auto pAdmin = LogOn("brindlecot");
    ASSERT_EQ(pAdmin->Code(KADU10_SRVREQ_ADDGROUP, BytesOf(oOps)), 0);
    ASSERT_EQ(pAdmin->Code(KADU10_SRVREQ_ADDGROUP, BytesOf(oDev)), 0);
    // mgr carries two access entries, the no-scanner flag and a text; a later test shows a manager
    // passes these on to the users it adds.
    KADUUSEREx oManager = UserArg("mgr", "OPS", 2);
    oManager.user.accesscount = 2;
    oManager.user.access[0] = {{'A', '*'}, 1};
    oManager.user.access[1] = {{'*'}, 15};
    oManager.user.flags2 = KADUUSER_F2_NOSCANNER;
    memcpy(oManager.user.text, "manager text", 12);
    // Roles below: boss 1, peer 2, clerk 3 and staff 4 in OPS, coder 5 in DEV, loner 0 without
    // group.
    Store(oManager);
    Store(UserArg("boss", "OPS", 1));
    Store(UserArg("peer", "OPS", 2));
    Store(UserArg("clerk", "OPS", 3));
    Store(UserArg("coder", "DEV", 5));
    Store(UserArg("loner", "", 0));
    Store(UserArg("staff", "OPS", 4));
    // The set-up session must be gone before tests count sessions.
    pAdmin.reset();
    KADU10THREAD_CONTROL* pThread = &core()->oThread;
    // Waits until the thread lock count reaches zero, so the set-up session has ended before the
    // test begins.
    ASSERT_TRUE(WaitFor([pThread] { return pThread->oLock.count(&pThread->oLock, 0) == 0; }));
  }
};

}  // namespace

TEST_F(UserRequests, TheBuiltInAdministratorAsGetUserShowsIt) {
  auto pAdmin = LogOn("brindlecot");
  const tcptest::Reply r = pAdmin->Call(KADU10_SRVREQ_GETUSER, IDBytes("brindlecot"));
  ASSERT_EQ(r.oHead.rc, 0);
  const auto o = Items<KADUUSER>(r);
  ASSERT_EQ(o.size(), 1u);
  EXPECT_EQ(o[0].flags0, KADUUSER_F0_ADMIN);
  EXPECT_EQ(o[0].accesscount, 1);
  EXPECT_EQ(Bytes(o[0].access[0].customer, o[0].access[0].customer + 4), (Bytes{'*', 0, 0, 0}));
  EXPECT_EQ(o[0].access[0].access, 15);
  EXPECT_STREQ(o[0].name, "Super User");
  EXPECT_STREQ(o[0].description, "Superuser Account");
  // MAYUPDATE is set in the reply for a user the caller may update; the Stored check shows it is
  // not kept in the database record.
  EXPECT_EQ(o[0].flags3 & KADUUSER_F3_MAYUPDATE, KADUUSER_F3_MAYUPDATE);
  EXPECT_EQ(o[0].sessions, 1) << "its own session";
  EXPECT_EQ(Stored("brindlecot").flags3 & KADUUSER_F3_MAYUPDATE, 0) << "never stored";
}

TEST_F(UserRequests, AddUserRefusals) {
  auto pAdmin = LogOn("brindlecot");
  KADUGROUPEx oFiltered = GroupArg("ONLYX");
  // The filter x* lets only matching User-IDs join ONLYX, so cora is refused and xena accepted.
  memcpy(oFiltered.group.filter, "x*", 2);
  ASSERT_EQ(pAdmin->Code(KADU10_SRVREQ_ADDGROUP, BytesOf(oFiltered)), 0);
  struct {
    KADUUSEREx o;
    uint8_t nCode;
  } aRows[] = {
      {UserArg("anna", "OPS", 5, "anna@example.org"), KADU10_SRVREP_OK},
      {UserArg("anna", "OPS", 5), KADU10_SRVREP_USERID_ALREADY_KNOWN},
      {UserArg("bert", "OPS", 5, "anna@example.org"), KADU10_SRVREP_USERID_ALREADY_KNOWN},
      {UserArg(".anna", "OPS", 5), KADU10_SRVREP_ILLEGAL_KEY},
      {UserArg("an na", "OPS", 5), KADU10_SRVREP_ILLEGAL_KEY},
      {UserArg("", "OPS", 5), KADU10_SRVREP_ILLEGAL_KEY},
      {UserArg("a.b", "OPS", 5), KADU10_SRVREP_OK},
      {UserArg("cora", "NOPE", 5), KADU10_SRVREP_UNKNOWN_GROUPID},
      {UserArg("cora", "ONLYX", 5), KADU10_SRVREP_DISALLOED_USER},
      {UserArg("xena", "ONLYX", 5), KADU10_SRVREP_OK},
      {UserArg("nogroup", "", 5), KADU10_SRVREP_OK},
  };
  for (const auto& r : aRows)
    EXPECT_EQ(pAdmin->Code(KADU10_SRVREQ_ADDUSER, BytesOf(r.o)), r.nCode) << std::string(r.o.userID, 16);
  // An argument of 1463 zero bytes is refused for its length.
  EXPECT_EQ(pAdmin->Code(KADU10_SRVREQ_ADDUSER, Bytes(1463, 0)), KADU10_SRVREP_INVALID_ARG_LENGTH);
  // A client built with no user is not logged on, so ADDUSER is refused outright.
  auto pNobody = std::make_unique<Client>(nPort_, nullptr);
  EXPECT_EQ(pNobody->Code(KADU10_SRVREQ_ADDUSER, BytesOf(UserArg("zed", "OPS", 5))), KADU10_SRVREP_NOLOGON_DENIAL);
}

TEST_F(UserRequests, AManagerAddsOnlyWeakerUsersAndOnlyIntoItsGroup) {
  auto pManager = LogOn("mgr");
  struct {
    const char* psID;
    uint8_t nRole;
    uint8_t nCode;
  } aRows[] = {
      {"new3", 3, KADU10_SRVREP_OK},
      {"new2", 2, KADU10_SRVREP_USERISSUPPERIOR},
      {"new1", 1, KADU10_SRVREP_USERISSUPPERIOR},
  };
  for (const auto& r : aRows) {
    // The DEV group sent is replaced by the manager's OPS, and role 3 is the only one here weaker
    // than the manager's 2.
    KADUUSEREx o = UserArg(r.psID, "DEV", r.nRole);  // another group is sent
    o.user.accesscount = 1;
    // Asks for all bits on every customer; the stored user gets the manager's two entries instead.
    o.user.access[0] = {{'*'}, 255};
    EXPECT_EQ(pManager->Code(KADU10_SRVREQ_ADDUSER, BytesOf(o)), r.nCode) << r.psID;
  }
  const KADUUSER o = Stored("new3");
  EXPECT_STREQ(o.groupID, "OPS");
  const KADUUSER oManager = Stored("mgr");
  EXPECT_EQ(o.accesscount, 2);
  EXPECT_EQ(memcmp(o.access, oManager.access, sizeof(o.access)), 0) << "the manager's entries, not the ones sent";
  EXPECT_EQ(o.flags2 & KADUUSER_F2_NOSCANNER, KADUUSER_F2_NOSCANNER);
  EXPECT_STREQ(o.text, "manager text");
  // The update stamp names the manager that added the user.
  EXPECT_EQ(std::string(o.update.userid, 3), "mgr");

  // A role 3 user is no manager: each user request below is refused with AUTH_FAILED.
  auto pClerk = LogOn("clerk");  // role 3: no manager
  EXPECT_EQ(pClerk->Code(KADU10_SRVREQ_ADDUSER, BytesOf(UserArg("new7", "OPS", 7))), KADU10_SRVREP_AUTH_FAILED);
  EXPECT_EQ(pClerk->Code(KADU10_SRVREQ_GETUSER, IDBytes("staff")), KADU10_SRVREP_AUTH_FAILED);
  EXPECT_EQ(pClerk->Code(KADU10_SRVREQ_LISTUSER), KADU10_SRVREP_AUTH_FAILED);
  EXPECT_EQ(pClerk->Code(KADU10_SRVREQ_DELETEUSER, IDBytes("staff")), KADU10_SRVREP_AUTH_FAILED);
}

TEST_F(UserRequests, WhatAManagerSees) {
  auto pManager = LogOn("mgr");
  struct {
    const char* psID;
    uint8_t nCode;
  } aRows[] = {
      {"clerk", KADU10_SRVREP_OK},
      {"peer", KADU10_SRVREP_USERISSUPPERIOR},
      {"mgr", KADU10_SRVREP_USERISSUPPERIOR},
      {"boss", KADU10_SRVREP_USERISSUPPERIOR},
      {"coder", KADU10_SRVREP_AUTH_FAILED},
      {"loner", KADU10_SRVREP_AUTH_FAILED},
      {"nobody", KADU10_SRVREP_UNKNOWN_USERID},
  };
  // Managing needs a strictly weaker role in the same group: peer and mgr itself are equal, boss
  // is stronger; other groups and no group are refused outright.
  for (const auto& r : aRows) EXPECT_EQ(pManager->Code(KADU10_SRVREQ_GETUSER, IDBytes(r.psID)), r.nCode) << r.psID;
  const tcptest::Reply r = pManager->Call(KADU10_SRVREQ_GETUSER, IDBytes("clerk"));
  ASSERT_EQ(Items<KADUUSER>(r).size(), 1u);
  // The reply marks clerk as one the manager may update.
  EXPECT_EQ(Items<KADUUSER>(r)[0].flags3 & KADUUSER_F3_MAYUPDATE, KADUUSER_F3_MAYUPDATE);

  const tcptest::Reply oList = pManager->Call(KADU10_SRVREQ_LISTUSER);
  ASSERT_EQ(oList.oHead.rc, 0);
  std::vector<std::string> oIDs;
  for (const KADUUSEREx& o : Items<KADUUSEREx>(oList)) oIDs.emplace_back(o.userID, strnlen(o.userID, 16));
  // The list holds the OPS users whose role is not stronger than the manager's, itself and peer
  // included, in User-ID order; boss, role 1, is left out.
  EXPECT_EQ(oIDs, (std::vector<std::string>{"clerk", "mgr", "peer", "staff"}));

  auto pAdmin = LogOn("brindlecot");
  // The administrator lists every user: itself and the seven set-up users.
  EXPECT_EQ(Items<KADUUSEREx>(pAdmin->Call(KADU10_SRVREQ_LISTUSER)).size(), 8u);
}

TEST_F(UserRequests, UnprivilegedManagersCannotHandOutRightsTheyLack) {
  auto pAdmin = LogOn("brindlecot");
  // rich holds the administrator and add-certificate bits the manager lacks; careful and limited
  // carry confirm-only, careful as a role 1 manager.
  KADUUSEREx oRich = UserArg("rich", "OPS", 4);
  oRich.user.flags0 = KADUUSER_F0_ADMIN;
  oRich.user.flags1 = KADUUSER_F1_ADDCERT;
  ASSERT_EQ(pAdmin->Code(KADU10_SRVREQ_ADDUSER, BytesOf(oRich)), 0);
  KADUUSEREx oCareful = UserArg("careful", "OPS", 1);
  oCareful.user.flags3 |= KADUUSER_F3_CONFIRMONLY;
  ASSERT_EQ(pAdmin->Code(KADU10_SRVREQ_ADDUSER, BytesOf(oCareful)), 0);
  KADUUSEREx oLimited = UserArg("limited", "OPS", 4);
  oLimited.user.flags3 |= KADUUSER_F3_CONFIRMONLY;
  ASSERT_EQ(pAdmin->Code(KADU10_SRVREQ_ADDUSER, BytesOf(oLimited)), 0);
  auto pManager = LogOn("mgr");
  auto pCareful = LogOn("careful");

  // Builds a new OPS user of role 5, applies one change and sends ADDUSER through the given
  // session.
  auto Add = [&](Client& c, auto change) {
    KADUUSEREx o = UserArg("grab", "OPS", 5);
    change(o.user);
    return c.Code(KADU10_SRVREQ_ADDUSER, BytesOf(o));
  };
  // Starts from the stored record, so the request differs from it only by the change made.
  auto Update = [&](Client& c, const char* psID, auto change) {
    KADUUSEREx o = {};
    memcpy(o.userID, psID, strlen(psID));
    o.user = Stored(psID);
    change(o.user);
    return c.Code(KADU10_SRVREQ_UPDATEUSER, BytesOf(o));
  };
  constexpr uint8_t kRefused = KADU10_SRVREP_AUTH_FAILED;
  EXPECT_EQ(Add(*pManager, [](KADUUSER& o) { o.flags0 |= KADUUSER_F0_ADMIN; }), kRefused);
  EXPECT_EQ(Add(*pManager, [](KADUUSER& o) { o.flags1 |= KADUUSER_F1_ADDCERT; }), kRefused);
  EXPECT_EQ(Add(*pManager, [](KADUUSER& o) { o.flags2 |= KADUUSER_F2_INHERIT; }), kRefused);
  EXPECT_EQ(Add(*pManager, [](KADUUSER& o) { o.flags3 |= KADUUSER_F3_PRIVILEGE; }), kRefused);
  EXPECT_EQ(Add(*pCareful, [](KADUUSER&) {}), kRefused) << "a confirm-only manager adds only confirm-only users";
  EXPECT_EQ(Add(*pCareful, [](KADUUSER& o) { o.flags3 |= KADUUSER_F3_CONFIRMONLY; }), 0);

  EXPECT_EQ(Update(*pManager, "staff", [](KADUUSER& o) { o.flags0 |= KADUUSER_F0_ADMIN; }), kRefused);
  EXPECT_EQ(Update(*pManager, "staff", [](KADUUSER& o) { o.flags2 |= KADUUSER_F2_INHERIT; }), kRefused);
  // Clearing bits the manager does not hold is refused just like granting them.
  EXPECT_EQ(Update(*pManager, "rich", [](KADUUSER& o) { o.flags0 &= ~KADUUSER_F0_ADMIN; }), kRefused);
  EXPECT_EQ(Update(*pManager, "rich", [](KADUUSER& o) { o.flags1 = 0; }), kRefused);
  EXPECT_EQ(Update(*pCareful, "limited", [](KADUUSER& o) { o.flags3 &= ~KADUUSER_F3_CONFIRMONLY; }), kRefused);
  EXPECT_EQ(Update(*pManager, "staff",
                   [](KADUUSER& o) {
                     o.accesscount = 1;
                     o.access[0] = {{'*'}, 15};
                   }),
            kRefused)
      << "dropping the manager's first entry would open A customers";
  EXPECT_EQ(Update(*pManager, "staff",
                   [](KADUUSER& o) {
                     o.accesscount = 2;
                     o.access[0] = {{'A', '*'}, 1};
                     o.access[1] = {{'*'}, 3};
                   }),
            0)
      << "the manager's entries with fewer bits";
  // The stored user decides as well: another group's, or a stronger one.
  EXPECT_EQ(Update(*pManager, "coder", [](KADUUSER& o) { memcpy(o.groupID, "OPS", 4); }), kRefused);
  // boss and peer are not weaker than the manager, so the demotion is refused and their stored
  // roles stay 1 and 2.
  EXPECT_EQ(Update(*pManager, "boss", [](KADUUSER& o) { KADUUserSetRole(o, 6); }), KADU10_SRVREP_USERISSUPPERIOR);
  EXPECT_EQ(Update(*pManager, "peer", [](KADUUSER& o) { KADUUserSetRole(o, 6); }), KADU10_SRVREP_USERISSUPPERIOR);
  EXPECT_EQ(KADUUserRole(Stored("boss")), 1);
  EXPECT_EQ(KADUUserRole(Stored("peer")), 2);

  // The privilege bit is "brindlecot"'s alone, and a refusal changes nothing,
  // the one-time-password setting included.
  ASSERT_EQ(
      core()->oPassword.reset(&core()->oPassword, nullptr, nullptr, "staff", KADUEncryptPassword("x"), nullptr, 1), 0u);
  EXPECT_EQ(Update(*pManager, "staff",
                   [](KADUUSER& o) {
                     o.flags3 |= KADUUSER_F3_PRIVILEGE;
                     o.flags2 |= KADUUSER_F2_OTP;
                   }),
            kRefused);
  // staff's password record was reset just before, so its one-time-password key can be checked:
  // the refused update left it empty.
  EXPECT_EQ(Password("staff").otpkey[0], 0);
  EXPECT_EQ(Update(*pAdmin, "staff", [](KADUUSER& o) { o.flags3 |= KADUUSER_F3_PRIVILEGE; }), 0);
}

TEST_F(UserRequests, UpdateAndDeleteAnswers) {
  auto pManager = LogOn("mgr");
  KADUUSEREx o = {};
  memcpy(o.userID, "staff", 5);
  o.user = Stored("staff");
  EXPECT_EQ(pManager->Code(KADU10_SRVREQ_UPDATEUSER, BytesOf(o)), KADU10_SRVREP_NO_CHANGE);
  memcpy(o.user.name, "Stef", 4);
  EXPECT_EQ(pManager->Code(KADU10_SRVREQ_UPDATEUSER, BytesOf(o)), 0);
  o.user = Stored("staff");
  EXPECT_STREQ(o.user.name, "Stef");
  EXPECT_EQ(std::string(o.user.update.userid, 3), "mgr");
  // A client that read the record before that update is one microsecond late.
  KADUUSEREx oLate = o;
  memcpy(oLate.user.name, "Late", 4);
  // Converts the stamp to microseconds, subtracts one and splits it back, borrowing from the
  // seconds when needed: 2000 s 0 µs becomes 1999 s 999999 µs.
  uint64_t nMicros = uint64_t{o.user.update.time.tv_sec} * 1000000 + o.user.update.time.tv_usec - 1;
  oLate.user.update.time = {static_cast<uint32_t>(nMicros / 1000000), static_cast<uint32_t>(nMicros % 1000000)};
  EXPECT_EQ(pManager->Code(KADU10_SRVREQ_UPDATEUSER, BytesOf(oLate)), KADU10_SRVREP_REQUEST_UPDATE_OLD);
  // The unchanged record still answers NO_CHANGE, so the late request wrote nothing.
  EXPECT_EQ(pManager->Code(KADU10_SRVREQ_UPDATEUSER, BytesOf(o)), KADU10_SRVREP_NO_CHANGE);
  // Copies the terminating NUL too, so no letter of staff is left over.
  memcpy(o.userID, "ghost", 6);
  EXPECT_EQ(pManager->Code(KADU10_SRVREQ_UPDATEUSER, BytesOf(o)), KADU10_SRVREP_UNKNOWN_USERID);

  EXPECT_EQ(pManager->Code(KADU10_SRVREQ_DELETEUSER, IDBytes("peer")), KADU10_SRVREP_USERISSUPPERIOR);
  EXPECT_EQ(pManager->Code(KADU10_SRVREQ_DELETEUSER, IDBytes("coder")), KADU10_SRVREP_AUTH_FAILED);
  EXPECT_EQ(pManager->Code(KADU10_SRVREQ_DELETEUSER, IDBytes("ghost")), KADU10_SRVREP_UNKNOWN_USERID);
  // Deleting the built-in administrator has its own refusal code.
  EXPECT_EQ(pManager->Code(KADU10_SRVREQ_DELETEUSER, IDBytes("brindlecot")), KADU10_SRVREP_SECURITY_VIOLATION);
  EXPECT_EQ(pManager->Code(KADU10_SRVREQ_DELETEUSER, IDBytes("staff")), 0);
  KADUUSER oGone;
  // The record is gone from the user database itself, not just hidden from the manager.
  EXPECT_EQ(core()->oUser.get(&core()->oUser, "staff", &oGone), DB_NOTFOUND);
}

// A new user gets a digest nobody knows; a user added again keeps its
// statistics, and one-time-password keys follow the record's bit.
TEST_F(UserRequests, PasswordRecordsOfAddedUsers) {
  auto pAdmin = LogOn("brindlecot");
  KADUUSEREx o = UserArg("anna", "OPS", 5);
  o.user.flags2 = KADUUSER_F2_OTP | KADUUSER_F2_OTPCONFIRMED;
  ASSERT_EQ(pAdmin->Code(KADU10_SRVREQ_ADDUSER, BytesOf(o)), 0);
  EXPECT_EQ(Stored("anna").flags2, KADUUSER_F2_OTP) << "confirmed is never stored";
  KADUPASSWORD p = Password("anna");
  // The new digest is neither all zero nor that of an empty password.
  EXPECT_NE(Bytes(p.digest, p.digest + 16), Bytes(16, 0));
  EXPECT_NE(memcmp(p.digest, KADUEncryptPassword(""), 16), 0);
  EXPECT_EQ(p.otpkey[0] != 0, true);
  EXPECT_EQ(std::string(p.update.userid, 10), "brindlecot");
  size_t nChanges = 0;
  // Scans the journal for password-change records; each is copied into a zeroed KADU10STATDATA up
  // to its own size, so a short record cannot overrun it.
  for (const auto& oRecord : Dump(core()->oJournal.pJournal)) {
    KADU10STATDATA oData = {};
    memcpy(&oData, oRecord.second.data(), std::min(oRecord.second.size(), sizeof(oData)));
    if (oData.type != KADU10_STATTYPE_PWCHANGE) continue;
    KADU10STATLOGIN oLogin;
    memcpy(&oLogin, oData.data, sizeof(oLogin));
    // Five bytes, so the NUL after anna must match.
    EXPECT_EQ(std::string(oLogin.userid, 5), std::string("anna\0", 5));
    EXPECT_EQ(oLogin.session.server, 7u);
    // The change is logged with the client's loopback address in network byte order.
    EXPECT_EQ(oLogin.ip, htonl(INADDR_LOOPBACK));
    ++nChanges;
  }
  // Adding anna logged exactly one password change.
  EXPECT_EQ(nChanges, 1u);
  const tcptest::Reply r = pAdmin->Call(KADU10_SRVREQ_GETUSER, IDBytes("anna"));
  ASSERT_EQ(Items<KADUUSER>(r).size(), 1u);
  // The reply shows OTP but not OTPCONFIRMED, which the password record does not yet hold.
  EXPECT_EQ(Items<KADUUSER>(r)[0].flags2, KADUUSER_F2_OTP);

  // Sets a count and the confirmed flag straight in the password database, to see what deletion
  // and a second add keep.
  p.goodcount = 9;
  p.flags = KADUPASSWORD_FLAG_OTPCONFIRMED;
  ASSERT_EQ(core()->oPassword.update(&core()->oPassword, "anna", &p), 0);
  ASSERT_EQ(pAdmin->Code(KADU10_SRVREQ_DELETEUSER, IDBytes("anna")), 0);
  EXPECT_EQ(Password("anna").goodcount, 9u) << "deleting keeps the password record";
  o.user.flags2 = 0;
  // Adding again without the OTP bit keeps goodcount, draws a new digest, and clears the key and
  // the flags.
  ASSERT_EQ(pAdmin->Code(KADU10_SRVREQ_ADDUSER, BytesOf(o)), 0);
  const KADUPASSWORD q = Password("anna");
  EXPECT_EQ(q.goodcount, 9u);
  EXPECT_NE(memcmp(q.digest, p.digest, 16), 0);
  EXPECT_EQ(Bytes(q.otpkey, q.otpkey + 16), Bytes(16, 0)) << "no one-time password asked: key gone";
  EXPECT_EQ(q.flags, 0);

  // GETUSER of a user without a password record shows neither bit.
  KADUUSEREx oBare = UserArg("bare", "OPS", 5);
  oBare.user.flags2 = KADUUSER_F2_OTP;
  // bare is written with Store only and so has no password record; the reply then clears its OTP
  // bit.
  Store(oBare);
  const tcptest::Reply b = pAdmin->Call(KADU10_SRVREQ_GETUSER, IDBytes("bare"));
  ASSERT_EQ(Items<KADUUSER>(b).size(), 1u);
  EXPECT_EQ(Items<KADUUSER>(b)[0].flags2, 0);
}

// The spool records of types 5, 6 and 4, byte for byte.
TEST_F(UserRequests, NotificationsInTheMailSpool) {
  auto pManager = LogOn("mgr");
  // Bounds for the spool timestamps, taken in whole seconds around the requests.
  const uint32_t tBefore = static_cast<uint32_t>(time(nullptr));
  ASSERT_EQ(pManager->Code(KADU10_SRVREQ_ADDUSER, BytesOf(UserArg("anna", "OPS", 5))), 0);
  KADUUSEREx o = {};
  memcpy(o.userID, "anna", 4);
  o.user = Stored("anna");
  // Role 5 to 3 is a role change and spools a USERROLE notification.
  KADUUserSetRole(o.user, 3);
  ASSERT_EQ(pManager->Code(KADU10_SRVREQ_UPDATEUSER, BytesOf(o)), 0);
  o.user = Stored("anna");
  memcpy(o.user.name, "Anna", 4);
  ASSERT_EQ(pManager->Code(KADU10_SRVREQ_UPDATEUSER, BytesOf(o)), 0) << "no role change: no notification";
  ASSERT_EQ(pManager->Code(KADU10_SRVREQ_DELETEUSER, IDBytes("anna")), 0);
  const uint32_t tAfter = static_cast<uint32_t>(time(nullptr));

  const auto oSpool = Dump(core()->oEMail.pSpool);
  // Three notifications: add, role change and delete; the name-only update spooled none.
  ASSERT_EQ(oSpool.size(), 3u);
  // Each text is User-ID, group, role name or names (old then new on a role change) and the acting
  // manager, separated by semicolons.
  const char* aTexts[] = {"anna;OPS;Trainee;mgr", "anna;OPS;Trainee;Operator;mgr", "anna;OPS;Operator;mgr"};
  const int32_t aTypes[] = {KADU10_EMAIL_USERADDED, KADU10_EMAIL_USERROLE, KADU10_EMAIL_USERDELETED};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(aTexts[i]);
    // Every record is keyed by brindlecot's ID bytes.
    EXPECT_EQ(oSpool[i].first, IDBytes("brindlecot"));
    ASSERT_EQ(oSpool[i].second.size(), sizeof(KADU10EMAILSPOOL));
    KADU10EMAILSPOOL oExpected = {};
    // The first four bytes are taken as the time and only bounded; the rest must match a
    // zero-padded record byte for byte.
    memcpy(&oExpected.time, oSpool[i].second.data(), 4);
    EXPECT_GE(oExpected.time, tBefore);
    EXPECT_LE(oExpected.time, tAfter);
    oExpected.type = aTypes[i];
    memcpy(oExpected.text, aTexts[i], strlen(aTexts[i]));
    EXPECT_EQ(oSpool[i].second, BytesOf(oExpected));
  }
}

// The group is read again inside the add's transaction: one deleted since
// the first check is not joined.
TEST_F(UserRequests, AddRereadsTheGroupInsideItsTransaction) {
  auto pAdmin = LogOn("brindlecot");
  // DeleteOps reaches the core through this global.
  g_pRaceCore = core();
  KADU10USER_CONTROL* p = &core()->oUser;
  // Both add entries are swapped, since either may serve the request.
  p->add = AddAfterDelete;
  p->addchecked = AddCheckedAfterDelete;
  EXPECT_EQ(pAdmin->Code(KADU10_SRVREQ_ADDUSER, BytesOf(UserArg("late", "OPS", 5))), KADU10_SRVREP_UNKNOWN_GROUPID);
  // The real functions go back before anything else uses the control.
  p->add = KADU10UserControl_Add;
  p->addchecked = KADU10UserControl_AddChecked;
  KADUUSER o;
  // The add was refused inside its transaction, so no record for late exists.
  EXPECT_NE(p->get(p, "late", &o), 0) << "no member of a group that is gone";
}
