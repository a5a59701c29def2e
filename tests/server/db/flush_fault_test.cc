// Faults on the roads every commit, flush and pause takes: a flush that
// fails on any of them is judged as the reply's is (it loses the log: no
// write is made after it), a request given up at a deadlock never
// answers success, and a pause is never slept under a lock others queue on.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "KADU10LockOrder.h"
#include "QEL/QELLock.h"
#include "db/KADU10DBCommit.h"
#include "db/KADU10DBRecord.h"
#include "db/KADU10DBRetry.h"
#include "db/KADU10DBTxnRules.h"
#include "db/KADU10DBWriteRight.h"
#include "db/spool/KADU10Journal.h"
#include "kadu10/KADU10Codes.h"
#include "server/db_home.h"
#include "session/KADU10SerialTurn.h"

namespace {

bool Stored(DB* pDB, const char* psKey) { return GetCustomerRecord(pDB, psKey) == 0; }

// A home whose flushes go through the test hook: a file that, while it
// exists, makes every flush fail with the error number it holds. The stop
// an I/O error asks for (SIGTERM) is ignored: the test is the process.
class FlushFault : public testing::Test {
 public:
  void SetUp() override {
    sFault_ = std::filesystem::temp_directory_path() / ("kadu-flush-fault-" + std::to_string(getpid()));
    setenv("KADUFLUSHFAULT", sFault_.c_str(), 1);
    std::signal(SIGTERM, SIG_IGN);
    ASSERT_EQ(oHome_.Open(), 1);
    pDB_ = oHome_.db()->open(oHome_.db(), nullptr, kCustomerRow);
    ASSERT_NE(pDB_, nullptr);
    pSession_ = TestSession::Make(oHome_.core());
    pSession_->session()->bFlushBeforeReply = 1;
  }
  void TearDown() override {
    std::filesystem::remove(sFault_);
    KADU10DBClose(pDB_);
  }
  void Fail(int nError) { std::ofstream(sFault_) << nError; }
  void Heal() { std::filesystem::remove(sFault_); }
  bool LostLog() { return !KADU10DBMayWrite(oHome_.db()); }

  // A commit of one record through the commit road, left to a reply's flush.
  void CommitForReply(const char* psKey) {
    DB_TXN* pTxn = nullptr;
    ASSERT_EQ(oHome_.env()->txn_begin(oHome_.env(), nullptr, &pTxn, 0), 0);
    ASSERT_EQ(PutCustomerRecord(pDB_, pTxn, psKey), 0);
    ASSERT_EQ(KADU10DBCommit(oHome_.env(), pTxn, pSession_->session()), 0);
  }

  // With the right to write lost, neither a generic write nor a commit of
  // the commit road stores anything, and the session's reply is a failure.
  void ExpectEveryWriteRefused() {
    EXPECT_EQ(Write("LATE"), 0);
    EXPECT_EQ(pSession_->rc(), KADU10_SRVREP_DB_WRITE_FAILED);
    EXPECT_FALSE(Stored(pDB_, "LATE"));
    DB_TXN* pTxn = nullptr;
    ASSERT_EQ(oHome_.env()->txn_begin(oHome_.env(), nullptr, &pTxn, 0), 0);
    ASSERT_EQ(PutCustomerRecord(pDB_, pTxn, "SNUK"), 0);
    EXPECT_EQ(KADU10DBCommit(oHome_.env(), pTxn, pSession_->session()), EIO);
    EXPECT_FALSE(Stored(pDB_, "SNUK"));
    EXPECT_EQ(KADU10DBFlushCommits(oHome_.env()), EIO);
    EXPECT_EQ(pSession_->rc(), KADU10_SRVREP_DB_WRITE_FAILED);
  }

  // A generic insert of psKey as a session's request makes it.
  int Write(const char* psKey) {
    std::vector<uint8_t> o(kCustomerRecord, 'w');
    KADU10DB_OPERATION op = {};
    op.pCore = oHome_.core();
    op.pSession = pSession_->session();
    op.nRow = kCustomerRow;
    op.pKey = psKey;
    op.oWrite.pRecord = o.data();
    return KADU10DBWrite(pDB_, &op);
  }

  std::string sFault_;
  OpenHome oHome_;
  DB* pDB_ = nullptr;
  std::unique_ptr<TestSession> pSession_;
};

// Every road a flush takes, each made to flush something not yet on disk.
struct FlushRoad {
  const char* psName;
  std::function<int(FlushFault&)> flush;  // the road's result (0 when it has none)
};

const std::vector<FlushRoad>& Roads() {
  static const std::vector<FlushRoad> a = {
      {"reply", [](FlushFault& t) { return KADU10DBFlushCommits(t.oHome_.env()); }},
      {"bookkeeping rewrite",
       [](FlushFault& t) {
         static QELOrderedMutex s_mTurn(&kadu10lock::kJournalTurn);
         int nResult = 0;
         KADU10DBRedoInTurn(
             t.oHome_.env(), s_mTurn,
             [&](DB_TXN* pTxn) {
               return KADU10DB_ATTEMPT{PutCustomerRecord(t.pDB_, pTxn, "BOOK"), true};
             },
             &nResult);
         return nResult;
       }},
      {"journal flush-after",
       [](FlushFault& t) {
         KADU10JOURNAL_CONTROL oJournal = {};
         oJournal.pJournal = t.pDB_;
         { const KADU10JournalFlushAfter oAfter(&oJournal); }
         return 0;
       }},
      {"commit outside a session",
       [](FlushFault& t) {
         DB_TXN* pTxn = nullptr;
         t.oHome_.env()->txn_begin(t.oHome_.env(), nullptr, &pTxn, 0);
         PutCustomerRecord(t.pDB_, pTxn, "SOLO");
         return KADU10DBCommit(t.oHome_.env(), pTxn, nullptr);
       }},
      {"heartbeat", [](FlushFault& t) { return t.oHome_.db()->heartbeat(t.oHome_.db()), 0; }},
      {"checkpoint", [](FlushFault& t) { return KADU10DBCheckpoint(t.oHome_.env(), 0, 0); }},
  };
  return a;
}

// A failed flush on any road, an I/O error as a full disk, loses the log:
// the server is told to stop, no write begins or commits after it, and
// every reply fails.
class FlushRoadFault : public FlushFault, public testing::WithParamInterface<std::tuple<size_t, int>> {};

TEST_P(FlushRoadFault, AFailedFlushStopsEveryWriteAfterIt) {
  const FlushRoad& o = Roads()[std::get<0>(GetParam())];
  const int nError = std::get<1>(GetParam());
  CommitForReply("PEND");  // something for the road to flush
  Fail(nError);
  const int nResult = o.flush(*this);
  if (nResult != 0) {
    EXPECT_EQ(nResult, nError);
  }
  EXPECT_TRUE(LostLog()) << "the failure was swallowed";
  Heal();  // a flush would now succeed, over pages perhaps dropped
  EXPECT_EQ(KADU10DBRoomToWrite(oHome_.env()), EIO);
  ExpectEveryWriteRefused();
}

INSTANTIATE_TEST_SUITE_P(EveryRoad, FlushRoadFault,
                         testing::Combine(testing::Range<size_t>(0, Roads().size()), testing::Values(EIO, ENOSPC)),
                         [](const testing::TestParamInfo<std::tuple<size_t, int>>& o) {
                           std::string s = Roads()[std::get<0>(o.param)].psName;
                           for (char& c : s)
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           return s + (std::get<1>(o.param) == EIO ? "_EIO" : "_ENOSPC");
                         });

// A panic, as Berkeley DB reports it to the environment's event callback,
// takes the right to write away as a lost log does: no write begins or
// commits, no reply is 0, whatever the disk says.
TEST_F(FlushFault, APanicRefusesEveryWriteAsALostLogDoes) {
  CommitForReply("PEND");
  ASSERT_TRUE(KADU10DBMayWrite(oHome_.db()));
  KADU10DBControl_EventNotify(oHome_.env(), DB_EVENT_PANIC, nullptr);
  EXPECT_FALSE(KADU10DBMayWrite(oHome_.db()));
  EXPECT_EQ(KADU10DBRoomToWrite(oHome_.env()), EIO);
  EXPECT_EQ(KADU10DBRoomFor(oHome_.env(), 0), EIO);
  ExpectEveryWriteRefused();
  EXPECT_EQ(KADU10DBCheckpoint(oHome_.env(), 0, 0), EIO);
}

// A bookkeeping rewrite's commit is in the mark like a session's: a reply
// of another session waits for its flush.
TEST_F(FlushFault, ABookkeepingRewriteIsInTheCommitMark) {
  ASSERT_EQ(KADU10DBFlushAll(oHome_.env()), 0);
  const uint64_t nBefore = oHome_.db()->nCommitMark;
  static QELOrderedMutex s_mTurn(&kadu10lock::kJournalTurn);
  int nResult = 0;
  // Committed, its flush left to the caller: not yet on disk.
  KADU10DBRedoInTurn(
      oHome_.env(), s_mTurn,
      [&](DB_TXN* pTxn) {
        return KADU10DB_ATTEMPT{PutCustomerRecord(pDB_, pTxn, "BOOK"), true};
      },
      &nResult, false);
  EXPECT_EQ(nResult, 0);
  EXPECT_GT(oHome_.db()->nCommitMark, nBefore);
  Fail(ENOSPC);
  EXPECT_EQ(KADU10DBFlushCommits(oHome_.env()), ENOSPC) << "a reply could show it";
}

// A request redone from its start that gave up at a deadlock: the generic
// write and delete answer the deadlock and change nothing.
TEST_F(FlushFault, AGivenUpWriteOrDeleteAnswersTheDeadlockAndChangesNothing) {
  DB_TXN* pTxn = nullptr;
  ASSERT_EQ(oHome_.env()->txn_begin(oHome_.env(), nullptr, &pTxn, 0), 0);
  ASSERT_EQ(PutCustomerRecord(pDB_, pTxn, "KEEP"), 0);
  ASSERT_EQ(pTxn->commit(pTxn, 0), 0);
  const auto IsDeadlock = [](uint8_t n) {
    return n == static_cast<uint8_t>(DB_LOCK_DEADLOCK & 0xFF) || n == static_cast<uint8_t>(DB_LOCK_NOTGRANTED & 0xFF);
  };
  for (const uint32_t nAttempt : {1u, 99u, KADU10DB_RETRY_LIMIT}) {
    SCOPED_TRACE(nAttempt);
    KADU10DB_REDO oRedo{nAttempt, 0, true};
    KADU10DBSetRedo(&oRedo);
    EXPECT_EQ(Write("NEWK"), 0);
    EXPECT_EQ(pSession_->rc(), KADU10_SRVREP_DB_WRITE_FAILED);
    EXPECT_TRUE(IsDeadlock(pSession_->oReply.feedback));
    KADU10DB_OPERATION op = {};
    op.pCore = oHome_.core();
    op.pSession = pSession_->session();
    op.nRow = kCustomerRow;
    op.pKey = "KEEP";
    EXPECT_EQ(KADU10DBDelete(pDB_, &op), 0);
    EXPECT_EQ(pSession_->rc(), KADU10_SRVREP_DB_DELETE_FAILED);
    EXPECT_TRUE(IsDeadlock(pSession_->oReply.feedback));
    KADU10DBSetRedo(nullptr);
    EXPECT_FALSE(Stored(pDB_, "NEWK"));
    EXPECT_TRUE(Stored(pDB_, "KEEP"));
  }
}

// A pause of the retry rule that holds the test until it is let go.
std::atomic<bool> g_bPausing{false}, g_bEndPause{false};
void HeldPause(KADU10DB_CONTROL*, uint32_t) {
  g_bPausing = true;
  WaitFor([] { return g_bEndPause.load(); }, std::chrono::seconds(20));
  g_bPausing = false;
}

// While one request sleeps the rule's pause, what others queue on is free:
// the serialising lock (its redone road and its in-place road) and a
// rewrite's turn, inside each other too, and a turn that shares the lock.
TEST_F(FlushFault, NoPauseIsSleptUnderALockOthersQueueOn) {
  QELLOCK_CONTROL oSerial, oPass;
  QELLock_InitHandOff(&oSerial);
  QELLock_SetRank(&oSerial, &kadu10lock::kSerial);
  QELLock_Init(&oPass);
  QELLock_SetRank(&oPass, &kadu10lock::kSupervisor);
  static QELOrderedMutex s_mTurn(&kadu10lock::kJournalTurn);
  DB_ENV* pEnv = oHome_.env();
  std::atomic<int> nCalls{0};  // of the pausing request's work, per case
  const auto DeadlocksOnce = [&] {
    return KADU10DBRetry(pEnv, [&] { return ++nCalls == 1 ? DB_LOCK_NOTGRANTED : 0; });
  };
  const auto TurnDeadlocksOnce = [&] {
    int nResult = 0;
    KADU10DBRedoInTurn(
        pEnv, s_mTurn,
        [&](DB_TXN*) {
          return KADU10DB_ATTEMPT{++nCalls == 1 ? DB_LOCK_NOTGRANTED : 0, false};
        },
        &nResult);
  };
  struct Case {
    const char* psName;
    std::function<void()> pauser;
  };
  const std::vector<Case> aCases = {
      {"in place under the serialising lock",
       [&] { KADU10SerialTurn_Run(&oSerial, pEnv, false, [&] { DeadlocksOnce(); }); }},
      {"a redone request", [&] { KADU10SerialTurn_Run(&oSerial, pEnv, true, [&] { DeadlocksOnce(); }); }},
      {"in place in a shared turn",
       [&] { KADU10SerialTurn_RunAs(&oSerial, pEnv, false, true, [&] { DeadlocksOnce(); }); }},
      {"a redone shared turn", [&] { KADU10SerialTurn_RunAs(&oSerial, pEnv, true, true, [&] { DeadlocksOnce(); }); }},
      {"inside a turn", TurnDeadlocksOnce},
      {"inside a turn under the serialising lock",
       [&] { KADU10SerialTurn_Run(&oSerial, pEnv, false, TurnDeadlocksOnce); }},
      {"in place under a pass's lock",
       [&] {
         QELLockGuard o(&oPass);
         DeadlocksOnce();
       }},
      {"in place under the serialising lock and a pass's lock",
       [&] {
         KADU10SerialTurn_Run(&oSerial, pEnv, false, [&] {
           QELLockGuard o(&oPass);
           DeadlocksOnce();
         });
       }},
  };
  oHome_.db()->pause = HeldPause;
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.psName);
    g_bEndPause = false;
    nCalls = 0;
    auto oPauser = std::async(std::launch::async, c.pauser);
    ASSERT_TRUE(WaitFor([] { return g_bPausing.load(); }));
    std::atomic<int> nRan{0};
    auto oSerialised =
        std::async(std::launch::async, [&] { KADU10SerialTurn_Run(&oSerial, pEnv, false, [&] { ++nRan; }); });
    auto oTurn = std::async(std::launch::async, [&] {
      int nResult = 0;
      KADU10DBRedoInTurn(
          pEnv, s_mTurn,
          [&](DB_TXN*) {
            return ++nRan, KADU10DB_ATTEMPT{0, false};
          },
          &nResult);
    });
    auto oPassTaker = std::async(std::launch::async, [&] {
      QELLockGuard o(&oPass);
      ++nRan;
    });
    EXPECT_TRUE(WaitFor([&] { return nRan.load() == 3; }, std::chrono::seconds(5))) << "waited behind a pause";
    EXPECT_TRUE(g_bPausing.load());
    g_bEndPause = true;
    oPauser.get();
    oSerialised.get();
    oTurn.get();
    oPassTaker.get();
  }
}

// A lock that requests queue on and that a pause may not give back (the
// volume lock): its holder must be redone from its start, and the test
// builds stop a pause that finds it held, naming it.
TEST_F(FlushFault, APauseHoldingALockItMayNotGiveBackAbortsNamingIt) {
  if (!QELLockOrder_Checked()) GTEST_SKIP() << "this build does not check the lock order";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  QELLOCK_CONTROL oVolume;
  QELLock_Init(&oVolume);
  QELLock_SetRank(&oVolume, &kadu10lock::kVolume);
  DB_ENV* pEnv = oHome_.env();
  EXPECT_DEATH(
      {
        QELLockGuard o(&oVolume);
        int nCalls = 0;
        KADU10DBRetry(pEnv, [&] { return ++nCalls == 1 ? DB_LOCK_NOTGRANTED : 0; });
      },
      "Lock order: the retry rule's pause while holding the volume lock \\(rank 20\\)");
}

}  // namespace
