/*
 * Checks the user rule functions on plain records with no database: the role packed into flags3,
 * who may manage, list and delete whom, how an add is prepared and then takes the caller's group
 * and rights, and which changes an update may make to flags, access entries and allow lists. Each
 * table row builds a caller with Caller, a KADU10USER_CALLER holding the caller's record, a fixed
 * ID and the privileged and built-in switches, and compares the returned reply code. Adds call
 * KADU10UserPrepareAdd before KADU10UserAdoptFromCaller on the same record; updates pair
 * KADU10UserPrepareUpdate on the new record with KADU10UserCheckUpdate against the stored one.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "access/users/KADU10UserRules.h"
#include "kadu10/KADU10Codes.h"

namespace {

// Zero record with the group copied up to the field size, so a ten-character group fills it
// without a terminator, and the role set through KADUUserSetRole.
KADUUSER User(const char* psGroup, uint8_t nRole) {
  KADUUSER o = {};
  memcpy(o.groupID, psGroup, strnlen(psGroup, sizeof(o.groupID)));
  KADUUserSetRole(o, nRole);
  return o;
}

// Clears every entry first, so entries past the list are zero, then sets the count to the list
// size.
void SetAccess(KADUUSER& o, std::initializer_list<KADUACCESSENTRY> entries) {
  memset(o.access, 0, sizeof(o.access));
  o.accesscount = static_cast<uint8_t>(entries.size());
  size_t i = 0;
  for (const auto& e : entries) o.access[i++] = e;
}

// The result keeps a pointer to o, so o must outlive it; the ID is always "caller".
KADU10USER_CALLER Caller(const KADUUSER& o, bool bPrivileged = false, bool bBuiltIn = false) {
  return {&o, "caller", bPrivileged, bBuiltIn};
}

constexpr uint32_t OK = KADU10_SRVREP_OK;
constexpr uint32_t AUTH = KADU10_SRVREP_AUTH_FAILED;
constexpr uint32_t SUPERIOR = KADU10_SRVREP_USERISSUPPERIOR;

}  // namespace

TEST(UserRules, RoleLivesInBitsOneToThreeOfFlags3) {
  KADUUSER o = {};
  // Bits outside the role field are set to show they survive.
  o.flags3 = 0xF1;
  KADUUserSetRole(o, 5);
  EXPECT_EQ(KADUUserRole(o), 5);
  // 0xF1 has role bits 1 to 3 clear; 5 shifted left once is 0x0A, and 0xF1 | 0x0A is 0xFB.
  EXPECT_EQ(o.flags3, 0xFB);  // other bits kept
  KADUUserSetRole(o, 9);      // only three bits
  // 9 is binary 1001; only its low three bits, 001, are kept.
  EXPECT_EQ(KADUUserRole(o), 1);
}

TEST(UserRules, WhoManagesWhom) {
  struct {
    const char* psName;
    KADUUSER oCaller;
    bool bPrivileged;
    KADUUSER oTarget;
    uint32_t nManage;
    bool bList;
  } aRows[] = {
      {"role 2 over role 3 of its group", User("G", 2), false, User("G", 3), OK, true},
      {"role 2 over role 2 of its group", User("G", 2), false, User("G", 2), SUPERIOR, true},
      {"role 2 over role 1 of its group", User("G", 2), false, User("G", 1), SUPERIOR, false},
      {"role 2 over role 7 of another group", User("G", 2), false, User("H", 7), AUTH, false},
      {"role 2 over a user without group", User("G", 2), false, User("", 7), AUTH, false},
      {"role 3 is no manager", User("G", 3), false, User("G", 7), AUTH, true},
      {"role 0 without a group", User("", 0), false, User("", 7), AUTH, false},
      {"role 0 over role 1", User("G", 0), false, User("G", 1), OK, true},
      {"group compared on all 10 characters", User("ABCDEFGHIJ", 1), false, User("ABCDEFGHIK", 4), AUTH, false},
      {"privileged over anyone", User("", 7), true, User("H", 0), OK, true},
  };
  for (const auto& r : aRows) {
    const KADU10USER_CALLER oCaller = Caller(r.oCaller, r.bPrivileged);
    // Managing needs the same group on all ten characters, a caller role of at most 2 and a
    // strictly weaker target; listing holds for same-group targets not stronger than the caller,
    // even where managing is refused; a privileged caller passes both.
    EXPECT_EQ(KADU10UserMayManage(oCaller, r.oTarget), r.nManage) << r.psName;
    EXPECT_EQ(KADU10UserMayList(oCaller, r.oTarget), r.bList) << r.psName;
  }
}

TEST(UserRules, NobodyDeletesTheBuiltInAdministrator) {
  const KADUUSER oAdmin = User("", 0);
  const KADUUSER oManager = User("G", 0);
  // The IDs are full KADUUSER_IDSIZE buffers compared over that size, so a longer ID or different
  // case is another user.
  const char sAdmin[KADUUSER_IDSIZE] = "brindlecot";
  const char sFull[KADUUSER_IDSIZE] = {'b', 'r', 'i', 'n', 'd', 'l', 'e', 'c', 'o', 't', 'x', 'x', 'x', 'x', 'x', 'x'};
  const char sCapitals[KADUUSER_IDSIZE] = "BRINDLECOT";
  struct {
    const char* psName;
    KADU10USER_CALLER oCaller;
    const char* psTarget;
    uint32_t nCode;
  } aRows[] = {
      {"brindlecot itself", Caller(oAdmin, true, true), sAdmin, KADU10_SRVREP_SECURITY_VIOLATION},
      {"a privileged user", Caller(oManager, true), sAdmin, KADU10_SRVREP_SECURITY_VIOLATION},
      {"a manager", Caller(oManager), sAdmin, KADU10_SRVREP_SECURITY_VIOLATION},
      {"a longer User-ID with the same start", Caller(oManager, true), sFull, OK},
      {"the same letters in capitals", Caller(oManager, true), sCapitals, OK},
      {"others as before", Caller(oManager), sCapitals, AUTH},
  };
  // The built-in administrator's ID is refused for every caller, privileged ones and itself
  // included; other IDs fall back to the usual rules against oAdmin, a role 0 user without group,
  // which only privileged callers pass.
  for (const auto& r : aRows) EXPECT_EQ(KADU10UserMayDelete(r.oCaller, r.psTarget, oAdmin), r.nCode) << r.psName;
}

TEST(UserRules, AddPutsTheManagersGroupAndRightsIntoTheNewUser) {
  KADUUSER oCaller = User("G", 2);
  SetAccess(oCaller, {{{'A', '*'}, 3}, {{'*'}, 1}});
  oCaller.flags2 = KADUUSER_F2_NOSCANNER;
  oCaller.allow[0] = {0x0100007F, 0xFFFFFFFF};
  strcpy(oCaller.text, "manager text");
  KADUUSER oNew = User("OTHER", 3);
  oNew.flags2 = KADUUSER_F2_OTPCONFIRMED | KADUUSER_F2_OTP;
  SetAccess(oNew, {{{'*'}, 255}});

  const KADU10USER_CALLER oSession = Caller(oCaller);
  // Prepare moves the new user into the caller's group and drops OTPCONFIRMED.
  ASSERT_EQ(KADU10UserPrepareAdd(oSession, oNew), OK);
  EXPECT_STREQ(oNew.groupID, "G");
  EXPECT_EQ(oNew.flags2, KADUUSER_F2_OTP);  // confirmed never stored
  // Adopt then replaces the access list, ORs the caller's no-scanner bit into flags2 and copies
  // its allow entries and text.
  ASSERT_EQ(KADU10UserAdoptFromCaller(oSession, oNew), OK);
  EXPECT_EQ(oNew.accesscount, 2);
  EXPECT_EQ(memcmp(oNew.access, oCaller.access, sizeof(oNew.access)), 0);
  EXPECT_EQ(oNew.flags2, KADUUSER_F2_OTP | KADUUSER_F2_NOSCANNER);
  EXPECT_EQ(oNew.allow[0].address, 0x0100007Fu);
  EXPECT_STREQ(oNew.text, "manager text");
}

TEST(UserRules, AddRefusals) {
  struct {
    const char* psName;
    KADUUSER oCaller;
    bool bPrivileged, bBuiltIn;
    uint8_t nNewRole, nNewFlags3;
    uint32_t nPrepare, nAdopt;
  } aRows[] = {
      {"role 2 adds role 3", User("G", 2), false, false, 3, 0, OK, OK},
      {"role 2 adds role 2", User("G", 2), false, false, 2, 0, OK, SUPERIOR},
      {"role 2 adds role 1", User("G", 2), false, false, 1, 0, OK, SUPERIOR},
      {"role 3 adds role 7", User("G", 3), false, false, 7, 0, OK, AUTH},
      {"no group adds role 7", User("", 0), false, false, 7, 0, OK, AUTH},
      {"manager sends the privilege bit", User("G", 0), false, false, 5, KADUUSER_F3_PRIVILEGE, AUTH, OK},
      {"privileged user sends the privilege bit", User("", 7), true, false, 0, KADUUSER_F3_PRIVILEGE, AUTH, OK},
      {"brindlecot sends the privilege bit", User("", 0), true, true, 0, KADUUSER_F3_PRIVILEGE, OK, OK},
      {"privileged adds role 0 to any group", User("", 7), true, false, 0, 0, OK, OK},
  };
  for (const auto& r : aRows) {
    KADUUSER oNew = User("X", r.nNewRole);
    oNew.flags3 |= r.nNewFlags3;
    const KADU10USER_CALLER oCaller = Caller(r.oCaller, r.bPrivileged, r.bBuiltIn);
    // Prepare refuses the privilege bit unless the caller is the built-in administrator; the role
    // is judged only by Adopt, which needs a caller role of at most 2 in a group and a strictly
    // weaker new role.
    EXPECT_EQ(KADU10UserPrepareAdd(oCaller, oNew), r.nPrepare) << r.psName;
    if (r.nPrepare == OK) {
      EXPECT_EQ(KADU10UserAdoptFromCaller(oCaller, oNew), r.nAdopt) << r.psName;
    }
    // Only privileged callers keep the sent group; others get the caller's.
    if (r.bPrivileged) {
      EXPECT_STREQ(oNew.groupID, "X") << r.psName;
    }
  }
}

// A manager hands out only what it holds, and takes away only what it holds.
TEST(UserRules, UnprivilegedManagersCannotEscalate) {
  struct {
    const char* psName;
    uint8_t nCaller0, nCaller1, nCaller2, nCaller3;  // the caller's flag bytes
    uint8_t nStored0, nStored1, nStored2, nStored3;
    uint8_t nNew0, nNew1, nNew2, nNew3;
    uint32_t nUpdate;  // UPDATEUSER against the stored record
    uint32_t nAdd;     // ADDUSER of the new record
  } aRows[] = {
      {"nothing changes", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, OK, OK},
      {"grant administrator", 0, 0, 0, 0, 0, 0, 0, 0, KADUUSER_F0_ADMIN, 0, 0, 0, AUTH, AUTH},
      {"drop administrator", 0, 0, 0, 0, KADUUSER_F0_ADMIN, 0, 0, 0, 0, 0, 0, 0, AUTH, OK},
      {"administrator grants administrator", KADUUSER_F0_ADMIN, 0, 0, 0, 0, 0, 0, 0, KADUUSER_F0_ADMIN, 0, 0, 0, OK,
       OK},
      {"administrator drops administrator", KADUUSER_F0_ADMIN, 0, 0, 0, KADUUSER_F0_ADMIN, 0, 0, 0, 0, 0, 0, 0, OK, OK},
      {"grant may-add-certificates", 0, 0, 0, 0, 0, 0, 0, 0, 0, KADUUSER_F1_ADDCERT, 0, 0, AUTH, AUTH},
      {"drop may-add-certificates", 0, 0, 0, 0, 0, KADUUSER_F1_ADDCERT, 0, 0, 0, 0, 0, 0, AUTH, OK},
      {"holder grants may-add-certificates", 0, KADUUSER_F1_ADDCERT, 0, 0, 0, 0, 0, 0, 0, KADUUSER_F1_ADDCERT, 0, 0, OK,
       OK},
      {"grant may-inherit", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, KADUUSER_F2_INHERIT, 0, AUTH, AUTH},
      {"drop may-inherit", 0, 0, 0, 0, 0, 0, KADUUSER_F2_INHERIT, 0, 0, 0, 0, 0, AUTH, OK},
      {"holder grants may-inherit", 0, 0, KADUUSER_F2_INHERIT, 0, 0, 0, 0, 0, 0, 0, KADUUSER_F2_INHERIT, 0, OK, OK},
      {"confirm-only manager lifts the restriction", 0, 0, 0, KADUUSER_F3_CONFIRMONLY, 0, 0, 0, KADUUSER_F3_CONFIRMONLY,
       0, 0, 0, 0, AUTH, AUTH},
      {"confirm-only manager imposes it", 0, 0, 0, KADUUSER_F3_CONFIRMONLY, 0, 0, 0, 0, 0, 0, 0,
       KADUUSER_F3_CONFIRMONLY, AUTH, OK},
      {"confirm-only manager keeps it", 0, 0, 0, KADUUSER_F3_CONFIRMONLY, 0, 0, 0, KADUUSER_F3_CONFIRMONLY, 0, 0, 0,
       KADUUSER_F3_CONFIRMONLY, OK, OK},
      {"free manager lifts it", 0, 0, 0, 0, 0, 0, 0, KADUUSER_F3_CONFIRMONLY, 0, 0, 0, 0, OK, OK},
      {"free manager imposes it", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, KADUUSER_F3_CONFIRMONLY, OK, OK},
      {"no-scanner manager lifts it", 0, 0, KADUUSER_F2_NOSCANNER, 0, 0, 0, KADUUSER_F2_NOSCANNER, 0, 0, 0, 0, 0, AUTH,
       OK},
      {"no-scanner manager imposes it", 0, 0, KADUUSER_F2_NOSCANNER, 0, 0, 0, 0, 0, 0, 0, KADUUSER_F2_NOSCANNER, 0,
       AUTH, OK},
      {"no-scanner manager keeps it", 0, 0, KADUUSER_F2_NOSCANNER, 0, 0, 0, KADUUSER_F2_NOSCANNER, 0, 0, 0,
       KADUUSER_F2_NOSCANNER, 0, OK, OK},
      {"free manager lifts no-scanner", 0, 0, 0, 0, 0, 0, KADUUSER_F2_NOSCANNER, 0, 0, 0, 0, 0, OK, OK},
      {"other bits are the manager's to set", 0, 0, 0, 0, 0, 0, 0, 0, KADUUSER_F0_REVOKED, 0,
       KADUUSER_F2_OTP | KADUUSER_F2_NOSCANNER, 0, OK, OK},
  };
  // For administrator, add-certificate and inherit, a manager lacking the bit may neither set nor
  // clear it on update, nor set it on add; a confirm-only manager may neither lift nor impose that
  // flag on update and must pass it on when adding; a no-scanner manager may not change that flag
  // on update, while an add always takes it from the caller.
  for (const auto& r : aRows) {
    KADUUSER oCaller = User("G", 1);
    oCaller.flags0 = r.nCaller0, oCaller.flags1 = r.nCaller1, oCaller.flags2 = r.nCaller2;
    // ORed rather than assigned, so the role bits set by User stay.
    oCaller.flags3 |= r.nCaller3;
    KADUUSER oStored = User("G", 4);
    oStored.flags0 = r.nStored0, oStored.flags1 = r.nStored1, oStored.flags2 = r.nStored2;
    oStored.flags3 |= r.nStored3;
    KADUUSER oNew = User("G", 4);
    oNew.flags0 = r.nNew0, oNew.flags1 = r.nNew1, oNew.flags2 = r.nNew2;
    oNew.flags3 |= r.nNew3;
    const KADU10USER_CALLER oSession = Caller(oCaller);
    EXPECT_EQ(KADU10UserCheckUpdate(oSession, oStored, oNew), r.nUpdate) << r.psName;
    KADUUSER oAdd = oNew;
    // No row sends the privilege bit or another group, so Prepare passes every time.
    ASSERT_EQ(KADU10UserPrepareAdd(oSession, oAdd), OK) << r.psName;
    EXPECT_EQ(KADU10UserAdoptFromCaller(oSession, oAdd), r.nAdd) << r.psName;
    // A privileged session passes all of these.
    EXPECT_EQ(KADU10UserCheckUpdate(Caller(oCaller, true), oStored, oNew), OK) << r.psName;
  }
}

TEST(UserRules, UpdateChecksTheStoredUserAsWellAsTheNewOne) {
  const KADUUSER oCaller = User("G", 2);
  const KADU10USER_CALLER oSession = Caller(oCaller);
  struct {
    const char* psName;
    KADUUSER oStored, oNew;
    uint32_t nPrepare, nCheck;
  } aRows[] = {
      {"weaker user of the group", User("G", 3), User("G", 4), OK, OK},
      {"new record names another group", User("G", 3), User("H", 4), AUTH, OK},
      {"new role not weaker", User("G", 3), User("G", 2), SUPERIOR, OK},
      {"pull in a user of another group", User("H", 5), User("G", 5), OK, AUTH},
      {"pull in a user without group", User("", 5), User("G", 5), OK, AUTH},
      {"demote a stronger user", User("G", 1), User("G", 5), OK, SUPERIOR},
      {"demote an equal user", User("G", 2), User("G", 5), OK, SUPERIOR},
  };
  for (auto& r : aRows) {
    // PrepareUpdate judges only the new record, which needs the caller's group and a strictly
    // weaker role; CheckUpdate judges the stored one, which must also be in the caller's group and
    // weaker, so a user out of reach cannot be pulled in or demoted.
    EXPECT_EQ(KADU10UserPrepareUpdate(oSession, r.oNew), r.nPrepare) << r.psName;
    EXPECT_EQ(KADU10UserCheckUpdate(oSession, r.oStored, r.oNew), r.nCheck) << r.psName;
  }
}

TEST(UserRules, OnlyBrindlecotChangesThePrivilegeBit) {
  const KADUUSER oCaller = User("", 0);
  KADUUSER oStored = User("G", 4);
  KADUUSER oNew = oStored;
  oNew.flags3 |= KADUUSER_F3_PRIVILEGE;
  // A privileged caller that is not built in can neither set nor clear the bit; only the built-in
  // one changes it, and an unchanged bit passes.
  EXPECT_EQ(KADU10UserCheckUpdate(Caller(oCaller, true, false), oStored, oNew), AUTH);
  EXPECT_EQ(KADU10UserCheckUpdate(Caller(oCaller, true, false), oNew, oStored), AUTH);
  EXPECT_EQ(KADU10UserCheckUpdate(Caller(oCaller, true, true), oStored, oNew), OK);
  EXPECT_EQ(KADU10UserCheckUpdate(Caller(oCaller, true, false), oNew, oNew), OK);
}

TEST(UserRules, AccessEntriesCannotExceedTheManagers) {
  KADUUSER oCaller = User("G", 1);
  SetAccess(oCaller, {{{'A', '*'}, 1}, {{'*'}, 15}});
  KADUUSER oStored = User("G", 3);
  SetAccess(oStored, {{{'Z', 'Z', 'Z', 'Z'}, 255}});  // set by an administrator
  struct {
    const char* psName;
    std::initializer_list<KADUACCESSENTRY> entries;
    uint32_t nCode;
  } aRows[] = {
      {"the manager's own list", {{{'A', '*'}, 1}, {{'*'}, 15}}, OK},
      {"fewer bits", {{{'A', '*'}, 0}, {{'*'}, 3}}, OK},
      {"the stored list unchanged", {{{'Z', 'Z', 'Z', 'Z'}, 255}}, OK},
      {"more bits on a pattern", {{{'A', '*'}, 3}, {{'*'}, 15}}, AUTH},
      {"first entry dropped: A customers fall to *", {{{'*'}, 15}}, AUTH},
      {"last entry dropped: the group's entries would decide", {{{'A', '*'}, 1}}, AUTH},
      {"another pattern", {{{'B', '*'}, 1}, {{'*'}, 15}}, AUTH},
      {"the stored list with more bits", {{{'Z', 'Z', 'Z', 'Z'}, 255}, {{'*'}, 1}}, AUTH},
      {"empty list", {}, AUTH},
  };
  // A list passes if it repeats the stored one exactly or matches the manager's entries pattern
  // for pattern and position for position with no extra bits; a dropped entry, an empty list,
  // another pattern or more bits is refused.
  for (const auto& r : aRows) {
    KADUUSER oNew = oStored;
    SetAccess(oNew, r.entries);
    EXPECT_EQ(KADU10UserCheckUpdate(Caller(oCaller), oStored, oNew), r.nCode) << r.psName;
  }
  // Entries beyond the count are not in use.
  KADUUSER oNew = oStored;
  // Index 5 lies beyond the count of 1, so its value is not compared.
  oNew.access[5] = {{'*'}, 255};
  EXPECT_EQ(KADU10UserCheckUpdate(Caller(oCaller), oStored, oNew), OK);
  // A count of 200 is taken as 20, so both records compare their first 20 entries, which match,
  // index 5 included.
  oNew.accesscount = 200;  // read as 20
  oStored.accesscount = 20;
  oStored.access[5] = {{'*'}, 255};
  EXPECT_TRUE(KADU10UserSameAccess(oStored, oNew));
}

// A manager whose own logon is bound to addresses may not change the allow
// list of the users it manages; one whose list admits any address may.
TEST(UserRules, RestrictedManagerCannotChangeTheAllowList) {
  const KADUALLOWIP kOffice = {0x0001A8C0, 0x00FFFFFF};
  const KADUALLOWIP kAnywhere = {0, 0};
  struct {
    const char* psName;
    bool bCallerRestricted;  // all five caller entries have a mask
    KADUALLOWIP oStored0, oNew0;
    uint32_t nUpdate;
  } aRows[] = {
      {"restricted manager lifts the list", true, kOffice, kAnywhere, AUTH},
      {"restricted manager sets a list", true, kAnywhere, kOffice, AUTH},
      {"restricted manager keeps the list", true, kOffice, kOffice, OK},
      {"free manager lifts the list", false, kOffice, kAnywhere, OK},
      {"free manager sets a list", false, kAnywhere, kOffice, OK},
  };
  for (const auto& r : aRows) {
    KADUUSER oCaller = User("G", 1);
    // Every allow entry gets a mask, making the caller restricted; the all-zero kAnywhere in the
    // last slot frees it.
    for (KADUALLOWIP& e : oCaller.allow) e = kOffice;
    if (!r.bCallerRestricted) oCaller.allow[4] = kAnywhere;
    KADUUSER oStored = User("G", 4);
    oStored.allow[0] = r.oStored0;
    KADUUSER oNew = oStored;
    oNew.allow[0] = r.oNew0;
    // A restricted manager may only keep the allow list as stored; a free manager or a privileged
    // session may change it.
    EXPECT_EQ(KADU10UserCheckUpdate(Caller(oCaller), oStored, oNew), r.nUpdate) << r.psName;
    EXPECT_EQ(KADU10UserCheckUpdate(Caller(oCaller, true), oStored, oNew), OK) << r.psName;
  }
}
