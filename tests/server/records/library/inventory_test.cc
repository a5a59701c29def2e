// The inventory area on real databases: the counts and totals of full and
// quick passes, their journal records, the usage rows and library-health
// entries of full passes at set times, rows that cannot be read, the
// consignment count, and a stop that arrives during a long pass.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "QEL/QELByteOrder.h"
#include "db/spool/KADU10Journal.h"
#include "inventory/customer/KADU10Customer.h"
#include "inventory/customer/KADU10Media.h"
#include "kadu10/KADU10StatData.h"
#include "records/files/KADU10DRStrategy.h"
#include "records/library/KADU10Inventory.h"
#include "records/movement/KADU10Consignment.h"
#include "server/volume_home.h"

namespace {

// Usage and health rows are keyed by the day number t / kDay, so kNoon falls on day 20000.
constexpr time_t kDay = 86400;
constexpr time_t kNoon = 20000 * kDay + 12 * 3600 + 5;  // a day at 12:00:05 UTC

struct Record {
  uint16_t nType;
  std::vector<uint8_t> aPayload;
};

// A journal that keeps what it is given.
struct FakeJournal {
  KADU10JOURNAL_CONTROL oBlock{};  // first: the write gets its address
  std::vector<Record> aRecords;

  // Copies KADU10StatPayloadLength(nType) bytes, so the record length follows the type rather than
  // any size the caller gives; it always reports success.
  static int Write(KADU10JOURNAL_CONTROL* p, uint16_t nType, const void* pPayload, DB_TXN*) {
    auto* pSelf = reinterpret_cast<FakeJournal*>(p);
    const auto* pBytes = static_cast<const uint8_t*>(pPayload);
    pSelf->aRecords.push_back({nType, {pBytes, pBytes + KADU10StatPayloadLength(nType)}});
    return 0;
  }
  // Keeps the records of one type in the order they were written, so tests can check both count
  // and sequence.
  std::vector<Record> Of(uint16_t nType) const {
    std::vector<Record> a;
    for (const Record& o : aRecords)
      if (o.nType == nType) a.push_back(o);
    return a;
  }
};

// A consignment area whose count the test sets.
struct FakeConsignments {
  KADU10CONSIGNMENT_CONTROL oBlock{};
  uint32_t nOpen = 0;
  uint32_t nCalls = 0;  // atomic
  // Reaches the fake through the control pointer, so oBlock must stay the first member; the call
  // count is bumped atomically because the inventory thread calls this while the test reads it.
  static uint32_t Count(KADU10CONSIGNMENT_CONTROL* p) {
    auto* pSelf = reinterpret_cast<FakeConsignments*>(p);
    __atomic_fetch_add(&pSelf->nCalls, 1u, __ATOMIC_SEQ_CST);
    return pSelf->nOpen;
  }
};

// Builds the exact bytes a snapshot record should carry: IDs truncated to 4 bytes and NUL-padded,
// counts little-endian, everything else left zero.
std::vector<uint8_t> Snap(const char* psCustomer, const char* psMedia, const char* psRepository, uint32_t nCount,
                          uint32_t nSlot) {
  KADU10STATSNAP o{};
  std::memcpy(o.customerID, psCustomer, strnlen(psCustomer, 4));
  std::memcpy(o.mediaID, psMedia, strnlen(psMedia, 4));
  std::memcpy(o.repositoryID, psRepository, strnlen(psRepository, 4));
  o.volumes = htole32(nCount);
  o.highestslot = htole32(nSlot);
  const auto* p = reinterpret_cast<const uint8_t*>(&o);
  return {p, p + sizeof(o)};
}

// Builds the expected bytes of an inventory record for one customer and media type, laid out like
// Snap's.
std::vector<uint8_t> Inventory(const char* psCustomer, const char* psMedia, uint32_t nCount) {
  KADU10STATINVENTORY o{};
  std::memcpy(o.customerID, psCustomer, strnlen(psCustomer, 4));
  std::memcpy(o.mediaID, psMedia, strnlen(psMedia, 4));
  o.volumes = htole32(nCount);
  const auto* p = reinterpret_cast<const uint8_t*>(&o);
  return {p, p + sizeof(o)};
}

class InventoryArea : public ::testing::Test {
 protected:
  // The customer, media and DR strategy areas open on the home's database before any test adds
  // rows; the journal block is zeroed so only write is set, and the consignment count is routed to
  // the fake.
  void SetUp() override {
    KADU10CustomerControl_Init(customers(), db());
    KADU10MediaControl_Init(media(), db());
    KADU10DRStrategyControl_Init(&core()->oDRStrategy, db(), &core()->oVolume, &core()->oRepository);
    std::memset(&oJournal_.oBlock, 0, sizeof(oJournal_.oBlock));
    oJournal_.oBlock.write = FakeJournal::Write;
    oConsignments_.oBlock.count = FakeConsignments::Count;
  }
  void TearDown() override {
    // term is checked first because tests that never open or start the block leave the
    // zero-initialised control without one.
    if (p()->term != nullptr) p()->term(p());
    media()->term(media());
    customers()->term(customers());
  }
  // The block without its thread: the test drives the passes.
  void Open() {
    // Open must return 1; a failure here stops the test before any pass runs on a half-built
    // block.
    ASSERT_EQ(KADU10InventoryControl_Open(p(), db(), customers(), &core()->oDRStrategy, media(), o_.repositories(),
                                          o_.volumes(), &oConsignments_.oBlock, &oJournal_.oBlock),
              1);
  }
  // Unlike Open this is what starts the block's own thread; the result is returned so the test can
  // assert on it.
  int Start() {
    return KADU10InventoryControl_Init(p(), db(), customers(), &core()->oDRStrategy, media(), o_.repositories(),
                                       o_.volumes(), &oConsignments_.oBlock, &oJournal_.oBlock);
  }

  KADU10CORE_CONTROL* core() { return o_.home().core(); }
  KADU10DB_CONTROL* db() { return o_.home().db(); }
  KADU10CUSTOMER_CONTROL* customers() { return &core()->oCustomer; }
  KADU10MEDIA_CONTROL* media() { return &core()->oMedia; }
  KADU10INVENTORY_CONTROL* p() { return &oInventory_; }

  // A put that fails stops only this helper, so callers are wrapped in the fixture's own
  // assertions.
  static void Put(DB* pDB, const void* pKey, uint32_t nKey, const void* pData, uint32_t nData) {
    DBT k = VolumeHome::Dbt(const_cast<void*>(pKey), nKey);
    DBT d = VolumeHome::Dbt(const_cast<void*>(pData), nData);
    ASSERT_EQ(pDB->put(pDB, nullptr, &k, &d, 0), 0);
  }
  // Reads into a 1024-byte buffer and shrinks it to the stored size; any failed get gives an empty
  // vector.
  static std::vector<uint8_t> Get(DB* pDB, const void* pKey, uint32_t nKey) {
    std::vector<uint8_t> a(1024);
    DBT k = VolumeHome::Dbt(const_cast<void*>(pKey), nKey);
    DBT d = VolumeHome::Dbt(a.data(), static_cast<uint32_t>(a.size()));
    if (pDB->get(pDB, nullptr, &k, &d, 0) != 0) return {};
    a.resize(d.size);
    return a;
  }
  // The scratch deficit is stored little-endian, reinterpreted through uint32_t so negative values
  // keep their bits; the 4-byte key is NUL-padded.
  void AddCustomer(const char* psID, uint8_t nFlags = 0, int32_t nScratch = 0) {
    KADUCUSTOMER o{};
    o.flags = nFlags;
    o.scratchdeficit = static_cast<int32_t>(htole32(static_cast<uint32_t>(nScratch)));
    char sKey[4] = {};
    std::memcpy(sKey, psID, strnlen(psID, 4));
    Put(customers()->pCustomer, sKey, 4, &o, sizeof(o));
  }
  void DeleteCustomer(const char* psID) {
    char sKey[4] = {};
    std::memcpy(sKey, psID, strnlen(psID, 4));
    DBT k = VolumeHome::Dbt(sKey, 4);
    ASSERT_EQ(customers()->pCustomer->del(customers()->pCustomer, nullptr, &k, 0), 0);
  }
  // The media record itself stays zeroed; only the presence of the customer and media pair matters
  // to these tests.
  void AddMedia(const char* psCustomer, const char* psMedia) {
    KADUMEDIAKEY oKey{};
    std::memcpy(oKey.customerID, psCustomer, strnlen(psCustomer, 4));
    std::memcpy(oKey.mediaID, psMedia, strnlen(psMedia, 4));
    KADUMEDIA o{};
    Put(media()->pMedia, &oKey, sizeof(oKey), &o, sizeof(o));
  }
  static KADUREPOSITORYKEY RepositoryKey(const char* psCustomer, const char* psMedia, const char* psRepository) {
    KADUREPOSITORYKEY o{};
    std::memcpy(o.customerID, psCustomer, strnlen(psCustomer, 4));
    std::memcpy(o.mediaID, psMedia, strnlen(psMedia, 4));
    std::memcpy(o.repositoryID, psRepository, strnlen(psRepository, 4));
    return o;
  }
  // Only the off-site flag is set; every other repository field stays zero.
  void AddRepository(const char* psCustomer, const char* psMedia, const char* psRepository, bool bOffsite) {
    KADUREPOSITORYKEY oKey = RepositoryKey(psCustomer, psMedia, psRepository);
    KADUREPOSITORY o{};
    if (bOffsite) o.flags1 = KADUREPOSITORY_FLAGS1_OFFSITE;
    Put(o_.repositories()->pRepository, &oKey, sizeof(oKey), &o, sizeof(o));
  }
  void AddVolume(TestVolume o) { ASSERT_EQ(o_.Put(o), 0); }

  // Two customers, one of whose media types is unknown, the volumes of a
  // customer that is gone, and an on-site library beside an off-site vault.
  void Fixture() {
    AddCustomer("AAAA", KADUCUSTOMER_FLAG_INTERVENTION);
    AddCustomer("BBBB", 0, 3);
    AddMedia("AAAA", "LTO");
    AddMedia("BBBB", "DLT");  // BBBB has no "LTO"
    AddRepository("AAAA", "LTO", "LIB", false);
    AddRepository("AAAA", "LTO", "VLT", true);
    AddRepository("BBBB", "DLT", "LIB", false);
    // V1 and V2 rest in LIB at slots 3 and 7, known volumes under a known media type.
    AddVolume(TestVolume("AAAA", "LTO", "V1").Rest("LIB", 3));
    AddVolume(TestVolume("AAAA", "LTO", "V2").Rest("LIB", 7));
    // Off-site, its target on-site: returning.
    AddVolume(TestVolume("AAAA", "LTO", "V3").At(0, "LIB", 1).At(1, "VLT", 2).At(2, "VLT", 2));
    // On-site, its target off-site: leaving.
    AddVolume(TestVolume("AAAA", "LTO", "V4").At(0, "VLT", 9).At(1, "LIB", 1).At(2, "LIB", 1));
    // A slot in level form counts as very large.
    AddVolume(TestVolume("AAAA", "LTO", "V5").Rest("LIB", 0xFFFEFFFFu));
    AddVolume(TestVolume("AAAA", "DLT", "X1").Rest("LIB", 1));  // unknown media type
    AddVolume(TestVolume("BBBB", "DLT", "Y2").Rest("LIB", 4));
    AddVolume(TestVolume("BBBB", "LTO", "Y1").Rest("LIB", 5));  // LTO known only under AAAA
    AddVolume(TestVolume("GONE", "LTO", "Z1").Rest("VLT", 5));  // no such customer
  }
  // Collects KADU10InventoryControl_Total for every index below KADU10INVENTORY_TOTALS, in index
  // order.
  std::vector<uint32_t> Totals() {
    std::vector<uint32_t> a;
    for (uint32_t n = 0; n < KADU10INVENTORY_TOTALS; ++n) a.push_back(KADU10InventoryControl_Total(p(), n));
    return a;
  }
  // The key is the repository key plus the little-endian day number; a row missing or of another
  // size gives a zeroed record, so callers see zero samples.
  KADU10INVENTORY_USAGE Usage(const char* psCustomer, const char* psMedia, const char* psRepository, time_t tWhen) {
    KADUMEDIATOTALSKEY oKey{RepositoryKey(psCustomer, psMedia, psRepository),
                            htole32(static_cast<uint32_t>(tWhen / kDay))};
    KADU10INVENTORY_USAGE o{};
    const std::vector<uint8_t> a = Get(p()->pMediaTotals, &oKey, sizeof(oKey));
    if (a.size() == sizeof(o)) std::memcpy(&o, a.data(), sizeof(o));
    return o;
  }
  // The key is the 4-byte customer ID plus the day number, read like Usage; a row of any other
  // size reads as all zeros.
  KADUCUSTOMERHEALTH Health(const char* psCustomer, time_t tWhen) {
    KADUCUSTOMERHEALTHKEY oKey{};
    std::memcpy(oKey.customerID, psCustomer, strnlen(psCustomer, 4));
    oKey.day = htole32(static_cast<uint32_t>(tWhen / kDay));
    KADUCUSTOMERHEALTH o{};
    const std::vector<uint8_t> a = Get(customers()->pHealth, &oKey, sizeof(oKey));
    if (a.size() == sizeof(o)) std::memcpy(&o, a.data(), sizeof(o));
    return o;
  }

  VolumeHome o_;
  FakeJournal oJournal_;
  FakeConsignments oConsignments_;
  KADU10INVENTORY_CONTROL oInventory_{};
};

// The first pass is full whatever nPass holds, since the table does not exist yet.
TEST_F(InventoryArea, FirstPassIsFullAndCountsOnlyKnownVolumes) {
  Fixture();
  Open();
  p()->nBatch = 2;  // batch edges inside every run of the fixture
  KADU10InventoryControl_Pass(p(), kNoon);
  // V1-V5 and Y2; V3 and V4 need a move.
  EXPECT_EQ(Totals(), (std::vector<uint32_t>{6, 1, 2, 1, 1}));
  const std::vector<Record> aSnaps = oJournal_.Of(KADU10_STATTYPE_SNAP);
  ASSERT_EQ(aSnaps.size(), 3u);
  // LIB holds V1, V2, V4 and V5, four volumes whose highest slot is V5's; VLT holds only V3, at
  // slot 2.
  EXPECT_EQ(aSnaps[0].aPayload, Snap("AAAA", "LTO", "LIB", 4, 0xFFFEFFFFu));
  EXPECT_EQ(aSnaps[1].aPayload, Snap("AAAA", "LTO", "VLT", 1, 2));
  EXPECT_EQ(aSnaps[2].aPayload, Snap("BBBB", "DLT", "LIB", 1, 4));
  const std::vector<Record> aRuns = oJournal_.Of(KADU10_STATTYPE_INVENTORY);
  ASSERT_EQ(aRuns.size(), 2u);
  // AAAA/LTO counts V1 to V5; X1, Y1 and Z1 are left out because their customer and media pair is
  // unknown.
  EXPECT_EQ(aRuns[0].aPayload, Inventory("AAAA", "LTO", 5));
  EXPECT_EQ(aRuns[1].aPayload, Inventory("BBBB", "DLT", 1));
  // The runs come before the snapshots.
  EXPECT_EQ(oJournal_.aRecords.front().nType, KADU10_STATTYPE_INVENTORY);
  EXPECT_EQ(oJournal_.aRecords.back().nType, KADU10_STATTYPE_SNAP);
}

TEST_F(InventoryArea, QuickPassesKeepTheTableAndWriteNothing) {
  Fixture();
  Open();
  KADU10InventoryControl_Pass(p(), kNoon);
  const size_t nRecords = oJournal_.aRecords.size();
  // Neither the deleted customer nor the new volume V6 may reach the table until a full pass
  // rebuilds it.
  DeleteCustomer("BBBB");
  AddVolume(TestVolume("AAAA", "LTO", "V6").Rest("VLT", 8));
  // nPass values 1 and 2 give quick passes; they change only the second total and write no journal
  // records.
  for (uint32_t n = 1; n < 3; ++n) {
    p()->nPass = n;
    KADU10InventoryControl_Pass(p(), kNoon + 60 * n);
  }
  EXPECT_EQ(Totals(), (std::vector<uint32_t>{6, 2, 2, 1, 1}));
  EXPECT_EQ(oJournal_.aRecords.size(), nRecords);
  KADU10INVENTORY_ITEM oItem;
  ASSERT_EQ(KADU10InventoryControl_GetItem(p(), "AAAA", "LTO", "VLT", &oItem, o_.repositories()), 1);
  EXPECT_EQ(oItem.count, 1u);  // as the full pass left it
  EXPECT_EQ(oItem.flags, KADU10INVENTORY_ITEM_OFFSITE);
  // The next full pass rebuilds the table.
  p()->nPass = 60;
  KADU10InventoryControl_Pass(p(), kNoon + 3600);
  ASSERT_EQ(KADU10InventoryControl_GetItem(p(), "AAAA", "LTO", "VLT", &oItem, o_.repositories()), 1);
  EXPECT_EQ(oItem.count, 2u);
  // Items missing from the table: built from the repository record, or
  // holding only the Repository-ID.
  EXPECT_EQ(KADU10InventoryControl_GetItem(p(), "BBBB", "DLT", "LIB", &oItem, o_.repositories()), 1);
  EXPECT_EQ(oItem.count, 0u);
  // A repository with no record gives 0 and an item zeroed except for its Repository-ID.
  EXPECT_EQ(KADU10InventoryControl_GetItem(p(), "AAAA", "LTO", "NONE", &oItem, o_.repositories()), 0);
  EXPECT_EQ(std::string(oItem.repositoryID, 4), "NONE");
  EXPECT_EQ(oItem.count + oItem.highslot + oItem.flags, 0u);
}

TEST_F(InventoryArea, FullPassesWriteTheDaysUsageAndTheHoursHealth) {
  Fixture();
  Open();
  KADU10InventoryControl_Pass(p(), kNoon);
  AddVolume(TestVolume("AAAA", "LTO", "V6").Rest("VLT", 8));
  // The second full pass runs an hour later on the same day, so each usage row gains a second
  // sample.
  p()->nPass = 60;
  KADU10InventoryControl_Pass(p(), kNoon + 3600);
  struct {
    const char *psCustomer, *psMedia, *psRepository;
    uint32_t nMinimum, nMaximum;
  } aRows[] = {
      {"", "", "", 9, 10},  // every volume in the database
      {"AAAA", "", "", 6, 7},       {"BBBB", "", "", 2, 2},       {"AAAA", "LTO", "", 5, 6},
      {"BBBB", "DLT", "", 1, 1},    {"AAAA", "LTO", "LIB", 4, 4}, {"AAAA", "LTO", "VLT", 1, 2},
      {"BBBB", "DLT", "LIB", 1, 1},
  };
  for (const auto& r : aRows) {
    const KADU10INVENTORY_USAGE o = Usage(r.psCustomer, r.psMedia, r.psRepository, kNoon);
    const std::string sRow = std::string(r.psCustomer) + "/" + r.psMedia + "/" + r.psRepository;
    EXPECT_EQ(letoh32(o.samples), 2u) << sRow;
    EXPECT_EQ(letoh32(o.minimum), r.nMinimum) << sRow;
    EXPECT_EQ(letoh32(o.maximum), r.nMaximum) << sRow;
    // With two samples the sum is minimum plus maximum, e.g. 9 + 10 = 19 for the whole database.
    EXPECT_EQ(letoh64(o.sum), uint64_t{r.nMinimum} + r.nMaximum) << sRow;
  }
  // AAAA: intervention flag (15), no DR strategies (6), no off-site move or
  // sync on record (3, 11); BBBB the same with its scratch deficit (16)
  // instead of the intervention flag.
  const KADUCUSTOMERHEALTH oA = Health("AAAA", kNoon);
  const uint32_t nA = (1u << 3) | (1u << 6) | (1u << 11) | (1u << 15);
  // kNoon falls in hour 12 and kNoon + 3600 in hour 13; hour 11 stays empty.
  for (int nHour : {12, 13}) {
    EXPECT_EQ(letoh32(static_cast<uint32_t>(oA.hours[nHour].score)), 0u) << nHour;
    EXPECT_EQ(letoh32(oA.hours[nHour].problems), nA) << nHour;
  }
  EXPECT_EQ(oA.hours[11].problems, 0u);
  const KADUCUSTOMERHEALTH oB = Health("BBBB", kNoon);
  EXPECT_EQ(letoh32(oB.hours[12].problems), (1u << 3) | (1u << 6) | (1u << 11) | (1u << 16));
  EXPECT_EQ(letoh32(static_cast<uint32_t>(oB.hours[12].score)), 0u);
}

TEST_F(InventoryArea, LastSecondOfTheDayAndTheNextDay) {
  AddCustomer("AAAA");
  AddMedia("AAAA", "LTO");
  AddRepository("AAAA", "LTO", "LIB", false);
  AddVolume(TestVolume("AAAA", "LTO", "V1").Rest("LIB", 1));
  Open();
  // tLast is 23:59:59 of day 20000, so tLast + 1 is 00:00:00 of day 20001.
  const time_t tLast = 20000 * kDay + kDay - 1;
  KADU10InventoryControl_Pass(p(), tLast);
  p()->nPass = 60;
  KADU10InventoryControl_Pass(p(), tLast + 1);
  const uint32_t nProblems = (1u << 3) | (1u << 6) | (1u << 11);
  // Each pass fills only its own day's row, hour 23 of the first day and hour 0 of the next.
  EXPECT_EQ(letoh32(Health("AAAA", tLast).hours[23].problems), nProblems);
  EXPECT_EQ(Health("AAAA", tLast).hours[0].problems, 0u);
  EXPECT_EQ(letoh32(Health("AAAA", tLast + 1).hours[0].problems), nProblems);
  EXPECT_EQ(Health("AAAA", tLast + 1).hours[23].problems, 0u);
  // Each day has its own usage rows, each with one sample.
  for (time_t t : {tLast, tLast + 1}) {
    EXPECT_EQ(letoh32(Usage("", "", "", t).samples), 1u) << t;
    EXPECT_EQ(letoh32(Usage("AAAA", "LTO", "LIB", t).samples), 1u) << t;
  }
}

TEST_F(InventoryArea, RowsThatCannotBeReadKeepTheirBytes) {
  AddCustomer("AAAA");
  AddMedia("AAAA", "LTO");
  AddVolume(TestVolume("AAAA", "LTO", "V1").Rest("LIB", 1));
  Open();
  const uint32_t nDay = static_cast<uint32_t>(kNoon / kDay);
  // Rows longer than their layout: their reads fail.
  KADUMEDIATOTALSKEY oSystem{KADUREPOSITORYKEY{}, htole32(nDay)};
  const std::vector<uint8_t> aUsage(24, 0x5A);
  Put(p()->pMediaTotals, &oSystem, sizeof(oSystem), aUsage.data(), 24);
  KADUCUSTOMERHEALTHKEY oHealth{{'A', 'A', 'A', 'A'}, htole32(nDay)};
  const std::vector<uint8_t> aHealth(200, 0x6B);
  Put(customers()->pHealth, &oHealth, sizeof(oHealth), aHealth.data(), 200);
  KADU10InventoryControl_Pass(p(), kNoon);
  // The pass leaves both unreadable rows byte for byte as they were rather than overwriting them.
  EXPECT_EQ(Get(p()->pMediaTotals, &oSystem, sizeof(oSystem)), aUsage);
  EXPECT_EQ(Get(customers()->pHealth, &oHealth, sizeof(oHealth)), aHealth);
  // The rows beside them are written.
  EXPECT_EQ(letoh32(Usage("AAAA", "", "", kNoon).samples), 1u);
  EXPECT_EQ(letoh32(Usage("AAAA", "LTO", "", kNoon).samples), 1u);
}

TEST_F(InventoryArea, EveryPassRefreshesTheOpenConsignments) {
  Open();
  oConsignments_.nOpen = 1;
  KADU10InventoryControl_Pass(p(), kNoon);
  // Quick passes count consignments too, so the value follows a count that drops to 0.
  EXPECT_EQ(KADU10InventoryControl_OpenConsignments(p()), 1u);
  oConsignments_.nOpen = 0;
  p()->nPass = 1;  // a quick pass
  KADU10InventoryControl_Pass(p(), kNoon + 60);
  EXPECT_EQ(KADU10InventoryControl_OpenConsignments(p()), 0u);
}

TEST_F(InventoryArea, AnIntervalBelowOneMakesEveryPassFull) {
  AddCustomer("AAAA");
  AddMedia("AAAA", "LTO");
  AddVolume(TestVolume("AAAA", "LTO", "V1").Rest("LIB", 1));
  Open();
  // With nFullInterval at 0, passes 0, 1 and 2 are all full and each writes a snapshot.
  p()->nFullInterval = 0;
  for (uint32_t n = 0; n < 3; ++n) {
    p()->nPass = n;
    KADU10InventoryControl_Pass(p(), kNoon + n);
  }
  EXPECT_EQ(oJournal_.Of(KADU10_STATTYPE_SNAP).size(), 3u);
}

// Each read of an unknown repository takes a millisecond: a full pass over
// the volumes below, each in a repository of its own, takes seconds.
int (*gRealValidate)(KADU10REPOSITORY_CONTROL*, KADU10SESSION*, const char*, const char*, const char*,
                     KADUREPOSITORY*) = nullptr;
// Delays the real validate by 1 ms and then forwards to it; gRealValidate must be set before this
// is installed.
int SlowValidate(KADU10REPOSITORY_CONTROL* p, KADU10SESSION* s, const char* c, const char* m, const char* r,
                 KADUREPOSITORY* pOut) {
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return gRealValidate(p, s, c, m, r, pOut);
}

TEST_F(InventoryArea, TermDuringAPassStopsItAtTheNextBatch) {
  AddCustomer("AAAA");
  AddMedia("AAAA", "LTO");
  constexpr uint32_t kVolumes = 3000;
  DB_ENV* pEnv = db()->pEnv;
  DB_TXN* pTxn = nullptr;
  // All 3000 volumes go in under one transaction, committed once.
  ASSERT_EQ(pEnv->txn_begin(pEnv, nullptr, &pTxn, 0), 0);
  for (uint32_t n = 0; n < kVolumes; ++n) {
    char sSerial[11];
    snprintf(sSerial, sizeof(sSerial), "S%06u", n);
    TestVolume o("AAAA", "LTO", sSerial);
    char sRepository[8];
    // n stays below 3000, so each volume names its own repository, "0000" to "2999", and none of
    // them exists.
    snprintf(sRepository, sizeof(sRepository), "%04u", n % 10000);
    o.Rest(sRepository, n);  // a repository of its own, unknown: every volume reads it
    SetVolumeFlags(&o.rec);
    DBT k = VolumeHome::Dbt(&o.key, sizeof(o.key));
    DBT d = VolumeHome::Dbt(&o.rec, sizeof(o.rec));
    ASSERT_EQ(o_.volumes()->pVolume->put(o_.volumes()->pVolume, pTxn, &k, &d, 0), 0);
  }
  ASSERT_EQ(pTxn->commit(pTxn, 0), 0);
  // The real validate is saved before the swap and put back after the pass thread joins, so
  // TearDown runs with it.
  gRealValidate = o_.repositories()->validate;
  o_.repositories()->validate = SlowValidate;
  Open();
  p()->nBatch = 10;
  std::thread oPass([&] { KADU10InventoryControl_Pass(p(), kNoon); });
  // Waiting until at least one volume is walked makes the stop land during the pass, not before
  // it.
  ASSERT_TRUE(WaitFor([&] { return __atomic_load_n(&p()->nWalked, __ATOMIC_SEQ_CST) > 0; }));
  const auto tStart = std::chrono::steady_clock::now();
  EXPECT_EQ(p()->term(p()), 1);
  oPass.join();
  const auto nMS =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - tStart).count();
  o_.repositories()->validate = gRealValidate;
  // 3000 volumes at 1 ms each take at least 3 seconds, so ending in under 2 seconds shows the stop
  // cut the pass short.
  EXPECT_LT(nMS, 2000);  // the whole pass takes over 3 seconds
  EXPECT_LT(__atomic_load_n(&p()->nWalked, __ATOMIC_SEQ_CST), kVolumes) << nMS << " ms";
  // A stopped pass publishes nothing: no table, all totals zero and no journal records.
  EXPECT_EQ(p()->pTable, nullptr);
  EXPECT_EQ(Totals(), (std::vector<uint32_t>{0, 0, 0, 0, 0}));
  EXPECT_TRUE(oJournal_.Of(KADU10_STATTYPE_SNAP).empty());
  EXPECT_TRUE(oJournal_.Of(KADU10_STATTYPE_INVENTORY).empty());
}

TEST_F(InventoryArea, TermWakesTheSleepingThread) {
  // With no rows, the thread's first pass only calls Count before it sleeps.
  ASSERT_EQ(Start(), 1);
  // The first pass (over nothing) counts the consignments, then the thread
  // sleeps a minute.
  ASSERT_TRUE(WaitFor([&] { return __atomic_load_n(&oConsignments_.nCalls, __ATOMIC_SEQ_CST) > 0; }));
  const auto tStart = std::chrono::steady_clock::now();
  EXPECT_EQ(p()->term(p()), 1);
  // term must wake the sleeping thread instead of waiting out its sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - tStart, std::chrono::seconds(5));
  // Exactly one Count call shows no second pass ran before the stop.
  EXPECT_EQ(__atomic_load_n(&oConsignments_.nCalls, __ATOMIC_SEQ_CST), 1u);
  EXPECT_EQ(oJournal_.aRecords.size(), 0u);  // nothing to count
}

TEST_F(InventoryArea, TermOfABlockThatNeverStartedDoesNothing) {
  // A zeroed control that was never opened: term still returns 1 and totals read 0.
  KADU10INVENTORY_CONTROL o{};
  EXPECT_EQ(KADU10InventoryControl_Term(&o), 1);
  EXPECT_EQ(KADU10InventoryControl_Total(&o, KADU10INVENTORY_TOTAL_VOLUMES), 0u);
}

}  // namespace
