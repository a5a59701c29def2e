// Bulk walks whose data needs many refills of one buffer: every record
// once, in key order, from the start key to the first key past it.
#include <db.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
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

TEST(BulkWalkSize, SizesInSixtyFourBitsWithinTheCap) {
  EXPECT_EQ(KADU10BulkWalkSize(0, 448), 448000u / 1024 * 1024 + 1024);
  EXPECT_EQ(KADU10BulkWalkSize(20000, 448), (21000ull * 448 / 1024 + 1) * 1024);
  // Above 9.6 million volumes a 32-bit size would wrap; here it is capped.
  EXPECT_EQ(KADU10BulkWalkSize(10'000'000, 448), KADU10BULKWALK_CAP);
  EXPECT_EQ(KADU10BulkWalkSize(0, 448, 1), 64u * 1024);
}

}  // namespace
