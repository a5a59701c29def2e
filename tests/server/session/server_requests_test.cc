// The server's own requests on a real database through real sockets: the
// open sessions and dropping one, the per-request statistics, journal notes,
// password resets, the database files, the heartbeat outages, the IP
// connection log and the replication sites, with the walks that fail part
// way answering an error instead of a short list.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>

#include "QEL/QELByteOrder.h"
#include "QEL/QELTCPServer.h"
#include "kadu10/KADU10StatData.h"
#include "kadu10/KADUPassword.h"
#include "kadu10/KADUServerInfo.h"
#include "server/user_road.h"
#include "session/KADU10ServerRequests.h"

namespace {

using tcptest::Bytes;
using userroad::BytesOf;
using userroad::UserArg;

// Logon name used for the administrator calls. It is the fourth key counted in the user database,
// after the three users SetUp stores.
constexpr char kAdmin[] = "brindlecot";
// When this GeoIP database cannot be opened, the IP-list test skips its country check.
constexpr char kGeoIPDat[] = "/usr/share/GeoIP/GeoIP.dat";

// Splits a reply payload into whole fixed-size records, copied with memcpy so the payload needs no
// alignment. A trailing partial record is dropped: a payload of 2 records plus 3 bytes yields 2.
template <class Record>
std::vector<Record> Items(const tcptest::Reply& r) {
  std::vector<Record> a;
  for (size_t i = 0; i + sizeof(Record) <= r.aPayload.size(); i += sizeof(Record)) {
    Record o;
    std::memcpy(&o, r.aPayload.data() + i, sizeof(o));
    a.push_back(o);
  }
  return a;
}

// DB_DBT_USERMEM makes Berkeley DB read from and write into the caller's buffer, with size and
// ulen both n. The buffer must outlive the call.
DBT Mem(void* p, uint32_t n) {
  DBT o{};
  o.data = p;
  o.size = o.ulen = n;
  o.flags = DB_DBT_USERMEM;
  return o;
}

class ServerRequests : public userroad::Road {
 protected:
  // anna gets role 1 and bert role 3 in group OPS. boss is also role 3 but carries the admin flag.
  // anna and bert then get the digest of "old" through the password reset, which must answer 0.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Road::SetUp());
    KADUUSEREx oAnna = UserArg("anna", "OPS", 1);
    ASSERT_NO_FATAL_FAILURE(Store(oAnna));
    ASSERT_NO_FATAL_FAILURE(Store(UserArg("bert", "OPS", 3)));
    KADUUSEREx oBoss = UserArg("boss", "OPS", 3);
    oBoss.user.flags0 |= KADUUSER_F0_ADMIN;
    ASSERT_NO_FATAL_FAILURE(Store(oBoss));
    for (const char* ps : {"anna", "bert"})
      ASSERT_EQ(core()->oPassword.reset(&core()->oPassword, nullptr, nullptr, IDOf(ps).data(),
                                        KADUEncryptPassword("old"), nullptr, 1),
                0u);
  }
  // Zero-padded 16-byte user id, as the password store's key expects.
  static std::array<char, 16> IDOf(const char* ps) {
    std::array<char, 16> a{};
    std::memcpy(a.data(), ps, strlen(ps));
    return a;
  }
  void PutRecord(DB* pDB, void* pKey, uint32_t nKey, void* pData, uint32_t nData, uint32_t nFlags = 0) {
    DBT k = Mem(pKey, nKey), d = Mem(pData, nData);
    ASSERT_EQ(pDB->put(pDB, nullptr, &k, &d, nFlags), 0);
  }
  // Counts the codes that have a handler. The statistics list must have one item for each of them.
  uint32_t Registered() {
    uint32_t n = 0;
    for (const KADU10PROCEDURE_ENTRY& o : core()->oProcedure.aEntries) n += o.pHandler != nullptr;
    return n;
  }
};

TEST_F(ServerRequests, ListLogonsShowsEachConnectionAndDisconnectDropsOnlyTheRightPair) {
  auto pAdmin = LogOn(kAdmin);
  auto pAnna = LogOn("anna");
  tcptest::Reply r = pAdmin->Call(KADU10_SRVREQ_LISTLOGONS);
  ASSERT_EQ(r.oHead.rc, 0);
  EXPECT_EQ(r.oHead.itemlength, sizeof(KADULOGONITEM));
  const auto aItems = Items<KADULOGONITEM>(r);
  ASSERT_EQ(aItems.size(), 2u);
  // Item 1 is anna because the administrator logged on first. The test relies on the list keeping
  // that order.
  const KADULOGONITEM oAnna = aItems[1];
  EXPECT_EQ(std::string(oAnna.userid), "anna");
  EXPECT_EQ(oAnna.ip, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(letoh32(oAnna.requests), 1u) << "the test logon";
  // idle is read as signed after the byte swap, so a clock that runs slightly behind shows a small
  // negative number rather than a huge one.
  EXPECT_LE(static_cast<int32_t>(letoh32(static_cast<uint32_t>(oAnna.idle))), 5);
  EXPECT_EQ(pAnna->Code(KADU10_SRVREQ_LISTLOGONS), KADU10_SRVREP_SECURITY_VIOLATION);

  // The same slot with a sequence 100 past anna's: the request still answers 0, but the list keeps
  // both connections, so a slot alone never drops a connection.
  KADUDISCONNECT oStale{oAnna.slot, htole32(letoh32(oAnna.sequence) + 100)};
  EXPECT_EQ(pAdmin->Code(KADU10_SRVREQ_DISCONNECT, BytesOf(oStale)), 0);
  EXPECT_EQ(pAdmin->Call(KADU10_SRVREQ_LISTLOGONS).aPayload.size(), 2 * sizeof(KADULOGONITEM));
  KADUDISCONNECT oRight{oAnna.slot, oAnna.sequence};
  EXPECT_EQ(pAdmin->Code(KADU10_SRVREQ_DISCONNECT, BytesOf(oRight)), 0);
  // Polled, because the dropped connection leaves the list some time after the disconnect reply.
  EXPECT_TRUE(WaitFor([&] { return pAdmin->Call(KADU10_SRVREQ_LISTLOGONS).aPayload.size() == sizeof(KADULOGONITEM); }));
  EXPECT_TRUE(pAnna->Unanswered(KADU10_SRVREQ_PING)) << "anna's connection is gone";
}

TEST_F(ServerRequests, TransactionStatsListTheRegisteredCodesAndCountPings) {
  auto pAdmin = LogOn(kAdmin);
  // The lookup returns 999 when Ping has no item, so a missing item makes the comparison below
  // fail instead of matching.
  auto stats = [&] { return Items<KADUTRANSACTIONSTAT>(pAdmin->Call(KADU10_SRVREQ_LISTTRANSACTIONSTATS)); };
  auto pings = [](const std::vector<KADUTRANSACTIONSTAT>& a) {
    for (const auto& o : a)
      if (letoh32(o.code) == KADU10_SRVREQ_PING) return letoh64(o.calls);
    return uint64_t{999};
  };
  const auto aBefore = stats();
  ASSERT_EQ(aBefore.size(), Registered());
  // Items must come strictly ascending by code.
  for (size_t i = 1; i < aBefore.size(); ++i) EXPECT_LT(letoh32(aBefore[i - 1].code), letoh32(aBefore[i].code));
  for (int i = 0; i < 3; ++i) pAdmin->Code(KADU10_SRVREQ_PING);
  EXPECT_EQ(pings(stats()), pings(aBefore) + 3);
}

TEST_F(ServerRequests, JournalNoteBelowCategory100IsForAdministrators) {
  auto pBert = LogOn("bert");
  KADUJOURNALNOTE oNote{};
  std::memcpy(&oNote.key, "ABCDLTO1VOL001", 14);
  // A nonzero unused byte in the request. The stored record must still have zeros there, which the
  // memcmp at the end checks.
  oNote.unused[0] = 0x55;
  oNote.category = htole32(99);
  oNote.quantity = htole32(3);
  std::memcpy(oNote.note, "checked", 7);
  // bert has no access to any customer; the note's customer is checked first.
  EXPECT_EQ(pBert->Code(KADU10_SRVREQ_JOURNALNOTE, BytesOf(oNote)), KADU10_SRVREP_UNKNOWN_CUSTOMERID);
  KADUUSEREx oCarl = UserArg("carl", "OPS", 3);
  oCarl.user.accesscount = 1;
  oCarl.user.access[0] = KADUACCESSENTRY{{'*', 0, 0, 0}, KADU_ACCESS_READ | KADU_ACCESS_WRITE};
  ASSERT_NO_FATAL_FAILURE(Store(oCarl));
  auto pCarl = LogOn("carl");
  // The journal size is taken first so that the refused note can be shown to add no record.
  const size_t nBefore = Dump(core()->oJournal.pJournal).size();
  EXPECT_EQ(pCarl->Code(KADU10_SRVREQ_JOURNALNOTE, BytesOf(oNote)), KADU10_SRVREP_AUTH_FAILED);
  EXPECT_EQ(Dump(core()->oJournal.pJournal).size(), nBefore);
  oNote.category = htole32(100);
  EXPECT_EQ(pCarl->Code(KADU10_SRVREQ_JOURNALNOTE, BytesOf(oNote)), 0);
  const auto aJournal = Dump(core()->oJournal.pJournal);
  ASSERT_EQ(aJournal.size(), nBefore + 1);
  const Bytes& aRecord = aJournal.back().second;
  ASSERT_EQ(aRecord.size(), KADU10_STATDATA_HEAD + sizeof(KADU10STATNOTE));
  KADU10STATNOTE oStored;
  std::memcpy(&oStored, aRecord.data() + KADU10_STATDATA_HEAD, sizeof(oStored));
  // Each transaction on a connection counts, refused ones included, so carl's note is his third.
  EXPECT_EQ(letoh32(oStored.session.server), 7u);
  EXPECT_EQ(letoh32(oStored.session.transaction), 3u) << "logon, refused note, note";
  KADU10STATNOTE oExpected{};
  oExpected.session = oStored.session;
  oExpected.key = oNote.key;
  oExpected.category = oNote.category;
  oExpected.quantity = oNote.quantity;
  std::memcpy(oExpected.note, oNote.note, sizeof(oNote.note));
  EXPECT_EQ(std::memcmp(&oStored, &oExpected, sizeof(oStored)), 0) << "unused bytes zero";
}

// An empty userid changes the caller's own password and needs the old digest. Naming another user
// needs no old digest but depends on roles: anna (role 1) may reset bert (role 3), not the
// reverse.
TEST_F(ServerRequests, ResetPasswordChecksTheOldDigestOrTheRoleRules) {
  auto digest = [&](const char* ps) {
    KADUPASSWORD o = Password(ps);
    return Bytes(o.digest, o.digest + sizeof(o.digest));
  };
  auto arg = [](const char* psUser, const char* psOld, const std::string& sNew) {
    KADURESETPASSWORD o{};
    std::memcpy(o.userid, psUser, strlen(psUser));
    std::memcpy(o.olddigest, KADUEncryptPassword(psOld), sizeof(o.olddigest));
    std::memcpy(o.newpassword, sNew.data(), std::min(sNew.size(), sizeof(o.newpassword)));
    return BytesOf(o);
  };
  auto pBert = LogOn("bert");
  const Bytes aOld = digest("bert");
  EXPECT_EQ(pBert->Code(KADU10_SRVREQ_RESETPASSWORD, arg("", "wrong", "Zq9-NewSecret")), KADU10_SRVREP_AUTH_FAILED);
  // A refused reset must leave the stored digest as it was.
  EXPECT_EQ(digest("bert"), aOld);
  EXPECT_EQ(pBert->Code(KADU10_SRVREQ_RESETPASSWORD, arg("", "old", "Zq9-NewSecret")), 0);
  const Bytes aNew(KADUEncryptPassword("Zq9-NewSecret"), KADUEncryptPassword("Zq9-NewSecret") + 16);
  EXPECT_EQ(digest("bert"), aNew);

  // Roles: anna (1) manages bert (3) of her group; not the other way round.
  EXPECT_EQ(pBert->Code(KADU10_SRVREQ_RESETPASSWORD, arg("anna", "", "Zq9-Other")), KADU10_SRVREP_AUTH_FAILED);
  auto pAnna = LogOn("anna");
  EXPECT_EQ(pAnna->Code(KADU10_SRVREQ_RESETPASSWORD, arg("bert", "", "Zq9-Forced")), 0);
  EXPECT_EQ(digest("bert"), Bytes(KADUEncryptPassword("Zq9-Forced"), KADUEncryptPassword("Zq9-Forced") + 16));

  // A text that fills its field without a NUL is digested as it stands.
  const std::string sFull(256, 'k');
  EXPECT_EQ(LogOn(kAdmin)->Code(KADU10_SRVREQ_RESETPASSWORD, arg("bert", "", sFull)), 0);
  EXPECT_EQ(digest("bert"), Bytes(KADUEncryptPassword(sFull.c_str()), KADUEncryptPassword(sFull.c_str()) + 16));
  // The new passwords must not reach the error file.
  EXPECT_EQ(oHome_.ErrorFile().find("Zq9-"), std::string::npos);
}

// The new password's digest is made in the handler's own buffer and wiped
// after use: the per-thread digest buffer keeps none of it, since a digest
// alone logs on.
TEST_F(ServerRequests, ResetPasswordLeavesNoDigestInTheThreadsBuffer) {
  // The handler is called directly on this thread, so the per-thread buffer that
  // KADUEncryptPassword returned is the same one the handler could have used.
  constexpr char kNew[] = "Zq9-Kept-Nowhere";
  auto pSession = TestSession::Make(core(), "bert");
  KADURESETPASSWORD oArg{};
  const unsigned char* pThreadBuffer = KADUEncryptPassword("old");
  std::memcpy(oArg.olddigest, pThreadBuffer, sizeof(oArg.olddigest));
  std::memcpy(oArg.newpassword, kNew, sizeof(kNew));
  QELTCP_REQUEST oRequest{};
  oRequest.function = KADU10_SRVREQ_RESETPASSWORD;
  oRequest.var.length = sizeof(oArg);
  oRequest.var.address = &oArg;
  ResetPassword(core(), &oRequest, pSession->session());
  ASSERT_EQ(pSession->rc(), 0);
  unsigned char aNew[KADU_PASSWORD_DIGEST_SIZE];
  // The expected digest goes into a local buffer, so computing it does not itself write to the
  // thread's buffer.
  ASSERT_TRUE(KADUEncryptPasswordTo(kNew, aNew));
  const KADUPASSWORD oStored = Password("bert");
  EXPECT_EQ(std::memcmp(oStored.digest, aNew, sizeof(aNew)), 0) << "the reset took";
  // The thread's buffer must not hold the new digest after the reset.
  EXPECT_NE(std::memcmp(pThreadBuffer, aNew, sizeof(aNew)), 0);
}

TEST_F(ServerRequests, DatabaseFilesFollowTheTable) {
  auto pAdmin = LogOn(kAdmin);
  tcptest::Reply r = pAdmin->Call(KADU10_SRVREQ_LISTDBFILE);
  ASSERT_EQ(r.oHead.rc, 0);
  const auto aItems = Items<KADUDBFILEITEM>(r);
  // 70 rows, one for each table entry. Rows 8 and 9 are entirely zero, and row 37 has flags 1 but
  // an empty file name, since that file is not open here.
  ASSERT_EQ(aItems.size(), 70u);
  const KADUDBFILEITEM oZero{};
  EXPECT_EQ(std::memcmp(&aItems[8], &oZero, sizeof(oZero)), 0);
  EXPECT_EQ(std::memcmp(&aItems[9], &oZero, sizeof(oZero)), 0);
  const KADUDBFILEITEM& oUser = aItems[19];
  EXPECT_EQ(std::string(oUser.file), "KADU10.user");
  EXPECT_EQ(std::string(oUser.method, 5), "BTREE");
  EXPECT_EQ(std::string(oUser.description), "User Database");
  EXPECT_GT(letoh64(oUser.size), 0u);
  EXPECT_EQ(letoh32(oUser.keys), 4u) << "brindlecot, anna, bert, boss";
  EXPECT_EQ(std::string(aItems[14].method, 4), "HASH");
  for (uint32_t nRow : {20u, 37u}) EXPECT_EQ(letoh32(aItems[nRow].flags), 1u) << nRow;
  for (uint32_t nRow : {3u, 6u, 68u}) EXPECT_EQ(letoh32(aItems[nRow].flags), 0u) << nRow;
  EXPECT_EQ(aItems[37].file[0], 0) << "not open here";
}

TEST_F(ServerRequests, OutagesAreTheHeartbeatGapsThenTheLatestToNow) {
  DB* pHeartbeat = core()->oDB.pHeartbeat;
  // Heartbeats at t0, +50, +150, +250 and +900. The gaps of 50 and 100 are not outages, but 250 →
  // 900 is. The list starts with 0 → t0 and ends with the latest heartbeat → now.
  const uint32_t t0 = static_cast<uint32_t>(time(nullptr)) - 1000;
  for (uint32_t t : {t0, t0 + 50, t0 + 150, t0 + 250, t0 + 900}) {
    db_recno_t nRecord = 0;
    uint32_t nTime = htole32(t);
    PutRecord(pHeartbeat, &nRecord, sizeof(nRecord), &nTime, sizeof(nTime), DB_APPEND);
  }
  auto pAdmin = LogOn(kAdmin);
  const auto aItems = Items<KADUOUTAGE>(pAdmin->Call(KADU10_SRVREQ_LISTOUTAGE));
  ASSERT_EQ(aItems.size(), 3u);
  EXPECT_EQ(letoh32(aItems[0].start), 0u);
  EXPECT_EQ(letoh32(aItems[0].end), t0);
  EXPECT_EQ(letoh32(aItems[1].start), t0 + 250);
  EXPECT_EQ(letoh32(aItems[1].end), t0 + 900);
  EXPECT_EQ(letoh32(aItems[2].start), t0 + 900);
  EXPECT_NEAR(letoh32(aItems[2].end), time(nullptr), 5);

  // A walk step that fails (user keys do not fit a record number) is an
  // error, never an outage up to now.
  core()->oDB.pHeartbeat = core()->oUser.pUser;
  tcptest::Reply r = pAdmin->Call(KADU10_SRVREQ_LISTOUTAGE);
  core()->oDB.pHeartbeat = pHeartbeat;
  EXPECT_EQ(r.oHead.rc, KADU10_SRVREP_DB_CURSOR_FAILED);
  EXPECT_TRUE(r.aPayload.empty());
}

TEST_F(ServerRequests, IPDetailsOfOthersAreForAdministrators) {
  uint32_t nOther = inet_addr("8.8.8.8");
  uint8_t aRecord[KADUIPDETAIL_RECORDSIZE] = {};
  // Marker byte that shows the stored record, not a new one, comes back.
  aRecord[16] = 9;
  PutRecord(core()->oThread.pIPLog, &nOther, sizeof(nOther), aRecord, sizeof(aRecord));
  auto pBert = LogOn("bert");
  uint32_t nOwn = htonl(INADDR_LOOPBACK);
  // Polled until a record for bert's own loopback address can be read.
  ASSERT_TRUE(WaitFor([&] { return pBert->Code(KADU10_SRVREQ_GETIPDETAILS, BytesOf(nOwn)) == 0; }));
  EXPECT_EQ(pBert->Call(KADU10_SRVREQ_GETIPDETAILS, BytesOf(nOwn)).aPayload.size(), KADUIPDETAIL_RECORDSIZE);
  EXPECT_EQ(pBert->Code(KADU10_SRVREQ_GETIPDETAILS, BytesOf(nOther)), KADU10_SRVREP_SECURITY_VIOLATION);
  EXPECT_EQ(pBert->Code(KADU10_SRVREQ_LISTIPDETAILS), KADU10_SRVREP_SECURITY_VIOLATION);
  auto pBoss = LogOn("boss");
  tcptest::Reply r = pBoss->Call(KADU10_SRVREQ_GETIPDETAILS, BytesOf(nOther));
  ASSERT_EQ(r.oHead.rc, 0);
  EXPECT_EQ(r.aPayload[16], 9);
  uint32_t nUnknown = inet_addr("10.1.2.3");
  // An address with no record answers a read failure rather than an empty record.
  EXPECT_EQ(pBoss->Code(KADU10_SRVREQ_GETIPDETAILS, BytesOf(nUnknown)), KADU10_SRVREP_DB_READ_FAILED);

  if (QELTCPServer_OpenGeoIPDB(&core()->oTCPServer, kGeoIPDat) != 1) GTEST_SKIP() << "no " << kGeoIPDat;
  const auto aItems = Items<KADUIPDETAILITEM>(pBoss->Call(KADU10_SRVREQ_LISTIPDETAILS));
  ASSERT_EQ(aItems.size(), 2u);
  for (const KADUIPDETAILITEM& o : aItems) {
    if (o.ip == nOther) {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(o.record + KADUIPDETAIL_COUNTRY), 2), "US");
      EXPECT_EQ(o.record[16], 9);
    }
  }
}

// With no replication set up, the reply is one KADUREPSITES item that is all zero bytes.
TEST_F(ServerRequests, ReplicationSitesWithoutReplicationAreOneZeroedItem) {
  tcptest::Reply r = LogOn(kAdmin)->Call(KADU10_SRVREQ_LISTDBREPSITES);
  ASSERT_EQ(r.oHead.rc, 0);
  ASSERT_EQ(r.aPayload.size(), sizeof(KADUREPSITES));
  EXPECT_EQ(r.aPayload, Bytes(sizeof(KADUREPSITES), 0));
}

}  // namespace
