// A record of a running server's database held for writing (or reading) by
// a transaction of the test's own, in the server's environment, as a batch
// program or one of Berkeley DB's tools holds it: the holder runs no lock
// detector, so only the server's own ends the waits of its requests. Every
// request that needs the record's page meanwhile times out and counts it as
// a deadlock. With Expiry::kRun the holder runs the expiry pass too, as a
// program that runs a detector of its own does.
#pragma once

#include <db.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace itest {

class HeldRecord {
 public:
  enum class Mode { kWrite, kRead };  // the lock held on the record's page
  enum class Expiry { kNone, kRun };
  // psFile: the database file in sHome; the record must exist.
  HeldRecord(const std::string& sHome, const char* psFile, const void* pKey, uint32_t nKey,
             Mode nMode = Mode::kWrite, Expiry nExpiry = Expiry::kNone)
      : aKey_(static_cast<const uint8_t*>(pKey), static_cast<const uint8_t*>(pKey) + nKey) {
    EXPECT_EQ(db_env_create(&pEnv_, 0), 0);
    pEnv_->set_flags(pEnv_, DB_CDB_ALLDB, 1);  // as the server sets it
    EXPECT_EQ(pEnv_->open(pEnv_, sHome.c_str(), DB_THREAD, 0), 0);
    // The open locks the file's handle as a transaction would; the server's
    // detector may pick it to end a deadlock, and a holder tries again.
    const int nOpen = TriedAgain([&](bool bAgain) {
      if (bAgain && pDB_ != nullptr) pDB_->close(pDB_, 0);
      EXPECT_EQ(db_create(&pDB_, pEnv_, 0), 0);
      return pDB_->open(pDB_, nullptr, psFile, nullptr, DB_UNKNOWN, DB_AUTO_COMMIT | DB_THREAD, 0);
    });
    EXPECT_EQ(nOpen, 0) << psFile;
    // The server's requests may hold the page for a moment; the server's
    // detector then times this read out as it would any other.
    const int nResult = TriedAgain([&](bool bAgain) {
      if (bAgain && pTxn_ != nullptr) pTxn_->abort(pTxn_);
      pTxn_ = nullptr;
      EXPECT_EQ(pEnv_->txn_begin(pEnv_, nullptr, &pTxn_, 0), 0);
      DBT k{};
      k.data = aKey_.data();
      k.size = static_cast<uint32_t>(aKey_.size());
      DBT d{};
      d.flags = DB_DBT_MALLOC;
      const int n = pDB_->get(pDB_, pTxn_, &k, &d, nMode == Mode::kWrite ? DB_RMW : 0);
      std::free(d.data);
      return n;
    });
    EXPECT_EQ(nResult, 0) << "the record to hold must exist in " << psFile;
    if (nExpiry == Expiry::kNone) return;
    oExpiry_ = std::thread([this] {
      for (int n = 0; n < 600000 && !bStop_; ++n) {
        pEnv_->lock_detect(pEnv_, 0, DB_LOCK_EXPIRE, nullptr);
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
    });
  }
  ~HeldRecord() { Release(); }
  HeldRecord(const HeldRecord&) = delete;
  HeldRecord& operator=(const HeldRecord&) = delete;

  void Release() {
    if (pEnv_ == nullptr) return;
    if (pTxn_ != nullptr) pTxn_->abort(pTxn_);
    pTxn_ = nullptr;
    bStop_ = true;
    if (oExpiry_.joinable()) oExpiry_.join();
    if (pDB_ != nullptr) pDB_->close(pDB_, 0);
    pEnv_->close(pEnv_, 0);
    pEnv_ = nullptr;
  }

 private:
  // fn(bAgain) until it ends in anything but a deadlock or a lock time-out,
  // 200 tries at most, 5 ms apart; bAgain: a try before it failed so.
  template <typename Fn>
  static int TriedAgain(Fn fn) {
    int nResult = fn(false);
    for (int n = 1; n < 200 && (nResult == DB_LOCK_DEADLOCK || nResult == DB_LOCK_NOTGRANTED); ++n) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      nResult = fn(true);
    }
    return nResult;
  }

  std::vector<uint8_t> aKey_;
  DB_ENV* pEnv_ = nullptr;
  DB* pDB_ = nullptr;
  DB_TXN* pTxn_ = nullptr;
  std::atomic<bool> bStop_{false};
  std::thread oExpiry_;
};

}  // namespace itest
