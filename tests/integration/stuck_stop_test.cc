// A stop that gives up: a request waits for a record another process holds
// (a transaction of this test in the server's environment; the server's
// detector times each wait out and the retry rule tries again for a minute
// or more, so the request lasts), and SIGTERM arrives meanwhile. The stop
// waits its grace period, says why it gives up and ends with status 1, not
// as a clean stop; nothing a thread still uses is released under it (run
// against the ThreadSanitizer build of KADU10 this test shows no report);
// the next start recovers, and what was committed is still there.
#include <db.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "integration/volume_support.h"
#include "kadu10/KADU10Codes.h"

namespace {

using vtest::RC;

// One record of a database file of the home, write-locked by a transaction
// of this process until Release. No detector runs here: only the server's
// ends a wait for it.
class HeldRecord {
 public:
  HeldRecord(const std::string& sHome, const char* psFile, const void* pKey, uint32_t nKey) {
    EXPECT_EQ(db_env_create(&pEnv_, 0), 0);
    pEnv_->set_flags(pEnv_, DB_CDB_ALLDB, 1);  // as the server sets it
    EXPECT_EQ(pEnv_->open(pEnv_, sHome.c_str(), DB_THREAD, 0), 0);
    EXPECT_EQ(db_create(&pDB_, pEnv_, 0), 0);
    EXPECT_EQ(pDB_->open(pDB_, nullptr, psFile, nullptr, DB_UNKNOWN, DB_AUTO_COMMIT | DB_THREAD, 0), 0);
    EXPECT_EQ(pEnv_->txn_begin(pEnv_, nullptr, &pTxn_, 0), 0);
    DBT k{};
    k.data = const_cast<void*>(pKey);
    k.size = nKey;
    DBT d{};
    d.flags = DB_DBT_MALLOC;
    EXPECT_EQ(pDB_->get(pDB_, pTxn_, &k, &d, DB_RMW), 0);
    std::free(d.data);
  }
  ~HeldRecord() { Release(); }
  HeldRecord(const HeldRecord&) = delete;
  HeldRecord& operator=(const HeldRecord&) = delete;

  // Lock requests of the environment that had to wait so far.
  uintmax_t Waits() {
    DB_LOCK_STAT* p = nullptr;
    if (pEnv_->lock_stat(pEnv_, &p, 0) != 0) return 0;
    const uintmax_t n = p->st_lock_wait;
    std::free(p);
    return n;
  }
  void Release() {
    if (pEnv_ == nullptr) return;
    if (pTxn_ != nullptr) pTxn_->abort(pTxn_);
    if (pDB_ != nullptr) pDB_->close(pDB_, 0);
    pEnv_->close(pEnv_, 0);
    pEnv_ = nullptr;
  }

 private:
  DB_ENV* pEnv_ = nullptr;
  DB* pDB_ = nullptr;
  DB_TXN* pTxn_ = nullptr;
};

class StuckStop : public vtest::VolumeServer {
 protected:
  // SIGTERM, then the exit: ten shutdown passes, the TCP close and the 30 s
  // grace, on a loaded machine.
  bool Stop() {
    kill(p_->PID(), SIGTERM);
    // Under ThreadSanitizer a signal waits until the thread it landed on
    // leaves its call: a connection lets the accept loop's thread out.
    itest::WaitFor(
        [&] {
          if (p_->Ended() || p_->Err().find("Shutting Down after receiving signal") != std::string::npos) return true;
          itest::Client oNudge(nPort_);
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          return false;
        },
        std::chrono::seconds(20));
    return p_->Wait(std::chrono::seconds(120));
  }
};

TEST_F(StuckStop, AStopWithARequestThatNeverEndsExitsWithStatus1) {
  ASSERT_NO_FATAL_FAILURE(Start());
  auto pAdmin = Admin();
  ASSERT_EQ(AddCustomer(*pAdmin, "ACME"), 0);
  auto pReader = Admin();
  pReader->MayEnd();  // the stop ends the held read unanswered

  HeldRecord oHeld(oHome_.Home(), "KADU10.customer", "ACME", 4);
  const uintmax_t nWaitsBefore = oHeld.Waits();
  std::atomic<int> nRead{-1};
  std::thread oRead([&] { nRead = RC(pReader->Send(KADU10_SRVREQ_GETCUSTOMER, "ACME", 4)); });
  const bool bWaiting = itest::WaitFor([&] { return oHeld.Waits() > nWaitsBefore; }, std::chrono::seconds(20));

  const bool bEnded = Stop();
  oRead.join();
  oHeld.Release();
  ASSERT_TRUE(bWaiting) << "the read never waited for the held record\n" << p_->Err();
  ASSERT_TRUE(bEnded) << "the stop did not end\n" << p_->Err();
  const std::string sErr = p_->Err();
  EXPECT_TRUE(p_->ExitedWith(1)) << p_->Status() << "\n" << sErr;
  EXPECT_NE(sErr.find("Requests still running after 30000 ms; subsystems left open, recovery at next start"),
            std::string::npos)
      << sErr;
  EXPECT_EQ(sErr.find("ThreadSanitizer"), std::string::npos) << sErr;
  EXPECT_NE(nRead.load(), 0) << "the read was answered while the record was held";

  p_.reset();
  ASSERT_NO_FATAL_FAILURE(Start());
  auto pAfter = Admin();
  EXPECT_EQ(RC(pAfter->Send(KADU10_SRVREQ_GETCUSTOMER, "ACME", 4)), 0) << p_->Err();
  pAfter.reset();
  ASSERT_TRUE(Stop()) << p_->Err();
  EXPECT_TRUE(p_->ExitedWith(0)) << "a clean stop after it\n" << p_->Err();
}

}  // namespace
