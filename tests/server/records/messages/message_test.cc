// Server messages on a real database through real sockets: messages put and
// read back, responses asked for by a privileged session and answered by
// their users (once, even when two answers race), the listings each kind of
// session sees, and the count that logon reports.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <thread>

#include "QEL/QELByteOrder.h"
#include "QEL/QELDate.h"
#include "kadu10/KADUMessage.h"
#include "records/messages/KADU10Message.h"
#include "server/user_road.h"

namespace {

using tcptest::Bytes;
using userroad::BytesOf;
using userroad::IDBytes;
using userroad::UserArg;

// The test's privileged session logs on under this name.
constexpr char kAdmin[] = "brindlecot";

// Copies a record from nOffset, or returns a zeroed one when the payload is too short, so short
// replies show as zero fields.
template <class Record>
Record RecordOf(const Bytes& a, size_t nOffset = 0) {
  Record o{};
  if (a.size() >= nOffset + sizeof(o)) std::memcpy(&o, a.data() + nOffset, sizeof(o));
  return o;
}

Bytes Number(uint32_t n) { return BytesOf(htole32(n)); }

// The date's word is stored little-endian, the way Message places it in a record.
QEL_DATE DateIn(int nDays) {
  QEL_DATE o{};
  QELTime2Date(&o, time(nullptr) + nDays * 86400);
  o.nWord = htole32(o.nWord);
  return o;
}

// Number 0 asks the server for a new message; the text is copied without a terminator into the
// zeroed content.
KADUMESSAGEITEM Message(uint32_t nNumber, const char* psText, QEL_DATE oExpiry = {}) {
  KADUMESSAGEITEM o{};
  o.number = htole32(nNumber);
  o.message.expiry = oExpiry;
  std::memcpy(o.message.content, psText, strlen(psText));
  return o;
}

// reserved is set to a marker so a later read can show the server keeps that field unchanged.
KADUMESSAGERESPONSEPUT Response(uint32_t nMessage, const char* psUserID, uint32_t nAnswer) {
  KADUMESSAGERESPONSEPUT o{};
  o.key.number = htole32(nMessage);
  std::memcpy(o.key.userid, psUserID, strnlen(psUserID, sizeof(o.key.userid)));
  o.response.reserved = htole32(0xABCD);
  o.response.answer = htole32(nAnswer);
  return o;
}

KADUMESSAGERESPONSEKEY Key(uint32_t nMessage, const char* psUserID) { return Response(nMessage, psUserID, 0).key; }

class Messages : public userroad::Road {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Road::SetUp());
    ASSERT_EQ(KADU10MessageControl_Init(&core()->oMessage, &core()->oDB), 1);
    ASSERT_NO_FATAL_FAILURE(Store(UserArg("anna", "OPS", 3)));
    ASSERT_NO_FATAL_FAILURE(Store(UserArg("bert", "OPS", 3)));
    pAdmin_ = LogOn(kAdmin);
  }
  void TearDown() override {
    pAdmin_.reset();
    Road::TearDown();
    core()->oMessage.term(&core()->oMessage);
  }
  KADU10MESSAGE_CONTROL* area() { return &core()->oMessage; }

  // A new message by the administrator; its number.
  uint32_t Post(const char* psText, QEL_DATE oExpiry = {}) {
    tcptest::Reply r = pAdmin_->Call(KADU10_SRVREQ_PUTMESSAGEDETAIL, BytesOf(Message(0, psText, oExpiry)));
    EXPECT_EQ(r.oHead.rc, 0);
    return r.oHead.misc;
  }
  // The administrator puts a response with answer 0 for the named user, which leaves that user
  // owing an answer.
  uint8_t Ask(uint32_t nMessage, const char* psUserID) {
    return pAdmin_->Code(KADU10_SRVREQ_PUTMESSAGERESPONSE, BytesOf(Response(nMessage, psUserID, 0)));
  }
  // Splits the payload into whole items; any trailing partial item is ignored.
  std::vector<KADUMESSAGEITEM> List(userroad::Client& o) {
    tcptest::Reply r = o.Call(KADU10_SRVREQ_LISTMESSAGEDETAIL);
    EXPECT_EQ(r.oHead.rc, 0);
    std::vector<KADUMESSAGEITEM> a;
    for (size_t i = 0; i + sizeof(KADUMESSAGEITEM) <= r.aPayload.size(); i += sizeof(KADUMESSAGEITEM))
      a.push_back(RecordOf<KADUMESSAGEITEM>(r.aPayload, i));
    return a;
  }

  std::unique_ptr<userroad::Client> pAdmin_;
};

TEST(MessageLive, ExpiryDateDecides) {
  const time_t tNow = time(nullptr);
  QEL_DATE oToday{};
  QELTime2Date(&oToday, tNow);
  const time_t tToday = QELDate(&oToday);
  const QEL_DATE oStoredToday{htole32(oToday.nWord)};
  // A zero date never expires, and a date without QEL_DATE_VALID counts as none, still live 400
  // days on.
  EXPECT_TRUE(KADU10Message_IsLive(QEL_DATE{}, tNow)) << "no date: never expires";
  EXPECT_TRUE(KADU10Message_IsLive(QEL_DATE{htole32(oToday.nWord & ~QEL_DATE_VALID)}, tNow + 86400 * 400));
  // A message dated today is live up to the second before QELDate gives for that date, and not
  // from then on.
  EXPECT_TRUE(KADU10Message_IsLive(oStoredToday, tToday - 1));
  EXPECT_FALSE(KADU10Message_IsLive(oStoredToday, tToday));
  EXPECT_TRUE(KADU10Message_IsLive(DateIn(2), tNow));
  EXPECT_FALSE(KADU10Message_IsLive(DateIn(-2), tNow));
}

TEST_F(Messages, PutAppendsUpdatesAndRefusesStaleOrIdenticalRecords) {
  // On a fresh database messages are numbered from 1.
  EXPECT_EQ(Post("first"), 1u);
  EXPECT_EQ(Post("second"), 2u);
  tcptest::Reply r = pAdmin_->Call(KADU10_SRVREQ_GETMESSAGEDETAIL, Number(2));
  ASSERT_EQ(r.oHead.rc, 0);
  ASSERT_EQ(r.aPayload.size(), sizeof(KADUMESSAGE));
  KADUMESSAGEITEM oItem{htole32(2), RecordOf<KADUMESSAGE>(r.aPayload)};
  EXPECT_STREQ(reinterpret_cast<const char*>(oItem.message.content), "second");
  EXPECT_EQ(std::string(oItem.message.stamp.userid), kAdmin);

  // The record read back unchanged gives NO_CHANGE; with an older stamp (tv_sec 1000) it gives
  // UPDATE_OLD; an edit keeping the current stamp is stored.
  EXPECT_EQ(pAdmin_->Code(KADU10_SRVREQ_PUTMESSAGEDETAIL, BytesOf(oItem)), KADU10_SRVREP_NO_CHANGE);
  KADUMESSAGEITEM oStale = oItem;
  std::memcpy(oStale.message.content, "stale", 6);
  oStale.message.stamp.time.tv_sec = htole32(1000);
  EXPECT_EQ(pAdmin_->Code(KADU10_SRVREQ_PUTMESSAGEDETAIL, BytesOf(oStale)), KADU10_SRVREP_REQUEST_UPDATE_OLD);
  std::memcpy(oItem.message.content, "edited", 7);
  EXPECT_EQ(pAdmin_->Code(KADU10_SRVREQ_PUTMESSAGEDETAIL, BytesOf(oItem)), 0);
  r = pAdmin_->Call(KADU10_SRVREQ_GETMESSAGEDETAIL, Number(2));
  EXPECT_STREQ(reinterpret_cast<const char*>(RecordOf<KADUMESSAGE>(r.aPayload).content), "edited");

  // Message 9 was never made, so both putting and getting it fail the read.
  EXPECT_EQ(pAdmin_->Code(KADU10_SRVREQ_PUTMESSAGEDETAIL, BytesOf(Message(9, "none"))), KADU10_SRVREP_DB_READ_FAILED);
  EXPECT_EQ(pAdmin_->Code(KADU10_SRVREQ_GETMESSAGEDETAIL, Number(9)), KADU10_SRVREP_DB_READ_FAILED);
  // anna is not privileged, so she may neither put nor read message details.
  auto pAnna = LogOn("anna");
  EXPECT_EQ(pAnna->Code(KADU10_SRVREQ_PUTMESSAGEDETAIL, BytesOf(Message(0, "x"))), KADU10_SRVREP_SECURITY_VIOLATION);
  EXPECT_EQ(pAnna->Code(KADU10_SRVREQ_GETMESSAGEDETAIL, Number(1)), KADU10_SRVREP_SECURITY_VIOLATION);
}

TEST_F(Messages, CountIsOfLivePendingResponsesOfExistingMessages) {
  const uint32_t nLive = Post("live");
  const uint32_t nForever = Post("forever");
  const uint32_t nExpired = Post("expired", DateIn(-1));
  // Message 77 does not exist, so its response, like the expired one, is left out of the count.
  for (uint32_t n : {nLive, nForever, nExpired, 77u}) EXPECT_EQ(Ask(n, "anna"), 0) << n;
  EXPECT_EQ(Ask(nLive, "bert"), 0);
  // anna is counted for live and forever, 2; bert for live only, 1.
  EXPECT_EQ(area()->checkmessages(area(), "anna"), 2);
  EXPECT_EQ(area()->checkmessages(area(), "bert"), 1);
  EXPECT_EQ(area()->checkmessages(area(), "nobody"), 0);
  auto pAnna = LogOn("anna");
  // The empty User-ID in the key is filled by the server with the session's own user.
  EXPECT_EQ(pAnna->Code(KADU10_SRVREQ_PUTMESSAGERESPONSE, BytesOf(Response(nLive, "", 3))), 0);
  EXPECT_EQ(area()->checkmessages(area(), "anna"), 1);
}

// The count as a walk of every response finds it: the user's responses
// with answer 0 whose message is there and live.
uint8_t Walked(KADU10MESSAGE_CONTROL* p, const char* psUserID) {
  // The User-ID is compared over all 16 NUL-padded bytes, so "ann" never matches "anna".
  char sUser[16] = {};
  std::memcpy(sUser, psUserID, strnlen(psUserID, sizeof(sUser)));
  DBC* pCursor = nullptr;
  // 255 is returned when no cursor can be opened.
  if (p->pResponse->cursor(p->pResponse, nullptr, &pCursor, 0) != 0) return 255;
  uint8_t nCount = 0;
  KADUMESSAGERESPONSEKEY k{};
  KADUMESSAGERESPONSE r{};
  DBT dk{}, dd{};
  dk.data = &k;
  dk.ulen = sizeof(k);
  dk.flags = DB_DBT_USERMEM;
  dd.data = &r;
  dd.ulen = sizeof(r);
  dd.flags = DB_DBT_USERMEM;
  // answer is compared raw with 0, which needs no byte swap.
  while (pCursor->get(pCursor, &dk, &dd, DB_NEXT) == 0)
    if (std::memcmp(k.userid, sUser, sizeof(sUser)) == 0 && r.answer == 0 &&
        KADU10MessageControl_IsMessageLive(p, letoh32(k.number), time(nullptr)))
      ++nCount;
  pCursor->close(pCursor);
  return nCount;
}

// Logon's count, read from the waiting responses alone, is the walk's
// through every kind of change: answers, an answer of 0, a response asked
// again, deleted responses and messages, expired messages, users whose
// User-IDs begin others' or fill all 16 characters.
TEST_F(Messages, TheLogonCountIsTheWalksOfEveryResponse) {
  // Sixteen characters fill the User-ID field with no terminator.
  const std::string sFull = "a234567890123456";
  const char* apUsers[] = {"anna", "ann", "annabelle", sFull.c_str(), "bert", "nobody"};
  const uint32_t nLive = Post("live"), nForever = Post("forever"), nExpired = Post("expired", DateIn(-1));
  const uint32_t nDoomed = Post("deleted later"), nLater = Post("later");
  auto pAnna = LogOn("anna");
  auto Answer = [&](uint32_t n, uint32_t nAnswer) {
    EXPECT_EQ(pAnna->Code(KADU10_SRVREQ_PUTMESSAGERESPONSE, BytesOf(Response(n, "", nAnswer))), 0);
  };
  struct Step {
    const char* psWhat;
    std::function<void()> run;
  };
  const Step aSteps[] = {
      {"everyone asked everything",
       [&] {
         for (uint32_t n : {nLive, nForever, nExpired, nDoomed, nLater, 77u})
           for (const char* ps : apUsers)
             if (std::string(ps) != "nobody") {
               EXPECT_EQ(Ask(n, ps), 0) << ps << " " << n;
             }
       }},
      {"anna answers two",
       [&] {
         Answer(nLive, 3);
         Answer(nForever, 1);
       }},
      {"anna answers 0, still waiting", [&] { Answer(nLater, 0); }},
      {"anna asked again after her answer", [&] { EXPECT_EQ(Ask(nLive, "anna"), 0); }},
      {"an answer stored for the full User-ID",
       [&] {
         // The administrator may store an answer on behalf of any user.
         EXPECT_EQ(pAdmin_->Code(KADU10_SRVREQ_PUTMESSAGERESPONSE, BytesOf(Response(nLater, sFull.c_str(), 9))), 0);
       }},
      {"ann's responses deleted",
       [&] {
         for (uint32_t n : {nLive, nDoomed})
           EXPECT_EQ(pAdmin_->Code(KADU10_SRVREQ_DELETEMESSAGERESPONSE, BytesOf(Key(n, "ann"))), 0);
       }},
      {"a message deleted",
       [&] {
         db_recno_t n = nDoomed;
         DBT k{};
         k.data = &n;
         k.size = sizeof(n);
         // The message goes while its responses stay, so the count must skip responses whose
         // message is gone.
         ASSERT_EQ(area()->pMessage->del(area()->pMessage, nullptr, &k, DB_AUTO_COMMIT), 0);
       }},
  };
  for (const Step& o : aSteps) {
    SCOPED_TRACE(o.psWhat);
    ASSERT_NO_FATAL_FAILURE(o.run());
    // After each step every user's count must match the walk's.
    for (const char* ps : apUsers) EXPECT_EQ(area()->checkmessages(area(), ps), Walked(area(), ps)) << ps;
  }
  // anna at the end: live (asked again) and later (answered 0).
  EXPECT_EQ(area()->checkmessages(area(), "anna"), 2);
}

TEST_F(Messages, ThreeHundredPendingCountModulo256) {
  DB* pMessages = area()->pMessage;
  DB* pResponses = area()->pResponse;
  DB_ENV* pEnv = core()->oDB.pEnv;
  DB_TXN* pTxn = nullptr;
  ASSERT_EQ(pEnv->txn_begin(pEnv, nullptr, &pTxn, 0), 0);
  for (int i = 0; i < 300; ++i) {
    KADUMESSAGE oMessage{};
    db_recno_t nRecord = 0;
    DBT k{}, d{};
    k.data = &nRecord;
    k.ulen = sizeof(nRecord);
    k.flags = DB_DBT_USERMEM;
    d.data = &oMessage;
    d.size = sizeof(oMessage);
    // DB_APPEND writes the new record number back into nRecord, which keys that message's
    // response.
    ASSERT_EQ(pMessages->put(pMessages, pTxn, &k, &d, DB_APPEND), 0);
    KADUMESSAGERESPONSEPUT o = Response(nRecord, "anna", 0);
    DBT rk{}, rd{};
    rk.data = &o.key;
    rk.size = sizeof(o.key);
    rd.data = &o.response;
    rd.size = sizeof(o.response);
    ASSERT_EQ(pResponses->put(pResponses, pTxn, &rk, &rd, 0), 0);
  }
  ASSERT_EQ(pTxn->commit(pTxn, 0), 0);
  // The count is a uint8_t, so 300 pending responses read as 300 - 256 = 44.
  EXPECT_EQ(area()->checkmessages(area(), "anna"), 44);
}

TEST_F(Messages, AUserAnswersOnceAndAnAnswerOfZeroStaysPending) {
  const uint32_t n = Post("please answer");
  auto pAnna = LogOn("anna");
  // A user nobody has asked has no response to answer.
  EXPECT_EQ(pAnna->Code(KADU10_SRVREQ_PUTMESSAGERESPONSE, BytesOf(Response(n, "", 0))), KADU10_SRVREP_AUTH_FAILED)
      << "nobody asked anna yet";
  ASSERT_EQ(Ask(n, "anna"), 0);
  EXPECT_EQ(pAnna->Code(KADU10_SRVREQ_PUTMESSAGERESPONSE, BytesOf(Response(n, "", 0))), 0);
  // An answer of 0 is stored but leaves the response pending.
  EXPECT_EQ(area()->checkuserresponse(area(), n, "anna"), 1);
  // The key names bert, but anna answers only for herself.
  EXPECT_EQ(pAnna->Code(KADU10_SRVREQ_PUTMESSAGERESPONSE, BytesOf(Response(n, "bert", 4))), 0);
  // Once anna's answer is non-zero, a further answer is refused.
  EXPECT_EQ(pAnna->Code(KADU10_SRVREQ_PUTMESSAGERESPONSE, BytesOf(Response(n, "", 5))), KADU10_SRVREP_AUTH_FAILED);

  tcptest::Reply r = pAdmin_->Call(KADU10_SRVREQ_GETMESSAGERESPONSE, BytesOf(Key(n, "anna")));
  ASSERT_EQ(r.oHead.rc, 0);
  const KADUMESSAGERESPONSE o = RecordOf<KADUMESSAGERESPONSE>(r.aPayload);
  // The stored record keeps 4 from the key naming bert, the marker in reserved, and anna's stamp.
  EXPECT_EQ(letoh32(o.answer), 4u);
  EXPECT_EQ(letoh32(o.reserved), 0xABCDu);
  EXPECT_EQ(std::string(o.stamp.userid), "anna");
  EXPECT_EQ(pAdmin_->Code(KADU10_SRVREQ_GETMESSAGERESPONSE, BytesOf(Key(n, "bert"))), KADU10_SRVREP_DB_READ_FAILED);
}

TEST_F(Messages, TwoAnswersAtOnceLeaveOne) {
  const uint32_t n = Post("race");
  auto pFirst = LogOn("anna");
  auto pSecond = LogOn("anna");
  for (uint32_t nRound = 1; nRound <= 10; ++nRound) {
    // Each round asks again, so the response is pending before the two answers start.
    ASSERT_EQ(Ask(n, "anna"), 0);
    std::atomic<int> nReady{0};
    uint8_t aCodes[2] = {};
    auto answer = [&](userroad::Client* p, int i) {
      // Both threads spin until each is ready, so their requests go out as close together as
      // possible.
      ++nReady;
      while (nReady.load() < 2) std::this_thread::yield();
      aCodes[i] = p->Code(KADU10_SRVREQ_PUTMESSAGERESPONSE, BytesOf(Response(n, "", 10 + i)));
    };
    std::thread a(answer, pFirst.get(), 0), b(answer, pSecond.get(), 1);
    a.join();
    b.join();
    // Exactly one answer is accepted and the other refused.
    EXPECT_EQ((aCodes[0] == 0) + (aCodes[1] == 0), 1) << "round " << nRound;
    EXPECT_EQ((aCodes[0] == KADU10_SRVREP_AUTH_FAILED) + (aCodes[1] == KADU10_SRVREP_AUTH_FAILED), 1);
  }
}

TEST_F(Messages, ListingsShowEachSessionWhatConcernsIt) {
  const uint32_t nMine = Post("for anna");
  const uint32_t nOld = Post("expired", DateIn(-1));
  const uint32_t nBerts = Post("for bert");
  const uint32_t nAnswered = Post("answered");
  ASSERT_EQ(Ask(nMine, "anna"), 0);
  ASSERT_EQ(Ask(nOld, "anna"), 0);
  ASSERT_EQ(Ask(nBerts, "bert"), 0);
  ASSERT_EQ(Ask(nAnswered, "anna"), 0);
  ASSERT_EQ(Ask(nAnswered, "bert"), 0);
  auto pAnna = LogOn("anna");
  ASSERT_EQ(pAnna->Code(KADU10_SRVREQ_PUTMESSAGERESPONSE, BytesOf(Response(nAnswered, "", 1))), 0);

  const auto aAnna = List(*pAnna);
  // anna sees only nMine: nOld has expired, nBerts is not hers, nAnswered she has answered.
  ASSERT_EQ(aAnna.size(), 1u);
  EXPECT_EQ(letoh32(aAnna[0].number), nMine);
  EXPECT_EQ(letoh32(aAnna[0].message.flags) & KADUMESSAGE_FLAG_HIDDEN, 0u);
  EXPECT_EQ(aAnna[0].message.responses, 0u) << "counts are for privileged sessions";

  // The administrator owes no answer itself: every message is flagged.
  ASSERT_EQ(Ask(nMine, ""), 0);
  const auto aAll = List(*pAdmin_);
  ASSERT_EQ(aAll.size(), 4u);
  struct Expected {
    uint32_t nNumber, nResponses, nAnswered;
    bool bHidden;
  };
  const Expected aExpected[] = {
      {nMine, 2, 0, false}, {nOld, 1, 0, true}, {nBerts, 1, 0, true}, {nAnswered, 2, 1, true}};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(letoh32(aAll[i].number), aExpected[i].nNumber);
    EXPECT_EQ(letoh32(aAll[i].message.responses), aExpected[i].nResponses);
    EXPECT_EQ(letoh32(aAll[i].message.answered), aExpected[i].nAnswered);
    EXPECT_EQ((letoh32(aAll[i].message.flags) & KADUMESSAGE_FLAG_HIDDEN) != 0, aExpected[i].bHidden);
  }
}

TEST_F(Messages, ResponsesListInUserOrderAndDeleteAnswers27WhenMissing) {
  const uint32_t n = Post("to all");
  const uint32_t nOther = Post("other");
  // Asked in the order zed, anna, mia, yet listed in User-ID order.
  for (const char* ps : {"zed", "anna", "mia"}) ASSERT_EQ(Ask(n, ps), 0);
  ASSERT_EQ(Ask(nOther, "bert"), 0);
  tcptest::Reply r = pAdmin_->Call(KADU10_SRVREQ_LISTMESSAGERESPONSE, Number(n));
  ASSERT_EQ(r.oHead.rc, 0);
  ASSERT_EQ(r.aPayload.size(), 3 * sizeof(KADUMESSAGERESPONSEITEM));
  const char* apOrder[] = {"anna", "mia", "zed"};
  for (size_t i = 0; i < 3; ++i)
    EXPECT_EQ(std::string(RecordOf<KADUMESSAGERESPONSEITEM>(r.aPayload, i * 60).userid), apOrder[i]);

  EXPECT_EQ(pAdmin_->Code(KADU10_SRVREQ_DELETEMESSAGERESPONSE, BytesOf(Key(n, "mia"))), 0);
  // Deleting a response a second time fails the write, since nothing is left to delete.
  EXPECT_EQ(pAdmin_->Code(KADU10_SRVREQ_DELETEMESSAGERESPONSE, BytesOf(Key(n, "mia"))), KADU10_SRVREP_DB_WRITE_FAILED);
  EXPECT_EQ(area()->checkmessages(area(), "mia"), 0) << "the index follows the delete";
  r = pAdmin_->Call(KADU10_SRVREQ_LISTMESSAGERESPONSE, Number(n));
  EXPECT_EQ(r.aPayload.size(), 2 * sizeof(KADUMESSAGERESPONSEITEM));
  auto pAnna = LogOn("anna");
  // Listing and deleting responses are privileged, even for anna's own response.
  EXPECT_EQ(pAnna->Code(KADU10_SRVREQ_LISTMESSAGERESPONSE, Number(n)), KADU10_SRVREP_SECURITY_VIOLATION);
  EXPECT_EQ(pAnna->Code(KADU10_SRVREQ_DELETEMESSAGERESPONSE, BytesOf(Key(n, "anna"))),
            KADU10_SRVREP_SECURITY_VIOLATION);
}

TEST_F(Messages, ABrokenMessageListAnswers56WithoutItems) {
  ASSERT_EQ(Ask(Post("one"), "anna"), 0);
  // Response keys do not fit a message walk's key buffer: the step fails.
  DB* pSaved = area()->pMessage;
  // The message cursor now walks response records, whose keys overrun its buffer; the handle is
  // restored before any assertion so TearDown closes the right database.
  area()->pMessage = area()->pResponse;
  tcptest::Reply r = pAdmin_->Call(KADU10_SRVREQ_LISTMESSAGEDETAIL);
  area()->pMessage = pSaved;
  // The failure code comes back with no partial items in the payload.
  EXPECT_EQ(r.oHead.rc, KADU10_SRVREP_DB_CURSOR_FAILED);
  EXPECT_TRUE(r.aPayload.empty());
}

}  // namespace

// A read-only site refuses every message write untried, with the read-only
// error in the feedback byte, and keeps what it replicated.
TEST_F(Messages, AReadOnlySiteRefusesMessageWrites) {
  const uint32_t n = Post("stored before");
  ASSERT_EQ(Ask(n, "anna"), 0);
  // The area is reopened on a database flagged read-only with no associate flags, so it starts as
  // a read-only site would.
  area()->term(area());
  core()->oDB.nFlags |= KADU10DB_FLAG_READONLY;
  core()->oDB.nAssociateFlags = 0;
  ASSERT_EQ(KADU10MessageControl_Init(area(), &core()->oDB), 1);
  struct Case {
    uint8_t nCode;
    Bytes aArg;
  };
  const Case aCases[] = {{KADU10_SRVREQ_PUTMESSAGEDETAIL, BytesOf(Message(0, "new"))},
                         {KADU10_SRVREQ_PUTMESSAGERESPONSE, BytesOf(Response(n, "bert", 0))},
                         {KADU10_SRVREQ_DELETEMESSAGERESPONSE, BytesOf(Key(n, "anna"))}};
  for (const Case& c : aCases) {
    tcptest::Reply r = pAdmin_->Call(c.nCode, c.aArg);
    // Each write is refused before it is tried, with the read-only error in feedback.
    EXPECT_EQ(r.oHead.rc, KADU10_SRVREP_DB_WRITE_FAILED) << int{c.nCode};
    EXPECT_EQ(r.oHead.feedback, KADU10DB_READONLY_ERROR) << int{c.nCode};
  }
  EXPECT_EQ(pAdmin_->Code(KADU10_SRVREQ_GETMESSAGERESPONSE, BytesOf(Key(n, "anna"))), 0) << "still there";
  // bert's response was refused, so reading it fails; the listing still holds the one stored
  // message.
  EXPECT_EQ(pAdmin_->Code(KADU10_SRVREQ_GETMESSAGERESPONSE, BytesOf(Key(n, "bert"))), KADU10_SRVREP_DB_READ_FAILED);
  EXPECT_EQ(List(*pAdmin_).size(), 1u);
}
