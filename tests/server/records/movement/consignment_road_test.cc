// Consignment requests on a real database through real sockets: adds and
// one-step updates with the journal records and mails each writes, the
// stamps the server sets whatever the client sends, and what sessions
// without access to a customer may see and change.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "QEL/QELByteOrder.h"
#include "QEL/QELDate.h"
#include "kadu10/KADU10MailSpool.h"
#include "kadu10/KADU10StatData.h"
#include "kadu10/KADUConsignment.h"
#include "records/movement/KADU10Consignment.h"
#include "server/user_road.h"

namespace {

// A commit that fails after the consignment was written in its transaction,
// as a full disk or a failed log write would make it.
DB_TXN* gpWriter = nullptr;  // the transaction that wrote the consignment
int (*gRealPut)(DB*, DB_TXN*, DBT*, DBT*, uint32_t) = nullptr;
int (*gRealBegin)(DB_ENV*, DB_TXN*, DB_TXN**, uint32_t) = nullptr;
int (*gRealCommit)(DB_TXN*, uint32_t) = nullptr;

int RecordingPut(DB* pDB, DB_TXN* pTxn, DBT* pKey, DBT* pData, uint32_t nFlags) {
  gpWriter = pTxn;
  return gRealPut(pDB, pTxn, pKey, pData, nFlags);
}

int FailingCommit(DB_TXN* pTxn, uint32_t nFlags) {
  if (pTxn != gpWriter) return gRealCommit(pTxn, nFlags);
  gpWriter = nullptr;
  pTxn->abort(pTxn);
  return ENOSPC;
}

// A log flush that fails, as on a disk that filled after the commit.
int (*gRealFlush)(DB_ENV*, const DB_LSN*) = nullptr;
int FailingFlush(DB_ENV*, const DB_LSN*) { return ENOSPC; }

int FailingBegin(DB_ENV* pEnv, DB_TXN* pParent, DB_TXN** ppTxn, uint32_t nFlags) {
  const int n = gRealBegin(pEnv, pParent, ppTxn, nFlags);
  if (n == 0) {
    gRealCommit = (*ppTxn)->commit;
    (*ppTxn)->commit = FailingCommit;
  }
  return n;
}

using tcptest::Bytes;
using userroad::BytesOf;
using userroad::UserArg;

KADUCONSIGNMENTPUT Put(uint32_t nNumber, const char* psCustomer, uint8_t nStatus) {
  KADUCONSIGNMENTPUT o{};
  o.number = htole32(nNumber);
  KADUCONSIGNMENT& r = o.record;
  std::memcpy(r.customerID, psCustomer, strnlen(psCustomer, 4));
  // Stamps a client might forge: the server must not keep them.
  for (KADUCONSIGNMENTSTEP& s : r.steps) {
    std::memcpy(s.stamp.userid, "forger", 6);
    s.stamp.time.tv_sec = htole32(5);
    std::memset(s.client, 0x5C, sizeof(s.client));
  }
  std::memcpy(r.description, "twelve tapes", 12);
  r.time = htole32(86400 * 365);
  r.status = static_cast<uint8_t>(0xA8 | nStatus);
  r.extra[0] = 0x11;
  r.category = 0x42;
  std::memset(r.client, 0x77, sizeof(r.client));
  return o;
}

class ConsignmentRoad : public userroad::Road {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    ASSERT_NO_FATAL_FAILURE(Road::SetUp());
    ASSERT_EQ(KADU10ConsignmentControl_Init(&core()->oConsignment, &core()->oDB), 1);
    ASSERT_NO_FATAL_FAILURE(Store(User("anna", {{{'*'}, KADU_ACCESS_READ | KADU_ACCESS_WRITE}})));
    ASSERT_NO_FATAL_FAILURE(Store(User("bert", {{{'*'}, KADU_ACCESS_READ | KADU_ACCESS_WRITE}})));
    // Writes BCDE, only reads ACME, knows nothing else.
    ASSERT_NO_FATAL_FAILURE(Store(User("carl", {{{'B', 'C', 'D', 'E'}, KADU_ACCESS_READ | KADU_ACCESS_WRITE},
                                                {{'A', 'C', 'M', 'E'}, KADU_ACCESS_READ}})));
    ASSERT_NO_FATAL_FAILURE(Store(User("dora", {{{'B', 'C', 'D', 'E'}, KADU_ACCESS_READ}})));
  }
  void TearDown() override {
    Road::TearDown();
    if (gRealBegin != nullptr) core()->oDB.pEnv->txn_begin = gRealBegin;
    if (gRealPut != nullptr) core()->oConsignment.pConsignment->put = gRealPut;
    if (gRealFlush != nullptr) core()->oDB.pEnv->log_flush = gRealFlush;
    gRealBegin = nullptr;
    gRealPut = nullptr;
    gRealFlush = nullptr;
    core()->oConsignment.term(&core()->oConsignment);
  }
  void FailTheConsignmentsCommits() {
    DB_ENV* pEnv = core()->oDB.pEnv;
    DB* pDB = core()->oConsignment.pConsignment;
    gRealBegin = pEnv->txn_begin;
    pEnv->txn_begin = FailingBegin;
    gRealPut = pDB->put;
    pDB->put = RecordingPut;
  }
  static KADUUSEREx User(const char* psID, std::initializer_list<KADUACCESSENTRY> aAccess) {
    KADUUSEREx o = UserArg(psID, "", 3);
    for (const KADUACCESSENTRY& e : aAccess) o.user.access[o.user.accesscount++] = e;
    return o;
  }
  KADUCONSIGNMENT Stored(uint32_t n) {
    KADUCONSIGNMENT o{};
    for (const auto& [k, d] : Dump(core()->oConsignment.pConsignment)) {
      uint32_t nKey = 0;
      std::memcpy(&nKey, k.data(), 4);
      if (nKey == n && d.size() == sizeof(o)) std::memcpy(&o, d.data(), sizeof(o));
    }
    return o;
  }
  std::vector<KADU10STATCONSIGN> Journal() {
    std::vector<KADU10STATCONSIGN> a;
    for (const auto& oRecord : Dump(core()->oJournal.pJournal)) {
      KADU10STATDATA o{};
      std::memcpy(&o, oRecord.second.data(), std::min(oRecord.second.size(), sizeof(o)));
      if (o.type != KADU10_STATTYPE_CONSIGN) continue;
      EXPECT_EQ(o.length, sizeof(KADU10STATCONSIGN));
      KADU10STATCONSIGN s;
      std::memcpy(&s, o.data, sizeof(s));
      a.push_back(s);
    }
    return a;
  }
  std::vector<std::pair<Bytes, Bytes>> Mails() { return Dump(core()->oEMail.pSpool); }
  static Bytes MailBytes(int32_t nType, const std::string& sText, const Bytes& aStored) {
    KADU10EMAILSPOOL o{};
    std::memcpy(&o.time, aStored.data(), 4);
    o.type = nType;
    std::memcpy(o.text, sText.data(), sText.size());
    return BytesOf(o);
  }
  uint32_t Add(userroad::Client& c, const KADUCONSIGNMENTPUT& o) {
    const tcptest::Reply r = c.Call(KADU10_SRVREQ_PUTCONSIGNMENT, BytesOf(o));
    EXPECT_EQ(r.oHead.rc, 0);
    return r.oHead.misc;
  }
};

TEST_F(ConsignmentRoad, AnAddStoresAndJournalsItWithoutMail) {
  auto pAnna = LogOn("anna");
  timeval32 oBefore;  // the server's own clock: time() may trail it by a tick
  QELTimeTOD(&oBefore);
  const uint32_t tBefore = oBefore.tv_sec;
  EXPECT_EQ(Add(*pAnna, Put(0, "ACME", 0)), 1u);
  EXPECT_EQ(Add(*pAnna, Put(0, "ACME", 0)), 2u);
  const KADUCONSIGNMENT o = Stored(1);
  KADUCONSIGNMENT oExpected = Put(0, "ACME", 0).record;
  // The server's stamps: the record's and slot 0's are anna's now; the
  // other slots have none.
  EXPECT_EQ(std::string(o.stamp.userid, 5), std::string("anna\0", 5));
  EXPECT_GE(letoh32(o.stamp.time.tv_sec), tBefore);
  EXPECT_EQ(std::memcmp(&o.steps[0].stamp, &o.stamp, sizeof(o.stamp)), 0);
  oExpected.stamp = o.stamp;
  oExpected.steps[0].stamp = o.steps[0].stamp;
  for (uint32_t n = 1; n < KADUCONSIGNMENT_STATUSES; ++n) oExpected.steps[n].stamp = KADUUPDATEID{};
  EXPECT_EQ(BytesOf(o), BytesOf(oExpected));

  const auto aJournal = Journal();
  ASSERT_EQ(aJournal.size(), 2u);
  KADU10STATCONSIGN oStat{};
  oStat.session = aJournal[0].session;
  oStat.consignment = 1;
  std::memcpy(oStat.customerID, "ACME", 4);
  oStat.time = htole32(86400 * 365);
  oStat.status = 0;
  oStat.category = 0x42;
  EXPECT_EQ(BytesOf(aJournal[0]), BytesOf(oStat));
  EXPECT_EQ(aJournal[0].session.server, 7u);
  EXPECT_EQ(aJournal[1].consignment, 2u);
  EXPECT_TRUE(Mails().empty());
}

TEST_F(ConsignmentRoad, CastMailsBothAndStampsTheStepWithTheSession) {
  auto pAnna = LogOn("anna");
  auto pBert = LogOn("bert");
  ASSERT_EQ(Add(*pAnna, Put(0, "ACME", 0)), 1u);
  const KADUCONSIGNMENT oOpened = Stored(1);
  KADUCONSIGNMENTPUT oCast = Put(1, "ACME", KADUCONSIGNMENT_CAST);
  oCast.record.stamp = oOpened.stamp;  // read, changed, sent back
  ASSERT_EQ(pBert->Call(KADU10_SRVREQ_PUTCONSIGNMENT, BytesOf(oCast)).oHead.rc, 0);

  const KADUCONSIGNMENT o = Stored(1);
  EXPECT_EQ(std::memcmp(&o.steps[0].stamp, &oOpened.steps[0].stamp, sizeof(KADUUPDATEID)), 0)
      << "the opener stays as stored";
  EXPECT_EQ(std::string(o.steps[1].stamp.userid, 5), std::string("bert\0", 5));
  EXPECT_NE(o.steps[1].stamp.time.tv_sec, htole32(5));
  EXPECT_EQ(o.steps[2].stamp.userid[0], '\0');
  EXPECT_EQ(o.steps[1].client[99], 0x5C) << "the slot's other bytes as sent";
  EXPECT_EQ(o.status & 7, KADUCONSIGNMENT_CAST);

  const auto aMails = Mails();
  ASSERT_EQ(aMails.size(), 2u);
  // The spool keeps its keys in order: "anna" before "brindlecot".
  EXPECT_EQ(aMails[0].first, userroad::IDBytes("anna"));
  EXPECT_EQ(aMails[0].second, MailBytes(KADU10_EMAIL_CONSIGNSTATUS, "000001;Cast", aMails[0].second));
  EXPECT_EQ(aMails[1].first, userroad::IDBytes("brindlecot"));
  EXPECT_EQ(aMails[1].second,
            MailBytes(KADU10_EMAIL_CONSIGNCAST, "ACME;000001;anna;1971-01-01 00:00:00", aMails[1].second));
  const auto aJournal = Journal();
  ASSERT_EQ(aJournal.size(), 2u);
  EXPECT_EQ(aJournal[1].status, KADUCONSIGNMENT_CAST);
  EXPECT_EQ(aJournal[1].consignment, 1u);
}

TEST_F(ConsignmentRoad, AStepWhoseCommitFailsMailsNobody) {
  auto pAnna = LogOn("anna");
  ASSERT_EQ(Add(*pAnna, Put(0, "ACME", 0)), 1u);
  const KADUCONSIGNMENT oOpened = Stored(1);
  FailTheConsignmentsCommits();
  KADUCONSIGNMENTPUT oCast = Put(1, "ACME", KADUCONSIGNMENT_CAST);
  oCast.record.stamp = oOpened.stamp;
  const tcptest::Reply r = pAnna->Call(KADU10_SRVREQ_PUTCONSIGNMENT, BytesOf(oCast));
  EXPECT_EQ(r.oHead.rc, KADU10_SRVREP_DB_WRITE_FAILED);
  EXPECT_EQ(r.oHead.feedback, ENOSPC & 0xFF);
  EXPECT_EQ(BytesOf(Stored(1)), BytesOf(oOpened));
  EXPECT_TRUE(Mails().empty()) << "a step that was not stored is mailed to nobody";
  EXPECT_EQ(Journal().size(), 1u);
  // The add's commit waits for the disk, which fails it: its outcome is
  // recovery's to decide, so it is not answered (the process is told to
  // stop: ignored here), and it mails nothing either.
  std::signal(SIGTERM, SIG_IGN);
  EXPECT_TRUE(pAnna->Unanswered(KADU10_SRVREQ_PUTCONSIGNMENT, BytesOf(Put(0, "ACME", KADUCONSIGNMENT_CAST))))
      << "an add in doubt";
  EXPECT_TRUE(Mails().empty());
}

// A step committed but not on disk is no step to tell anyone of: its
// outcome is recovery's to decide, so it is not answered (the process is
// told to stop: ignored here) and no mail is spooled.
TEST_F(ConsignmentRoad, AStepWhoseFlushFailsMailsNobody) {
  std::signal(SIGTERM, SIG_IGN);
  auto pAnna = LogOn("anna");
  ASSERT_EQ(Add(*pAnna, Put(0, "ACME", 0)), 1u);
  const KADUCONSIGNMENT oOpened = Stored(1);
  const size_t nMails = Mails().size();
  gRealFlush = core()->oDB.pEnv->log_flush;
  core()->oDB.pEnv->log_flush = FailingFlush;
  KADUCONSIGNMENTPUT oCast = Put(1, "ACME", KADUCONSIGNMENT_CAST);
  oCast.record.stamp = oOpened.stamp;
  EXPECT_TRUE(pAnna->Unanswered(KADU10_SRVREQ_PUTCONSIGNMENT, BytesOf(oCast))) << "a step in doubt";
  core()->oDB.pEnv->log_flush = gRealFlush;
  EXPECT_EQ(Mails().size(), nMails) << "a step not known to be on disk was mailed";
}

TEST_F(ConsignmentRoad, OnlyOneStepForwardIsStored) {
  auto pAnna = LogOn("anna");
  ASSERT_EQ(Add(*pAnna, Put(0, "ACME", 0)), 1u);
  ASSERT_EQ(Add(*pAnna, Put(0, "ACME", KADUCONSIGNMENT_CLOSED)), 2u) << "an add takes any status";
  const size_t nMails = Mails().size();
  struct Case {
    const char* psName;
    uint32_t nNumber;
    uint8_t nStatus;
    uint8_t nCode;
  } aCases[] = {
      {"skip Cast", 1, KADUCONSIGNMENT_ACCEPTED, KADU10_SRVREP_BADCONSIGMENTSTATUS},
      {"same status", 1, KADUCONSIGNMENT_OPEN, KADU10_SRVREP_BADCONSIGMENTSTATUS},
      {"beyond Closed", 2, 5, KADU10_SRVREP_BADCONSIGMENTSTATUS},
      {"back from Closed", 2, KADUCONSIGNMENT_SENT, KADU10_SRVREP_BADCONSIGMENTSTATUS},
      {"missing", 9, KADUCONSIGNMENT_CAST, KADU10_SRVREP_DB_READ_FAILED},
  };
  for (const Case& c : aCases) {
    KADUCONSIGNMENTPUT o = Put(c.nNumber, "ACME", c.nStatus);
    o.record.description[0] = 'X';
    o.record.stamp = Stored(c.nNumber).stamp;
    EXPECT_EQ(pAnna->Call(KADU10_SRVREQ_PUTCONSIGNMENT, BytesOf(o)).oHead.rc, c.nCode) << c.psName;
  }
  EXPECT_EQ(Stored(1).description[0], 't');
  EXPECT_EQ(Mails().size(), nMails);
  EXPECT_EQ(Journal().size(), 2u);
}

TEST_F(ConsignmentRoad, CustomersWithoutAccessAreNeitherShownNorChanged) {
  auto pAnna = LogOn("anna");
  ASSERT_EQ(Add(*pAnna, Put(0, "ACME", 0)), 1u);
  ASSERT_EQ(Add(*pAnna, Put(0, "BCDE", 0)), 2u);
  ASSERT_EQ(Add(*pAnna, Put(0, "ZZZZ", 0)), 3u);
  const KADUCONSIGNMENT oBefore = Stored(1);

  // carl may write BCDE, so the request passes; the stored ACME he only reads.
  auto pCarl = LogOn("carl");
  KADUCONSIGNMENTPUT oMove = Put(1, "BCDE", KADUCONSIGNMENT_CAST);
  oMove.record.stamp = oBefore.stamp;
  EXPECT_EQ(pCarl->Call(KADU10_SRVREQ_PUTCONSIGNMENT, BytesOf(oMove)).oHead.rc, KADU10_SRVREP_AUTH_FAILED);
  EXPECT_EQ(BytesOf(Stored(1)), BytesOf(oBefore));
  // A session that may write both customers may move it.
  ASSERT_EQ(pAnna->Call(KADU10_SRVREQ_PUTCONSIGNMENT, BytesOf(oMove)).oHead.rc, 0);
  EXPECT_EQ(std::string(Stored(1).customerID, 4), "BCDE");

  auto pDora = LogOn("dora");
  const tcptest::Reply rRefused = pDora->Call(KADU10_SRVREQ_GETCONSIGNMENT, BytesOf(htole32(3u)));
  EXPECT_EQ(rRefused.oHead.rc, KADU10_SRVREP_AUTH_FAILED);
  EXPECT_TRUE(rRefused.aPayload.empty());
  const tcptest::Reply rFirst = pDora->Call(KADU10_SRVREQ_GETCONSIGNMENT, BytesOf(htole32(1u)));
  ASSERT_EQ(rFirst.oHead.rc, 0);
  EXPECT_EQ(rFirst.oHead.misc, 3u) << "record 1 tells how many there are";
  EXPECT_EQ(rFirst.aPayload, BytesOf(Stored(1)));
  EXPECT_EQ(pDora->Call(KADU10_SRVREQ_GETCONSIGNMENT, BytesOf(htole32(8u))).oHead.rc, KADU10_SRVREP_DB_READ_FAILED);

  const tcptest::Reply rList = pDora->Call(KADU10_SRVREQ_LISTCONSIGNMENT);
  ASSERT_EQ(rList.oHead.rc, 0);
  EXPECT_EQ(rList.oHead.itemexcluded, 1u);
  ASSERT_EQ(rList.aPayload.size(), 2 * sizeof(KADUCONSIGNMENTITEM));
  KADUCONSIGNMENTITEM aItems[2];
  std::memcpy(aItems, rList.aPayload.data(), sizeof(aItems));
  EXPECT_EQ(aItems[0].number, 1u);
  EXPECT_EQ(std::string(aItems[1].customerID, 4), "BCDE");
  EXPECT_EQ(aItems[0].status, 0x11u << 8 | 0xA9u);
  EXPECT_EQ(aItems[0].time, htole32(86400 * 365));
  EXPECT_EQ(std::string(aItems[0].description), "twelve tapes");
  // dora may read BCDE only: ACME is now BCDE (1), 2 is BCDE, 3 is not hers.
}

}  // namespace
