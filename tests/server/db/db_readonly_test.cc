// The generic operations on a database opened read-only, as a replication
// client opens every database: reads answer, writes and deletes are refused
// untried with the read-only error in the feedback byte, and Berkeley DB
// never sees a write or a read for update.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "db/KADU10DBRecord.h"
#include "kadu10/KADU10Codes.h"
#include "server/db_home.h"

namespace {

// Row 17 is used throughout this file; its records are 332 bytes long.
constexpr uint32_t kCustomerRow = 17;  // B-tree, 4-byte key, 332 bytes
constexpr uint32_t kLength = 332;

// SetUp first stores C001 through the writable handle, then sets the read-only flag and reopens
// the row. That order matters: with the flag set first, the seeding write would itself be refused.
class ReadOnlyRow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(oHome_.Open(), 1);
    pSession_ = TestSession::Make(oHome_.core());
    DB* pDB = oHome_.db()->open(oHome_.db(), nullptr, kCustomerRow);
    ASSERT_NE(pDB, nullptr);
    EXPECT_EQ(KADU10DBIsReadOnly(pDB), 0);
    std::vector<uint8_t> o = Record('a');
    ASSERT_EQ(Write(pDB, "C001", o.data(), 0), 1);
    KADU10DBClose(pDB);
    // From here on the row opens as a replication client opens it.
    oHome_.db()->nFlags |= KADU10DB_FLAG_READONLY;
    pDB_ = oHome_.db()->open(oHome_.db(), nullptr, kCustomerRow);
    ASSERT_NE(pDB_, nullptr);
  }
  void TearDown() override { KADU10DBClose(pDB_); }

  static std::vector<uint8_t> Record(char c) {
    std::vector<uint8_t> o(kLength, static_cast<uint8_t>(c));
    // The first sizeof(KADUUPDATEID) bytes, the update stamp, are zeroed; the rest of the record
    // is the fill byte.
    std::memset(o.data(), 0, sizeof(KADUUPDATEID));
    return o;
  }
  KADU10DB_OPERATION Op(const char* psKey) {
    KADU10DB_OPERATION o = {};
    o.pCore = oHome_.core();
    o.pSession = pSession_->session();
    o.nRow = kCustomerRow;
    o.pKey = psKey;
    return o;
  }
  int Write(DB* pDB, const char* psKey, void* pRecord, uint8_t nFlags, DB_TXN* pTxn = nullptr) {
    KADU10DB_OPERATION o = Op(psKey);
    o.oWrite.pRecord = pRecord;
    o.oWrite.pOld = aOld_;
    o.oWrite.nFlags = nFlags;
    o.oWrite.pTxn = pTxn;
    const int n = KADU10DBWrite(pDB, &o);
    // The operation is local, so its Berkeley DB result is copied out for the checks after the
    // call.
    nDBResult_ = o.nDBResult;
    return n;
  }
  std::vector<uint8_t> Stored(const char* psKey) {
    KADU10DB_OPERATION o = Op(psKey);
    // A failed Get or a non-zero reply code both give an empty vector; otherwise the first 332
    // payload bytes are returned.
    if (KADU10DBGet(pDB_, &o) != 1 || pSession_->rc() != 0) return {};
    return std::vector<uint8_t>(pSession_->aPayload, pSession_->aPayload + kLength);
  }
  // A refusal made before Berkeley DB is called leaves neither of these texts in the error file.
  void ExpectNoWriteTried() {
    const std::string s = oHome_.ErrorFile();
    EXPECT_EQ(s.find("dirty flag"), std::string::npos) << s;
    EXPECT_EQ(s.find("read-only database"), std::string::npos) << s;
  }

  OpenHome oHome_;
  std::unique_ptr<TestSession> pSession_;
  DB* pDB_ = nullptr;
  // This buffer receives the old record, which the compare forms need to be given.
  uint8_t aOld_[kLength] = {};
  int nDBResult_ = 0;
};

// Each write form is tried: a new key, an overwrite, a compare, and a compare that treats a
// missing record as empty. Each must return 0 with a write-failure reply and the read-only error
// in both the feedback byte and nDBResult. The delete is refused the same way, and the stored data
// stays as it was.
TEST_F(ReadOnlyRow, ReadsAnswerAndEveryWriteFormIsRefusedUntried) {
  EXPECT_EQ(KADU10DBIsReadOnly(pDB_), 1);
  EXPECT_EQ(KADU10DBIsReadOnly(nullptr), 0);
  EXPECT_EQ(Stored("C001"), Record('a'));
  struct Case {
    const char* psKey;
    uint8_t nFlags;
  };
  for (const Case& c : {Case{"C002", 0}, Case{"C001", KADU10DB_WRITE_OVERWRITE}, Case{"C001", KADU10DB_WRITE_COMPARE},
                        Case{"C009", KADU10DB_WRITE_COMPARE | KADU10DB_WRITE_MISSINGEMPTY}}) {
    std::vector<uint8_t> o = Record('b');
    EXPECT_EQ(Write(pDB_, c.psKey, o.data(), c.nFlags), 0) << c.psKey << int{c.nFlags};
    EXPECT_EQ(pSession_->rc(), KADU10_SRVREP_DB_WRITE_FAILED);
    EXPECT_EQ(pSession_->oReply.feedback, KADU10DB_READONLY_ERROR);
    EXPECT_EQ(nDBResult_, KADU10DB_READONLY_ERROR);
  }
  KADU10DB_OPERATION o = Op("C001");
  EXPECT_EQ(KADU10DBDelete(pDB_, &o), 0);
  EXPECT_EQ(pSession_->rc(), KADU10_SRVREP_DB_DELETE_FAILED);
  EXPECT_EQ(pSession_->oReply.feedback, KADU10DB_READONLY_ERROR);

  EXPECT_EQ(Stored("C001"), Record('a'));
  EXPECT_TRUE(Stored("C002").empty());
  ExpectNoWriteTried();
}

TEST_F(ReadOnlyRow, AWriteInTheCallersTransactionEndsItWhenAsked) {
  DB_ENV* pEnv = oHome_.env();
  DB_TXN* pTxn = nullptr;
  ASSERT_EQ(pEnv->txn_begin(pEnv, nullptr, &pTxn, 0), 0);
  std::vector<uint8_t> o = Record('c');
  // A refused write still ends the caller's transaction when ENDTXN is passed, so txn_stat must
  // then report no active transaction.
  EXPECT_EQ(Write(pDB_, "C003", o.data(), KADU10DB_WRITE_ENDTXN, pTxn), 0);
  EXPECT_EQ(pSession_->rc(), KADU10_SRVREP_DB_WRITE_FAILED);
  DB_TXN_STAT* pStat = nullptr;
  ASSERT_EQ(pEnv->txn_stat(pEnv, &pStat, 0), 0);
  EXPECT_EQ(pStat->st_nactive, 0u) << "the transaction was ended";
  // Berkeley DB allocates the statistics block with malloc, so it is released with free.
  free(pStat);
}

TEST_F(ReadOnlyRow, HandlersRefuseWithTheReadOnlyError) {
  // For a read-only handle the call replies with the given code and returns 1; for a null handle
  // it returns 0 without replying.
  EXPECT_EQ(KADU10DBRefuseReadOnly(pDB_, pSession_->session(), KADU10_SRVREP_DB_WRITE_FAILED, "Test"), 1);
  EXPECT_EQ(pSession_->rc(), KADU10_SRVREP_DB_WRITE_FAILED);
  EXPECT_EQ(pSession_->oReply.feedback, KADU10DB_READONLY_ERROR);
  // The reply count is reset first, so the check after the null call sees only replies made by
  // that call.
  pSession_->nReplies = 0;
  EXPECT_EQ(KADU10DBRefuseReadOnly(nullptr, pSession_->session(), KADU10_SRVREP_DB_WRITE_FAILED, "Test"), 0);
  EXPECT_EQ(pSession_->nReplies, 0u) << "a writable database gets no reply here";
}

}  // namespace
