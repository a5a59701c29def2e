// Which commits a request's reply waits for: the reads that tie it to exact
// keys take the positions of the unflushed commits that wrote those keys
// (a deletion included), every other read the whole log; its own commits
// are in its mark, and a commit outside a request stands for every key.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "db/KADU10DBCommit.h"
#include "db/KADU10DBKeyMarks.h"
#include "server/db_home.h"

namespace {

class KeyMarks : public testing::Test {
 public:
  void SetUp() override {
    ASSERT_EQ(oHome_.Open(), 1);
    pDB_ = oHome_.db()->open(oHome_.db(), nullptr, kCustomerRow);
    ASSERT_NE(pDB_, nullptr);
    // On disk before the test begins.
    for (const char* ps : {"KEEP", "GONE"}) ASSERT_NE(Commit(false, [&](DB_TXN* t) { return Put(t, ps); }), 0u);
    ASSERT_EQ(KADU10DBFlushAll(oHome_.env()), 0);
  }
  void TearDown() override { KADU10DBClose(pDB_); }

  int Put(DB_TXN* pTxn, const char* psKey) { return PutCustomerRecord(pDB_, pTxn, psKey); }
  int Del(DB_TXN* pTxn, const char* psKey) {
    DBT k = CustomerKey(psKey);
    return pDB_->del(pDB_, pTxn, &k, 0);
  }
  // One write committed through the commit road on a thread of its own,
  // inside a request or not; its position (not flushed).
  uint64_t Commit(bool bInRequest, const std::function<int(DB_TXN*)>& write) {
    uint64_t nMark = 0;
    std::thread([&] {
      if (bInRequest) KADU10DBRequest_Begin(false);
      DB_TXN* pTxn = nullptr;
      ASSERT_EQ(oHome_.env()->txn_begin(oHome_.env(), nullptr, &pTxn, 0), 0);
      ASSERT_EQ(write(pTxn), 0);
      ASSERT_EQ(KADU10DBCommitToMark(oHome_.env(), pTxn, &nMark), 0);
      if (bInRequest) KADU10DBRequest_End();
    }).join();
    return nMark;
  }
  // What a keyed request that makes these reads waits for: its mark, or
  // UINT64_MAX for the whole log.
  uint64_t WaitsFor(const std::function<void()>& reads) {
    uint64_t nMark = 0;
    std::thread([&] {
      KADU10DBRequest_Begin(true);
      reads();
      if (!KADU10DBRequest_Mark(&nMark)) nMark = UINT64_MAX;
      KADU10DBRequest_End();
    }).join();
    return nMark;
  }
  int Get(const char* psKey) { return GetCustomerRecord(pDB_, psKey); }
  int Step(const char* psKey, uint32_t nFlags) {
    DBC* pCursor = nullptr;
    if (pDB_->cursor(pDB_, nullptr, &pCursor, 0) != 0) return -1;
    char sKey[4];
    memcpy(sKey, psKey, 4);
    std::vector<uint8_t> o(kCustomerRecord);
    DBT k = {}, d = {};
    k.data = sKey;
    k.size = 4;
    k.ulen = 4;
    k.flags = DB_DBT_USERMEM;
    d.data = o.data();
    d.ulen = kCustomerRecord;
    d.flags = DB_DBT_USERMEM;
    const int n = pCursor->get(pCursor, &k, &d, nFlags);
    pCursor->close(pCursor);
    return n;
  }

  OpenHome oHome_;
  DB* pDB_ = nullptr;
};

TEST_F(KeyMarks, AReadWaitsOnlyForTheCommitsOfTheKeysItTiesTo) {
  const uint64_t nWrote = Commit(true, [&](DB_TXN* t) { return Put(t, "NEW1"); });
  const uint64_t nDeleted = Commit(true, [&](DB_TXN* t) { return Del(t, "GONE"); });
  ASSERT_NE(nWrote, 0u);
  ASSERT_GT(nDeleted, nWrote);
  struct Case {
    const char* psRead;
    std::function<void()> reads;
    uint64_t nAtLeast, nBelow;  // the mark's bounds (UINT64_MAX: the whole log)
  };
  const Case aCases[] = {
      {"get of an untouched key", [&] { EXPECT_EQ(Get("KEEP"), 0); }, 0, nWrote},
      {"get of a written key", [&] { EXPECT_EQ(Get("NEW1"), 0); }, nWrote, nDeleted},
      {"get of a deleted key", [&] { EXPECT_EQ(Get("GONE"), DB_NOTFOUND); }, nDeleted, UINT64_MAX},
      {"cursor set to an untouched key", [&] { EXPECT_EQ(Step("KEEP", DB_SET), 0); }, 0, nWrote},
      {"cursor set to a written key", [&] { EXPECT_EQ(Step("NEW1", DB_SET), 0); }, nWrote, nDeleted},
      {"cursor set to a deleted key", [&] { EXPECT_EQ(Step("GONE", DB_SET), DB_NOTFOUND); }, nDeleted, UINT64_MAX},
      {"range step past a deletion", [&] { EXPECT_EQ(Step("GONA", DB_SET_RANGE), 0); }, UINT64_MAX, 0},
      {"first record", [&] { EXPECT_EQ(Step("KEEP", DB_FIRST), 0); }, UINT64_MAX, 0},
      {"statistics", [&] { EXPECT_GE(KADU10DBCount(pDB_), 2u); }, UINT64_MAX, 0},
      {"memory a write changes", [] { KADU10DBReadUnkeyed(); }, UINT64_MAX, 0},
  };
  for (const Case& o : aCases) {
    const uint64_t nMark = WaitsFor(o.reads);
    if (o.nAtLeast == UINT64_MAX) {
      EXPECT_EQ(nMark, UINT64_MAX) << o.psRead << ": must wait for the whole log";
    } else {
      EXPECT_GE(nMark, o.nAtLeast) << o.psRead;
      EXPECT_LT(nMark, o.nBelow) << o.psRead;
    }
  }
}

// A commit whose keys are not known (outside a request) stands for every
// key; a request's own commit is in its mark.
TEST_F(KeyMarks, UnknownKeysAndOwnCommitsAreWaitedFor) {
  const uint64_t nWide = Commit(false, [&](DB_TXN* t) { return Put(t, "BULK"); });
  EXPECT_GE(WaitsFor([&] { EXPECT_EQ(Get("KEEP"), 0); }), nWide);
  uint64_t nOwn = 0;
  const uint64_t nMark = WaitsFor([&] {
    DB_TXN* pTxn = nullptr;
    ASSERT_EQ(oHome_.env()->txn_begin(oHome_.env(), nullptr, &pTxn, 0), 0);
    ASSERT_EQ(Put(pTxn, "MINE"), 0);
    ASSERT_EQ(KADU10DBCommitToMark(oHome_.env(), pTxn, &nOwn), 0);
  });
  EXPECT_GT(nOwn, nWide);
  EXPECT_GE(nMark, nOwn);
}

// A turn that shares the serialising lock writes nothing: each road of a
// write through the table's handles is refused, the record stays as it was,
// reads still answer, and the thread writes again once the turn is over.
TEST_F(KeyMarks, ATurnThatWritesNothingIsRefusedEveryWrite) {
  auto CursorAt = [&](DB_TXN* t, const char* psKey, const std::function<int(DBC*)>& f) {
    DBC* pCursor = nullptr;
    if (int n = pDB_->cursor(pDB_, t, &pCursor, 0); n != 0) return n;
    DBT k = CustomerKey(psKey), d = {};
    d.flags = DB_DBT_PARTIAL;
    int n = pCursor->get(pCursor, &k, &d, DB_SET);
    if (n == 0) n = f(pCursor);
    pCursor->close(pCursor);
    return n;
  };
  const std::vector<std::pair<std::string, std::function<int(DB_TXN*)>>> aWrites = {
      {"put", [&](DB_TXN* t) { return Put(t, "KEEP"); }},
      {"put of a new key", [&](DB_TXN* t) { return Put(t, "NEWK"); }},
      {"delete", [&](DB_TXN* t) { return Del(t, "KEEP"); }},
      {"cursor put",
       [&](DB_TXN* t) {
         return CursorAt(t, "KEEP", [&](DBC* c) {
           std::vector<uint8_t> o(kCustomerRecord, 'x');
           DBT k = {}, d = {};
           d.data = o.data();
           d.size = kCustomerRecord;
           return c->put(c, &k, &d, DB_CURRENT);
         });
       }},
      {"cursor delete", [&](DB_TXN* t) { return CursorAt(t, "KEEP", [](DBC* c) { return c->del(c, 0); }); }},
      {"truncate",
       [&](DB_TXN* t) {
         uint32_t n = 0;
         return pDB_->truncate(pDB_, t, &n, 0);
       }},
  };
  for (const auto& [sRoad, write] : aWrites) {
    SCOPED_TRACE(sRoad);
    int nRefused = 0, nRead = -1, nAfter = -1;
    std::thread([&] {
      KADU10DBSetReadOnly(true);
      DB_TXN* pTxn = nullptr;
      ASSERT_EQ(oHome_.env()->txn_begin(oHome_.env(), nullptr, &pTxn, 0), 0);
      nRefused = write(pTxn);
      pTxn->abort(pTxn);
      nRead = Get("KEEP");
      KADU10DBSetReadOnly(false);
      DB_TXN* pAfter = nullptr;
      ASSERT_EQ(oHome_.env()->txn_begin(oHome_.env(), nullptr, &pAfter, 0), 0);
      nAfter = Put(pAfter, "KEEP");
      pAfter->commit(pAfter, 0);
    }).join();
    EXPECT_EQ(nRefused, EACCES);
    EXPECT_EQ(nRead, 0) << "the record was changed or a read refused";
    EXPECT_EQ(Get("NEWK"), DB_NOTFOUND);
    EXPECT_EQ(nAfter, 0) << "the thread still refused writes after its turn";
  }
}

}  // namespace
