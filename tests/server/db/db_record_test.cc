// The generic record operations as one table of steps run over a B-tree row
// and a queue row, then the cases each form has on its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "QEL/QELByteOrder.h"
#include "db/KADU10DBCommit.h"
#include "db/KADU10DBRecord.h"
#include "db/KADU10DBWriteRight.h"
#include "kadu10/KADU10Codes.h"
#include "server/db_home.h"

namespace {

constexpr uint32_t kCustomerRow = 17;  // B-tree, 4-byte key, 332 bytes; 2 not found, 8 exists
constexpr uint32_t kZoneRow = 22;      // queue, 104 bytes; 44 not found, 27 exists

// What the exits do and saw.
struct ExitPlan {
  // Reply code the exit before returns; 0 lets the operation go on.
  uint32_t nBefore = 0;  // reply code the exit before returns
  // Reply code the exit after returns.
  uint32_t nAfter = 0;
  int nBeforeCalls = 0;
  int nAfterCalls = 0;
  std::vector<uint8_t> oSeenOld;  // the old record the last exit saw
  // The transaction handle passed to the last exit that ran.
  DB_TXN* pSeenTxn = nullptr;
  // Set from the row's attribute entry, so the exits know how many bytes of pOld to copy.
  uint32_t nRecordLength = 0;
};

std::vector<uint8_t> Copy(const void* p, size_t n) {
  const auto* pb = static_cast<const uint8_t*>(p);
  // A null pointer gives an empty vector, so an exit called without an old record records nothing.
  return p == nullptr ? std::vector<uint8_t>() : std::vector<uint8_t>(pb, pb + n);
}

uint32_t ExitBefore(KADU10DB_EXIT* p) {
  auto* pPlan = static_cast<ExitPlan*>(p->pContext1);
  ++pPlan->nBeforeCalls;
  pPlan->oSeenOld = Copy(p->pOld, pPlan->nRecordLength);
  pPlan->pSeenTxn = p->pTxn;
  return pPlan->nBefore;
}

uint32_t ExitAfter(KADU10DB_EXIT* p) {
  auto* pPlan = static_cast<ExitPlan*>(p->pContext1);
  ++pPlan->nAfterCalls;
  pPlan->oSeenOld = Copy(p->pOld, pPlan->nRecordLength);
  pPlan->pSeenTxn = p->pTxn;
  // The exit after runs only when the reply code is still 0 at that point.
  EXPECT_EQ(p->nReplyCode, 0u);
  return pPlan->nAfter;
}

// One row under test: its key form and its two codes.
struct RowUnderTest {
  uint32_t nRow;
  // The row's own codes for "not found" and "exists"; bQueue picks record numbers over text keys.
  uint32_t nNotFound;
  uint32_t nExists;
  bool bQueue;
};

class RecordFixture {
 public:
  explicit RecordFixture(const RowUnderTest& oRow) : oRow_(oRow) {
    EXPECT_EQ(oHome_.Open(), 1);
    pDB_ = oHome_.db()->open(oHome_.db(), nullptr, oRow_.nRow);
    EXPECT_NE(pDB_, nullptr);
    pSession_ = TestSession::Make(oHome_.core());
    // The record length comes from the row's attribute entry, so one fixture serves both the
    // 332-byte B-tree row and the 104-byte queue row.
    nLength_ = KADU10DBGetAttribute(oRow_.nRow)->nRecordLength;
    oPlan_.nRecordLength = nLength_;
  }
  ~RecordFixture() { KADU10DBClose(pDB_); }

  // B-tree keys "C001".., queue keys are record numbers.
  const void* Key(uint32_t n) {
    // Both key forms are rewritten on each call, and the returned pointer refers to these members.
    // An operation built by Op therefore stays valid only until the next Key call, for example
    // Key(1) giving "C001".
    nRecord_ = n;
    snprintf(sKey_, sizeof(sKey_), "C%03u", n);
    return oRow_.bQueue ? static_cast<const void*>(&nRecord_) : sKey_;
  }

  // A record of the row's length: the stamp at 0, then the fill byte.
  std::vector<uint8_t> Record(char cFill) const {
    std::vector<uint8_t> o(nLength_, static_cast<uint8_t>(cFill));
    std::memset(o.data(), 0, sizeof(KADUUPDATEID));
    return o;
  }

  // The stored bytes, empty when absent.
  std::vector<uint8_t> Stored(uint32_t nKey) {
    // Stored reads through Berkeley DB directly, not through the generic get, and resizes to the
    // real stored size, so short records show their true length.
    std::vector<uint8_t> o(nLength_);
    DBT oData = {};
    oData.data = o.data();
    oData.ulen = nLength_;
    oData.flags = DB_DBT_USERMEM;
    DBT oKey = {};
    oKey.data = const_cast<void*>(Key(nKey));
    oKey.size = oRow_.bQueue ? 4 : 4;
    if (pDB_->get(pDB_, nullptr, &oKey, &oData, 0) != 0) return {};
    o.resize(oData.size);
    return o;
  }

  KADU10DB_OPERATION Op(uint32_t nKey) {
    KADU10DB_OPERATION o = {};
    o.pCore = oHome_.core();
    o.pSession = pSession_->session();
    o.pContext1 = &oPlan_;
    o.nRow = oRow_.nRow;
    o.pKey = Key(nKey);
    return o;
  }

  OpenHome oHome_;
  RowUnderTest oRow_;
  DB* pDB_ = nullptr;
  std::unique_ptr<TestSession> pSession_;
  uint32_t nLength_ = 0;
  ExitPlan oPlan_;
  char sKey_[8] = {};
  uint32_t nRecord_ = 0;
};

enum class Action { Get, Insert, Update, Overwrite, Delete };
enum class Stamp { Stored, OneMicroOlder, OneMicroNewer };
// kNotFound and kExists are not reply codes themselves; RunStep maps them to the row's codes (2
// and 8 for the B-tree, 44 and 27 for the queue).
enum Expect : uint32_t { kNotFound = 1000, kExists = 1001 };

struct Step {
  const char* psWhat;
  Action nAction;
  uint32_t nKey;
  char cFill;  // the record written; for Get and Delete the one expected
  Stamp nStamp;
  uint8_t nFlags;
  uint32_t nBefore;  // exit codes; 999 = no exit
  uint32_t nAfter;
  uint32_t nExpected;  // reply code, or kNotFound / kExists
  char cStoredAfter;   // fill of key nKey afterwards, 0 = absent
  int nBeforeCalls;    // exits expected to run
  int nAfterCalls;
};

// The steps run in order on one database, each starting from the state the one before left. For
// example, key 1 holds 'd' after "exit after answers 58", and stays 'd' when exit replies of 45 or
// a refusal before undo later writes.
constexpr uint32_t kNone = 999;

// clang-format off
const Step kSteps[] = {
  {"read before any write",        Action::Get,       1, 0,   Stamp::Stored, 0, kNone, kNone, kNotFound, 0,   0, 0},
  {"update of a missing record",   Action::Update,    1, 'a', Stamp::Stored, 0, 0,     0,     kNotFound, 0,   0, 0},
  {"insert: no exit before",       Action::Insert,    1, 'a', Stamp::Stored, 0, 45,    0,     0,         'a', 0, 1},
  {"insert of an existing key",    Action::Insert,    1, 'b', Stamp::Stored, 0, kNone, 0,     kExists,   'a', 0, 0},
  {"read",                         Action::Get,       1, 'a', Stamp::Stored, 0, kNone, kNone, 0,         'a', 0, 0},
  {"update that changes nothing",  Action::Update,    1, 'a', Stamp::Stored, 0, 0,     0,     17,        'a', 0, 0},
  {"stamp one microsecond older",  Action::Update,    1, 'b', Stamp::OneMicroOlder, 0, 0, 0, 16,        'a', 0, 0},
  {"stamp equal to the stored",    Action::Update,    1, 'b', Stamp::Stored, 0, 0,     0,     0,         'b', 1, 1},
  {"stamp newer",                  Action::Update,    1, 'c', Stamp::OneMicroNewer, 0, 0, 0, 0,         'c', 1, 1},
  {"exit after answers 58",        Action::Update,    1, 'd', Stamp::Stored, 0, 0,     58,    58,        'd', 1, 1},
  {"exit after answers 45",        Action::Update,    1, 'e', Stamp::Stored, 0, 0,     45,    45,        'd', 1, 1},
  {"exit before answers 45",       Action::Update,    1, 'e', Stamp::Stored, 0, 45,    0,     45,        'd', 1, 0},
  {"exit before answers 58",       Action::Update,    1, 'e', Stamp::Stored, 0, 58,    0,     58,        'd', 1, 0},
  {"no stamp check",               Action::Update,    1, 'f', Stamp::OneMicroOlder, KADU10DB_WRITE_NOSTAMPCHECK, 0, 0, 0, 'f', 1, 1},
  {"overwrite: no exit before",    Action::Overwrite, 1, 'g', Stamp::OneMicroOlder, 0, 45, 0,    0,     'g', 0, 1},
  {"missing counts as empty",      Action::Update,    2, 'h', Stamp::Stored, KADU10DB_WRITE_MISSINGEMPTY, 0, 0, 0, 'h', 1, 1},
  {"delete refused before",        Action::Delete,    1, 'g', Stamp::Stored, 0, 90,    0,     90,        'g', 1, 0},
  {"delete, exit after answers 58", Action::Delete,   1, 'g', Stamp::Stored, 0, 0,     58,    58,        'g', 1, 1},
  {"delete",                       Action::Delete,    1, 'g', Stamp::Stored, 0, 0,     0,     0,         0,   1, 1},
  {"delete without exits",         Action::Delete,    2, 'h', Stamp::Stored, 0, kNone, kNone, 0,         0,   0, 0},
  {"delete of a missing record",   Action::Delete,    1, 0,   Stamp::Stored, 0, kNone, kNone, kNotFound, 0,   0, 0},
  {"read after delete",            Action::Get,       1, 0,   Stamp::Stored, 0, kNone, kNone, kNotFound, 0,   0, 0},
};
// clang-format on

// The request's stamp time relative to the stored record's.
void SetStampTime(std::vector<uint8_t>& oRecord, const std::vector<uint8_t>& oStored, Stamp nStamp) {
  KADUUPDATEID oStamp = {};
  // A missing record has no stamp, so the request's stamp then starts from zero.
  if (oStored.size() >= sizeof(oStamp)) std::memcpy(&oStamp, oStored.data(), sizeof(oStamp));
  // The stamp is handled as whole microseconds so one microsecond more or less carries across
  // seconds. For example, 100 s 0 µs minus one becomes 99 s 999999 µs.
  uint64_t nMicros = uint64_t{letoh32(oStamp.time.tv_sec)} * 1000000 + letoh32(oStamp.time.tv_usec);
  if (nStamp == Stamp::OneMicroOlder) nMicros -= 1;
  if (nStamp == Stamp::OneMicroNewer) nMicros += 1;
  oStamp.time.tv_sec = htole32(static_cast<uint32_t>(nMicros / 1000000));
  oStamp.time.tv_usec = htole32(static_cast<uint32_t>(nMicros % 1000000));
  std::memcpy(oRecord.data(), &oStamp, sizeof(oStamp));
}

void RunStep(RecordFixture& f, const Step& s) {
  SCOPED_TRACE(s.psWhat);
  // The plan is reset for every step so call counts and seen values belong to this step alone; the
  // reset clears nRecordLength, which is restored on the next line.
  f.oPlan_ = ExitPlan();
  f.oPlan_.nRecordLength = f.nLength_;
  f.oPlan_.nBefore = s.nBefore;
  f.oPlan_.nAfter = s.nAfter;
  const std::vector<uint8_t> oBefore = f.Stored(s.nKey);
  std::vector<uint8_t> oRecord = f.Record(s.cFill);
  // 0xEE fills the old-record buffer so the checks can tell bytes the operation wrote from bytes
  // left untouched.
  std::vector<uint8_t> oOld(f.nLength_, 0xEE);
  SetStampTime(oRecord, oBefore, s.nStamp);
  KADU10DB_OPERATION o = f.Op(s.nKey);
  int nResult = 0;
  switch (s.nAction) {
    case Action::Get:
      nResult = KADU10DBGet(f.pDB_, &o);
      EXPECT_EQ(nResult, 1);
      if (s.cStoredAfter != 0) {
        EXPECT_EQ(Copy(f.pSession_->aPayload, f.nLength_), oBefore);
      }
      break;
    case Action::Insert:
    case Action::Update:
    case Action::Overwrite:
      o.oWrite.pRecord = oRecord.data();
      o.oWrite.pStamp = reinterpret_cast<KADUUPDATEID*>(oRecord.data());
      o.oWrite.pOld = oOld.data();
      o.oWrite.nFlags = s.nFlags;
      // Update adds COMPARE and Overwrite adds OVERWRITE; Insert passes neither, so an existing
      // key answers the row's "exists" code.
      if (s.nAction == Action::Update) o.oWrite.nFlags |= KADU10DB_WRITE_COMPARE;
      if (s.nAction == Action::Overwrite) o.oWrite.nFlags |= KADU10DB_WRITE_OVERWRITE;
      if (s.nBefore != kNone) o.oWrite.pExitBefore = ExitBefore;
      if (s.nAfter != kNone) o.oWrite.pExitAfter = ExitAfter;
      nResult = KADU10DBWrite(f.pDB_, &o);
      // These calls never pass ENDTXN, so it must still be clear after the write.
      EXPECT_EQ(o.oWrite.nFlags & KADU10DB_WRITE_ENDTXN, 0);
      break;
    case Action::Delete:
      o.oDelete.pOld = oOld.data();
      if (s.nBefore != kNone) o.oDelete.pExitBefore = ExitBefore;
      if (s.nAfter != kNone) o.oDelete.pExitAfter = ExitAfter;
      nResult = KADU10DBDelete(f.pDB_, &o);
      // A delete of an existing record copies the record as it was into pOld.
      if (!oBefore.empty()) {
        EXPECT_EQ(oOld, oBefore);  // the record as it was
      }
      break;
  }
  uint32_t nExpected = s.nExpected;
  if (nExpected == kNotFound) nExpected = f.oRow_.nNotFound;
  if (nExpected == kExists) nExpected = f.oRow_.nExists;
  EXPECT_EQ(f.pSession_->rc(), nExpected);
  EXPECT_EQ(f.pSession_->oReply.feedback, 0);
  if (s.nAction != Action::Get) {
    // Write and delete return 1 only when the reply code is 0. Get returns 1 even when nothing is
    // found, as checked in its case.
    EXPECT_EQ(nResult, nExpected == 0 ? 1 : 0);
  }
  EXPECT_EQ(f.oPlan_.nBeforeCalls, s.nBeforeCalls);
  EXPECT_EQ(f.oPlan_.nAfterCalls, s.nAfterCalls);

  const std::vector<uint8_t> oAfter = f.Stored(s.nKey);
  if (s.cStoredAfter == 0) {
    EXPECT_TRUE(oAfter.empty());
    return;
  }
  ASSERT_EQ(oAfter.size(), f.nLength_);
  // The first bytes hold the stamp, so the last byte tells which fill the stored record carries.
  EXPECT_EQ(oAfter[f.nLength_ - 1], static_cast<uint8_t>(s.cStoredAfter));
  // Only a write that changed the stored bytes must have stamped the record with the session's
  // user and a time.
  if (oAfter != oBefore && s.nAction != Action::Get && s.nAction != Action::Delete) {
    // Stamped by the write: the session's User-ID and a time not older than before.
    KADUUPDATEID oStamp;
    std::memcpy(&oStamp, oAfter.data(), sizeof(oStamp));
    EXPECT_STREQ(std::string(oStamp.userid, strnlen(oStamp.userid, 16)).c_str(), "tester");
    EXPECT_NE(oStamp.time.tv_sec, 0u);
  }
  if (f.oPlan_.nBeforeCalls + f.oPlan_.nAfterCalls > 0) {
    EXPECT_NE(f.oPlan_.pSeenTxn, nullptr);  // exits run inside the transaction
    // Inserts and overwrites are not checked here, because the "no exit before" steps never call
    // the exit before, and an insert has no old record to compare.
    if (s.nAction != Action::Insert && s.nAction != Action::Overwrite && !oBefore.empty()) {
      EXPECT_EQ(f.oPlan_.oSeenOld, oBefore);
    }
  }
}

class GenericOperations : public testing::TestWithParam<RowUnderTest> {};

// The whole table runs against each row, then the error file is checked for the log lines that the
// refusing exits leave.
TEST_P(GenericOperations, StepByStep) {
  RecordFixture f(GetParam());
  for (const Step& s : kSteps) RunStep(f, s);
  EXPECT_EQ(CountLines(f.oHome_.ErrorFile(), "Exit1 returned bad return code(Record contained invalid data)"), 1u);
  EXPECT_EQ(CountLines(f.oHome_.ErrorFile(), "Exit2 returned bad return code(Record contained invalid data)"), 1u);
  // At least four steps end with a refusal or an exit reply of 45 (the after-exit 45, both
  // before-exit refusals and the refused delete), each aborting its transaction.
  EXPECT_GE(CountLines(f.oHome_.ErrorFile(), "aborting transaction on request from exit"), 4u);
}

INSTANTIATE_TEST_SUITE_P(Rows, GenericOperations,
                         testing::Values(RowUnderTest{kCustomerRow, 2, 8, false}, RowUnderTest{kZoneRow, 44, 27, true}),
                         [](const testing::TestParamInfo<RowUnderTest>& o) {
                           // The name suffix tells which row a failing run used.
                           return o.param.bQueue ? std::string("Queue") : std::string("BTree");
                         });

TEST(GenericQueue, AppendsAndCounts) {
  RecordFixture f({kZoneRow, 44, 27, true});
  // A write to key 0 of the queue appends, and misc returns the new record number: 1, 2, 3.
  for (uint32_t nExpected : {1u, 2u, 3u}) {
    std::vector<uint8_t> oRecord = f.Record('q');
    KADU10DB_OPERATION o = f.Op(0);
    o.oWrite.pRecord = oRecord.data();
    o.oWrite.pStamp = reinterpret_cast<KADUUPDATEID*>(oRecord.data());
    EXPECT_EQ(KADU10DBWrite(f.pDB_, &o), 1);
    EXPECT_EQ(f.pSession_->oReply.misc, nExpected);
  }
  // Record 1 carries the count, so a client can walk the queue.
  KADU10DB_OPERATION o = f.Op(1);
  EXPECT_EQ(KADU10DBGet(f.pDB_, &o), 1);
  EXPECT_EQ(f.pSession_->rc(), 0);
  // A Get of record 1 answers with the queue's count in misc, while other records answer with 0.
  EXPECT_EQ(f.pSession_->oReply.misc, 3u);
  o = f.Op(2);
  EXPECT_EQ(KADU10DBGet(f.pDB_, &o), 1);
  EXPECT_EQ(f.pSession_->oReply.misc, 0u);
  // Even when record 1 itself is gone.
  o = f.Op(1);
  EXPECT_EQ(KADU10DBDelete(f.pDB_, &o), 1);
  o = f.Op(1);
  EXPECT_EQ(KADU10DBGet(f.pDB_, &o), 1);
  EXPECT_EQ(f.pSession_->rc(), 44);
  // With record 1 deleted, its Get answers 44 (not found) but still carries the count of records
  // left, 2.
  EXPECT_EQ(f.pSession_->oReply.misc, 2u);
  // An update of record 2 names it in misc.
  std::vector<uint8_t> oRecord = f.Record('r');
  std::vector<uint8_t> oOld(f.nLength_);
  o = f.Op(2);
  o.oWrite.pRecord = oRecord.data();
  o.oWrite.pOld = oOld.data();
  o.oWrite.nFlags = KADU10DB_WRITE_COMPARE | KADU10DB_WRITE_NOSTAMPCHECK;
  EXPECT_EQ(KADU10DBWrite(f.pDB_, &o), 1);
  EXPECT_EQ(f.pSession_->oReply.misc, 2u);
}

TEST(GenericWrite, RefusesBadRequestsBeforeTouchingTheDatabase) {
  RecordFixture f({kCustomerRow, 2, 8, false});
  std::vector<uint8_t> oRecord = f.Record('a');
  KADU10DB_OPERATION o = f.Op(1);
  o.oWrite.pRecord = oRecord.data();
  // A compare without an old-record buffer is refused as an internal error.
  o.oWrite.nFlags = KADU10DB_WRITE_COMPARE;  // without an old-record buffer
  EXPECT_EQ(KADU10DBWrite(f.pDB_, &o), 0);
  EXPECT_EQ(f.pSession_->rc(), KADU10_SRVREP_INTERNALERROR);

  o = f.Op(1);
  o.pKey = "C-01";
  o.oWrite.pRecord = oRecord.data();
  EXPECT_EQ(KADU10DBWrite(f.pDB_, &o), 0);
  // The illegal key is refused before the database is touched, so nothing is stored.
  EXPECT_EQ(f.pSession_->rc(), KADU10_SRVREP_ILLEGAL_KEY);
  EXPECT_EQ(KADU10DBCount(f.pDB_), 0u);

  // A database that could not be opened is never called.
  o = f.Op(1);
  o.oWrite.pRecord = oRecord.data();
  EXPECT_EQ(KADU10DBWrite(nullptr, &o), 0);
  EXPECT_EQ(f.pSession_->rc(), KADU10_SRVREP_DB_OPEN_FAILED);
  o = f.Op(1);
  // With no database handle, write and delete return 0, but Get returns 1 and reports the open
  // failure through the reply code.
  EXPECT_EQ(KADU10DBGet(nullptr, &o), 1);
  EXPECT_EQ(f.pSession_->rc(), KADU10_SRVREP_DB_OPEN_FAILED);
  o = f.Op(1);
  EXPECT_EQ(KADU10DBDelete(nullptr, &o), 0);
  EXPECT_EQ(f.pSession_->rc(), KADU10_SRVREP_DB_OPEN_FAILED);
}

// A reply-area provider that always fails, so no operation has anywhere to answer.
KADU10REP* NoReplyArea(KADU10SESSION*, uint32_t, uint32_t, uint32_t, const char*) { return nullptr; }

TEST(GenericWrite, WithoutAReplyAreaNothingChanges) {
  RecordFixture f({kCustomerRow, 2, 8, false});
  f.pSession_->oSlot.oSession.getreplyarea = NoReplyArea;
  std::vector<uint8_t> oRecord = f.Record('a');
  KADU10DB_OPERATION o = f.Op(1);
  o.oWrite.pRecord = oRecord.data();
  // Without a reply area all three operations return 0, and the write stores nothing.
  EXPECT_EQ(KADU10DBWrite(f.pDB_, &o), 0);
  EXPECT_EQ(KADU10DBCount(f.pDB_), 0u);
  o = f.Op(1);
  EXPECT_EQ(KADU10DBGet(f.pDB_, &o), 0);
  o = f.Op(1);
  EXPECT_EQ(KADU10DBDelete(f.pDB_, &o), 0);
}

TEST(GenericWrite, TrailingTextIsNotStoredAndStillComparesEqual) {
  RecordFixture f({kCustomerRow, 2, 8, false});
  std::vector<uint8_t> oRecord = f.Record('a');
  // The last 40 bytes form a text field holding "short" followed by zeros.
  char* psText = reinterpret_cast<char*>(oRecord.data()) + f.nLength_ - 40;
  std::memset(psText, 0, 40);
  std::memcpy(psText, "short", 5);
  KADU10DB_OPERATION o = f.Op(1);
  o.oWrite.pRecord = oRecord.data();
  o.oWrite.pStamp = reinterpret_cast<KADUUPDATEID*>(oRecord.data());
  o.oWrite.psTrailing = psText;
  o.oWrite.nTrailingMax = 40;
  ASSERT_EQ(KADU10DBWrite(f.pDB_, &o), 1);
  // Only the text's used length is kept: 332 − 40 + 5 = 327 bytes, that is nLength − 35.
  EXPECT_EQ(f.Stored(1).size(), f.nLength_ - 35);

  // The same record again: the stored, shorter record compares equal.
  std::vector<uint8_t> oSame = oRecord;
  std::vector<uint8_t> oOld(f.nLength_, 0xEE);
  o = f.Op(1);
  o.oWrite.pRecord = oSame.data();
  o.oWrite.pStamp = reinterpret_cast<KADUUPDATEID*>(oSame.data());
  o.oWrite.pOld = oOld.data();
  o.oWrite.psTrailing = reinterpret_cast<char*>(oSame.data()) + f.nLength_ - 40;
  o.oWrite.nTrailingMax = 40;
  o.oWrite.nFlags = KADU10DB_WRITE_COMPARE;
  EXPECT_EQ(KADU10DBWrite(f.pDB_, &o), 0);
  EXPECT_EQ(f.pSession_->rc(), KADU10_SRVREP_NO_CHANGE);
  // The buffer was cleared before the read: its tail is zero, not left over.
  EXPECT_EQ(oOld[f.nLength_ - 1], 0);
}

TEST(GenericWrite, GivenLengthIsStored) {
  RecordFixture f({kCustomerRow, 2, 8, false});
  std::vector<uint8_t> oRecord = f.Record('a');
  KADU10DB_OPERATION o = f.Op(1);
  o.oWrite.pRecord = oRecord.data();
  o.oWrite.nLength = 60;
  ASSERT_EQ(KADU10DBWrite(f.pDB_, &o), 1);
  // An explicit nLength of 60 stores exactly 60 bytes instead of the row's full length.
  EXPECT_EQ(f.Stored(1).size(), 60u);
}

// A record stored shorter than the row, sent again whole with zeros after
// the stored bytes, is no change; a non-zero byte there is one.
TEST(GenericWrite, ShortStoredRecordResentPaddedIsNoChange) {
  RecordFixture f({kCustomerRow, 2, 8, false});
  std::vector<uint8_t> oRecord = f.Record('a');
  std::fill(oRecord.begin() + 60, oRecord.end(), 0);
  KADU10DB_OPERATION o = f.Op(1);
  o.oWrite.pRecord = oRecord.data();
  o.oWrite.nLength = 60;
  ASSERT_EQ(KADU10DBWrite(f.pDB_, &o), 1);
  ASSERT_EQ(f.Stored(1).size(), 60u);

  // With a zero tail the padded record equals the short stored one and answers NO_CHANGE. A 'z' at
  // the end is a change, answers OK and stores the full length, as checked after the loop.
  for (const uint8_t nTail : {uint8_t{0}, uint8_t{'z'}}) {
    SCOPED_TRACE(int{nTail});
    std::vector<uint8_t> oPadded = oRecord;
    oPadded[f.nLength_ - 1] = nTail;
    std::vector<uint8_t> oOld(f.nLength_, 0xEE);
    o = f.Op(1);
    o.oWrite.pRecord = oPadded.data();
    o.oWrite.pStamp = reinterpret_cast<KADUUPDATEID*>(oPadded.data());
    o.oWrite.pOld = oOld.data();
    o.oWrite.nFlags = KADU10DB_WRITE_COMPARE;
    KADU10DBWrite(f.pDB_, &o);
    EXPECT_EQ(f.pSession_->rc(), nTail == 0 ? KADU10_SRVREP_NO_CHANGE : KADU10_SRVREP_OK);
  }
  EXPECT_EQ(f.Stored(1).size(), f.nLength_);
}

TEST(GenericWrite, ExistingKeyOfTheUsageRowAnswersZero) {
  OpenHome oHome;
  ASSERT_EQ(oHome.Open(), 1);
  // Row 64 takes 8-byte keys and 308-byte records.
  DB* pDB = oHome.db()->open(oHome.db(), nullptr, 64);
  ASSERT_NE(pDB, nullptr);
  auto pSession = TestSession::Make(oHome.core());
  std::vector<uint8_t> oFirst(308, 'a'), oSecond(308, 'b');
  for (auto* pRecord : {&oFirst, &oSecond}) {
    KADU10DB_OPERATION o = {};
    o.pSession = pSession->session();
    o.nRow = 64;
    o.pKey = "USAGE001";
    o.oWrite.pRecord = pRecord->data();
    EXPECT_EQ(KADU10DBWrite(pDB, &o), 1);
    EXPECT_EQ(pSession->rc(), 0);
  }
  std::vector<uint8_t> oStored(308);
  DBT oKey = {}, oData = {};
  oData.data = oStored.data();
  oData.ulen = 308;
  oData.flags = DB_DBT_USERMEM;
  oKey.data = const_cast<char*>("USAGE001");
  oKey.size = 8;
  ASSERT_EQ(pDB->get(pDB, nullptr, &oKey, &oData, 0), 0);
  // A second plain write to an existing key answers 0 yet leaves the first record as it was.
  EXPECT_EQ(oStored, oFirst);  // left as it was
  KADU10DBClose(pDB);
}

uint32_t ReadExit(KADU10DB_EXIT* p) {
  auto* pPlan = static_cast<ExitPlan*>(p->pContext1);
  ++pPlan->nAfterCalls;
  // pNew is the reply's copy, so this byte changes the answer but not the stored record. A read
  // has no transaction.
  static_cast<uint8_t*>(p->pNew)[100] = 'X';  // computed fields go into the reply's copy
  EXPECT_EQ(p->pTxn, nullptr);
  return pPlan->nAfter;
}

TEST(GenericRead, ExitFillsTheCopyOrReplacesTheReply) {
  RecordFixture f({kCustomerRow, 2, 8, false});
  std::vector<uint8_t> oRecord = f.Record('a');
  KADU10DB_OPERATION o = f.Op(1);
  o.oWrite.pRecord = oRecord.data();
  ASSERT_EQ(KADU10DBWrite(f.pDB_, &o), 1);

  o = f.Op(1);
  o.oRead.pExit = ReadExit;
  ASSERT_EQ(KADU10DBGet(f.pDB_, &o), 1);
  EXPECT_EQ(f.pSession_->rc(), 0);
  EXPECT_EQ(f.pSession_->oReply.itemcount, 1u);
  EXPECT_EQ(f.pSession_->oReply.itemlength, 332u);
  EXPECT_EQ(f.pSession_->aPayload[100], 'X');
  EXPECT_EQ(f.pSession_->aPayload[101], 'a');
  EXPECT_EQ(f.Stored(1)[100], 'a');

  // A non-zero exit code replaces the reply: one zero-filled item goes back instead of the record.
  f.oPlan_.nAfter = KADU10_SRVREP_AUTH_FAILED;
  o = f.Op(1);
  o.oRead.pExit = ReadExit;
  ASSERT_EQ(KADU10DBGet(f.pDB_, &o), 1);
  EXPECT_EQ(f.pSession_->rc(), KADU10_SRVREP_AUTH_FAILED);
  EXPECT_EQ(f.pSession_->oReply.itemcount, 1u);
  EXPECT_EQ(f.pSession_->aPayload[101], 0);  // a fresh, zero-filled item

  // No exit runs when nothing was found.
  f.oPlan_.nAfterCalls = 0;
  o = f.Op(2);
  o.oRead.pExit = ReadExit;
  ASSERT_EQ(KADU10DBGet(f.pDB_, &o), 1);
  // With key 2 missing, the reply is the row's not-found code 2 and the exit is never called.
  EXPECT_EQ(f.pSession_->rc(), 2);
  EXPECT_EQ(f.oPlan_.nAfterCalls, 0);
}

// An exit before that writes inside the delete's transaction, then refuses.
uint32_t WriteThenRefuse(KADU10DB_EXIT* p) {
  // The handle arrives through pContext2. The put runs inside the delete's transaction, so when
  // the refusal aborts that transaction this write is undone too.
  DB* pDB = static_cast<DB*>(p->pContext2);
  DBT oKey = {}, oData = {};
  oKey.data = const_cast<char*>("C099");
  oKey.size = 4;
  char sData[332] = {};
  oData.data = sData;
  oData.size = sizeof(sData);
  p->nDBResult = pDB->put(pDB, p->pTxn, &oKey, &oData, 0);
  return KADU10_SRVREP_FAILED_DEPENDENCY;
}

TEST(GenericDelete, RefusalBeforeRollsBackWhatTheExitDid) {
  RecordFixture f({kCustomerRow, 2, 8, false});
  std::vector<uint8_t> oRecord = f.Record('a');
  KADU10DB_OPERATION o = f.Op(1);
  o.oWrite.pRecord = oRecord.data();
  ASSERT_EQ(KADU10DBWrite(f.pDB_, &o), 1);
  o = f.Op(1);
  o.pContext2 = f.pDB_;
  o.oDelete.pExitBefore = WriteThenRefuse;
  EXPECT_EQ(KADU10DBDelete(f.pDB_, &o), 0);
  EXPECT_EQ(f.pSession_->rc(), KADU10_SRVREP_FAILED_DEPENDENCY);
  EXPECT_EQ(f.Stored(1).size(), f.nLength_);
  EXPECT_TRUE(f.Stored(99).empty());  // the exit's write was not committed
}

// Berkeley DB's writes fail while this is set: a full disk at commit time.
std::atomic<bool> gDiskFull{false};
// Installed into Berkeley DB with db_env_set_func_write and db_env_set_func_pwrite. While
// gDiskFull is set, both fail with ENOSPC; otherwise they pass through to the system calls.
ssize_t FailingWrite(int nFile, const void* p, size_t n) {
  if (gDiskFull) {
    errno = ENOSPC;
    return -1;
  }
  return write(nFile, p, n);
}
ssize_t FailingPWrite(int nFile, const void* p, size_t n, off_t nOffset) {
  if (gDiskFull) {
    errno = ENOSPC;
    return -1;
  }
  return pwrite(nFile, p, n, nOffset);
}
// Run as the exit after, this makes the operation itself succeed and the disk fail at the
// following commit.
uint32_t FillTheDisk(KADU10DB_EXIT*) {
  gDiskFull = true;
  return 0;
}

// A commit that waits for the disk and meets a full one there: its outcome
// is not known until recovery, so the log is lost (the process told to
// stop; the test ignores it); the write answers its failure, which no
// connection's reply would carry, and the change is not shown.
TEST(GenericCommit, FailingCommitLosesTheLog) {
  std::signal(SIGTERM, SIG_IGN);
  // The hooks are installed before the fixture opens its environment and are never removed. They
  // act only while gDiskFull is set.
  db_env_set_func_write(FailingWrite);
  db_env_set_func_pwrite(FailingPWrite);
  for (const bool bDelete : {false, true}) {
    SCOPED_TRACE(bDelete ? "delete" : "write");
    RecordFixture f({kCustomerRow, 2, 8, false});
    std::vector<uint8_t> oRecord = f.Record('a');
    KADU10DB_OPERATION o = f.Op(1);
    o.oWrite.pRecord = oRecord.data();
    if (bDelete) {
      ASSERT_EQ(KADU10DBWrite(f.pDB_, &o), 1);
      o = f.Op(1);
      o.oDelete.pExitAfter = FillTheDisk;
      EXPECT_EQ(KADU10DBDelete(f.pDB_, &o), 0);
    } else {
      o.oWrite.pExitAfter = FillTheDisk;
      EXPECT_EQ(KADU10DBWrite(f.pDB_, &o), 0);
    }
    // The flag is cleared before the checks so the Stored read can reach the disk.
    gDiskFull = false;
    EXPECT_EQ(f.pSession_->rc(), bDelete ? KADU10_SRVREP_DB_DELETE_FAILED : KADU10_SRVREP_DB_WRITE_FAILED);
    EXPECT_EQ(f.pSession_->oReply.feedback, ENOSPC);
    EXPECT_FALSE(KADU10DBMayWrite(KADU10DBControl_FromEnv(f.oHome_.env())));
    // The failed write leaves no record, and the failed delete leaves the record in place.
    EXPECT_EQ(f.Stored(1).size(), bDelete ? f.nLength_ : 0u);
  }
}

// A connection's write commits without the disk and raises the commit mark;
// a request's thread flushes the log to the mark before the reply: a flush
// that fails leaves the commit neither made nor refused, so the log is lost
// (the process told to stop; the test ignores it) and no later flush, of
// any session, succeeds, whatever the disk says.
TEST(GenericCommit, FlushBeforeTheReplyDecidesTheOutcome) {
  std::signal(SIGTERM, SIG_IGN);
  db_env_set_func_write(FailingWrite);
  db_env_set_func_pwrite(FailingPWrite);
  RecordFixture f({kCustomerRow, 2, 8, false});
  KADU10SESSION* pSession = f.pSession_->session();
  // With this flag a write commits without waiting for the disk and raises nCommitMark, leaving
  // the log flush to KADU10DBFlushCommits.
  pSession->bFlushBeforeReply = 1;
  DB_ENV* pEnv = f.oHome_.env();
  std::vector<uint8_t> oRecord = f.Record('a');
  KADU10DB_OPERATION o = f.Op(1);
  o.oWrite.pRecord = oRecord.data();
  ASSERT_EQ(KADU10DBWrite(f.pDB_, &o), 1);
  const KADU10DB_CONTROL* pControl = KADU10DBControl_FromEnv(pEnv);
  ASSERT_NE(pControl, nullptr);
  EXPECT_GT(pControl->nCommitMark, pControl->nFlushedMark);
  EXPECT_EQ(KADU10DBFlushCommits(pEnv), 0);
  EXPECT_EQ(pControl->nFlushedMark, pControl->nCommitMark);
  EXPECT_EQ(f.pSession_->rc(), 0);

  o = f.Op(2);
  o.oWrite.pRecord = oRecord.data();
  o.oWrite.pExitAfter = FillTheDisk;
  // The write returns 1 because its commit does not touch the disk. Only the flush meets the full
  // disk and returns ENOSPC.
  EXPECT_EQ(KADU10DBWrite(f.pDB_, &o), 1);
  EXPECT_EQ(KADU10DBFlushCommits(pEnv), ENOSPC);
  EXPECT_FALSE(KADU10DBMayWrite(pControl));
  gDiskFull = false;
  // Once the log is lost, a later flush returns EIO even though the disk works again, and the
  // flushed mark stays behind the commit mark.
  EXPECT_EQ(KADU10DBFlushCommits(pEnv), EIO);
  EXPECT_LT(pControl->nFlushedMark, pControl->nCommitMark);
}

}  // namespace
