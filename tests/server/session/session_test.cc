// The road of one request through a real TCP server on loopback: accept
// callback, session slots, dispatch, statistics, time-outs, close-all and
// disconnect. The core is the server's, without a database.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "KADU10Core.h"
#include "QEL/QELArray.h"
#include "kadu10/KADU10Codes.h"
#include "kadu10/KADU10StatData.h"
#include "libqel/tcp_test_support.h"
#include "process/KADU10Registrations.h"
#include "process/KADU10Server.h"
#include "session/KADU10ServerRequests.h"
#include "session/KADU10Thread.h"

namespace {

using tcptest::Bytes;
using tcptest::Raw;
using tcptest::ReadReply;
using tcptest::Request;
using tcptest::WaitFor;

constexpr uint8_t kAnswer = 200;   // test handler: answers 3 items of 8 bytes, code 5
constexpr uint8_t kLogOn = 201;    // test handler: marks the session logged on as "tester"
constexpr uint8_t kSerialA = 202;  // test handlers with a Customer-ID offset
constexpr uint8_t kSerialB = 203;
constexpr uint8_t kParallelA = 204;  // test handlers without one
constexpr uint8_t kParallelB = 205;
constexpr uint8_t kBlock = 206;  // test handler that waits for the test's go
constexpr uint8_t kList = 207;   // answers an array of 4 items through the list reply

// Journal records written by the road (LOGOUT), kept by a fake journal.
std::mutex g_oJournalLock;
// Written by connection threads as sessions end and read by the tests, so every access takes
// g_oJournalLock.
std::vector<std::pair<uint16_t, KADU10STATLOGOUT>> g_oJournal;

// Set: the fake journal waits for the test's go (see Block) before writing.
std::atomic<bool> g_bJournalBlocks{false};
// Set just before the fake journal starts waiting, so a test knows a logout write is in progress
// before it checks the handler gate.
std::atomic<bool> g_bJournalEntered{false};
void WaitForGo();

// Installed as oJournal.write in SetUp and always returns 0. Only LOGOUT payloads are copied;
// other record types are kept with a zeroed record.
int FakeJournal(KADU10JOURNAL_CONTROL*, uint16_t nType, const void* pPayload, DB_TXN*) {
  if (g_bJournalBlocks) {
    g_bJournalEntered = true;
    WaitForGo();
  }
  std::lock_guard<std::mutex> g(g_oJournalLock);
  KADU10STATLOGOUT o{};
  if (nType == KADU10_STATTYPE_LOGOUT) std::memcpy(&o, pPayload, sizeof(o));
  g_oJournal.emplace_back(nType, o);
  return 0;
}

// Reply code 5 is not 0, so each call counts as an error in the statistics; 3 items of 8 bytes
// make 24 reply bytes per call.
void Answer(KADU10CORE_CONTROL*, QELTCP_REQUEST*, KADU10SESSION* s) { s->getreplyarea(s, 3, 8, 5, "Answer"); }

// The six letters are what CountLoggedOn looks for, and the logged-on flag makes the session write
// a LOGOUT record when it ends.
void LogOn(KADU10CORE_CONTROL*, QELTCP_REQUEST*, KADU10SESSION* s) {
  std::memcpy(s->oLogon.userid, "tester", 6);
  s->nFlags |= KADU10SESSION_FLAG_LOGGEDON;
  s->getreplyarea(s, 0, 0, 0, "LogOn");
}

// Concurrency probe of the serialising lock.
std::atomic<int> g_nInside{0};
// Highest number of Busy handlers seen running at the same time.
std::atomic<int> g_nMaxInside{0};
// How many handlers the case expects inside at once: where two may run
// together, each waits (bounded) for the other, so a loaded machine that
// starts them apart cannot make them miss each other.
std::atomic<int> g_nWantInside{1};
void Busy(KADU10CORE_CONTROL*, QELTCP_REQUEST*, KADU10SESSION* s) {
  // On failure compare_exchange_weak reloads nMax, so the loop ends once the recorded peak is at
  // least n.
  const int n = ++g_nInside;
  int nMax = g_nMaxInside.load();
  while (n > nMax && !g_nMaxInside.compare_exchange_weak(nMax, n)) {
  }
  // The wait ends when both handlers have been seen together or after 10 seconds, so a serialised
  // pair cannot hang the test.
  if (g_nWantInside.load() > 1) {
    const auto tUntil = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (g_nMaxInside.load() < g_nWantInside.load() && std::chrono::steady_clock::now() < tUntil)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  } else {
    // A single expected handler holds its place for 150 ms, long enough for a second, unserialised
    // handler to overlap and raise the peak to 2.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  // The count drops before the reply is asked for, so it is back to 0 by the time the client reads
  // the reply.
  --g_nInside;
  s->getreplyarea(s, 0, 0, 0, "Busy");
}

std::mutex g_oGoLock;
std::condition_variable g_oGo;
// Set under g_oGoLock by TearDown or the test to release every waiting handler and the fake
// journal.
bool g_bGo = false;
std::atomic<bool> g_bBlocked{false};
// The wait is bounded at 10 seconds so a failed test that never gives the go cannot block its
// connection threads for ever.
void WaitForGo() {
  std::unique_lock<std::mutex> g(g_oGoLock);
  g_oGo.wait_for(g, std::chrono::seconds(10), [] { return g_bGo; });
}
void Block(KADU10CORE_CONTROL*, QELTCP_REQUEST*, KADU10SESSION* s) {
  // Set before waiting so the test knows a handler is running inside the gate.
  g_bBlocked = true;
  WaitForGo();
  s->getreplyarea(s, 0, 0, 0, "Block");
}

void List(KADU10CORE_CONTROL*, QELTCP_REQUEST*, KADU10SESSION* s) {
  QELARRAY_CONTROL oArray;
  // Items are 2 bytes wide; the four values 1 to 4 are appended and the whole array becomes the
  // reply through getreplyarea2.
  QELArray_Init(&oArray, 2, 1, 1, 0, 0);
  for (uint16_t i = 1; i <= 4; ++i) oArray.append(&oArray, &i, "List", __LINE__);
  s->getreplyarea2(s, &oArray, 0, "List", 1);
}

// Runs the server's own accept path on loopback with a zeroed in-memory core, the server's
// handlers plus the test handlers above, and a fake journal. The server listens on port 0, and the
// port the system picks is read back for the clients.
class SessionRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    // The core is zeroed first so every field that the inits below do not set starts at 0.
    std::memset(p_.get(), 0, sizeof(*p_));
    KADU10CORE_CONTROL* c = p_.get();
    KADU10BPFMap_Init(&c->oBPFMap);
    // The fake journal must be in place before any session can end.
    c->oJournal.write = FakeJournal;
    KADU10ProcedureControl_Init(&c->oProcedure, c);
    KADU10RegisterHandlers(&c->oProcedure);
    KADU10PROCEDURE_CONTROL* r = &c->oProcedure;
    // The arguments after the handler are the argument length, the access bits and the Customer-ID
    // offset, or KADU10PROCEDURE_NOCUSTOMER. ADDVOLUME is registered again after the server's
    // handlers, and a 320-byte request is then answered by Answer with code 5.
    r->regiser(r, KADU10_SRVREQ_ADDVOLUME, Answer, 320, 0, KADU10PROCEDURE_NOCUSTOMER);
    r->regiser(r, kAnswer, Answer, 0, 0, KADU10PROCEDURE_NOCUSTOMER);
    r->regiser(r, kLogOn, LogOn, KADU10PROCEDURE_ANYLENGTH, 0, KADU10PROCEDURE_NOCUSTOMER);
    r->regiser(r, kSerialA, Busy, 4, 0, 0);
    r->regiser(r, kSerialB, Busy, 4, 0, 0);
    r->regiser(r, kParallelA, Busy, 0, 0, KADU10PROCEDURE_NOCUSTOMER);
    r->regiser(r, kParallelB, Busy, 0, 0, KADU10PROCEDURE_NOCUSTOMER);
    r->regiser(r, kBlock, Block, 0, 0, KADU10PROCEDURE_NOCUSTOMER);
    r->regiser(r, kList, List, 0, 0, KADU10PROCEDURE_NOCUSTOMER);
    KADU10StatsControl_Init(&c->oStats);
    KADU10ThreadControl_Init(&c->oThread, nullptr);
    QELTCPServer_Init(&c->oTCPServer);
    c->oTCPServer.pUser = c;
    // Taken only after every registration above is done.
    c->oTCPServer.nMaxReceive = r->nMaxReceive;
    // start runs the accept loop and blocks, so it needs its own thread.
    accept_ = std::thread([c] { c->oTCPServer.start(&c->oTCPServer, 0, ProcessServerConnection); });
    // The accept thread sets bSocketOK; until then nSocket may not be bound and getsockname would
    // have no port to report.
    ASSERT_TRUE(WaitFor([c] { return __atomic_load_n(&c->oTCPServer.bSocketOK, __ATOMIC_SEQ_CST) != 0; }));
    sockaddr_in oAddr{};
    socklen_t n = sizeof(oAddr);
    getsockname(c->oTCPServer.nSocket, reinterpret_cast<sockaddr*>(&oAddr), &n);
    nPort_ = ntohs(oAddr.sin_port);
    // The journal is global, so records from an earlier test are cleared.
    std::lock_guard<std::mutex> g(g_oJournalLock);
    g_oJournal.clear();
  }

  void TearDown() override {
    KADU10CORE_CONTROL* c = p_.get();
    {
      // Release every blocked handler and journal write first, or CloseAll and the wait for free
      // slots below could stall behind them.
      std::lock_guard<std::mutex> g(g_oGoLock);
      g_bGo = true;
    }
    g_oGo.notify_all();
    KADU10ThreadControl_CloseAll(&c->oThread);
    c->oTCPServer.stop(&c->oTCPServer);
    if (accept_.joinable()) accept_.join();
    // The lock's count at 0 is the number of slots in use, as InUse reads it; every connection
    // thread must have freed its slot before term.
    EXPECT_TRUE(WaitFor([c] { return c->oThread.oLock.count(&c->oThread.oLock, 0) == 0; }))
        << "every connection thread released its slot";
    c->oTCPServer.term(&c->oTCPServer);
    KADU10BPFMap_Term(&c->oBPFMap);
    // Reset the globals so the next test starts with closed gates and no go.
    g_bGo = false;
    g_bBlocked = false;
    g_bJournalBlocks = false;
    g_bJournalEntered = false;
  }

  // One request and its reply on an open connection.
  // Flags 0x6000 as the client API sends them; 0 keeps the reply payload plain.
  tcptest::Reply Call(Raw& o, uint8_t nCode, const Bytes& aArg = {}, uint32_t nFlags = 0x6000) {
    EXPECT_TRUE(o.Send(Request(nCode, 3, nFlags, aArg)));
    return ReadReply(o);
  }

  KADU10THREAD_SLOT* SlotInUse(uint32_t nIndex) {
    KADU10THREAD_SLOT* pSlot = &p_->oThread.aSlots[nIndex];
    // The slot's flags change in its thread as the session ends.
    return (__atomic_load_n(&pSlot->nSlotFlags, __ATOMIC_SEQ_CST) & KADU10THREAD_SLOT_INUSE) ? pSlot : nullptr;
  }

  uint32_t InUse() { return p_->oThread.oLock.count(&p_->oThread.oLock, 0); }

  std::unique_ptr<KADU10CORE_CONTROL> p_ = std::make_unique<KADU10CORE_CONTROL>();
  std::thread accept_;
  uint16_t nPort_ = 0;
};

}  // namespace

TEST_F(SessionRoad, PingReplyIsExact) {
  Raw o(nPort_);
  ASSERT_TRUE(o.Connected());
  ASSERT_TRUE(o.Send(Request(KADU10_SRVREQ_PING, 3, 0x6000)));
  const Bytes aReply = o.Read(QELTCP_REPLY_WIRE);
  Bytes aExpected(QELTCP_REPLY_WIRE, 0);
  // Every byte of the reply head is 0 except these two.
  aExpected[3] = 44;
  aExpected[7] = 4;
  EXPECT_EQ(aReply, aExpected);
}

TEST_F(SessionRoad, UnregisteredCodeGets1AndTheConnectionStays) {
  Raw o(nPort_);
  // Code 16 has no handler: the reply is the unknown-command code, the connection stays open for
  // the next PING, and no call is counted for 16.
  EXPECT_EQ(Call(o, 16).oHead.rc, KADU10_SRVREP_UNKNOWN_CMD);
  EXPECT_EQ(Call(o, KADU10_SRVREQ_PING).oHead.rc, KADU10_SRVREP_OK);
  EXPECT_EQ(p_->oProcedure.aEntries[16].nCalls, 0u);
}

TEST_F(SessionRoad, WrongLengthGets14WithTheExpectedLength) {
  Raw o(nPort_);
  // 319 bytes are one short of the registered 320; the refusal carries the expected length in
  // misc.
  const tcptest::Reply r = Call(o, KADU10_SRVREQ_ADDVOLUME, Bytes(319, 0));
  EXPECT_EQ(r.oHead.rc, KADU10_SRVREP_INVALID_ARG_LENGTH);
  EXPECT_EQ(r.oHead.misc, 320u);
  EXPECT_EQ(Call(o, KADU10_SRVREQ_PING, Bytes(1, 0)).oHead.misc, 0u) << "PING takes no argument";
  EXPECT_EQ(Call(o, KADU10_SRVREQ_ADDVOLUME, Bytes(320, 0)).oHead.rc, 5) << "the right length reaches the handler";
  EXPECT_EQ(Call(o, kLogOn, Bytes(7, 1)).oHead.rc, 0) << "any length";
}

TEST_F(SessionRoad, StatisticsCountEachHandledRequest) {
  Raw o(nPort_);
  // Three calls of 3 items of 8 bytes give 9 items and 72 reply bytes, and three errors because
  // Answer replies with code 5.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Call(o, kAnswer).oHead.itemcount, 3u);
  Call(o, KADU10_SRVREQ_PING);
  const KADU10PROCEDURE_ENTRY& e = p_->oProcedure.aEntries[kAnswer];
  // The counts are waited for because they may be recorded after the reply has reached the client.
  ASSERT_TRUE(WaitFor([&] { return e.nCalls == 3; }));
  EXPECT_EQ(e.nItems, 9u);
  EXPECT_EQ(e.nReplyBytes, 72u);
  EXPECT_EQ(e.nErrors, 3u);
  EXPECT_GE(e.tLastCall, static_cast<uint32_t>(time(nullptr) - 5));
  EXPECT_EQ(p_->oProcedure.aEntries[KADU10_SRVREQ_PING].nErrors, 0u);
}

TEST_F(SessionRoad, ListReplyCarriesTheArrayItems) {
  Raw o(nPort_);
  // Flags 0 keep the reply payload plain, so the array items can be compared byte for byte.
  const tcptest::Reply r = Call(o, kList, {}, 0);
  EXPECT_EQ(r.oHead.itemcount, 4u);
  EXPECT_EQ(r.oHead.itemlength, 2u);
  EXPECT_EQ(r.aPayload, (Bytes{1, 0, 2, 0, 3, 0, 4, 0}));
}

TEST_F(SessionRoad, BadLengthEndsTheConnectionAndLoopbackIsNotBlocked) {
  Raw o(nPort_);
  ASSERT_EQ(Call(o, KADU10_SRVREQ_PING).oHead.rc, 0);
  Bytes aShort = Request(KADU10_SRVREQ_PING, 3, 0);
  // Overwrites the request's first field, big-endian, with 27; the server then closes the
  // connection instead of answering.
  tcptest::PutBE(aShort, 0, 27);
  ASSERT_TRUE(o.Send(aShort));
  EXPECT_TRUE(o.WaitClosed());
  Raw oNext(nPort_);
  EXPECT_EQ(Call(oNext, KADU10_SRVREQ_PING).oHead.rc, 0) << "a loopback peer gets no block time";
}

TEST_F(SessionRoad, SessionIDAndSlotOfAConnection) {
  Raw o(nPort_);
  Call(o, KADU10_SRVREQ_PING);
  Call(o, KADU10_SRVREQ_PING);
  // The table is fresh, so the only connection is in slot 0.
  KADU10THREAD_SLOT* pSlot = SlotInUse(0);
  ASSERT_NE(pSlot, nullptr);
  // The session ID takes its server part from nServerStart, its client part from the connection's
  // sequence and its transaction part from the request count: 2 after two PINGs.
  p_->nServerStart = 42;
  KADUSESSIONID oID{};
  SetSessionID(pSlot, &oID);
  EXPECT_EQ(oID.server, 42u);
  EXPECT_EQ(oID.client, pSlot->oConnection.nSequence);
  EXPECT_EQ(oID.transaction, 2u);
  EXPECT_EQ(pSlot->oSession.nAddress, htonl(INADDR_LOOPBACK));
}

TEST_F(SessionRoad, LogoutIsJournalledForALoggedOnSession) {
  {
    Raw o(nPort_);
    // A connection that never logs on writes no journal record when it closes.
    Call(o, KADU10_SRVREQ_PING);
  }
  {
    Raw o(nPort_);
    Call(o, kLogOn, Bytes(4, 0));
    Call(o, KADU10_SRVREQ_PING);
    EXPECT_EQ(KADU10ThreadControl_CountLoggedOn(&p_->oThread, "tester"), 1u);
  }
  // Both sessions must have ended before the journal and the statistics are read.
  ASSERT_TRUE(WaitFor([&] { return InUse() == 0; }));
  std::lock_guard<std::mutex> g(g_oJournalLock);
  ASSERT_EQ(g_oJournal.size(), 1u) << "only the logged-on session journals its end";
  EXPECT_EQ(g_oJournal[0].first, KADU10_STATTYPE_LOGOUT);
  EXPECT_EQ(g_oJournal[0].second.requests, 2u);
  // Two request heads plus the 4-byte logon argument.
  EXPECT_EQ(g_oJournal[0].second.received, 2u * QELTCP_REQUEST_WIRE + 4);
  EXPECT_EQ(p_->oStats.nRequests, 3u) << "the traffic of both connections is counted";
}

TEST_F(SessionRoad, DisconnectNeedsTheRightSequence) {
  Raw o(nPort_);
  Call(o, KADU10_SRVREQ_PING);
  KADU10THREAD_SLOT* pSlot = SlotInUse(0);
  ASSERT_NE(pSlot, nullptr);
  const uint32_t nSequence = pSlot->oConnection.nSequence;
  // A wrong sequence, an index out of range and an unused slot each drop nothing and return 0;
  // only slot 0 with its own sequence closes the connection.
  EXPECT_EQ(KADU10ThreadControl_Disconnect(&p_->oThread, 0, nSequence + 1), 0);
  EXPECT_EQ(KADU10ThreadControl_Disconnect(&p_->oThread, 1000, nSequence), 0);
  EXPECT_EQ(KADU10ThreadControl_Disconnect(&p_->oThread, 1, nSequence), 0);
  EXPECT_EQ(Call(o, KADU10_SRVREQ_PING).oHead.rc, 0) << "a stale sequence drops nothing";
  EXPECT_EQ(KADU10ThreadControl_Disconnect(&p_->oThread, 0, nSequence), 1);
  EXPECT_TRUE(o.WaitClosed());
  EXPECT_TRUE(WaitFor([&] { return InUse() == 0; }));
}

TEST_F(SessionRoad, IdleSessionsTimeOutUnlessExempt) {
  Raw oPlain(nPort_);
  Raw oExempt(nPort_);
  Call(oPlain, KADU10_SRVREQ_PING);
  Call(oExempt, KADU10_SRVREQ_PING);
  ASSERT_EQ(InUse(), 2u);
  // Slots are handed out in order, so the second connection is in slot 1.
  p_->oThread.aSlots[1].oSession.aUser[KADU10SESSION_USER_EXEMPT_BYTE] = 1;
  const time_t tLast = p_->oThread.aSlots[0].oConnection.oStats.tLastTime;
  KADU10ThreadControl_TimeoutAt(&p_->oThread, tLast + 600);
  EXPECT_EQ(Call(oPlain, KADU10_SRVREQ_PING).oHead.rc, 0) << "600 seconds is not yet idle";
  // The PING above moved slot 0's last time, so the cut-off is measured from the later of the two.
  const time_t tNow =
      std::max(p_->oThread.aSlots[0].oConnection.oStats.tLastTime, p_->oThread.aSlots[1].oConnection.oStats.tLastTime);
  KADU10ThreadControl_TimeoutAt(&p_->oThread, tNow + 601);
  EXPECT_TRUE(oPlain.WaitClosed());
  EXPECT_EQ(Call(oExempt, KADU10_SRVREQ_PING).oHead.rc, 0) << "an exempt user stays";
  // Far enough ahead that even the exempt session is closed.
  KADU10ThreadControl_TimeoutAt(&p_->oThread, time(nullptr) + 6001);
  EXPECT_TRUE(oExempt.WaitClosed());
}

TEST_F(SessionRoad, CloseAllShutsSessionsAndRefusesNewOnes) {
  Raw o1(nPort_);
  Raw o2(nPort_);
  Call(o1, KADU10_SRVREQ_PING);
  Call(o2, KADU10_SRVREQ_PING);
  // Returns the number of sessions it closed, and 0 on a second call; after it, a new connection
  // is closed without a session.
  EXPECT_EQ(KADU10ThreadControl_CloseAll(&p_->oThread), 2u);
  EXPECT_TRUE(o1.WaitClosed());
  EXPECT_TRUE(o2.WaitClosed());
  ASSERT_TRUE(WaitFor([&] { return InUse() == 0; }));
  EXPECT_EQ(KADU10ThreadControl_CloseAll(&p_->oThread), 0u);
  Raw oLate(nPort_);
  EXPECT_TRUE(oLate.WaitClosed()) << "no session after a stop has begun";
}

TEST_F(SessionRoad, HandlersWithACustomerOffsetRunOneAtATime) {
  // The serial pair has a Customer-ID at offset 0 and is given two different customers, so at most
  // one handler runs at a time. The parallel pair has none, and both run together.
  for (auto [nA, nB, nExpected] : {std::tuple{kSerialA, kSerialB, 1}, std::tuple{kParallelA, kParallelB, 2}}) {
    g_nMaxInside = 0;
    // With 2 wanted, each Busy waits for the other, so a slow start cannot keep the peak at 1.
    g_nWantInside = nExpected;
    Raw oA(nPort_);
    Raw oB(nPort_);
    const Bytes aArgA = nExpected == 1 ? Bytes{'A', 'B', 'C', 'D'} : Bytes{};
    const Bytes aArgB = nExpected == 1 ? Bytes{'W', 'X', 'Y', 'Z'} : Bytes{};
    ASSERT_TRUE(oA.Send(Request(nA, 3, 0, aArgA)));
    ASSERT_TRUE(oB.Send(Request(nB, 3, 0, aArgB)));
    EXPECT_EQ(ReadReply(oA).oHead.rc, 0);
    EXPECT_EQ(ReadReply(oB).oHead.rc, 0);
    EXPECT_EQ(g_nMaxInside.load(), nExpected);
  }
}

TEST_F(SessionRoad, ShutdownWaitsForRunningHandlersAndRunsNoMore) {
  Raw oBusy(nPort_);
  ASSERT_TRUE(oBusy.Send(Request(kBlock, 3, 0)));
  ASSERT_TRUE(WaitFor([] { return g_bBlocked.load(); }));
  // With a handler still blocked the 100 ms wait returns 0, and from then on no new handler
  // starts.
  EXPECT_EQ(KADU10ThreadControl_WaitHandlers(&p_->oThread, 100), 0) << "a handler still runs";
  Raw oLate(nPort_);
  ASSERT_TRUE(oLate.Send(Request(kAnswer, 3, 0)));
  EXPECT_TRUE(oLate.WaitClosed()) << "no handler starts once the gate is closed";
  {
    std::lock_guard<std::mutex> g(g_oGoLock);
    g_bGo = true;
  }
  g_oGo.notify_all();
  // Once the blocked handler is released the wait returns 1, and the late request never reached
  // Answer.
  EXPECT_EQ(KADU10ThreadControl_WaitHandlers(&p_->oThread, 10000), 1);
  EXPECT_EQ(p_->oProcedure.aEntries[kAnswer].nCalls, 0u);
}

// The end of a session journals and counts inside the handler gate: the
// shutdown waits for it, and once the gate is closed a session that ends
// leaves the journal and the statistics alone but still frees its slot.
TEST_F(SessionRoad, EndOfASessionIsInsideTheHandlerGate) {
  // This session logs on first and stays open while the gate is closed.
  auto oLater = std::make_unique<Raw>(nPort_);
  Call(*oLater, kLogOn, Bytes(4, 0));
  g_bJournalBlocks = true;
  {
    Raw o(nPort_);
    Call(o, kLogOn, Bytes(4, 0));
  }
  // The second session has ended and its logout write is now held in the fake journal.
  ASSERT_TRUE(WaitFor([] { return g_bJournalEntered.load(); }));
  EXPECT_EQ(KADU10ThreadControl_WaitHandlers(&p_->oThread, 100), 0) << "the logout is still being written";
  {
    std::lock_guard<std::mutex> g(g_oGoLock);
    g_bGo = true;
  }
  g_oGo.notify_all();
  EXPECT_EQ(KADU10ThreadControl_WaitHandlers(&p_->oThread, 10000), 1);
  // Only the held-open session still has a slot.
  ASSERT_TRUE(WaitFor([&] { return InUse() == 1; }));
  const uint64_t nRequests = p_->oStats.nRequests;
  // The ended session's one request is counted when it ends; the open session's is not yet
  // counted.
  EXPECT_EQ(nRequests, 1u);

  oLater.reset();
  EXPECT_TRUE(WaitFor([&] { return InUse() == 0; })) << "the slot is freed behind a closed gate";
  // The session that ended behind the closed gate adds no requests and no journal record.
  EXPECT_EQ(p_->oStats.nRequests, nRequests);
  std::lock_guard<std::mutex> g(g_oJournalLock);
  EXPECT_EQ(g_oJournal.size(), 1u) << "only the logout that began before the gate closed";
}

TEST_F(SessionRoad, BlankPasswordLogonIsTakenOnceAndOnlyFromLoopback) {
  p_->nFlags |= KADU10CORE_FLAG_BLANKPASSWORD;
  sockaddr_in oRemote{};
  oRemote.sin_family = AF_INET;
  oRemote.sin_addr.s_addr = htonl(0xC0000207);  // 192.0.2.7
  sockaddr_in oLocal = oRemote;
  oLocal.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A peer outside loopback never takes the blank-password logon.
  EXPECT_EQ(KADU10Core_TakeBlankPasswordLogon(p_.get(), &oRemote), 0);
  std::atomic<int> nTaken{0};
  std::vector<std::thread> aThreads;
  // Eight loopback threads race for it; exactly one gets 1, and the core flag is cleared.
  for (int i = 0; i < 8; ++i)
    aThreads.emplace_back([&] { nTaken += KADU10Core_TakeBlankPasswordLogon(p_.get(), &oLocal); });
  for (auto& t : aThreads) t.join();
  EXPECT_EQ(nTaken.load(), 1);
  EXPECT_EQ(p_->nFlags & KADU10CORE_FLAG_BLANKPASSWORD, 0);
}

// The accept thread between taking a slot and filling it: the slot has no
// connection yet (no server, socket 0, last request in 1970). The idle pass,
// a disconnect and the stop pass it by; after the stop it is never filled,
// and the server still ends with every slot released.
TEST_F(SessionRoad, ASlotNotYetFilledIsPassedByAndNeverFilledAfterAStop) {
  KADU10THREAD_CONTROL* t = &p_->oThread;
  // Takes a slot from the test thread, as the accept thread would before filling it.
  KADU10THREAD_SLOT* pSlot = KADU10ThreadControl_Alloc(t);
  ASSERT_NE(pSlot, nullptr);
  // The pass returns 1 but does not mark the unfilled slot closing.
  EXPECT_EQ(KADU10ThreadControl_TimeoutAt(t, time(nullptr) + 2 * KADU10THREAD_IDLE_EXEMPT), 1);
  EXPECT_EQ(pSlot->nSlotFlags & KADU10THREAD_SLOT_CLOSING, 0);
  EXPECT_EQ(KADU10ThreadControl_Disconnect(t, pSlot->nIndex, pSlot->oConnection.nSequence), 0);
  EXPECT_EQ(KADU10ThreadControl_CountLoggedOn(t, ""), 0u);
  EXPECT_EQ(KADU10ThreadControl_CloseAll(t), 0u);
  const QELTCPSERVER_CLIENT oAccepted{};
  // Fill refuses after the stop with 0 and leaves the slot not live; the slot must still be freed.
  EXPECT_EQ(KADU10ThreadControl_Fill(t, pSlot, p_.get(), &oAccepted), 0);
  EXPECT_EQ(pSlot->nSlotFlags & KADU10THREAD_SLOT_LIVE, 0);
  KADU10ThreadControl_Free(t, pSlot);
  Raw oLate(nPort_);
  EXPECT_TRUE(oLate.WaitClosed()) << "no session starts after the stop";
}
