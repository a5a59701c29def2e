// A record held for writing by a transaction of the test's own, as another
// session's update holds it. While it is held, every transaction begun in
// the environment is refused a lock that is taken at once (DB_TXN_NOWAIT)
// instead of waiting for its time-out. A waiting request ends only when a
// detection pass finds it expired; passes run at new lock conflicts, and one
// that runs while the request is being queued can clear the time it is due,
// so in a quiet environment such a wait can last for good, even beside a
// thread calling lock_detect. Either way the asker gets a deadlock, which is
// what the retry rule sees.
#pragma once

#include <db.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>

class HeldRecord {
 public:
  HeldRecord(DB* pDB, void* pKey, uint32_t nKey) : pEnv_(pDB->get_env(pDB)) {
    EXPECT_EQ(pEnv_->txn_begin(pEnv_, nullptr, &pTxn_, 0), 0);
    DBT k{};
    k.data = pKey;
    k.size = nKey;
    DBT d{};
    d.flags = DB_DBT_MALLOC;
    EXPECT_EQ(pDB->get(pDB, pTxn_, &k, &d, DB_RMW), 0) << "the record to hold must exist";
    free(d.data);
    EXPECT_EQ(pEnv_->set_flags(pEnv_, DB_TXN_NOWAIT, 1), 0);
  }
  ~HeldRecord() { Release(); }
  HeldRecord(const HeldRecord&) = delete;
  HeldRecord& operator=(const HeldRecord&) = delete;

  // Lets the record go; waits are allowed again.
  void Release() {
    if (pTxn_ == nullptr) return;
    pEnv_->set_flags(pEnv_, DB_TXN_NOWAIT, 0);
    pTxn_->commit(pTxn_, 0);
    pTxn_ = nullptr;
  }
  bool held() const { return pTxn_ != nullptr; }

 private:
  DB_ENV* pEnv_;
  DB_TXN* pTxn_ = nullptr;
};
