// The journal: record format, the -J exclusion filter, the switch that turns
// it off, and what it does when it cannot or must not write.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "QEL/QELByteOrder.h"
#include "db/spool/KADU10Journal.h"
#include "kadu10/KADU10StatData.h"
#include "server/db_home.h"

namespace {

// Decodes one raw journal record: an 8-byte little-endian header (32-bit time at offset 0, 16-bit
// type at 4, 16-bit payload length at 6) followed by the payload, so a type-4 record of 104
// payload bytes is 112 bytes in all.
struct JournalRecord {
  db_recno_t nRecord;
  std::vector<uint8_t> oBytes;
  uint32_t Time() const { return letoh32(*reinterpret_cast<const uint32_t*>(oBytes.data())); }
  uint16_t Type() const { return letoh16(*reinterpret_cast<const uint16_t*>(oBytes.data() + 4)); }
  uint16_t Length() const { return letoh16(*reinterpret_cast<const uint16_t*>(oBytes.data() + 6)); }
  std::vector<uint8_t> Payload() const { return std::vector<uint8_t>(oBytes.begin() + 8, oBytes.end()); }
  std::string Text() const { return std::string(oBytes.begin() + 8, oBytes.end()); }
};

// Walks the journal from its first record number to its last and returns each record's number with
// its bytes. A null handle, as a read-only or failed start leaves, gives an empty list.
std::vector<JournalRecord> ReadJournal(DB* pDB) {
  std::vector<JournalRecord> oRecords;
  DBC* pCursor = nullptr;
  if (pDB == nullptr || pDB->cursor(pDB, nullptr, &pCursor, 0) != 0) return oRecords;
  for (;;) {
    db_recno_t nRecord = 0;
    // The buffer is sized to KADU10STATDATA and trimmed to the stored size after each read. Any
    // nonzero result from get, including the end of the records or a record too big for the
    // buffer, ends the walk.
    std::vector<uint8_t> oData(sizeof(KADU10STATDATA));
    DBT oKey = {}, oValue = {};
    oKey.data = &nRecord;
    oKey.ulen = sizeof(nRecord);
    oKey.flags = DB_DBT_USERMEM;
    oValue.data = oData.data();
    oValue.ulen = static_cast<uint32_t>(oData.size());
    oValue.flags = DB_DBT_USERMEM;
    if (pCursor->get(pCursor, &oKey, &oValue, DB_NEXT) != 0) break;
    oData.resize(oValue.size);
    oRecords.push_back({nRecord, oData});
  }
  pCursor->close(pCursor);
  return oRecords;
}

// A payload of the type's length, its bytes counting up from a seed; the
// customer of volume events at offset 12.
std::vector<uint8_t> Payload(uint16_t nType, uint8_t nSeed, const char* psCustomer = nullptr) {
  // The length comes from KADU10StatPayloadLength, so only types it knows may be passed here. Type
  // 4 with seed 28 gives 104 bytes 28, 29, 30 and so on.
  std::vector<uint8_t> o(static_cast<size_t>(KADU10StatPayloadLength(nType)));
  for (size_t i = 0; i < o.size(); ++i) o[i] = static_cast<uint8_t>(nSeed + i);
  // At most four bytes of the customer are copied, with no terminator. Shorter customers leave
  // seeded bytes behind them unless the caller clears those bytes.
  if (psCustomer != nullptr) std::memcpy(o.data() + 12, psCustomer, strnlen(psCustomer, 4));
  return o;
}

class JournalTest : public testing::Test {
 protected:
  // Every test needs an open home before the journal can start on it.
  void SetUp() override { ASSERT_EQ(oHome_.Open(), 1); }
  // The journal is terminated only if Init ran. Tests that terminate it themselves clear bInit_ so
  // it is not terminated twice.
  void TearDown() override {
    if (bInit_) journal()->term(journal());
  }

  // The texts are kept in members so the pointers handed to the core stay valid while the journal
  // runs. A null argument means no filter at all, which differs from an empty text.
  int Init(const char* psJournal = nullptr, const char* psHistory = nullptr) {
    oJournalText_ = psJournal != nullptr ? psJournal : "";
    oHistoryText_ = psHistory != nullptr ? psHistory : "";
    oHome_.core()->psJournalFilter = psJournal != nullptr ? oJournalText_.data() : nullptr;
    oHome_.core()->psHistoryFilter = psHistory != nullptr ? oHistoryText_.data() : nullptr;
    // Returns 1 when the journal started and 0 when its file could not be opened.
    int n = KADU10JournalControl_Init(oHome_.core(), journal(), oHome_.db());
    bInit_ = true;
    return n;
  }
  KADU10JOURNAL_CONTROL* journal() { return &oHome_.core()->oJournal; }
  // Reads through the journal's own handle, so records written inside an open transaction show
  // only after the commit.
  std::vector<JournalRecord> Records() { return ReadJournal(journal()->pJournal); }

  OpenHome oHome_;
  std::string oJournalText_, oHistoryText_;
  bool bInit_ = false;
};

TEST_F(JournalTest, EveryTypeIsStoredWithItsLength) {
  // With no filter texts the real writer is installed and no argument records are written. The
  // first stored record is therefore record 1 of type 0.
  ASSERT_EQ(Init(), 1);
  EXPECT_EQ(journal()->write, KADU10Journal_Write);
  const uint32_t nStart = static_cast<uint32_t>(time(nullptr));
  const uint16_t kFixed[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  for (uint16_t nType : kFixed) {
    // Each type gets its own seed (type times 7), so a payload stored under the wrong type would
    // not compare equal below.
    std::vector<uint8_t> o = Payload(nType, static_cast<uint8_t>(nType * 7));
    EXPECT_EQ(journal()->write(journal(), nType, o.data(), nullptr), 0) << nType;
  }
  // The history argument is a NUL-terminated text rather than a fixed-length payload.
  EXPECT_EQ(journal()->write(journal(), KADU10_STATTYPE_HISTORYARGS, "H*", nullptr), 0);
  const uint8_t kAny[1024] = {};
  // Type 15 and KADU10_STATTYPE_ALL have no length, so write returns -1 and stores nothing. The
  // 1024-byte zero buffer only keeps a read within bounds.
  EXPECT_EQ(journal()->write(journal(), 15, kAny, nullptr), -1);
  EXPECT_EQ(journal()->write(journal(), KADU10_STATTYPE_ALL, kAny, nullptr), -1);

  const std::vector<JournalRecord> oRecords = Records();
  // 13 fixed types plus the history text; the two rejected writes added nothing.
  ASSERT_EQ(oRecords.size(), std::size(kFixed) + 1);
  // These are the same lengths that the LengthsByType test checks.
  const size_t kLengths[] = {64, 20, 40, 24, 104, 104, 32, 40, 28, 40, 12, 48, 40};
  for (size_t i = 0; i < std::size(kFixed); ++i) {
    SCOPED_TRACE(i);
    const JournalRecord& r = oRecords[i];
    EXPECT_EQ(r.nRecord, i + 1);  // record numbers grow by one, in time order
    EXPECT_EQ(r.Type(), kFixed[i]);
    EXPECT_EQ(r.Length(), kLengths[i]);
    EXPECT_EQ(r.oBytes.size(), 8 + kLengths[i]);
    EXPECT_GE(r.Time(), nStart);
    EXPECT_LE(r.Time(), static_cast<uint32_t>(time(nullptr)));
    EXPECT_EQ(r.Payload(), Payload(kFixed[i], static_cast<uint8_t>(kFixed[i] * 7)));
  }
  EXPECT_EQ(oRecords.back().Type(), KADU10_STATTYPE_HISTORYARGS);
  EXPECT_EQ(oRecords.back().Text(), "H*");  // the text without its NUL
}

TEST_F(JournalTest, ExclusionFilterDropsOnlyVolumeEventsOfMatchingCustomers) {
  // A non-null filter text makes the start write a JOURNALARGS record that holds it.
  ASSERT_EQ(Init("A*"), 1);
  struct Case {
    uint16_t nType;
    const char* psCustomer;
    bool bWritten;
  };
  const Case kCases[] = {
      {KADU10_STATTYPE_VOLMOVE, "ABCD", false},  {KADU10_STATTYPE_VOLDEL, "ABCD", false},
      {KADU10_STATTYPE_VOLADD, "A", false},      {KADU10_STATTYPE_VOLADD, "BCDE", true},
      {KADU10_STATTYPE_VOLMOVE, "bA", true},     {KADU10_STATTYPE_NOTE, "ABCD", true},
      {KADU10_STATTYPE_VOLRENAME, "ABCD", true}, {KADU10_STATTYPE_LOGOUT, "ABCD", true},
  };
  size_t nExpected = 1;  // the JOURNALARGS record of the start
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.nType) + " " + c.psCustomer);
    std::vector<uint8_t> o = Payload(c.nType, 0x41, c.psCustomer);
    // Zeroes the seeded bytes after a short customer, so "A" is stored as "A" followed by three
    // zero bytes and is matched by "A*".
    if (strlen(c.psCustomer) < 4) std::memset(o.data() + 12 + strlen(c.psCustomer), 0, 4 - strlen(c.psCustomer));
    // A dropped record still reports success, so only the record count shows the drop.
    EXPECT_EQ(journal()->write(journal(), c.nType, o.data(), nullptr), 0);
    if (c.bWritten) ++nExpected;
    // Counting after each write ties any missing record to its own case. "bA" is kept because the
    // pattern is matched from the first byte, and NOTE, VOLRENAME and LOGOUT records are kept even
    // for "ABCD".
    EXPECT_EQ(Records().size(), nExpected);
  }
  const std::vector<JournalRecord> oRecords = Records();
  EXPECT_EQ(oRecords.front().Type(), KADU10_STATTYPE_JOURNALARGS);
  EXPECT_EQ(oRecords.front().Text(), "A*");
}

TEST_F(JournalTest, SwitchedOffWritesOnlyWhy) {
  // With this filter text the dummy writer is installed and the core's NOJOURNAL flag is set. The
  // journal file still receives both argument records.
  ASSERT_EQ(Init("#CyLzRiB", "H*"), 1);
  EXPECT_EQ(journal()->write, KADU10Journal_Write_Dummy);
  EXPECT_NE(oHome_.core()->nFlags & KADU10CORE_FLAG_NOJOURNAL, 0);
  std::vector<uint8_t> o = Payload(KADU10_STATTYPE_STOP, 1);
  // The dummy writer returns 0 but stores nothing, so only the two argument records follow.
  EXPECT_EQ(journal()->write(journal(), KADU10_STATTYPE_STOP, o.data(), nullptr), 0);
  const std::vector<JournalRecord> oRecords = Records();
  ASSERT_EQ(oRecords.size(), 2u);
  EXPECT_EQ(oRecords[0].Type(), KADU10_STATTYPE_JOURNALARGS);
  EXPECT_EQ(oRecords[0].Text(), "#CyLzRiB");
  EXPECT_EQ(oRecords[1].Type(), KADU10_STATTYPE_HISTORYARGS);
  EXPECT_EQ(oRecords[1].Text(), "H*");
}

TEST_F(JournalTest, ArgumentTextsAreCutAt256) {
  // A 300-character text that the journal does not treat as a switch-off.
  const std::string sLong = "B" + std::string(299, 'x');
  ASSERT_EQ(Init(sLong.c_str()), 1);
  const std::vector<JournalRecord> oRecords = Records();
  ASSERT_EQ(oRecords.size(), 1u);
  // The argument types 13 and 14 have a fixed length of 256, so longer texts lose their tail.
  EXPECT_EQ(oRecords[0].Length(), 256);
  EXPECT_EQ(oRecords[0].Text(), sLong.substr(0, 256));
  EXPECT_EQ(oHome_.core()->nFlags & KADU10CORE_FLAG_NOJOURNAL, 0);
}

TEST_F(JournalTest, EmptyTextsWriteNoArgumentRecords) {
  // Empty texts, unlike null ones, set filter pointers, yet still write no argument records.
  ASSERT_EQ(Init("", ""), 1);
  EXPECT_TRUE(Records().empty());
}

TEST_F(JournalTest, WriteInsideTheWritersTransaction) {
  ASSERT_EQ(Init(), 1);
  std::vector<uint8_t> o = Payload(KADU10_STATTYPE_SNAP, 3);
  DB_ENV* pEnv = oHome_.env();
  DB_TXN* pTxn = nullptr;
  ASSERT_EQ(pEnv->txn_begin(pEnv, nullptr, &pTxn, 0), 0);
  // A write inside the caller's transaction is undone with it: after the abort nothing is stored,
  // and after the commit one record is.
  EXPECT_EQ(journal()->write(journal(), KADU10_STATTYPE_SNAP, o.data(), pTxn), 0);
  ASSERT_EQ(pTxn->abort(pTxn), 0);
  EXPECT_TRUE(Records().empty());
  ASSERT_EQ(pEnv->txn_begin(pEnv, nullptr, &pTxn, 0), 0);
  EXPECT_EQ(journal()->write(journal(), KADU10_STATTYPE_SNAP, o.data(), pTxn), 0);
  ASSERT_EQ(pTxn->commit(pTxn, 0), 0);
  EXPECT_EQ(Records().size(), 1u);
}

TEST_F(JournalTest, ReadOnlyAndClosedWriteNothing) {
  // The read-only flag must be set before Init so the journal neither opens nor creates its file.
  oHome_.db()->nFlags |= KADU10DB_FLAG_READONLY;
  ASSERT_EQ(Init("A*"), 1);
  EXPECT_EQ(journal()->pJournal, nullptr);
  EXPECT_FALSE(oHome_.home().Exists("KADU10.journal"));
  std::vector<uint8_t> o = Payload(KADU10_STATTYPE_SNAP, 3);
  // With no handle, a write returns 0 and does nothing.
  EXPECT_EQ(journal()->write(journal(), KADU10_STATTYPE_SNAP, o.data(), nullptr), 0);
  EXPECT_EQ(journal()->term(journal()), 0);
  bInit_ = false;

  // nFlags is 8 bits wide, so the mask is narrowed before it is applied.
  oHome_.db()->nFlags &= static_cast<uint8_t>(~KADU10DB_FLAG_READONLY);
  ASSERT_EQ(Init(), 1);
  EXPECT_EQ(journal()->term(journal()), 0);
  bInit_ = false;
  // A write after term also returns 0 without a handle.
  EXPECT_EQ(journal()->write(journal(), KADU10_STATTYPE_SNAP, o.data(), nullptr), 0);
}

TEST_F(JournalTest, StartFailsWhenTheJournalCannotBeOpened) {
  // 8192 bytes of text in place of a database file make the journal's open fail.
  oHome_.home().Write("KADU10.journal", std::string(8192, 'x'));
  EXPECT_EQ(Init("A*"), 0);
  EXPECT_EQ(journal()->pJournal, nullptr);
  // A write through the block never reaches a handle whose open failed.
  std::vector<uint8_t> o = Payload(KADU10_STATTYPE_SNAP, 3);
  EXPECT_EQ(journal()->write(journal(), KADU10_STATTYPE_SNAP, o.data(), nullptr), EINVAL);
}

TEST(JournalFormat, LengthsByType) {
  // Types 0 to 12 have fixed payload lengths; 13 and 14, the argument texts, are capped at 256.
  const int32_t kLengths[] = {64, 20, 40, 24, 104, 104, 32, 40, 28, 40, 12, 48, 40, 256, 256};
  for (uint32_t nType = 0; nType < std::size(kLengths); ++nType)
    EXPECT_EQ(KADU10StatPayloadLength(nType), kLengths[nType]) << nType;
  EXPECT_EQ(KADU10StatPayloadLength(15), -1);
  EXPECT_EQ(KADU10StatPayloadLength(KADU10_STATTYPE_ALL), -1);
}

}  // namespace
