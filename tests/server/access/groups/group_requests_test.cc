// The group requests through real sessions on a real database.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>

#include "server/user_road.h"

using namespace userroad;

namespace {

// Every test runs with a session logged on as "brindlecot", which is released before
// Road::TearDown runs.
class GroupRequests : public Road {
 protected:
  void SetUp() override {
    Road::SetUp();
    pAdmin_ = LogOn("brindlecot");
  }
  void TearDown() override {
    pAdmin_.reset();
    Road::TearDown();
  }
  // Reads the record straight from the group database with no transaction, bypassing the requests
  // under test; validate's return code is not checked.
  KADUGROUP StoredGroup(const char* psID) {
    KADUGROUP o;
    core()->oGroup.validate(&core()->oGroup, nullptr, psID, &o);
    return o;
  }
  std::unique_ptr<Client> pAdmin_;
};

}  // namespace

// "$template" gets the template flag without sending it, while "TEMPLATE" sent with the flag has
// it cleared; a second "OPS" is already known, and "OPS-2", "$other" and an empty ID are refused
// as illegal keys.
TEST_F(GroupRequests, AddSetsTheTemplateBitOnlyOnTheTemplate) {
  struct {
    const char* psID;
    uint8_t nFlagsSent;
    uint8_t nCode;
    uint8_t nFlagsStored;
  } aRows[] = {
      {"$template", 0, 0, KADUGROUP_FLAG_TEMPLATE},
      {"TEMPLATE", KADUGROUP_FLAG_TEMPLATE, 0, 0},
      {"OPS", 0, 0, 0},
      {"OPS", 0, KADU10_SRVREP_GROUPID_ALREADY_KNOWN, 0},
      {"OPS-2", 0, KADU10_SRVREP_ILLEGAL_KEY, 0},
      {"$other", 0, KADU10_SRVREP_ILLEGAL_KEY, 0},
      {"", 0, KADU10_SRVREP_ILLEGAL_KEY, 0},
  };
  for (const auto& r : aRows) {
    KADUGROUPEx o = GroupArg(r.psID, "Name");
    o.group.flags = r.nFlagsSent;
    EXPECT_EQ(pAdmin_->Code(KADU10_SRVREQ_ADDGROUP, BytesOf(o)), r.nCode) << r.psID;
    // Only a successful add leaves a record to check.
    if (r.nCode == 0) {
      EXPECT_EQ(StoredGroup(r.psID).flags, r.nFlagsStored) << r.psID;
    }
  }
}

TEST_F(GroupRequests, OnlyPrivilegedSessionsReachThem) {
  // Role 0 alone does not grant access; only KADUUSER_F3_PRIVILEGE does, as the deputy shows.
  Store(UserArg("admin", "", 0));  // not privileged, even as role 0
  KADUUSEREx oPrivileged = UserArg("deputy", "", 0);
  oPrivileged.user.flags3 |= KADUUSER_F3_PRIVILEGE;
  Store(oPrivileged);
  auto pUser = LogOn("admin");
  auto pDeputy = LogOn("deputy");
  const KADUGROUPEx o = GroupArg("OPS");
  EXPECT_EQ(pUser->Code(KADU10_SRVREQ_ADDGROUP, BytesOf(o)), KADU10_SRVREP_SECURITY_VIOLATION);
  EXPECT_EQ(pUser->Code(KADU10_SRVREQ_LISTGROUP), KADU10_SRVREP_SECURITY_VIOLATION);
  EXPECT_EQ(pDeputy->Code(KADU10_SRVREQ_ADDGROUP, BytesOf(o)), 0);
}

TEST_F(GroupRequests, GetAndUpdate) {
  KADUGROUPEx o = GroupArg("OPS", "Operations");
  ASSERT_EQ(pAdmin_->Code(KADU10_SRVREQ_ADDGROUP, BytesOf(o)), 0);
  tcptest::Reply r = pAdmin_->Call(KADU10_SRVREQ_GETGROUP, IDBytes("OPS", 10));
  ASSERT_EQ(r.oHead.rc, 0);
  // GETGROUP returns exactly one KADUGROUP record as its payload.
  ASSERT_EQ(r.aPayload.size(), sizeof(KADUGROUP));
  memcpy(&o.group, r.aPayload.data(), sizeof(o.group));
  EXPECT_STREQ(o.group.name, "Operations");
  EXPECT_EQ(pAdmin_->Code(KADU10_SRVREQ_GETGROUP, IDBytes("NOPE", 10)), KADU10_SRVREP_UNKNOWN_GROUPID);

  // Sending back the record just read changes nothing; changing the flags stores them; sending the
  // same record again fails because its stamp now predates the one stored.
  EXPECT_EQ(pAdmin_->Code(KADU10_SRVREQ_UPDATEGROUP, BytesOf(o)), KADU10_SRVREP_NO_CHANGE);
  o.group.flags = KADUGROUP_FLAG_TEMPLATE;  // stored as sent on update
  EXPECT_EQ(pAdmin_->Code(KADU10_SRVREQ_UPDATEGROUP, BytesOf(o)), 0);
  EXPECT_EQ(StoredGroup("OPS").flags, KADUGROUP_FLAG_TEMPLATE);
  EXPECT_EQ(pAdmin_->Code(KADU10_SRVREQ_UPDATEGROUP, BytesOf(o)), KADU10_SRVREP_REQUEST_UPDATE_OLD)
      << "the stamp sent is older than the one the update stored";
  KADUGROUPEx oGhost = GroupArg("GHOST");
  EXPECT_EQ(pAdmin_->Code(KADU10_SRVREQ_UPDATEGROUP, BytesOf(oGhost)), KADU10_SRVREP_UNKNOWN_GROUPID);

  // No Group-ID: the caller's own group.
  KADUUSEREx oMember = UserArg("member", "OPS", 0);
  oMember.user.flags3 |= KADUUSER_F3_PRIVILEGE;
  Store(oMember);
  auto pMember = LogOn("member");
  // Ten zero bytes as the Group-ID ask for the caller's own group, OPS for this member.
  r = pMember->Call(KADU10_SRVREQ_GETGROUP, Bytes(10, 0));
  ASSERT_EQ(r.oHead.rc, 0);
  EXPECT_STREQ(reinterpret_cast<const KADUGROUP*>(r.aPayload.data())->name, "Operations");
}

TEST_F(GroupRequests, ListExtractForms) {
  // Groups are added as B, A, C but listed in key order A, B, C.
  for (const char* ps : {"B", "A", "C"})
    ASSERT_EQ(pAdmin_->Code(KADU10_SRVREQ_ADDGROUP, BytesOf(GroupArg(ps, "Name"))), 0);
  struct {
    uint32_t nFlags;
    uint32_t nItemSize;
  } aRows[] = {{0, 10}, {0x1, 10}, {0x2, 50}, {0x4, 2408}, {0x6, 2408}};
  for (const auto& r : aRows) {
    const tcptest::Reply o = pAdmin_->Call(KADU10_SRVREQ_LISTGROUP, {}, r.nFlags);
    ASSERT_EQ(o.oHead.rc, 0);
    EXPECT_EQ(o.oHead.itemcount, 3u) << r.nFlags;
    EXPECT_EQ(o.oHead.itemlength, r.nItemSize) << r.nFlags;
    ASSERT_EQ(o.aPayload.size(), 3 * r.nItemSize) << r.nFlags;
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(o.aPayload[i * r.nItemSize], "ABC"[i]) << "key order";
      if (r.nItemSize == 50) {
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(&o.aPayload[i * 50 + 10]), 4), "Name");
      }
    }
  }
}

TEST_F(GroupRequests, DeleteCountsMembersFirst) {
  ASSERT_EQ(pAdmin_->Code(KADU10_SRVREQ_ADDGROUP, BytesOf(GroupArg("OPS"))), 0);
  ASSERT_EQ(pAdmin_->Code(KADU10_SRVREQ_ADDGROUP, BytesOf(GroupArg("EMPTY"))), 0);
  Store(UserArg("anna", "OPS", 3));
  Store(UserArg("bert", "OPS", 4));
  // "OPSX" is a different group, so only anna and bert are counted and misc reports 2.
  Store(UserArg("cora", "OPSX", 4));
  const tcptest::Reply r = pAdmin_->Call(KADU10_SRVREQ_DELETEGROUP, IDBytes("OPS", 10));
  EXPECT_EQ(r.oHead.rc, KADU10_SRVREP_GRPUP_STILLINUSE);
  EXPECT_EQ(r.oHead.misc, 2u);
  EXPECT_EQ(pAdmin_->Code(KADU10_SRVREQ_DELETEGROUP, IDBytes("GHOST", 10)), KADU10_SRVREP_UNKNOWN_GROUPID);

  // When the members cannot be counted, nothing is deleted.
  DB* pUsers = core()->oUser.pUser;
  // Nulling the user database makes the member count fail; it is put back before checking that
  // EMPTY survived.
  core()->oUser.pUser = nullptr;
  EXPECT_EQ(pAdmin_->Code(KADU10_SRVREQ_DELETEGROUP, IDBytes("EMPTY", 10)), KADU10_SRVREP_DB_CURSOR_FAILED);
  core()->oUser.pUser = pUsers;
  EXPECT_EQ(pAdmin_->Code(KADU10_SRVREQ_GETGROUP, IDBytes("EMPTY", 10)), 0);

  EXPECT_EQ(pAdmin_->Code(KADU10_SRVREQ_DELETEGROUP, IDBytes("EMPTY", 10)), 0);
  EXPECT_EQ(pAdmin_->Code(KADU10_SRVREQ_GETGROUP, IDBytes("EMPTY", 10)), KADU10_SRVREP_UNKNOWN_GROUPID);
  // Deleting a group's last member leaves the group.
  EXPECT_EQ(pAdmin_->Code(KADU10_SRVREQ_DELETEUSER, IDBytes("anna")), 0);
  EXPECT_EQ(pAdmin_->Code(KADU10_SRVREQ_DELETEUSER, IDBytes("bert")), 0);
  EXPECT_EQ(pAdmin_->Code(KADU10_SRVREQ_GETGROUP, IDBytes("OPS", 10)), 0);
}

// An add that read the group before the delete began commits its member
// first; the delete counts inside its own transaction and so sees it.
TEST_F(GroupRequests, DeleteCountsAMemberAddedWhileItWaits) {
  ASSERT_EQ(pAdmin_->Code(KADU10_SRVREQ_ADDGROUP, BytesOf(GroupArg("OPS"))), 0);
  DB_ENV* pEnv = core()->oDB.pEnv;
  DB_TXN* pAdd = nullptr;
  // The test's own transaction reads OPS, holding a lock on it before the delete starts.
  ASSERT_EQ(pEnv->txn_begin(pEnv, nullptr, &pAdd, 0), 0);
  char sGroupKey[KADUGROUP_IDSIZE] = "OPS";
  KADUGROUP oGroup;
  DBT k = KADU10RecordDBT(sGroupKey, sizeof(sGroupKey));
  DBT d = KADU10RecordDBT(&oGroup, sizeof(oGroup));
  DB* pGroups = core()->oGroup.pGroup;
  ASSERT_EQ(pGroups->get(pGroups, pAdd, &k, &d, 0), 0);

  // Reads the environment's lock-wait counter, or 0 if the statistics cannot be read; the block
  // lock_stat returns is freed by the caller.
  auto lockWaits = [pEnv] {
    DB_LOCK_STAT* pStat = nullptr;
    if (pEnv->lock_stat(pEnv, &pStat, 0) != 0) return uintmax_t{0};
    const uintmax_t n = pStat->st_lock_wait;
    free(pStat);
    return n;
  };
  const uintmax_t nWaitsBefore = lockWaits();
  // The delete runs on another thread so this one can still write and commit through the open
  // transaction.
  auto oDelete =
      std::async(std::launch::async, [&] { return pAdmin_->Call(KADU10_SRVREQ_DELETEGROUP, IDBytes("OPS", 10)); });
  // A rising wait count shows the delete is blocked on the add's lock before the member exists.
  EXPECT_TRUE(tcptest::WaitFor([&] { return lockWaits() > nWaitsBefore; })) << "the delete waits for the add";

  KADUUSEREx oUser = UserArg("dora", "OPS", 4);
  KADU10UserKey oKey(oUser.userID);
  DBT uk = oKey.dbt();
  DBT ud = KADU10RecordDBT(&oUser.user, sizeof(oUser.user));
  DB* pUsers = core()->oUser.pUser;
  // The member is written in the add's transaction and committed, which releases the lock the
  // delete waits on.
  ASSERT_EQ(pUsers->put(pUsers, pAdd, &uk, &ud, 0), 0);
  ASSERT_EQ(pAdd->commit(pAdd, 0), 0);

  ASSERT_EQ(oDelete.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const tcptest::Reply r = oDelete.get();
  EXPECT_EQ(r.oHead.rc, KADU10_SRVREP_GRPUP_STILLINUSE);
  // The one member counted is dora, added while the delete waited.
  EXPECT_EQ(r.oHead.misc, 1u);
  EXPECT_EQ(pAdmin_->Code(KADU10_SRVREQ_GETGROUP, IDBytes("OPS", 10)), 0);
}
