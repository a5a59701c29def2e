// The history area on a real database home: records as written, byte for
// byte; history order with its ties; the -H settings; moving a volume's
// history inside a caller's transaction, whose lock conflicts go back to the
// caller; the library walk; and a home whose history file cannot be opened.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "QEL/QELArray.h"
#include "QEL/QELByteOrder.h"
#include "db/KADU10DBRetry.h"
#include "kadu10/KADUHistory.h"
#include "records/history/KADU10Track.h"
#include "server/db_home.h"
#include "server/records/history/volume_keys.h"

namespace {

// Fills the volume fields the history record copies, with distinct values, so a byte comparison
// proves each was copied.
KADUVOLS Volume(uint32_t nSeconds, uint32_t nMicro) {
  KADUVOLS o{};
  memcpy(o.update.userid, "clerk", 5);
  o.update.time.tv_sec = htole32(nSeconds);
  o.update.time.tv_usec = htole32(nMicro);
  o.consignment = htole32(0x11223344);
  o.dates.move.nWord = htole32(0x40050C07);
  o.containerno = htole32(77);
  o.flags.nWord = htole32(KADUVOLFLAGS_SCRATCH | KADUVOLFLAGS_REQUESTED);
  return o;
}

class History : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(oHome_.Open(), 1); }
  void TearDown() override {
    // Skipped when a test has already closed the area and cleared term itself.
    if (p()->term != nullptr) p()->term(p());
    free(core()->psHistoryFilter);
  }
  // The option is copied with strdup. TearDown frees it, and the option test frees it after each
  // case.
  int Start(const char* psOption = nullptr) {
    core()->psHistoryFilter = psOption != nullptr ? strdup(psOption) : nullptr;
    return KADU10TrackControl_Init(core(), p(), oHome_.db());
  }
  KADU10CORE_CONTROL* core() { return oHome_.core(); }
  KADU10TRACK_CONTROL* p() { return &core()->oTrack; }

  int Put(uint16_t nEvent, const KADUVOLSKey& oKey, const KADUVOLS& oVolume, const KADUCOORD* pFrom = nullptr,
          const KADUCOORD* pTo = nullptr, DB_TXN* pTxn = nullptr) {
    // Passes pSession_'s session. Coordinates and transaction default to none.
    return p()->put(p(), core(), pSession_->session(), nEvent, &oKey, pFrom, pTo, &oVolume, pTxn);
  }
  // The volume's history as List gives it, in items of nItemSize bytes.
  std::vector<KADUHISTORY> List(const KADUVOLSKey& oKey, int* pnResult = nullptr, uint32_t nItemSize = 84) {
    QELARRAY_CONTROL oArray;
    EXPECT_EQ(QELArray_Init(&oArray, nItemSize, 4, 4, 0, 0), 1);
    const int nResult = p()->list(p(), &oArray, &oKey, nullptr, nullptr, 0);
    if (pnResult != nullptr) *pnResult = nResult;
    std::vector<KADUHISTORY> a(oArray.oAttr.nUsed);
    for (uint32_t i = 0; i < oArray.oAttr.nUsed; ++i) memcpy(&a[i], oArray.get(&oArray, i, 0), nItemSize);
    oArray.term(&oArray);
    return a;
  }

  OpenHome oHome_;
  // Made without a core. A test sets oSlot.pCore when the session numbers matter.
  std::unique_ptr<TestSession> pSession_ = TestSession::Make(nullptr, "clerk");
  const KADUVOLSKey oKey_ = VolumeKey("AB", "LTO", "V00001");
};

TEST_F(History, APutRecordsTheEventAsItStands) {
  ASSERT_EQ(Start(), 1);
  // 9, 31 and 4 reappear as the record's session triple.
  core()->nServerStart = 9;
  pSession_->oSlot.pCore = core();
  pSession_->oSlot.oConnection.nSequence = 31;
  pSession_->oSlot.oConnection.oStats.nQCount = 4;
  const KADUVOLS oVolume = Volume(1000, 5);
  const KADUCOORD oFrom = Coord("VLT", 12), oTo = Coord("LIB", 3);
  ASSERT_EQ(Put(KADUHISTORY_ACTUAL | KADUHISTORY_REQUESTED, oKey_, oVolume, &oFrom, &oTo), 0);
  ASSERT_EQ(Put(KADUHISTORY_MISSCAN, oKey_, Volume(1001, 0)), 0);

  const std::vector<KADUHISTORY> a = List(oKey_);
  ASSERT_EQ(a.size(), 2u);
  KADUHISTORY oWanted{};
  oWanted.update = oVolume.update;
  oWanted.event = htole16(KADUHISTORY_ACTUAL | KADUHISTORY_REQUESTED);
  oWanted.from = oFrom;
  oWanted.to = oTo;
  oWanted.consignment = oVolume.consignment;
  oWanted.move = oVolume.dates.move;
  oWanted.containerno = oVolume.containerno;
  oWanted.flags = oVolume.flags;
  oWanted.session = {htole32(9), htole32(31), htole32(4)};
  // oWanted starts at zero, so even unset bytes must match.
  EXPECT_EQ(memcmp(&a[0], &oWanted, sizeof(oWanted)), 0);
  // An event without coordinates leaves them zero.
  EXPECT_EQ(letoh16(a[1].event), KADUHISTORY_MISSCAN);
  EXPECT_EQ(a[1].from.repositoryID[0], 0);
  EXPECT_EQ(a[1].to.slot, 0u);
  // A new record has a rename count of 0.
  EXPECT_EQ(a[1].renames, 0);
}

// Tracing aWanted: (100,9) gives 3 and (100,10) gives 4. In second 200 the official move (5) and
// the date change (2) come before the addition (1). 0xF0000000 sorts last (6), so stamps compare
// unsigned. Two passes show the order holds on every read.
TEST_F(History, ListsInHistoryOrderAndKeepsTiesInStoredOrder) {
  ASSERT_EQ(Start(), 1);
  // Written out of order; records of one instant differ only in their flags.
  struct Event {
    uint32_t nSeconds, nMicro;
    uint16_t nEvent;
    uint32_t nContainer;
  };
  const Event aEvents[] = {
      {200, 0, KADUHISTORY_ADDED, 1},   {200, 0, KADUHISTORY_DATE, 2},    {100, 9, KADUHISTORY_ACTUAL, 3},
      {100, 10, KADUHISTORY_SCANNED, 4}, {200, 0, KADUHISTORY_OFFICIAL, 5}, {0xF0000000u, 0, KADUHISTORY_DELETED, 6},
  };
  for (const Event& e : aEvents) {
    KADUVOLS o = Volume(e.nSeconds, e.nMicro);
    o.containerno = htole32(e.nContainer);
    ASSERT_EQ(Put(e.nEvent, oKey_, o), 0);
  }
  // The two non-additions of second 200 keep the order the database holds
  // them in (sorted duplicates: byte order of the records, here the same
  // stamp, so by event code); the addition follows them.
  const std::vector<uint32_t> aWanted = {3, 4, 5, 2, 1, 6};
  for (int nPass = 0; nPass < 2; ++nPass) {
    std::vector<uint32_t> aGot;
    for (const KADUHISTORY& o : List(oKey_)) aGot.push_back(letoh32(o.containerno));
    EXPECT_EQ(aGot, aWanted);
  }
}

TEST_F(History, ItemsShorterThanARecordKeepItsHead) {
  ASSERT_EQ(Start(), 1);
  ASSERT_EQ(Put(KADUHISTORY_ADDED, oKey_, Volume(300, 0)), 0);
  ASSERT_EQ(Put(KADUHISTORY_DELETED, oKey_, Volume(200, 0)), 0);
  // 38-byte items still carry each record's stamp and event code. The records come back by stamp,
  // 200 then 300.
  const std::vector<KADUHISTORY> a = List(oKey_, nullptr, 38);
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(letoh32(a[0].update.time.tv_sec), 200u);
  EXPECT_EQ(letoh16(a[1].event), KADUHISTORY_ADDED);
}

// Each case sets an option, starts the area, puts one addition for AB and one for CD, and counts
// what was recorded. Put answers 0 whether or not the record was kept.
TEST_F(History, TheHistoryOptionSwitchesOffOrExcludesCustomers) {
  struct Case {
    const char* psOption;
    bool bRecordAB, bRecordCD, bOff;
  };
  const Case aCases[] = {
      {nullptr, true, true, false},
      {"#CyLzRiB", false, false, true},
      {"A[B]", false, true, false},
      {"@(AB|CD)", false, false, false},
      {"X*", true, true, false},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.psOption != nullptr ? c.psOption : "no -H");
    // Cleared so an earlier case's NOHISTORY flag cannot carry over.
    core()->nFlags = 0;
    ASSERT_EQ(Start(c.psOption), 1);
    EXPECT_EQ((core()->nFlags & KADU10CORE_FLAG_NOHISTORY) != 0, c.bOff);
    EXPECT_EQ(p()->put == KADU10TrackControl_Put_Dummy, c.bOff);
    // The database lasts across cases, so the option text serves as the serial to keep each case's
    // records apart.
    const KADUVOLSKey oAB = VolumeKey("AB", "LTO", c.psOption == nullptr ? "N" : c.psOption);
    const KADUVOLSKey oCD = VolumeKey("CD", "LTO", c.psOption == nullptr ? "N" : c.psOption);
    EXPECT_EQ(Put(KADUHISTORY_ADDED, oAB, Volume(1, 0)), 0);
    EXPECT_EQ(Put(KADUHISTORY_ADDED, oCD, Volume(1, 0)), 0);
    EXPECT_EQ(List(oAB).size(), c.bRecordAB ? 1u : 0u);
    EXPECT_EQ(List(oCD).size(), c.bRecordCD ? 1u : 0u);
    // Closed and freed per case so the next Start opens the area afresh.
    p()->term(p());
    free(core()->psHistoryFilter);
    core()->psHistoryFilter = nullptr;
  }
  // Cleared so TearDown does not close the area a second time.
  p()->term = nullptr;
}

// What a rename does: read and delete the old key's records in its own
// transaction, write each under the new key with the rename count raised.
TEST_F(History, ListWithDeleteMovesHistoryInTheCallersTransaction) {
  ASSERT_EQ(Start(), 1);
  for (uint32_t n = 1; n <= 3; ++n) ASSERT_EQ(Put(KADUHISTORY_ACTUAL, oKey_, Volume(n, 0)), 0);
  const KADUVOLSKey oNew = VolumeKey("AB", "LTO", "V00002");
  DB_ENV* pEnv = oHome_.env();
  // The aborted pass runs first, so the committed pass still finds all three records under the old
  // key.
  for (bool bCommit : {false, true}) {
    SCOPED_TRACE(bCommit ? "committed" : "aborted");
    DB_TXN* pTxn = nullptr;
    ASSERT_EQ(pEnv->txn_begin(pEnv, nullptr, &pTxn, 0), 0);
    QELARRAY_CONTROL oArray;
    ASSERT_EQ(QELArray_Init(&oArray, sizeof(KADUHISTORY), 4, 4, 0, 0), 1);
    // The last argument 1 makes list delete the records it reads, inside pTxn.
    ASSERT_EQ(p()->list(p(), &oArray, &oKey_, pTxn, nullptr, 1), 0);
    ASSERT_EQ(oArray.oAttr.nUsed, 3u);
    for (uint32_t i = 0; i < oArray.oAttr.nUsed; ++i) {
      KADUHISTORY o;
      memcpy(&o, oArray.get(&oArray, i, 0), sizeof(o));
      // Raised in host order and stored back little-endian.
      o.renames = htole16(letoh16(o.renames) + 1);
      KADUVOLSKey oKey = oNew;
      DBT k = {}, d = {};
      k.data = &oKey;
      k.size = sizeof(oKey);
      d.data = &o;
      d.size = sizeof(o);
      ASSERT_EQ(p()->pTrack->put(p()->pTrack, pTxn, &k, &d, 0), 0);
    }
    oArray.term(&oArray);
    if (bCommit)
      ASSERT_EQ(pTxn->commit(pTxn, 0), 0);
    else
      ASSERT_EQ(pTxn->abort(pTxn), 0);
    EXPECT_EQ(List(oKey_).size(), bCommit ? 0u : 3u);
    const std::vector<KADUHISTORY> a = List(oNew);
    EXPECT_EQ(a.size(), bCommit ? 3u : 0u);
    for (const KADUHISTORY& o : a) EXPECT_EQ(letoh16(o.renames), 1);
  }
}

TEST_F(History, ALockConflictInsideATransactionGoesBackToItsOwner) {
  ASSERT_EQ(Start(), 1);
  ASSERT_EQ(Put(KADUHISTORY_ACTUAL, oKey_, Volume(1, 0)), 0);
  DB_ENV* pEnv = oHome_.env();
  DB_TXN* pWriter = nullptr;
  ASSERT_EQ(pEnv->txn_begin(pEnv, nullptr, &pWriter, 0), 0);
  // Writer keeps an uncommitted record, so the key stays locked.
  ASSERT_EQ(Put(KADUHISTORY_DATE, oKey_, Volume(2, 0), nullptr, nullptr, pWriter), 0);
  // A second transaction that may not wait gets the conflict back at once,
  // from List and from Put alike, and nothing is retried behind its back.
  DB_TXN* pOther = nullptr;
  ASSERT_EQ(pEnv->txn_begin(pEnv, nullptr, &pOther, DB_TXN_NOWAIT), 0);
  QELARRAY_CONTROL oArray;
  ASSERT_EQ(QELArray_Init(&oArray, sizeof(KADUHISTORY), 4, 4, 0, 0), 1);
  // pOther was started with DB_TXN_NOWAIT, so list answers a deadlock-class code at once instead
  // of waiting.
  const int nList = p()->list(p(), &oArray, &oKey_, pOther, nullptr, 1);
  EXPECT_TRUE(KADU10DBIsDeadlock(nList)) << nList;
  oArray.term(&oArray);
  ASSERT_EQ(pOther->abort(pOther), 0);
  ASSERT_EQ(pWriter->commit(pWriter, 0), 0);
  // Both records are there after the commit: the conflict left nothing half-done.
  EXPECT_EQ(List(oKey_).size(), 2u);
}

TEST_F(History, ARecordThatCannotBeReadFailsTheWholeList) {
  ASSERT_EQ(Start(), 1);
  ASSERT_EQ(Put(KADUHISTORY_ADDED, oKey_, Volume(1, 0)), 0);
  // A foreign record longer than the layout, beside a sound one.
  std::string sLong(100, 'x');
  KADUVOLSKey oKey = oKey_;
  DBT k = {}, d = {};
  k.data = &oKey;
  k.size = sizeof(oKey);
  d.data = sLong.data();
  d.size = static_cast<uint32_t>(sLong.size());
  ASSERT_EQ(p()->pTrack->put(p()->pTrack, nullptr, &k, &d, 0), 0);
  int nResult = -1;
  // Empty even though a sound record exists beside the long one.
  EXPECT_TRUE(List(oKey_, &nResult).empty());
  EXPECT_EQ(nResult, DB_BUFFER_SMALL);  // the step's own failure
  // Another volume lists normally with result 0.
  EXPECT_EQ(List(VolumeKey("AB", "LTO", "OTHER"), &nResult).size(), 0u);
  EXPECT_EQ(nResult, 0);
}

TEST_F(History, TheLibraryWalkNamesEachVolumeOnceInKeyOrder) {
  ASSERT_EQ(Start(), 1);
  // Written out of key order, three records each.
  for (const char* psSerial : {"V3", "V1", "V2"})
    for (uint32_t n = 0; n < 3; ++n) ASSERT_EQ(Put(KADUHISTORY_DATE, VolumeKey("AB", "LTO", psSerial), Volume(n, 0)), 0);
  ASSERT_EQ(Put(KADUHISTORY_DATE, VolumeKey("AB", "DLT", "D1"), Volume(1, 0)), 0);
  ASSERT_EQ(Put(KADUHISTORY_DATE, VolumeKey("ABC", "LTO", "C1"), Volume(1, 0)), 0);
  ASSERT_EQ(Put(KADUHISTORY_DATE, VolumeKey("A", "LTO", "A1"), Volume(1, 0)), 0);
  DBC* pCursor = nullptr;
  ASSERT_EQ(p()->pTrack->cursor(p()->pTrack, nullptr, &pCursor, 0), 0);
  QELARRAY_CONTROL oArray;
  // Items of 10 bytes; only the first 2, the serial, are compared.
  ASSERT_EQ(QELArray_Init(&oArray, 10, 1, 1, 0, 0), 1);
  const KADUVOLSKey oLibrary = VolumeKey("AB", "LTO", "");
  // Answers 1. Each volume is named once and in key order. The records of media DLT and of
  // customers ABC and A are not named.
  EXPECT_EQ(p()->listlibrary(p(), &oArray, oLibrary.customerID, pCursor), 1);
  std::vector<std::string> aGot;
  for (uint32_t i = 0; i < oArray.oAttr.nUsed; ++i)
    aGot.emplace_back(static_cast<const char*>(oArray.get(&oArray, i, 0)), 2);
  EXPECT_EQ(aGot, (std::vector<std::string>{"V1", "V2", "V3"}));
  oArray.term(&oArray);
  // The cursor belongs to the caller, who closes it.
  pCursor->close(pCursor);
}

TEST(HistoryStart, AHistoryFileThatCannotBeOpenedStopsTheArea) {
  OpenHome oHome;
  // 8192 'g' bytes stand where the history database file should be. Opening the home still
  // succeeds.
  oHome.home().Write("KADU10.history", std::string(8192, 'g'));
  ASSERT_EQ(oHome.Open(), 1);
  KADU10TRACK_CONTROL o;
  // Init fails and leaves pTrack null.
  EXPECT_EQ(KADU10TrackControl_Init(oHome.core(), &o, oHome.db()), 0);
  EXPECT_EQ(o.pTrack, nullptr);
}

}  // namespace
