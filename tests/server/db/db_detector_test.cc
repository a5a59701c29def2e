// The server's lock detector on an idle environment: asleep while no work is
// under way, woken by work that begins, so a wait of that work on a record
// another program holds still ends in the environment's time-outs at once;
// a wait outside any work ends at the next idle pass.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "server/db_home.h"

namespace {

using Clock = std::chrono::steady_clock;

// A record held for writing through an environment handle of its own, as a
// batch program or one of Berkeley DB's tools holds it: it runs no detector.
class OutsideHolder {
 public:
  OutsideHolder(const std::string& sHome, const char* psKey) {
    EXPECT_EQ(db_env_create(&pEnv_, 0), 0);
    EXPECT_EQ(pEnv_->open(pEnv_, sHome.c_str(), DB_THREAD, 0), 0);
    EXPECT_EQ(db_create(&pDB_, pEnv_, 0), 0);
    EXPECT_EQ(pDB_->open(pDB_, nullptr, "KADU10.customer", nullptr, DB_UNKNOWN, DB_AUTO_COMMIT | DB_THREAD, 0), 0);
    EXPECT_EQ(pEnv_->txn_begin(pEnv_, nullptr, &pTxn_, 0), 0);
    DBT oKey = CustomerKey(psKey), oData = {};
    oData.flags = DB_DBT_MALLOC;
    EXPECT_EQ(pDB_->get(pDB_, pTxn_, &oKey, &oData, DB_RMW), 0);
    std::free(oData.data);
  }
  ~OutsideHolder() {
    if (pTxn_ != nullptr) pTxn_->abort(pTxn_);
    if (pDB_ != nullptr) pDB_->close(pDB_, 0);
    if (pEnv_ != nullptr) pEnv_->close(pEnv_, 0);
  }
  OutsideHolder(const OutsideHolder&) = delete;
  OutsideHolder& operator=(const OutsideHolder&) = delete;

 private:
  DB_ENV* pEnv_ = nullptr;
  DB* pDB_ = nullptr;
  DB_TXN* pTxn_ = nullptr;
};

class DetectorTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(oHome_.Open(), 1);
    pDB_ = oHome_.db()->open(oHome_.db(), nullptr, kCustomerRow);
    ASSERT_NE(pDB_, nullptr);
    ASSERT_EQ(PutCustomerRecord(pDB_, nullptr, "C001"), 0);
    // The start is over: from now on only work keeps the detector's pace.
    __atomic_fetch_or(&oHome_.db()->nFlags, KADU10DB_FLAG_READY, __ATOMIC_SEQ_CST);
  }
  void TearDown() override { KADU10DBClose(pDB_); }

  bool Asleep() { return __atomic_load_n(&oHome_.db()->bDetectorAsleep, __ATOMIC_SEQ_CST) != 0; }
  bool WaitAsleep() {
    const auto tEnd = Clock::now() + std::chrono::seconds(20);
    while (!Asleep() && Clock::now() < tEnd) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return Asleep();
  }

  // A read for update of the held record, inside work or not: its result
  // and how long it waited.
  std::pair<int, double> Wait(bool bAsWork) {
    std::optional<KADU10DBWorkGuard> oWork;
    if (bAsWork) oWork.emplace(oHome_.db());
    DB_ENV* pEnv = oHome_.env();
    DB_TXN* pTxn = nullptr;
    EXPECT_EQ(pEnv->txn_begin(pEnv, nullptr, &pTxn, 0), 0);
    DBT oKey = CustomerKey("C001"), oData = {};
    oData.flags = DB_DBT_MALLOC;
    const auto t0 = Clock::now();
    const int nResult = pDB_->get(pDB_, pTxn, &oKey, &oData, DB_RMW);
    const double nSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
    std::free(oData.data);
    pTxn->abort(pTxn);
    return {nResult, nSeconds};
  }

  static bool TimedOut(int nResult) { return nResult == DB_LOCK_NOTGRANTED || nResult == DB_LOCK_DEADLOCK; }

  OpenHome oHome_;
  DB* pDB_ = nullptr;
};

// Each round begins with the detector asleep for up to a second: a wait that
// had to wait for its idle pass would take that long half the time.
TEST_F(DetectorTest, WorkBegunWhileTheDetectorSleepsHasItsWaitEndedAtOnce) {
  OutsideHolder oHolder(oHome_.home().path(), "C001");
  for (int nRound = 0; nRound < 6; ++nRound) {
    ASSERT_TRUE(WaitAsleep()) << "round " << nRound;
    const auto [nResult, nSeconds] = Wait(true);
    EXPECT_TRUE(TimedOut(nResult)) << db_strerror(nResult);
    EXPECT_LT(nSeconds, 0.25) << "round " << nRound;
  }
}

// Outside any work (the waits of replication's threads or of another
// program): ended by the idle pass, within about a second.
TEST_F(DetectorTest, AWaitOutsideAnyWorkEndsAtTheNextIdlePass) {
  OutsideHolder oHolder(oHome_.home().path(), "C001");
  ASSERT_TRUE(WaitAsleep());
  const auto [nResult, nSeconds] = Wait(false);
  EXPECT_TRUE(TimedOut(nResult)) << db_strerror(nResult);
  EXPECT_LT(nSeconds, 5.0);
}

// Until the start is over the detector keeps its pace.
TEST(DetectorStart, TheDetectorDoesNotSleepBeforeTheServerIsReady) {
  OpenHome oHome;
  ASSERT_EQ(oHome.Open(), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(__atomic_load_n(&oHome.db()->bDetectorAsleep, __ATOMIC_SEQ_CST), 0u);
}

}  // namespace
