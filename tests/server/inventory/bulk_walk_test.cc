// Bulk walks whose data needs many refills of one buffer: every record
// once, in key order, from the start key to the first key past it.
#include <db.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "inventory/KADU10BulkWalk.h"
#include "server/db_home.h"

namespace {

class BulkWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(db_env_create(&pEnv_, 0), 0);
    ASSERT_EQ(pEnv_->open(pEnv_, oHome_.path().c_str(), DB_CREATE | DB_INIT_MPOOL | DB_PRIVATE, 0), 0);
    ASSERT_EQ(db_create(&pDB_, pEnv_, 0), 0);
    ASSERT_EQ(pDB_->open(pDB_, nullptr, "walk.db", nullptr, DB_BTREE, DB_CREATE, 0600), 0);
  }
  void TearDown() override {
    if (pDB_ != nullptr) pDB_->close(pDB_, 0);
    if (pEnv_ != nullptr) pEnv_->close(pEnv_, 0);
  }
  // Keys "<prefix>NNNNNN", 300-byte records holding the number.
  void Fill(const char* psPrefix, int nCount) {
    for (int i = 0; i < nCount; ++i) {
      char sKey[18] = {};
      snprintf(sKey, sizeof(sKey), "%s%06d", psPrefix, i);
      uint8_t aData[300] = {};
      memcpy(aData, &i, sizeof(i));
      DBT k{}, d{};
      k.data = sKey;
      k.size = sizeof(sKey);
      d.data = aData;
      d.size = sizeof(aData);
      ASSERT_EQ(pDB_->put(pDB_, nullptr, &k, &d, 0), 0);
    }
  }

  TempHome oHome_;
  DB_ENV* pEnv_ = nullptr;
  DB* pDB_ = nullptr;
};

TEST_F(BulkWalk, RefillsTheBufferUntilTheKeyLeavesThePrefix) {
  ASSERT_NO_FATAL_FAILURE(Fill("AAAA", 50));
  ASSERT_NO_FATAL_FAILURE(Fill("MMMM", 3000));  // about 1 MB: many refills of 64 KiB
  ASSERT_NO_FATAL_FAILURE(Fill("ZZZZ", 50));
  std::vector<int> aSeen;
  bool bLeft = false;
  const int nResult = KADU10BulkWalk(pDB_, "MMMM", 4, KADU10BulkWalkSize(0, 448, 64 * 1024), "test",
                                     [&](const uint8_t* pKey, uint32_t nKey, const uint8_t* pData, uint32_t nData) {
                                       if (nKey != 18 || memcmp(pKey, "MMMM", 4) != 0) {
                                         bLeft = true;
                                         return false;
                                       }
                                       EXPECT_EQ(nData, 300u);
                                       int n = 0;
                                       memcpy(&n, pData, sizeof(n));
                                       aSeen.push_back(n);
                                       return true;
                                     });
  EXPECT_EQ(nResult, 0);
  EXPECT_TRUE(bLeft);
  ASSERT_EQ(aSeen.size(), 3000u);
  for (int i = 0; i < 3000; ++i) ASSERT_EQ(aSeen[i], i);
}

TEST_F(BulkWalk, WalksEverythingWithoutAStartAndEndsAtTheData) {
  ASSERT_NO_FATAL_FAILURE(Fill("AAAA", 700));
  size_t n = 0;
  EXPECT_EQ(KADU10BulkWalk(pDB_, nullptr, 0, 64 * 1024, "test",
                           [&](const uint8_t*, uint32_t, const uint8_t*, uint32_t) { return ++n, true; }),
            0);
  EXPECT_EQ(n, 700u);
  // A start past every key finds nothing.
  n = 0;
  EXPECT_EQ(KADU10BulkWalk(pDB_, "ZZZZ", 4, 64 * 1024, "test",
                           [&](const uint8_t*, uint32_t, const uint8_t*, uint32_t) { return ++n, true; }),
            0);
  EXPECT_EQ(n, 0u);
}

// Between two reads the walk keeps no cursor, so the visitor may write:
// a write that does not wait, to the page just read, goes through, and the
// key visited last may go. Every key there at the start is walked once, in
// order (a key put meanwhile only if it lies past the buffer read).
TEST(BulkWalkLocks, AVisitorWritesBesideTheWalk) {
  TempHome oHome;
  DB_ENV* pEnv = nullptr;
  ASSERT_EQ(db_env_create(&pEnv, 0), 0);
  std::unique_ptr<DB_ENV, int (*)(DB_ENV*)> oEnv(pEnv, [](DB_ENV* p) { return p->close(p, 0); });
  ASSERT_EQ(pEnv->open(pEnv, oHome.path().c_str(),
                       DB_CREATE | DB_INIT_MPOOL | DB_INIT_LOCK | DB_INIT_LOG | DB_INIT_TXN | DB_PRIVATE, 0),
            0);
  DB* pDB = nullptr;
  ASSERT_EQ(db_create(&pDB, pEnv, 0), 0);
  std::unique_ptr<DB, int (*)(DB*)> oDB(pDB, [](DB* p) { return p->close(p, 0); });
  ASSERT_EQ(pDB->open(pDB, nullptr, "walk.db", nullptr, DB_BTREE, DB_CREATE | DB_AUTO_COMMIT, 0600), 0);
  auto Write = [&](const std::string& sKey, bool bDelete) {
    DB_TXN* pTxn = nullptr;
    if (int n = pEnv->txn_begin(pEnv, nullptr, &pTxn, DB_TXN_NOWAIT); n != 0) return n;
    std::string s = sKey;
    uint8_t aData[300] = {};
    DBT k{}, d{};
    k.data = s.data();
    k.size = static_cast<uint32_t>(s.size());
    d.data = aData;
    d.size = sizeof(aData);
    const int n = bDelete ? pDB->del(pDB, pTxn, &k, 0) : pDB->put(pDB, pTxn, &k, &d, 0);
    if (n != 0) {
      pTxn->abort(pTxn);
      return n;
    }
    return pTxn->commit(pTxn, 0);
  };
  char sKey[16];
  for (int i = 0; i < 3000; i += 2) {
    snprintf(sKey, sizeof(sKey), "K%06d", i);
    ASSERT_EQ(Write(sKey, false), 0);
  }
  // Each visit of every 100th key writes the odd key after it and deletes
  // the key itself.
  std::vector<std::string> aSeen;
  const int nResult = KADU10BulkWalk(pDB, nullptr, 0, 64 * 1024, "test",
                                     [&](const uint8_t* pKey, uint32_t nKey, const uint8_t*, uint32_t) {
                                       const std::string s(reinterpret_cast<const char*>(pKey), nKey);
                                       aSeen.push_back(s);
                                       const int n = std::stoi(s.substr(1));
                                       if (n % 100 != 0) return true;
                                       snprintf(sKey, sizeof(sKey), "K%06d", n + 1);
                                       EXPECT_EQ(Write(sKey, false), 0) << "put " << sKey;
                                       EXPECT_EQ(Write(s, true), 0) << "delete " << s;
                                       return true;
                                     });
  EXPECT_EQ(nResult, 0);
  EXPECT_TRUE(std::is_sorted(aSeen.begin(), aSeen.end(), std::less_equal<>()) &&
              std::adjacent_find(aSeen.begin(), aSeen.end()) == aSeen.end());
  std::vector<std::string> aEven;
  std::copy_if(aSeen.begin(), aSeen.end(), std::back_inserter(aEven),
               [](const std::string& s) { return std::stoi(s.substr(1)) % 2 == 0; });
  EXPECT_EQ(aEven.size(), 1500u);
}

// With duplicate keys the walk keeps its cursor and visits every
// duplicate once, across many refills.
TEST_F(BulkWalk, DuplicatesAreEachWalkedOnce) {
  DB* pDup = nullptr;
  ASSERT_EQ(db_create(&pDup, pEnv_, 0), 0);
  std::unique_ptr<DB, int (*)(DB*)> oDup(pDup, [](DB* p) { return p->close(p, 0); });
  ASSERT_EQ(pDup->set_flags(pDup, DB_DUP), 0);
  ASSERT_EQ(pDup->open(pDup, nullptr, "dup.db", nullptr, DB_BTREE, DB_CREATE, 0600), 0);
  for (int i = 0; i < 3000; ++i) {
    char sKey[16] = {};
    snprintf(sKey, sizeof(sKey), "D%03d", i / 10);
    uint8_t aData[300] = {};
    memcpy(aData, &i, sizeof(i));
    DBT k{}, d{};
    k.data = sKey;
    k.size = sizeof(sKey);
    d.data = aData;
    d.size = sizeof(aData);
    ASSERT_EQ(pDup->put(pDup, nullptr, &k, &d, 0), 0);
  }
  std::vector<int> aSeen;
  EXPECT_EQ(KADU10BulkWalk(pDup, nullptr, 0, 64 * 1024, "test",
                           [&](const uint8_t*, uint32_t, const uint8_t* pData, uint32_t) {
                             int n = 0;
                             memcpy(&n, pData, sizeof(n));
                             aSeen.push_back(n);
                             return true;
                           }),
            0);
  ASSERT_EQ(aSeen.size(), 3000u);
  for (int i = 0; i < 3000; ++i) ASSERT_EQ(aSeen[i], i);
}

// Records so large that a buffer holds one still walk to the end.
TEST_F(BulkWalk, RecordsThatFillABufferEachAreAllWalked) {
  for (int i = 0; i < 5; ++i) {
    char sKey[16] = {};
    snprintf(sKey, sizeof(sKey), "B%d", i);
    std::vector<uint8_t> aData(40 * 1024, static_cast<uint8_t>(i));
    DBT k{}, d{};
    k.data = sKey;
    k.size = sizeof(sKey);
    d.data = aData.data();
    d.size = static_cast<uint32_t>(aData.size());
    ASSERT_EQ(pDB_->put(pDB_, nullptr, &k, &d, 0), 0);
  }
  std::vector<int> aSeen;
  EXPECT_EQ(KADU10BulkWalk(pDB_, nullptr, 0, 64 * 1024, "test",
                           [&](const uint8_t*, uint32_t, const uint8_t* pData, uint32_t nData) {
                             EXPECT_EQ(nData, 40u * 1024);
                             aSeen.push_back(pData[0]);
                             return true;
                           }),
            0);
  EXPECT_EQ(aSeen, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(BulkWalkSize, SizesInSixtyFourBitsWithinTheCap) {
  EXPECT_EQ(KADU10BulkWalkSize(0, 448), 448000u / 1024 * 1024 + 1024);
  EXPECT_EQ(KADU10BulkWalkSize(20000, 448), (21000ull * 448 / 1024 + 1) * 1024);
  // Above 9.6 million volumes a 32-bit size would wrap; here it is capped.
  EXPECT_EQ(KADU10BulkWalkSize(10'000'000, 448), KADU10BULKWALK_CAP);
  EXPECT_EQ(KADU10BulkWalkSize(0, 448, 1), 64u * 1024);
}

}  // namespace
