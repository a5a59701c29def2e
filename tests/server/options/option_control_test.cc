// The options area on a real database home: the start counter, the record
// operations, the run-time options loader and its refusal to overwrite a
// record it could not read.
#include <gtest/gtest.h>
#include <netdb.h>

#include <atomic>
#include <memory>
#include <ctime>
#include <thread>

#include "QEL/QELByteOrder.h"
#include "kadu10/KADUStock.h"
#include "options/KADU10Option.h"
#include "process/KADU10OptionLoader.h"
#include "server/db_home.h"

namespace {

// Each test opens a fresh home with TZ set to UTC. bOpen records whether the option control holds
// an open database, so TearDown ends it only then.
class OptionArea : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC0", 1);
    tzset();
    ASSERT_EQ(oHome.Open(), 1);
  }
  void TearDown() override {
    if (bOpen) p()->term(p());
  }
  KADU10OPTION_CONTROL* p() { return &oHome.core()->oOption; }
  // One simulated server start: ends any open control, initialises it again, and records the start
  // only when initialisation returned 1. It returns that result.
  int Start() {
    if (bOpen) p()->term(p());
    const int n = KADU10OptionControl_Init(p(), oHome.db());
    bOpen = p()->pDB != nullptr;
    if (n == 1) KADU10OptionControl_RecordStart(p());
    return n;
  }
  // Stores raw bytes under a record's name, whatever their size.
  void StoreRaw(const char* psName, const void* pData, uint32_t nSize) {
    DBT oKey{};
    oKey.data = const_cast<char*>(psName);
    oKey.size = static_cast<uint32_t>(strlen(psName));
    DBT oData{};
    oData.data = const_cast<void*>(pData);
    oData.size = nSize;
    ASSERT_EQ(p()->pDB->put(p()->pDB, nullptr, &oKey, &oData, 0), 0);
  }
  // The library allocates the returned bytes, which are freed here once copied; any failed get,
  // not only a missing key, gives (none).
  std::string LoadRaw(const char* psName) {
    DBT oKey{};
    oKey.data = const_cast<char*>(psName);
    oKey.size = static_cast<uint32_t>(strlen(psName));
    DBT oData{};
    oData.flags = DB_DBT_MALLOC;
    if (p()->pDB->get(p()->pDB, nullptr, &oKey, &oData, 0) != 0) return "(none)";
    std::string s(static_cast<const char*>(oData.data), oData.size);
    free(oData.data);
    return s;
  }
  // Gives 0 unless the record holds exactly 4 bytes, and converts those bytes from little-endian.
  uint32_t StoredWord(const char* psName) {
    const std::string s = LoadRaw(psName);
    uint32_t n = 0;
    if (s.size() == 4) memcpy(&n, s.data(), 4);
    return letoh32(n);
  }

  OpenHome oHome;
  bool bOpen = false;
};

// Answers every read of the "Options" record with one failure.
int gnInjected = 0;
// Installed in place of the read hook. Other indexes still go to the real read, and the Options
// index returns gnInjected without touching the buffer.
int FailingRead(KADU10OPTION_CONTROL* p, uint32_t nIndex, void* pBuffer) {
  if (nIndex == KADU10_OPTION_OPTIONS) return gnInjected;
  return KADU10OptionControl_Read(p, nIndex, pBuffer);
}

}  // namespace

// Each start raises the in-memory counter and stores it as SessionID. SessionTime must fall
// between the clock reading before the start and the one after it.
TEST_F(OptionArea, EveryStartCountsAndStampsTheStart) {
  const uint32_t tBefore = static_cast<uint32_t>(time(nullptr));
  ASSERT_EQ(Start(), 1);
  EXPECT_EQ(p()->nServerStart, 1u);
  EXPECT_EQ(StoredWord("SessionID"), 1u);
  EXPECT_GE(StoredWord("SessionTime"), tBefore);
  EXPECT_LE(StoredWord("SessionTime"), static_cast<uint32_t>(time(nullptr)));
  ASSERT_EQ(Start(), 1);
  EXPECT_EQ(p()->nServerStart, 2u);
  EXPECT_EQ(StoredWord("SessionID"), 2u);
}

TEST_F(OptionArea, ARecordsOwnSizeIsReadAndWrittenByIndex) {
  ASSERT_EQ(Start(), 1);
  KADUJOURNALLIST oList;
  // read reports a missing record as DB_NOTFOUND, while get answers 0 for it.
  EXPECT_EQ(p()->read(p(), KADU10_OPTION_JOURNALLIST, &oList), DB_NOTFOUND);
  EXPECT_EQ(p()->get(p(), KADU10_OPTION_JOURNALLIST, &oList), 0);
  for (uint32_t nIndex : {0u, 1u, 3u, 4u, 5u, 6u, 7u, 8u, 9u}) {
    SCOPED_TRACE(nIndex);
    const uint32_t nSize = KADU10OptionSize(nIndex);
    // aIn starts as 0xEE bytes, so a get that copies nothing cannot pass the comparison.
    std::vector<uint8_t> aOut(nSize), aIn(nSize, 0xEE);
    for (uint32_t i = 0; i < nSize; ++i) aOut[i] = static_cast<uint8_t>(i * 7 + nIndex);
    ASSERT_EQ(p()->put(p(), nIndex, aOut.data()), 1);
    ASSERT_EQ(p()->get(p(), nIndex, aIn.data()), 1);
    EXPECT_EQ(aIn, aOut);
    EXPECT_EQ(LoadRaw(KADU10OptionName(nIndex)).size(), nSize);
  }
  uint8_t aSmall[8] = {};
  // Indexes 2, 10 and 200 are refused by both get and put with 0.
  for (uint32_t nIndex : {2u, 10u, 200u}) {
    EXPECT_EQ(p()->get(p(), nIndex, aSmall), 0);
    EXPECT_EQ(p()->put(p(), nIndex, aSmall), 0);
  }
}

// A home with no Options record gets the defaults both in memory and in the stored record, byte
// for byte.
TEST_F(OptionArea, AFreshHomeGetsTheDefaultOptionsStored) {
  ASSERT_EQ(Start(), 1);
  ASSERT_EQ(KADU10LoadRunTimeOptions(p()), 1);
  KADUOPTIONS oExpected{};
  KADU10SetDefaultOptions(&oExpected);
  KADUOPTIONS oLive;
  p()->options(p(), &oLive);
  EXPECT_EQ(memcmp(&oLive, &oExpected, sizeof(oLive)), 0);
  EXPECT_EQ(LoadRaw("Options"), std::string(reinterpret_cast<const char*>(&oExpected), sizeof(oExpected)));
}

TEST_F(OptionArea, AStoredRecordIsLoadedAsItIs) {
  ASSERT_EQ(Start(), 1);
  KADUOPTIONS oStored{};
  strcpy(oStored.idchars, "#");
  strcpy(oStored.customerfilter, "A*");
  oStored.flags = KADUOPTIONS_FLAG_MOVEDATEZERO;
  ASSERT_EQ(p()->put(p(), KADU10_OPTION_OPTIONS, &oStored), 1);
  ASSERT_EQ(KADU10LoadRunTimeOptions(p()), 1);
  KADUOPTIONS oLive;
  p()->options(p(), &oLive);
  EXPECT_EQ(memcmp(&oLive, &oStored, sizeof(oLive)), 0);
}

// A record that exists but cannot be read must stop the start and stay as
// it is: storing defaults over it would lose the site's options.
TEST_F(OptionArea, AnUnreadableRecordStopsTheLoadAndIsNotOverwritten) {
  ASSERT_EQ(Start(), 1);
  struct Case {
    const char* psWhat;
    uint32_t nStoredSize;  // of the raw record stored first
    int nInjected;         // 0: the real read
  };
  // In the first two rows a real read fails on size, one record longer and one shorter; the other
  // rows inject an error code through the read hook.
  const Case aCases[] = {
      {"longer record", 2000, 0},      {"shorter record", 100, 0},
      {"I/O error", 1088, EIO},        {"deadlock after every retry", 1088, DB_LOCK_DEADLOCK},
      {"panic", 1088, DB_RUNRECOVERY},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.psWhat);
    std::string sStored(c.nStoredSize, 'S');
    StoreRaw("Options", sStored.data(), c.nStoredSize);
    KADUOPTIONS oLiveBefore;
    // The live options are filled with L bytes so the case can show that the failed load left them
    // as they were.
    memset(&oLiveBefore, 'L', sizeof(oLiveBefore));
    p()->setoptions(p(), &oLiveBefore);
    gnInjected = c.nInjected;
    if (c.nInjected != 0) p()->read = FailingRead;
    EXPECT_EQ(KADU10LoadRunTimeOptions(p()), 0);
    // The real read is restored so that the following check and the next case read normally.
    p()->read = KADU10OptionControl_Read;
    EXPECT_EQ(LoadRaw("Options"), sStored);
    KADUOPTIONS oLive;
    p()->options(p(), &oLive);
    EXPECT_EQ(memcmp(&oLive, &oLiveBefore, sizeof(oLive)), 0);
  }
}

// Init is called without RecordStart, so the counter of 2 lives only in memory. LoadOptions then
// fails on the 2000-byte Options record, and neither the counter nor the planted SessionTime is
// written.
TEST_F(OptionArea, AStartThatFailsOnItsOptionsWritesNothing) {
  ASSERT_EQ(Start(), 1);
  StoreRaw("SessionTime", "TTTT", 4);
  StoreRaw("Options", std::string(2000, 'S').data(), 2000);
  p()->term(p());
  ASSERT_EQ(KADU10OptionControl_Init(p(), oHome.db()), 1);
  EXPECT_EQ(p()->nServerStart, 2u);
  EXPECT_EQ(LoadOptions(oHome.core()), 0);
  EXPECT_EQ(StoredWord("SessionID"), 1u);
  EXPECT_EQ(LoadRaw("SessionTime"), "TTTT");
  EXPECT_EQ(LoadRaw("Options"), std::string(2000, 'S'));
}

// A 2-byte SessionID cannot be read as the counter, so the start fails and both records stay as
// planted.
TEST_F(OptionArea, AnUnreadableStartCounterStopsTheStartAndIsNotReset) {
  ASSERT_EQ(Start(), 1);
  const uint16_t nShort = 7;
  StoreRaw("SessionID", &nShort, sizeof(nShort));
  StoreRaw("SessionTime", "TTTT", 4);
  EXPECT_EQ(Start(), 0);
  EXPECT_EQ(LoadRaw("SessionID"), std::string("\x07\x00", 2));
  EXPECT_EQ(LoadRaw("SessionTime"), "TTTT");
}

// The read-only start still counts to 2 in memory and loads the defaults (idchars @_), but the
// stored counter stays 1 and no Options record is created.
TEST_F(OptionArea, AReadOnlyServerRunsOnDefaultsAndStoresNothing) {
  ASSERT_EQ(Start(), 1);  // creates the database, counter 1
  p()->term(p());
  bOpen = false;
  oHome.db()->nFlags |= KADU10DB_FLAG_READONLY;
  ASSERT_EQ(Start(), 1);
  EXPECT_EQ(p()->nServerStart, 2u);
  ASSERT_EQ(KADU10LoadRunTimeOptions(p()), 1);
  KADUOPTIONS oLive;
  p()->options(p(), &oLive);
  EXPECT_STREQ(oLive.idchars, "@_");
  EXPECT_EQ(StoredWord("SessionID"), 1u);
  EXPECT_EQ(LoadRaw("Options"), "(none)");
  oHome.db()->nFlags &= static_cast<uint8_t>(~KADU10DB_FLAG_READONLY);
}

// A writer thread alternates between a record of all 1 bytes and one of all 2 bytes while this
// thread copies the live options; any copy that matches neither is a mixed read.
TEST_F(OptionArea, ReadersOfTheLiveOptionsNeverSeeAHalfCopiedRecord) {
  ASSERT_EQ(Start(), 1);
  KADUOPTIONS oOne, oTwo;
  memset(&oOne, 1, sizeof(oOne));
  memset(&oTwo, 2, sizeof(oTwo));
  p()->setoptions(p(), &oOne);
  std::atomic<bool> bStop{false};
  std::thread oWriter([&] {
    for (int i = 0; i < 200000 && !bStop; ++i) p()->setoptions(p(), (i % 2) ? &oOne : &oTwo);
  });
  int nMixed = 0;
  const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  // The reads are bounded at 20000 and two seconds; bStop then ends the writer if it is still
  // running.
  for (int i = 0; i < 20000 && std::chrono::steady_clock::now() < tEnd; ++i) {
    KADUOPTIONS oSeen;
    p()->options(p(), &oSeen);
    if (memcmp(&oSeen, &oOne, sizeof(oSeen)) != 0 && memcmp(&oSeen, &oTwo, sizeof(oSeen)) != 0) ++nMixed;
  }
  bStop = true;
  oWriter.join();
  EXPECT_EQ(nMixed, 0);
}

// An explicit port wins over any services entry. Otherwise the tcp entry for the name is used,
// converted from network byte order, and a name with no entry gives 5000.
TEST(KADU10SettlePort, ArgumentThenServicesEntryThenDefault) {
  EXPECT_EQ(KADU10SettlePort(7001, KADU10_SERVICE_NAME), 7001);
  EXPECT_EQ(KADU10SettlePort(7001, "ssh"), 7001);  // -p wins over any entry
  // 5000 is checked for the server's own name only when this host has no services entry for it.
  if (getservbyname(KADU10_SERVICE_NAME, "tcp") == nullptr) {
    EXPECT_EQ(KADU10SettlePort(0, KADU10_SERVICE_NAME), 5000);
  }
  EXPECT_EQ(KADU10SettlePort(0, "no-such-service-kadu10"), 5000);
  if (const servent* pEntry = getservbyname("ssh", "tcp"))
    EXPECT_EQ(KADU10SettlePort(0, "ssh"), ntohs(static_cast<uint16_t>(pEntry->s_port)));
  else
    GTEST_SKIP() << "no services entry for ssh/tcp to look up";
}

// A missing Stock record yields an empty table whose header gives 200 entries of 180 bytes, with
// count 0 and the entries cleared; the record itself is not created.
TEST_F(OptionArea, TheStockRecordIsLoadedSizedWhenMissingAndRefusedWhenUnreadable) {
  ASSERT_EQ(Start(), 1);
  auto pTable = std::make_unique<KADUSTOCKTABLE>();
  memset(pTable.get(), 'X', sizeof(*pTable));
  ASSERT_EQ(KADU10LoadStock(p(), pTable.get()), 1);
  EXPECT_EQ(letoh16(pTable->header.totalsize), 36044);
  EXPECT_EQ(letoh16(pTable->header.entrysize), 180);
  EXPECT_EQ(letoh16(pTable->header.maxentries), 200);
  EXPECT_EQ(pTable->header.count, 0);
  EXPECT_EQ(pTable->entries[199].flags, 0u);
  EXPECT_EQ(LoadRaw("Stock"), "(none)") << "a missing record is not created";

  // A record of the table's full size is copied into the table unchanged.
  std::string sStored(sizeof(KADUSTOCKTABLE), 'S');
  StoreRaw("Stock", sStored.data(), static_cast<uint32_t>(sStored.size()));
  ASSERT_EQ(KADU10LoadStock(p(), pTable.get()), 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(pTable.get()), sizeof(*pTable)), sStored);

  // A record of 100 bytes, or of 36045 (one byte more than the header's total size), is refused,
  // and the live table keeps its L bytes.
  for (uint32_t nSize : {100u, 36045u}) {
    StoreRaw("Stock", std::string(nSize, 'W').data(), nSize);
    memset(pTable.get(), 'L', sizeof(*pTable));
    EXPECT_EQ(KADU10LoadStock(p(), pTable.get()), 0) << nSize;
    EXPECT_EQ(pTable->entries[0].client1[0], 'L') << "the live table is left as it was";
    EXPECT_EQ(LoadRaw("Stock"), std::string(nSize, 'W'));
  }
  // The whole load stops on it before anything is written.
  p()->term(p());
  ASSERT_EQ(KADU10OptionControl_Init(p(), oHome.db()), 1);
  EXPECT_EQ(LoadOptions(oHome.core()), 0);
  EXPECT_EQ(StoredWord("SessionID"), 1u);
}
