// Deadlocks and lock time-outs: a transaction the operation began is aborted
// and the whole operation redone; a caller's transaction gets the deadlock
// back; a conflict that lasts ends after 100 tries.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "QEL/QELByteOrder.h"
#include "db/KADU10DBRecord.h"
#include "db/KADU10DBRetry.h"
#include "kadu10/KADU10Codes.h"
#include "server/db_home.h"

namespace {

bool IsDeadlockFeedback(uint8_t n) {
  return n == static_cast<uint8_t>(DB_LOCK_DEADLOCK & 0xFF) || n == static_cast<uint8_t>(DB_LOCK_NOTGRANTED & 0xFF);
}

// Lock and transaction time-outs are enforced when Berkeley DB's detector
// runs, which it does at every new lock conflict. In a busy server other
// threads' conflicts keep running it; here a thread of the test does.
class ExpiryDriver {
 public:
  explicit ExpiryDriver(DB_ENV* pEnv)
      : oThread_([this, pEnv] {
          while (!bStop_) {
            pEnv->lock_detect(pEnv, 0, DB_LOCK_EXPIRE, nullptr);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
          }
        }) {}
  ~ExpiryDriver() {
    bStop_ = true;
    oThread_.join();
  }
  ExpiryDriver(const ExpiryDriver&) = delete;
  ExpiryDriver& operator=(const ExpiryDriver&) = delete;

 private:
  std::atomic<bool> bStop_{false};
  std::thread oThread_;
};

class DeadlockTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(oHome_.Open(), 1);
    pDB_ = oHome_.db()->open(oHome_.db(), nullptr, kCustomerRow);
    ASSERT_NE(pDB_, nullptr);
    pSession_ = TestSession::Make(oHome_.core());
  }
  void TearDown() override { KADU10DBClose(pDB_); }

  static std::vector<uint8_t> Record(uint32_t nValue) {
    std::vector<uint8_t> o(kCustomerRecord, 'r');
    std::memset(o.data(), 0, sizeof(KADUUPDATEID));
    const uint32_t nLittle = htole32(nValue);
    std::memcpy(o.data() + 40, &nLittle, sizeof(nLittle));
    return o;
  }
  static uint32_t Value(const std::vector<uint8_t>& o) {
    uint32_t n = 0;
    if (o.size() >= 44) std::memcpy(&n, o.data() + 40, sizeof(n));
    return letoh32(n);
  }

  // Raw put in a transaction of the test's own.
  int Put(DB_TXN* pTxn, const char* psKey, uint32_t nValue) {
    return PutCustomerRecord(pDB_, pTxn, psKey, Record(nValue));
  }

  std::vector<uint8_t> Stored(const char* psKey) {
    std::vector<uint8_t> o;
    GetCustomerRecord(pDB_, psKey, &o);
    return o;
  }

  DB_TXN* Begin() {
    DB_TXN* pTxn = nullptr;
    EXPECT_EQ(oHome_.env()->txn_begin(oHome_.env(), nullptr, &pTxn, 0), 0);
    return pTxn;
  }

  KADU10DB_OPERATION Op(TestSession* pSession, const char* psKey) {
    KADU10DB_OPERATION o = {};
    o.pCore = oHome_.core();
    o.pSession = pSession->session();
    o.nRow = kCustomerRow;
    o.pKey = psKey;
    return o;
  }

  size_t Retries() { return CountLines(oHome_.ErrorFile(), "Retrying after deadlock. Iteration="); }

  OpenHome oHome_;
  DB* pDB_ = nullptr;
  std::unique_ptr<TestSession> pSession_;
};

TEST_F(DeadlockTest, WaitsOutAnotherTransactionByRedoingTheWrite) {
  ASSERT_EQ(Put(nullptr, "C001", 1), 0);
  DB_TXN* pHolder = Begin();
  ASSERT_EQ(Put(pHolder, "C001", 2), 0);  // holds the page until committed

  std::vector<uint8_t> oRecord = Record(3);
  std::vector<uint8_t> oOld(kCustomerRecord);
  KADU10DB_OPERATION o = Op(pSession_.get(), "C001");
  o.oWrite.pRecord = oRecord.data();
  o.oWrite.pOld = oOld.data();
  o.oWrite.nFlags = KADU10DB_WRITE_COMPARE | KADU10DB_WRITE_NOSTAMPCHECK;
  ExpiryDriver oDetector(oHome_.env());
  auto oWrite = std::async(std::launch::async, [&] { return KADU10DBWrite(pDB_, &o); });

  const bool bRetried = WaitFor([&] { return Retries() >= 1; });
  ASSERT_EQ(pHolder->commit(pHolder, 0), 0);
  EXPECT_TRUE(bRetried);
  ASSERT_EQ(oWrite.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(oWrite.get(), 1);
  EXPECT_EQ(pSession_->rc(), 0);
  EXPECT_EQ(Value(oOld), 2u);  // compared against what the other transaction committed
  EXPECT_EQ(Value(Stored("C001")), 3u);
  EXPECT_EQ(CountLineEnds(oHome_.ErrorFile(), "Retrying after deadlock. Iteration=1"), 1u);
}

TEST_F(DeadlockTest, WithoutTimeOutsAWriteWaitsForTheHolder) {
  ASSERT_EQ(Put(nullptr, "C001", 1), 0);
  DB_TXN* pHolder = Begin();
  ASSERT_EQ(Put(pHolder, "C001", 2), 0);
  std::vector<uint8_t> oRecord = Record(3);
  std::vector<uint8_t> oOld(kCustomerRecord);
  KADU10DB_OPERATION o = Op(pSession_.get(), "C001");
  o.oWrite.pRecord = oRecord.data();
  o.oWrite.pOld = oOld.data();
  o.oWrite.nFlags = KADU10DB_WRITE_COMPARE | KADU10DB_WRITE_NOSTAMPCHECK;
  auto oWrite = std::async(std::launch::async, [&] { return KADU10DBWrite(pDB_, &o); });
  EXPECT_EQ(oWrite.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  ASSERT_EQ(pHolder->commit(pHolder, 0), 0);
  ASSERT_EQ(oWrite.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(oWrite.get(), 1);
  EXPECT_EQ(Value(Stored("C001")), 3u);
}

// Exits that report a deadlock of their own Berkeley DB call once.
struct ExitCounts {
  int nBefore = 0;
  int nAfter = 0;
  bool bDeadlockDone = false;
};
uint32_t CountBefore(KADU10DB_EXIT* p) {
  ++static_cast<ExitCounts*>(p->pContext1)->nBefore;
  return 0;
}
uint32_t DeadlockOnceAfter(KADU10DB_EXIT* p) {
  auto* pCounts = static_cast<ExitCounts*>(p->pContext1);
  ++pCounts->nAfter;
  if (!pCounts->bDeadlockDone) {
    pCounts->bDeadlockDone = true;
    p->nDBResult = DB_LOCK_DEADLOCK;
    return KADU10_SRVREP_DB_WRITE_FAILED;
  }
  return 0;
}

TEST_F(DeadlockTest, DeadlockInsideAnExitRedoesTheWholeOperation) {
  ASSERT_EQ(Put(nullptr, "C001", 1), 0);
  ExitCounts oCounts;
  std::vector<uint8_t> oRecord = Record(5);
  std::vector<uint8_t> oOld(kCustomerRecord);
  KADU10DB_OPERATION o = Op(pSession_.get(), "C001");
  o.pContext1 = &oCounts;
  o.oWrite.pRecord = oRecord.data();
  o.oWrite.pOld = oOld.data();
  o.oWrite.nFlags = KADU10DB_WRITE_COMPARE | KADU10DB_WRITE_NOSTAMPCHECK;
  o.oWrite.pExitBefore = CountBefore;
  o.oWrite.pExitAfter = DeadlockOnceAfter;
  EXPECT_EQ(KADU10DBWrite(pDB_, &o), 1);
  EXPECT_EQ(pSession_->rc(), 0);
  EXPECT_EQ(oCounts.nBefore, 2);
  EXPECT_EQ(oCounts.nAfter, 2);
  EXPECT_EQ(Value(Stored("C001")), 5u);
  EXPECT_EQ(Retries(), 1u);
  EXPECT_EQ(CountLines(oHome_.ErrorFile(), "aborting transaction"), 0u);
}

TEST_F(DeadlockTest, CallersTransactionGetsTheDeadlockBack) {
  ASSERT_EQ(Put(nullptr, "C001", 1), 0);
  DB_TXN* pHolder = Begin();
  ASSERT_EQ(Put(pHolder, "C001", 2), 0);
  struct Case {
    const char* psWhat;
    const char* psKey;
    uint8_t nFlags;
    uint32_t nExpected;
  };
  const Case kCases[] = {
      {"read-compare update", "C001", KADU10DB_WRITE_COMPARE, KADU10_SRVREP_DB_READ_FAILED},
      {"insert on the same page", "C002", 0, KADU10_SRVREP_DB_WRITE_FAILED},
  };
  ExpiryDriver oDetector(oHome_.env());
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.psWhat);
    DB_TXN* pTxn = Begin();
    std::vector<uint8_t> oRecord = Record(9);
    std::vector<uint8_t> oOld(kCustomerRecord);
    KADU10DB_OPERATION o = Op(pSession_.get(), c.psKey);
    o.oWrite.pRecord = oRecord.data();
    o.oWrite.pOld = oOld.data();
    o.oWrite.pTxn = pTxn;
    o.oWrite.nFlags = c.nFlags;
    EXPECT_EQ(KADU10DBWrite(pDB_, &o), 0);
    EXPECT_EQ(pSession_->rc(), c.nExpected);
    EXPECT_TRUE(IsDeadlockFeedback(pSession_->oReply.feedback));
    EXPECT_TRUE(KADU10DBIsDeadlock(o.nDBResult));
    EXPECT_EQ(Retries(), 0u);  // not retried inside a transaction it does not own
    pTxn->abort(pTxn);
  }
  pHolder->abort(pHolder);
}

TEST_F(DeadlockTest, CallersTransactionStaysOpenUnlessAskedToEndIt) {
  DB_TXN* pTxn = Begin();
  std::vector<uint8_t> oRecord = Record(7);
  KADU10DB_OPERATION o = Op(pSession_.get(), "C001");
  o.oWrite.pRecord = oRecord.data();
  o.oWrite.pTxn = pTxn;
  EXPECT_EQ(KADU10DBWrite(pDB_, &o), 1);
  ASSERT_EQ(pTxn->abort(pTxn), 0);  // still the caller's: its abort undoes the write
  EXPECT_TRUE(Stored("C001").empty());

  pTxn = Begin();
  o = Op(pSession_.get(), "C001");
  o.oWrite.pRecord = oRecord.data();
  o.oWrite.pTxn = pTxn;
  o.oWrite.nFlags = KADU10DB_WRITE_ENDTXN;
  EXPECT_EQ(KADU10DBWrite(pDB_, &o), 1);
  EXPECT_EQ(o.oWrite.nFlags & KADU10DB_WRITE_ENDTXN, 0);
  EXPECT_EQ(Value(Stored("C001")), 7u);  // committed by the write

  pTxn = Begin();
  o = Op(pSession_.get(), "C001");
  o.oWrite.pRecord = oRecord.data();
  o.oWrite.pTxn = pTxn;
  o.oWrite.nFlags = KADU10DB_WRITE_ENDTXN;  // an insert of a key that exists
  EXPECT_EQ(KADU10DBWrite(pDB_, &o), 0);
  EXPECT_EQ(pSession_->rc(), KADU10_SRVREP_CUSTOMERID_ALREADY_KNOWN);
  EXPECT_EQ(CountLines(oHome_.ErrorFile(),
                       "KADU10DBWrite: aborting transaction on request from exit (Customer-ID already defined)"),
            1u);
}

uint32_t AlwaysDeadlocks(KADU10DB_EXIT* p) {
  p->nDBResult = DB_LOCK_DEADLOCK;
  return KADU10_SRVREP_DB_READ_FAILED;
}

// An exit whose call deadlocks every time: after the last redo the write and
// the delete answer their failure, never 0.
TEST_F(DeadlockTest, ExitThatAlwaysDeadlocksEndsInFailure) {
  ASSERT_EQ(Put(nullptr, "C003", 1), 0);
  std::vector<uint8_t> oRecord = Record(3);
  KADU10DB_OPERATION o = Op(pSession_.get(), "C004");
  o.oWrite.pRecord = oRecord.data();
  o.oWrite.pExitAfter = AlwaysDeadlocks;
  EXPECT_EQ(KADU10DBWrite(pDB_, &o), 0);
  EXPECT_EQ(pSession_->rc(), KADU10_SRVREP_DB_WRITE_FAILED);
  EXPECT_TRUE(Stored("C004").empty());
  o = Op(pSession_.get(), "C003");
  o.oDelete.pExitBefore = AlwaysDeadlocks;
  EXPECT_EQ(KADU10DBDelete(pDB_, &o), 0);
  EXPECT_EQ(pSession_->rc(), KADU10_SRVREP_DB_DELETE_FAILED);
  EXPECT_EQ(Value(Stored("C003")), 1u);
}

TEST_F(DeadlockTest, ConflictThatLastsEndsAfterOneHundredTries) {
  ASSERT_EQ(Put(nullptr, "C001", 1), 0);
  DB_TXN* pHolder = Begin();
  ASSERT_EQ(Put(pHolder, "C001", 2), 0);
  enum class Call { Get, Update, Insert, Delete };
  struct Case {
    const char* psWhat;
    Call nCall;
    uint32_t nExpected;
  };
  const Case kCases[] = {
      {"read", Call::Get, KADU10_SRVREP_DB_READ_FAILED},
      {"read-compare update", Call::Update, KADU10_SRVREP_DB_READ_FAILED},
      {"insert", Call::Insert, KADU10_SRVREP_DB_WRITE_FAILED},
      {"delete", Call::Delete, KADU10_SRVREP_DB_DELETE_FAILED},
  };
  ExpiryDriver oDetector(oHome_.env());
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.psWhat);
    const size_t nBefore = Retries();
    std::vector<uint8_t> oRecord = Record(3);
    std::vector<uint8_t> oOld(kCustomerRecord);
    KADU10DB_OPERATION o = Op(pSession_.get(), c.nCall == Call::Insert ? "C002" : "C001");
    switch (c.nCall) {
      case Call::Get:
        EXPECT_EQ(KADU10DBGet(pDB_, &o), 1);
        break;
      case Call::Update:
      case Call::Insert:
        o.oWrite.pRecord = oRecord.data();
        o.oWrite.pOld = oOld.data();
        o.oWrite.nFlags = c.nCall == Call::Update ? KADU10DB_WRITE_COMPARE : 0;
        EXPECT_EQ(KADU10DBWrite(pDB_, &o), 0);
        break;
      case Call::Delete:
        EXPECT_EQ(KADU10DBDelete(pDB_, &o), 0);
        break;
    }
    EXPECT_EQ(pSession_->rc(), c.nExpected);
    EXPECT_TRUE(IsDeadlockFeedback(pSession_->oReply.feedback));
    EXPECT_TRUE(KADU10DBIsDeadlock(o.nDBResult));
    EXPECT_EQ(Retries() - nBefore, 99u);
  }
  EXPECT_EQ(CountLines(oHome_.ErrorFile(), "Retrying after deadlock. Iteration=99"), 4u);
  EXPECT_EQ(CountLines(oHome_.ErrorFile(), "Iteration=100"), 0u);
  pHolder->abort(pHolder);
  EXPECT_EQ(Value(Stored("C001")), 1u);
}

// Holds the record's lock a little while, so the other thread's transaction
// runs into it.
uint32_t LingerBefore(KADU10DB_EXIT*) {
  std::this_thread::sleep_for(std::chrono::microseconds(200));
  return 0;
}

// Backs off further with each attempt, so a thread that a loaded machine
// keeps losing to the other still gets its turn within the hundred tries.
void GrowingPause(KADU10DB_CONTROL* p, uint32_t nAttempt) {
  ShortPause(p, nAttempt);
  std::this_thread::sleep_for(std::chrono::microseconds(500) * nAttempt);
}

TEST_F(DeadlockTest, TwoThreadsUpdatingOnePageApplyEveryUpdate) {
  oHome_.db()->pause = GrowingPause;
  const char* kKeys[2][2] = {{"C001", "C002"}, {"C003", "C004"}};
  for (auto& oPair : kKeys)
    for (const char* psKey : oPair) ASSERT_EQ(Put(nullptr, psKey, 0), 0);
  constexpr uint32_t kUpdates = 150;
  auto run = [&](int nThread) {
    auto pSession = TestSession::Make(oHome_.core(), nThread == 0 ? "first" : "second");
    std::vector<uint32_t> oFailures;
    for (uint32_t n = 1; n <= kUpdates; ++n) {
      for (const char* psKey : kKeys[nThread]) {
        std::vector<uint8_t> oRecord = Record(n);
        QELTimeTOD(&reinterpret_cast<KADUUPDATEID*>(oRecord.data())->time);
        std::vector<uint8_t> oOld(kCustomerRecord);
        KADU10DB_OPERATION o = Op(pSession.get(), psKey);
        o.oWrite.pRecord = oRecord.data();
        o.oWrite.pStamp = reinterpret_cast<KADUUPDATEID*>(oRecord.data());
        o.oWrite.pOld = oOld.data();
        o.oWrite.nFlags = KADU10DB_WRITE_COMPARE;
        o.oWrite.pExitBefore = LingerBefore;
        if (KADU10DBWrite(pDB_, &o) != 1) oFailures.push_back(pSession->rc());
      }
    }
    return oFailures;
  };
  ExpiryDriver oDetector(oHome_.env());
  auto oFirst = std::async(std::launch::async, run, 0);
  auto oSecond = std::async(std::launch::async, run, 1);
  ASSERT_EQ(oFirst.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  ASSERT_EQ(oSecond.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  EXPECT_EQ(oFirst.get(), std::vector<uint32_t>());
  EXPECT_EQ(oSecond.get(), std::vector<uint32_t>());
  for (auto& oPair : kKeys)
    for (const char* psKey : oPair) EXPECT_EQ(Value(Stored(psKey)), kUpdates) << psKey;
  // The two really collided, and the collisions were absorbed.
  RecordProperty("retries", static_cast<int>(Retries()));
  EXPECT_GT(Retries(), 0u);
}

}  // namespace

namespace {

std::vector<uint32_t> gPauses;
void RecordPause(KADU10DB_CONTROL*, uint32_t nAttempt) { gPauses.push_back(nAttempt); }

TEST(DeadlockRule, RetriesOnlyDeadlocksAndPausesBeforeEachRetry) {
  OpenHome oHome;
  ASSERT_EQ(oHome.Open(), 1);
  oHome.db()->pause = RecordPause;
  gPauses.clear();
  DB_ENV* pEnv = oHome.env();
  EXPECT_EQ(DBDLCheck(pEnv, 0, 1), 0);
  EXPECT_EQ(DBDLCheck(pEnv, DB_NOTFOUND, 1), 0);
  EXPECT_EQ(DBDLCheck(pEnv, DB_LOCK_DEADLOCK, 0), 1);  // the first call: no pause, no line
  EXPECT_TRUE(gPauses.empty());
  EXPECT_EQ(DBDLCheck(pEnv, DB_LOCK_DEADLOCK, 1), 1);
  EXPECT_EQ(DBDLCheck(pEnv, DB_LOCK_NOTGRANTED, 50), 1);
  EXPECT_EQ(gPauses, (std::vector<uint32_t>{1, 50}));
  EXPECT_EQ(CountLineEnds(oHome.ErrorFile(), "Retrying after deadlock. Iteration=1"), 1u);
  EXPECT_EQ(CountLines(oHome.ErrorFile(), "Retrying after deadlock. Iteration=50"), 1u);

  // A call that always deadlocks is made 100 times and keeps its result.
  gPauses.clear();
  int nCalls = 0;
  EXPECT_EQ(KADU10DBRetry(pEnv,
                          [&] {
                            ++nCalls;
                            return DB_LOCK_DEADLOCK;
                          }),
            DB_LOCK_DEADLOCK);
  EXPECT_EQ(nCalls, 100);
  ASSERT_EQ(gPauses.size(), 99u);
  EXPECT_EQ(gPauses.front(), 1u);
  EXPECT_EQ(gPauses.back(), 99u);
  // One that succeeds on the third call stops there.
  nCalls = 0;
  EXPECT_EQ(KADU10DBRetry(pEnv, [&] { return ++nCalls < 3 ? DB_LOCK_DEADLOCK : 0; }), 0);
  EXPECT_EQ(nCalls, 3);
}

// A request redone from its start by its owner gives up at its first
// deadlock without pausing, and keeps giving up, so that its owner pauses
// with its locks let go. Once it has committed work of its own, that work
// must not be done again: the rule pauses and retries where it stands.
TEST(DeadlockRule, ARedoneRequestGivesUpUntilItHasCommitted) {
  OpenHome oHome;
  ASSERT_EQ(oHome.Open(), 1);
  oHome.db()->pause = RecordPause;
  gPauses.clear();
  DB_ENV* pEnv = oHome.env();
  KADU10DB_REDO oRedo{7, 0, false};
  KADU10DBSetRedo(&oRedo);
  int nCalls = 0;
  const auto Deadlocks = [&] {
    ++nCalls;
    return DB_LOCK_NOTGRANTED;
  };
  EXPECT_EQ(KADU10DBRetry(pEnv, Deadlocks), DB_LOCK_NOTGRANTED);
  EXPECT_EQ(nCalls, 1);
  EXPECT_TRUE(oRedo.bGaveUp);
  EXPECT_TRUE(gPauses.empty());
  EXPECT_EQ(CountLineEnds(oHome.ErrorFile(), "Retrying after deadlock. Iteration=7"), 1u);
  // Given up, it makes no more calls, not even one that would succeed, and
  // begins no transaction.
  EXPECT_EQ(KADU10DBRetry(pEnv, [&] { return ++nCalls, 0; }), DB_LOCK_DEADLOCK);
  EXPECT_EQ(nCalls, 1);
  int nResult = -1;
  bool bRan = false;
  EXPECT_EQ(KADU10DBRedo(
                pEnv,
                [&](DB_TXN*) {
                  bRan = true;
                  return KADU10DB_ATTEMPT{0, true};
                },
                &nResult),
            KADU10DB_TXNEND::Aborted);
  EXPECT_FALSE(bRan);
  EXPECT_EQ(nResult, DB_LOCK_DEADLOCK);
  EXPECT_EQ(oRedo.nCommits, 0u);

  // A commit through the redo loop is counted; after it the rule pauses.
  oRedo = KADU10DB_REDO{8, 0, false};
  EXPECT_EQ(KADU10DBRedo(
                pEnv,
                [](DB_TXN*) {
                  return KADU10DB_ATTEMPT{0, true};
                },
                &nResult),
            KADU10DB_TXNEND::Committed);
  EXPECT_EQ(oRedo.nCommits, 1u);
  nCalls = 0;
  EXPECT_EQ(KADU10DBRetry(pEnv, [&] { return ++nCalls < 3 ? DB_LOCK_DEADLOCK : 0; }), 0);
  EXPECT_EQ(nCalls, 3);
  EXPECT_EQ(gPauses, (std::vector<uint32_t>{1, 2}));

  // Without one set, the rule is as before.
  KADU10DBSetRedo(nullptr);
  gPauses.clear();
  nCalls = 0;
  EXPECT_EQ(KADU10DBRetry(pEnv, [&] { return ++nCalls < 2 ? DB_LOCK_DEADLOCK : 0; }), 0);
  EXPECT_EQ(gPauses, (std::vector<uint32_t>{1}));
}

}  // namespace
