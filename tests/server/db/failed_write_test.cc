// A write that fails inside a transaction dooms it: on every road a write
// takes through the table's handles, the attempt ends with the failure and
// nothing of it is kept; a commit asked for regardless is refused (the test
// builds abort there); a deadlock is redone; the answers a caller expects
// doom nothing. The failures are Berkeley DB's own refusals.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "QEL/QELLockOrder.h"
#include "db/KADU10DBCommit.h"
#include "db/KADU10DBRetry.h"
#include "db/KADU10DBTxnRules.h"
#include "server/db_home.h"

namespace {

class FailedWriteTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(oHome_.Open(), 1);
    pDB_ = oHome_.db()->open(oHome_.db(), nullptr, kCustomerRow);
    ASSERT_NE(pDB_, nullptr);
  }
  void TearDown() override { KADU10DBClose(pDB_); }

  // Refused by Berkeley DB itself: an append is for queues and record numbers.
  int FailedPut(DB_TXN* pTxn) {
    std::vector<uint8_t> o(kCustomerRecord, 'x');
    DBT k = CustomerKey("C009"), d = {};
    d.data = o.data();
    d.size = kCustomerRecord;
    return pDB_->put(pDB_, pTxn, &k, &d, DB_APPEND);
  }

  OpenHome oHome_;
  DB* pDB_ = nullptr;
};

// Each road a write takes, failing after a write that succeeded: the
// attempt answered "nothing to commit" with no failure of its own, yet it
// ends with the write's failure and the first write is gone.
TEST_F(FailedWriteTest, AFailedWriteOnAnyRoadEndsTheAttemptWithItsFailure) {
  struct Road {
    const char* psName;
    std::function<int(DB*, DB_TXN*)> write;
  };
  const std::vector<Road> aRoads = {
      {"put", [this](DB*, DB_TXN* pTxn) { return FailedPut(pTxn); }},
      {"del",
       [](DB* pDB, DB_TXN* pTxn) {
         DBT k = CustomerKey("C001");
         return pDB->del(pDB, pTxn, &k, DB_APPEND);
       }},
      {"cursor put",
       [](DB* pDB, DB_TXN* pTxn) {
         DBC* pCursor = nullptr;
         if (int n = pDB->cursor(pDB, pTxn, &pCursor, 0); n != 0) return n;
         std::vector<uint8_t> o(kCustomerRecord, 'c');
         DBT k = CustomerKey("C002"), d = {};
         d.data = o.data();
         d.size = kCustomerRecord;
         const int n = pCursor->put(pCursor, &k, &d, DB_CURRENT);  // not positioned
         pCursor->close(pCursor);
         return n;
       }},
      {"cursor del",
       [](DB* pDB, DB_TXN* pTxn) {
         DBC* pCursor = nullptr;
         if (int n = pDB->cursor(pDB, pTxn, &pCursor, 0); n != 0) return n;
         const int n = pCursor->del(pCursor, 0);  // not positioned
         pCursor->close(pCursor);
         return n;
       }},
  };
  for (const Road& o : aRoads) {
    SCOPED_TRACE(o.psName);
    int nWrite = 0;
    int nResult = 0;
    const KADU10DB_TXNEND nEnd = KADU10DBRedo(
        oHome_.env(),
        [&](DB_TXN* pTxn) -> KADU10DB_ATTEMPT {
          EXPECT_EQ(PutCustomerRecord(pDB_, pTxn, "C001"), 0);
          nWrite = o.write(pDB_, pTxn);
          return {0, false};
        },
        &nResult);
    EXPECT_NE(nWrite, 0);
    EXPECT_FALSE(KADU10DBIsDeadlock(nWrite));
    EXPECT_EQ(nEnd, KADU10DB_TXNEND::Aborted);
    EXPECT_EQ(nResult, nWrite);
    EXPECT_EQ(GetCustomerRecord(pDB_, "C001"), DB_NOTFOUND);
  }
}

// An attempt that makes up a failure of its own for the write that failed
// (an I/O error for a full disk) answers the write's true failure.
TEST_F(FailedWriteTest, TheFirstFailedWriteIsTheAnswerOverTheAttempts) {
  int nResult = 0;
  const KADU10DB_TXNEND nEnd = KADU10DBRedo(
      oHome_.env(),
      [&](DB_TXN* pTxn) -> KADU10DB_ATTEMPT {
        EXPECT_EQ(PutCustomerRecord(pDB_, pTxn, "C001"), 0);
        EXPECT_NE(FailedPut(pTxn), 0);
        return {EIO, false};
      },
      &nResult);
  EXPECT_EQ(nEnd, KADU10DB_TXNEND::Aborted);
  EXPECT_EQ(nResult, EINVAL);
  EXPECT_EQ(GetCustomerRecord(pDB_, "C001"), DB_NOTFOUND);
}

// Not found and already exists are answers, not failures: the attempt
// commits what it wrote.
TEST_F(FailedWriteTest, TheAnswersACallerExpectsDoomNothing) {
  ASSERT_EQ(PutCustomerRecord(pDB_, nullptr, "C001"), 0);
  int nResult = -1;
  const KADU10DB_TXNEND nEnd = KADU10DBRedo(
      oHome_.env(),
      [&](DB_TXN* pTxn) -> KADU10DB_ATTEMPT {
        DBT k = CustomerKey("C404");
        EXPECT_EQ(pDB_->del(pDB_, pTxn, &k, 0), DB_NOTFOUND);
        std::vector<uint8_t> o(kCustomerRecord, 'n');
        DBT e = CustomerKey("C001"), d = {};
        d.data = o.data();
        d.size = kCustomerRecord;
        EXPECT_EQ(pDB_->put(pDB_, pTxn, &e, &d, DB_NOOVERWRITE), DB_KEYEXIST);
        return {PutCustomerRecord(pDB_, pTxn, "C002"), true};
      },
      &nResult);
  EXPECT_EQ(nEnd, KADU10DB_TXNEND::Committed);
  EXPECT_EQ(nResult, 0);
  EXPECT_EQ(GetCustomerRecord(pDB_, "C002"), 0);
}

// A write that timed out on a lock another transaction holds, which the
// attempt let go: the attempt is redone, not committed.
TEST_F(FailedWriteTest, ADeadlockedWriteTheAttemptLetGoIsRedone) {
  DB_TXN* pHolder = nullptr;
  ASSERT_EQ(oHome_.env()->txn_begin(oHome_.env(), nullptr, &pHolder, 0), 0);
  ASSERT_EQ(PutCustomerRecord(pDB_, pHolder, "C001"), 0);
  int nAttempts = 0, nFirst = 0, nResult = -1;
  const KADU10DB_TXNEND nEnd = KADU10DBRedo(
      oHome_.env(),
      [&](DB_TXN* pTxn) -> KADU10DB_ATTEMPT {
        if (++nAttempts == 1) {
          nFirst = PutCustomerRecord(pDB_, pTxn, "C001");
          EXPECT_EQ(pHolder->commit(pHolder, 0), 0);
          return {0, true};
        }
        return {PutCustomerRecord(pDB_, pTxn, "C003"), true};
      },
      &nResult);
  EXPECT_TRUE(KADU10DBIsDeadlock(nFirst)) << db_strerror(nFirst);
  EXPECT_EQ(nAttempts, 2);
  EXPECT_EQ(nEnd, KADU10DB_TXNEND::Committed);
  EXPECT_EQ(nResult, 0);
  EXPECT_EQ(GetCustomerRecord(pDB_, "C003"), 0);
}

// A failure of a nested transaction dooms its parent: the whole change
// goes, not the part that failed.
TEST_F(FailedWriteTest, AChildsFailedWriteDoomsItsParent) {
  int nResult = 0;
  const KADU10DB_TXNEND nEnd = KADU10DBRedo(
      oHome_.env(),
      [&](DB_TXN* pTxn) -> KADU10DB_ATTEMPT {
        EXPECT_EQ(PutCustomerRecord(pDB_, pTxn, "C001"), 0);
        DB_TXN* pChild = nullptr;
        EXPECT_EQ(oHome_.env()->txn_begin(oHome_.env(), pTxn, &pChild, 0), 0);
        const KADU10DBTxnMark oMark(pChild);
        EXPECT_NE(FailedPut(pChild), 0);
        pChild->abort(pChild);
        return {0, false};
      },
      &nResult);
  EXPECT_EQ(nEnd, KADU10DB_TXNEND::Aborted);
  EXPECT_EQ(nResult, EINVAL);
  EXPECT_EQ(GetCustomerRecord(pDB_, "C001"), DB_NOTFOUND);
}

// A commit asked for after a failed write, through the transaction road and
// through the commit road by a caller that began its own: the test builds
// stop there, naming the failure; others refuse it, abort, and keep nothing.
TEST_F(FailedWriteTest, ACommitAfterAFailedWriteIsRefused) {
  const auto ThroughRedo = [&]() {
    int nResult = 0;
    const KADU10DB_TXNEND nEnd = KADU10DBRedo(
        oHome_.env(),
        [&](DB_TXN* pTxn) -> KADU10DB_ATTEMPT {
          EXPECT_EQ(PutCustomerRecord(pDB_, pTxn, "C001"), 0);
          FailedPut(pTxn);
          return {0, true};
        },
        &nResult);
    return std::make_pair(nEnd, nResult);
  };
  const auto ThroughCommit = [&]() {
    DB_TXN* pTxn = nullptr;
    EXPECT_EQ(oHome_.env()->txn_begin(oHome_.env(), nullptr, &pTxn, 0), 0);
    const KADU10DBTxnMark oMark(pTxn);
    EXPECT_EQ(PutCustomerRecord(pDB_, pTxn, "C001"), 0);
    FailedPut(pTxn);
    return KADU10DBCommit(oHome_.env(), pTxn, nullptr);
  };
  if (QELLockOrder_Checked()) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(ThroughRedo(), "Commit of a transaction whose write failed \\(Invalid argument\\)");
    EXPECT_DEATH(ThroughCommit(), "Commit of a transaction whose write failed \\(Invalid argument\\)");
    return;
  }
  const auto [nEnd, nResult] = ThroughRedo();
  EXPECT_EQ(nEnd, KADU10DB_TXNEND::CommitFailed);
  EXPECT_EQ(nResult, EINVAL);
  EXPECT_EQ(GetCustomerRecord(pDB_, "C001"), DB_NOTFOUND);
  EXPECT_EQ(ThroughCommit(), EINVAL);
  EXPECT_EQ(GetCustomerRecord(pDB_, "C001"), DB_NOTFOUND);
}

}  // namespace
