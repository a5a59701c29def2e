// The server's own requests and its messages through the built KADU10: the
// message count that logon reports, the server identity, the heartbeat
// outages, a password reset that leaves its text in no log, the replication
// sites under -X, and a message database that cannot be opened.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>

#include "QEL/QELByteOrder.h"
#include "QEL/QELDate.h"
#include "integration/logon_support.h"
#include "integration/server_process.h"
#include "kadu10/KADU10Codes.h"
#include "kadu10/KADUMessage.h"
#include "kadu10/KADUServerInfo.h"

namespace {

using itest::Client;
using itest::kAdminPassword;
using itest::LogonRequest;
using itest::ReplyPtr;
using itest::Seeder;
using itest::ServerProcess;
using itest::TempHome;
using itest::User;

// Written into the administrator's record during SetUp and expected back in the identity's admin
// field; sizeof includes the terminating zero, so 17 bytes are copied.
constexpr char kAdminEmail[] = "root@example.com";

// Copies the nIndex-th fixed-size record out of a reply's variable part. It needs (nIndex + 1) *
// sizeof(Record) bytes, so index 2 needs three records. A null reply or a shorter one yields a
// value-initialized Record, and the checks then fail on zeros instead of reading past the buffer.
template <class Record>
Record ItemOf(const ReplyPtr& p, size_t nIndex = 0) {
  Record o{};
  if (p && p->var.length >= (nIndex + 1) * sizeof(o))
    std::memcpy(&o, static_cast<const uint8_t*>(p->var.address) + nIndex * sizeof(o), sizeof(o));
  return o;
}

// Reads the 32-bit little-endian word at a byte offset of the reply's variable part and converts
// it to host order. memcpy allows any alignment, and a null or too-short reply gives 0.
uint32_t Word(const ReplyPtr& p, size_t nOffset) {
  uint32_t n = 0;
  if (p && p->var.length >= nOffset + 4) std::memcpy(&n, static_cast<const uint8_t*>(p->var.address) + nOffset, 4);
  return letoh32(n);
}

// Seeds the home before any server runs on it: user anna, the administrator's email, and two
// heartbeat records 60 seconds apart. Each test calls Start itself, and TearDown stops a server
// that is still running with SIGTERM.
class OwnRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    Seeder o(oHome_.Home());
    ASSERT_TRUE(o.Open());
    ASSERT_NO_FATAL_FAILURE(o.AddUser("anna", User("anna@example.com"), "secret"));
    KADU10USER_CONTROL* pUser = &o.Core()->oUser;
    KADUUSER oAdmin;
    // The administrator record is read, its email replaced, and the record written back; any
    // nonzero return stops SetUp.
    ASSERT_EQ(pUser->get(pUser, KADUUSER_BRINDLECOT, &oAdmin), 0);
    std::memcpy(oAdmin.email, kAdminEmail, sizeof(kAdminEmail));
    ASSERT_EQ(pUser->put(pUser, KADUUSER_BRINDLECOT, &oAdmin), 0);
    // A heartbeat gap from before this start.
    DB* pHeartbeat = o.Core()->oDB.pHeartbeat;
    ASSERT_NE(pHeartbeat, nullptr);
    // The two heartbeats lie 1000 and 940 seconds in the past, and the outage test compares the
    // list against these exact values.
    tSeeded_ = static_cast<uint32_t>(time(nullptr)) - 1000;
    for (uint32_t t : {tSeeded_, tSeeded_ + 60}) {
      // With DB_APPEND, Berkeley DB chooses the next record number and returns it in the key,
      // which is why k points at user memory of sizeof(db_recno_t).
      db_recno_t nRecord = 0;
      // Stored little-endian, matching the letoh32 used when outage times are read back.
      uint32_t nTime = htole32(t);
      DBT k{}, d{};
      k.data = &nRecord;
      k.ulen = sizeof(nRecord);
      k.flags = DB_DBT_USERMEM;
      d.data = &nTime;
      d.size = sizeof(nTime);
      ASSERT_EQ(pHeartbeat->put(pHeartbeat, nullptr, &k, &d, DB_APPEND), 0);
    }
  }
  void TearDown() override {
    // p_ is null when Start was never called, and a server that already ended needs no SIGTERM.
    if (p_ && !p_->Ended()) {
      EXPECT_TRUE(p_->Terminate());
    }
  }
  // p_ is set even when the server does not listen, so callers can print p_->Err().
  bool Start() {
    bool bListening = false;
    p_ = itest::StartOnFreePort(oHome_, &nPort_, &bListening);
    return bListening;
  }
  // Each call opens its own connection and logs on, and the session stays open while the returned
  // client is held. Failures are EXPECTs, so the test goes on with the client.
  std::unique_ptr<Client> LogOn(const char* psUserID, const char* psPassword, KADULOGONSTAT* pStat = nullptr) {
    auto p = std::make_unique<Client>(nPort_);
    EXPECT_TRUE(p->Connected());
    EXPECT_EQ(p->Logon(LogonRequest(psUserID, psPassword), pStat), 0) << psUserID;
    return p;
  }

  TempHome oHome_;
  uint16_t nPort_ = 0;
  uint32_t tSeeded_ = 0;
  std::unique_ptr<ServerProcess> p_;
};

TEST_F(OwnRequests, LogonCountsTheLiveMessagesAwaitingTheUser) {
  ASSERT_TRUE(Start()) << p_->Err();
  auto pAdmin = LogOn(KADUUSER_BRINDLECOT, kAdminPassword);
  KADULOGONSTAT oStat{};
  // The first logon, before any message exists, must count 0; its client is dropped at once.
  LogOn("anna", "secret", &oStat);
  EXPECT_EQ(oStat.messagecount, 0);
  QEL_DATE oYesterday{};
  QELTime2Date(&oYesterday, time(nullptr) - 86400);
  // Two messages have a value-initialized expiry and one is dated a day ago; only the dated one
  // must be left out of the count.
  for (QEL_DATE oExpiry : {QEL_DATE{}, QEL_DATE{}, oYesterday}) {
    KADUMESSAGEITEM oItem{};
    oItem.message.expiry.nWord = htole32(oExpiry.nWord);
    ReplyPtr r = pAdmin->Send(KADU10_SRVREQ_PUTMESSAGEDETAIL, &oItem, sizeof(oItem));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->rc, 0);
    KADUMESSAGERESPONSEPUT oAsk{};
    // The detail request returns the new message number in misc, and a response keyed by that
    // number and anna's user ID ties the message to her; the zero-initialized key ends the 4-byte
    // ID.
    oAsk.key.number = htole32(r->misc);
    std::memcpy(oAsk.key.userid, "anna", 4);
    ASSERT_EQ(pAdmin->Send(KADU10_SRVREQ_PUTMESSAGERESPONSE, &oAsk, sizeof(oAsk))->rc, 0);
  }
  LogOn("anna", "secret", &oStat);
  EXPECT_EQ(oStat.messagecount, 2) << "the expired message is not counted";
}

TEST_F(OwnRequests, IDServerTellsTheSessionTheServerAndTheConnection) {
  ASSERT_TRUE(Start()) << p_->Err();
  Client oNobody(nPort_);
  ReplyPtr r = oNobody.Send(KADU10_SRVREQ_ID_SERVER, nullptr, 0);
  ASSERT_TRUE(r);
  // Without a logon the identity request is refused, but the connection stays usable for the
  // client's own checks.
  EXPECT_EQ(r->rc, KADU10_SRVREP_NOLOGON_DENIAL);
  auto pAnna = LogOn("anna", "secret");
  r = pAnna->Send(KADU10_SRVREQ_ID_SERVER, nullptr, 0);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->rc, 0);
  ASSERT_EQ(r->var.length, sizeof(KADUSERVERID));
  const KADUSERVERID o = ItemOf<KADUSERVERID>(r);
  EXPECT_EQ(std::string(o.userid), "anna");
  EXPECT_EQ(std::string(o.username), "Test User");
  EXPECT_EQ(std::string(o.email), "anna@example.com");
  EXPECT_EQ(std::string(o.admin), kAdminEmail);
  // Word reads raw words at fixed byte offsets of the identity record; the word at 524 must equal
  // the child's PID.
  EXPECT_EQ(Word(r, 524), static_cast<uint32_t>(p_->PID()));
  EXPECT_EQ(Word(r, 540), 2147483647u);
  EXPECT_EQ(Word(r, 1108), 2u) << "logon and this request";
  // The server's local time must lie within 5 seconds of the test's clock.
  EXPECT_NEAR(letoh32(o.localtime), time(nullptr), 5);
  EXPECT_NE(o.version[0], 0);
}

TEST_F(OwnRequests, OutagesIncludeTheSeededGapAndRunToNow) {
  ASSERT_TRUE(Start()) << p_->Err();
  auto pAdmin = LogOn(KADUUSER_BRINDLECOT, kAdminPassword);
  ReplyPtr r;
  // The first heartbeat of this start comes after one supervisor period.
  ASSERT_TRUE(itest::WaitFor(
      [&] {
        // The request is re-sent for up to 40 seconds until three outages come back; r keeps the
        // last reply for the checks below.
        r = pAdmin->Send(KADU10_SRVREQ_LISTOUTAGE, nullptr, 0);
        return r && r->rc == 0 && r->var.length == 3 * sizeof(KADUOUTAGE);
      },
      std::chrono::milliseconds(40000)));
  const KADUOUTAGE a0 = ItemOf<KADUOUTAGE>(r, 0), a1 = ItemOf<KADUOUTAGE>(r, 1), a2 = ItemOf<KADUOUTAGE>(r, 2);
  // With seeded time T the expected outages are [0, T], then [T + 60, about now], then a third
  // that starts where the second ends and reaches the present within 5 seconds.
  EXPECT_EQ(letoh32(a0.start), 0u);
  EXPECT_EQ(letoh32(a0.end), tSeeded_);
  EXPECT_EQ(letoh32(a1.start), tSeeded_ + 60);
  EXPECT_NEAR(letoh32(a1.end), time(nullptr), 60);
  EXPECT_EQ(letoh32(a2.start), letoh32(a1.end));
  EXPECT_NEAR(letoh32(a2.end), time(nullptr), 5);
}

TEST_F(OwnRequests, ResetPasswordLeavesItsTextInNoLog) {
  ASSERT_TRUE(Start()) << p_->Err();
  auto pAnna = LogOn("anna", "secret");
  KADURESETPASSWORD o{};
  // The old password is proved by its digest. The new text fills 15 bytes with no terminator
  // inside the zero-initialized request, and its prefix "Zq9-" is searched for in the logs
  // afterwards.
  std::memcpy(o.olddigest, KADUEncryptPassword("secret"), sizeof(o.olddigest));
  std::memcpy(o.newpassword, "Zq9-Integration", 15);
  ReplyPtr r = pAnna->Send(KADU10_SRVREQ_RESETPASSWORD, &o, sizeof(o));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->rc, 0);
  Client oAgain(nPort_);
  EXPECT_EQ(oAgain.Logon(LogonRequest("anna", "Zq9-Integration")), 0);
  // On a stand-alone home the site list is one record of zero bytes.
  ReplyPtr pSites = LogOn(KADUUSER_BRINDLECOT, kAdminPassword)->Send(KADU10_SRVREQ_LISTDBREPSITES, nullptr, 0);
  ASSERT_TRUE(pSites);
  EXPECT_EQ(pSites->rc, 0);
  ASSERT_EQ(pSites->var.length, sizeof(KADUREPSITES));
  const auto* pBytes = static_cast<const uint8_t*>(pSites->var.address);
  EXPECT_TRUE(std::all_of(pBytes, pBytes + sizeof(KADUREPSITES), [](uint8_t b) { return b == 0; }));
  // A stand-alone home is not asked for its sites: no error lines.
  EXPECT_EQ(itest::ReadFile(oHome_.Home() + "/$DB_Err.txt").find("BDB1566"), std::string::npos);
  // The server is stopped first, so the searches cover every line it wrote.
  ASSERT_TRUE(p_->Terminate());
  EXPECT_EQ(p_->Err().find("Zq9-"), std::string::npos);
  EXPECT_EQ(p_->Out().find("Zq9-"), std::string::npos);
  EXPECT_EQ(itest::ReadFile(oHome_.Home() + "/$DB_Err.txt").find("Zq9-"), std::string::npos);
}

TEST(IPDetails, TheListShowsTheCountryOfAPublicAddressUnderGeoIP) {
  constexpr char kGeoIPDat[] = "/usr/share/GeoIP/GeoIP.dat";
  // The test is skipped where the country database file is not readable.
  if (access(kGeoIPDat, R_OK) != 0) GTEST_SKIP() << "no " << kGeoIPDat;
  TempHome oHome;
  // inet_addr gives network byte order; the same four bytes are the database key and are compared
  // with the start of each listed item.
  uint32_t nAddress = inet_addr("8.8.8.8");
  {
    Seeder o(oHome.Home());
    ASSERT_TRUE(o.Open());
    KADU10DB_CONTROL* pDB = &o.Core()->oDB;
    DB* pLog = pDB->open(pDB, nullptr, KADU10DB_ROW_IPCONNECT);
    ASSERT_NE(pLog, nullptr);
    uint8_t aRecord[KADUIPDETAIL_RECORDSIZE] = {};
    // A marker byte; the listed item must show it at 4 + 16, right after the 4-byte address.
    aRecord[16] = 3;
    DBT k{}, d{};
    k.data = &nAddress;
    k.size = sizeof(nAddress);
    d.data = aRecord;
    d.size = sizeof(aRecord);
    EXPECT_EQ(pLog->put(pLog, nullptr, &k, &d, 0), 0);
    // The table is closed before the server opens the home.
    KADU10DBClose(pLog);
  }
  uint16_t nPort = 0;
  bool bListening = false;
  auto p = itest::StartOnFreePort(oHome, &nPort, &bListening, {"-g", kGeoIPDat});
  ASSERT_TRUE(bListening) << p->Err();
  Client oAdmin(nPort);
  ASSERT_EQ(oAdmin.Logon(LogonRequest(KADUUSER_BRINDLECOT, kAdminPassword)), 0);
  ReplyPtr r = oAdmin.Send(KADU10_SRVREQ_LISTIPDETAILS, nullptr, 0);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->rc, 0);
  ASSERT_EQ(r->itemlength, sizeof(KADUIPDETAILITEM));
  bool bFound = false;
  for (uint32_t i = 0; i < r->itemcount; ++i) {
    const auto* pItem = static_cast<const uint8_t*>(r->var.address) + i * sizeof(KADUIPDETAILITEM);
    if (std::memcmp(pItem, &nAddress, 4) != 0) continue;
    bFound = true;
    // The country code is read as the two bytes at offset 48 of the item.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(pItem + 48), 2), "US");
    EXPECT_EQ(pItem[4 + 16], 3);
  }
  EXPECT_TRUE(bFound);
  EXPECT_TRUE(p->Terminate());
}

TEST(MessageArea, AMessageDatabaseThatCannotOpenStopsTheStartInOrder) {
  TempHome oHome;
  ASSERT_TRUE(itest::MakeHome(oHome.Home()));
  // A message database file of plain text, which the server's start must fail to open.
  std::ofstream(oHome.Home() + "/KADU10.message") << "not a database at all, but long enough to be read as one";
  uint16_t nPort = 0;
  bool bListening = false;
  auto p = itest::StartOnFreePort(oHome, &nPort, &bListening);
  // The server must not listen. StartOnFreePort retries only on a bind failure, so this process is
  // the one that failed.
  ASSERT_FALSE(bListening);
  ASSERT_TRUE(p->Wait());
  EXPECT_TRUE(p->ExitedWith(1)) << p->Status();
  // The subsystem error goes to standard output, while the shared environment's orderly end is
  // logged to standard error.
  EXPECT_NE(p->Out().find("Error while initializing message subsystem"), std::string::npos) << p->Out() << p->Err();
  EXPECT_NE(p->Err().find("Terminating Shared Database Environment"), std::string::npos);
}

}  // namespace
