// The secondary indexes of the volume and usage databases: each extractor's
// key bytes and skip condition over the fixture, keys moving with a write,
// the newest-first day order, and the indexes agreeing with their primaries
// after every kind of change.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "harness/own_syslog.h"
#include "inventory/volume/KADU10VolumeIndex.h"
#include "inventory/volume/KADU10VolumeStats.h"
#include "server/inventory/volume/volume_fixture.h"
#include "server/volume_check.h"

namespace {

using Extractor = int (*)(DB*, const DBT*, const DBT*, DBT*);

// Pads with zeros, or truncates, to exactly n bytes, the width of a fixed key field.
std::string Id(const char* ps, size_t n) {
  std::string s(ps);
  s.resize(n, '\0');
  return s;
}
// A number as its four little-endian bytes, as the keys hold it.
std::string U32(uint32_t n) {
  const uint32_t v = htole32(n);
  return std::string(reinterpret_cast<const char*>(&v), 4);
}
// The customer-and-media prefix, 8 bytes, that most index keys begin with.
const std::string kCL = Id("CUST", 4) + Id("LTO", 4);
// The primary key's raw bytes, which the slot index appends to make each entry unique.
std::string KeyOf(const TestVolume& o) { return std::string(reinterpret_cast<const char*>(&o.key), sizeof(o.key)); }

// The key an extractor builds, or nothing when it declines.
std::optional<std::string> Extract(Extractor extract, TestVolume o) {
  // Flags are set on the copy before extraction. The "status" row expects the consigned flag
  // although the fixture sets only a consignment number.
  SetVolumeFlags(&o.rec);
  DBT k = VolumeHome::Dbt(&o.key, sizeof(o.key));
  DBT d = VolumeHome::Dbt(&o.rec, sizeof(o.rec));
  DBT r = {};
  // The extractor gets a null DB and must build the key from the key and data alone.
  const int n = extract(nullptr, &k, &d, &r);
  if (n == DB_DONOTINDEX) return std::nullopt;
  EXPECT_EQ(n, 0);
  std::string s(static_cast<const char*>(r.data), r.size);
  // Under Berkeley DB's rule, DB_DBT_APPMALLOC means the extractor allocated the data and the
  // caller frees it.
  if (r.flags & DB_DBT_APPMALLOC) free(r.data);
  return s;
}

// psIndex only labels failure messages. An empty oKey means the extractor must decline with
// DB_DONOTINDEX.
struct KeyCase {
  const char* psVolume;
  const char* psIndex;
  Extractor extract;
  std::optional<std::string> oKey;
};

TEST(VolumeIndexes, KeyBytesAndSkipConditions) {
  const auto m = volumefixture::Volumes();
  const uint32_t nStatus = KADUVOLFLAGS_INTERVENTION | KADUVOLFLAGS_FAILEDAUDIT | KADUVOLFLAGS_DONOTSLOT |
                           KADUVOLFLAGS_CONSIGNED;
  // Each row is a fixture volume, its index label, its extractor and the exact key bytes, or
  // nothing where it must decline. The customer-duplicate key is 4 zero bytes, the customer, a
  // 10-byte serial and 2 zero bytes. The relaxed key ends in the serial's first six characters.
  const KeyCase aCases[] = {
      {"offsite", "50", KADU10VolumeControl_OffsiteDayCallBack, kCL + U32(volumefixture::kOldDay)},
      {"offsite-never", "50", KADU10VolumeControl_OffsiteDayCallBack, std::nullopt},
      {"lastextmove-onsite", "50", KADU10VolumeControl_OffsiteDayCallBack, std::nullopt},
      {"sync", "51", KADU10VolumeControl_SyncDayCallBack, kCL + U32(volumefixture::kOldDay + 1)},
      {"rest", "51", KADU10VolumeControl_SyncDayCallBack, std::nullopt},
      {"in-container", "52", KADU10VolumeControl_ContainerCallBack, U32(77)},
      {"container", "52", KADU10VolumeControl_ContainerCallBack, std::nullopt},
      {"rest", "52", KADU10VolumeControl_ContainerCallBack, std::nullopt},
      {"rest", "53", KADU10VolumeControl_DupGlobalCallBack, Id("A00001L7", 10)},
      {"scratch", "53", KADU10VolumeControl_DupGlobalCallBack, Id("SCR001", 10)},
      {"rest", "54", KADU10VolumeControl_DupCustomerCallBack,
       Id("", 4) + Id("CUST", 4) + Id("A00001L7", 10) + Id("", 2)},
      {"cmserial", "55", KADU10VolumeControl_CMCallBack, U32(12345)},
      {"rest", "55", KADU10VolumeControl_CMCallBack, std::nullopt},
      {"scratch", "56", KADU10VolumeControl_StatusCallBack, kCL + U32(0)},
      {"rest", "56", KADU10VolumeControl_StatusCallBack, std::nullopt},
      {"moveint", "56", KADU10VolumeControl_StatusCallBack, kCL + U32(KADUVOLFLAGS_MOVEREQ)},
      {"scratch-moving", "56", KADU10VolumeControl_StatusCallBack, kCL + U32(KADUVOLFLAGS_MOVEREQ)},
      {"status", "56", KADU10VolumeControl_StatusCallBack, kCL + U32(nStatus)},
      {"rest", "57", KADU10VolumeControl_CustomerCallBack, Id("CUST", 4)},
      {"other-media", "58", KADU10VolumeControl_MediaCallBack, Id("CUST", 4) + Id("DLT", 4)},
      {"rest", "59", KADU10VolumeControl_RelaxedCallBack, kCL + "A00001"},
      {"no-generation", "59", KADU10VolumeControl_RelaxedCallBack, std::nullopt},
      {"scratch", "59", KADU10VolumeControl_RelaxedCallBack, std::nullopt},
      {"movext", "60", KADU10VolumeControl_RepositoryCallBack, kCL + Id("LIB", 4)},
      {"offsite", "60", KADU10VolumeControl_RepositoryCallBack, kCL + Id("VLT", 4)},
      {"movext", "61", KADU10VolumeControl_RepositoryIncomingCallBack, kCL + Id("VLT", 4) + Id("LIB", 4)},
      {"moveint", "61", KADU10VolumeControl_RepositoryIncomingCallBack, std::nullopt},
      {"rest", "61", KADU10VolumeControl_RepositoryIncomingCallBack, std::nullopt},
      // The slot, then the volume's own key: unique, in the volumes' order.
      {"rest", "62", KADU10VolumeControl_SlotCallBack, kCL + Id("LIB", 4) + U32(1) + KeyOf(m.at("rest"))},
      {"moveint", "62", KADU10VolumeControl_SlotCallBack, kCL + Id("LIB", 4) + U32(2) + KeyOf(m.at("moveint"))},
      {"slot-0", "62", KADU10VolumeControl_SlotCallBack, std::nullopt},
      {"scratch", "63", KADU10VolumeControl_RepositoryScratchCallBack, kCL + Id("LIB", 4)},
      {"rest", "63", KADU10VolumeControl_RepositoryScratchCallBack, std::nullopt},
  };
  for (const KeyCase& c : aCases) {
    const std::optional<std::string> oKey = Extract(c.extract, m.at(c.psVolume));
    EXPECT_EQ(oKey.has_value(), c.oKey.has_value()) << c.psVolume << " in row " << c.psIndex;
    if (oKey && c.oKey) {
      // Keys are compared as hex so a mismatch shows readable bytes.
      EXPECT_EQ(volumecheck::Hex(*oKey), volumecheck::Hex(*c.oKey)) << c.psVolume << " row " << c.psIndex;
    }
  }

  // The same keys in the databases, and no others.
  VolumeHome oHome;
  volumefixture::Seed(&oHome);
  ASSERT_EQ(oHome.PutUsage(7, 1, "DRIVE01"), 0);
  // Check returns an empty string when every secondary index holds exactly the keys its primary
  // implies, usage records included.
  EXPECT_EQ(volumecheck::Check(oHome.volumes()), "");
}

TEST(VolumeIndexes, UsageDriveKey) {
  uint8_t aData[KADU10VOLUME_USAGE_SIZE] = {};
  // The drive name starts at byte 42 of the usage record.
  std::memcpy(aData + 42, "TAPEDRIVE9", 10);
  uint8_t aKey[8] = {};
  DBT k = VolumeHome::Dbt(aKey, 8), d = VolumeHome::Dbt(aData, sizeof(aData)), r = {};
  ASSERT_EQ(KADU10VolumeControl_DriveCallBack(nullptr, &k, &d, &r), 0);
  // The key is the 10-byte name alone, without the zero bytes after it.
  EXPECT_EQ(std::string(static_cast<const char*>(r.data), r.size), "TAPEDRIVE9");
}

// Entries of an index under one exact key.
uint32_t CountIndexKey(DB* pIndex, std::string sKey) {
  DBC* pCursor = nullptr;
  EXPECT_EQ(pIndex->cursor(pIndex, nullptr, &pCursor, 0), 0);
  DBT k = VolumeHome::Dbt(sKey.data(), static_cast<uint32_t>(sKey.size()));
  DBT d = {};
  db_recno_t n = 0;
  if (pCursor->get(pCursor, &k, &d, DB_SET) == 0) pCursor->count(pCursor, &n, 0);
  pCursor->close(pCursor);
  return n;
}

TEST(VolumeIndexes, MovingTheActualLocationMovesItsKeysOnOneWrite) {
  VolumeHome oHome;
  KADU10VOLUME_CONTROL* p = oHome.volumes();
  TestVolume o("CUST", "LTO", "MOVE01");
  // Moves from OFF into LIB slot 3 as a scratch volume, giving keys in the repository, slot,
  // scratch and incoming indexes.
  o.At(0, "OFF", 1).At(1, "LIB", 3).At(2, "LIB", 3).Flags(KADUVOLFLAGS_SCRATCH);
  ASSERT_EQ(oHome.Put(o), 0);
  const std::string sLib = kCL + Id("LIB", 4), sShip = kCL + Id("SHIP", 4);
  EXPECT_EQ(CountIndexKey(p->pRepository, sLib), 1u);
  EXPECT_EQ(CountIndexKey(p->pSlot, sLib + U32(3) + KeyOf(o)), 1u);
  EXPECT_EQ(CountIndexKey(p->pScratch, sLib), 1u);
  EXPECT_EQ(CountIndexKey(p->pIncoming, kCL + Id("OFF", 4) + Id("LIB", 4)), 1u);

  // Moving locations 1 and 2 to SHIP in one Put must drop every LIB key and add the SHIP ones.
  o.At(1, "SHIP", 9).At(2, "SHIP", 9);
  ASSERT_EQ(oHome.Put(o), 0);
  EXPECT_EQ(CountIndexKey(p->pRepository, sLib), 0u);
  EXPECT_EQ(CountIndexKey(p->pSlot, sLib + U32(3) + KeyOf(o)), 0u);
  EXPECT_EQ(CountIndexKey(p->pScratch, sLib), 0u);
  EXPECT_EQ(CountIndexKey(p->pIncoming, kCL + Id("OFF", 4) + Id("LIB", 4)), 0u);
  EXPECT_EQ(CountIndexKey(p->pRepository, sShip), 1u);
  EXPECT_EQ(CountIndexKey(p->pSlot, sShip + U32(9) + KeyOf(o)), 1u);
  EXPECT_EQ(CountIndexKey(p->pScratch, sShip), 1u);
  EXPECT_EQ(CountIndexKey(p->pIncoming, kCL + Id("OFF", 4) + Id("SHIP", 4)), 1u);
  EXPECT_EQ(volumecheck::Check(p), "");
}

TEST(VolumeIndexes, DayIndexesListTheNewestDayFirst) {
  VolumeHome oHome;
  // The days are stored out of order, so only the index's own order can put them newest-first.
  const uint32_t aDays[] = {20005, 20001, 20009, 20003};
  int i = 0;
  for (uint32_t nDay : aDays) {
    TestVolume o("CUST", "LTO", ("D" + std::to_string(i++)).c_str());
    o.Rest("VLT", 1).Flags(KADUVOLFLAGS_ISOFFSITE);
    // The extra seconds keep each time on its day.
    o.rec.dates.lastextmove = nDay * volumefixture::kDay + 100;
    o.rec.lastsync = nDay * volumefixture::kDay + 200;
    ASSERT_EQ(oHome.Put(o), 0);
  }
  TestVolume oFirst("AAAA", "LTO", "X");  // another customer sorts first whatever its day
  oFirst.Rest("VLT", 1).Flags(KADUVOLFLAGS_ISOFFSITE);
  // 100 seconds falls on day 0. AAAA never gets a sync time, so it appears only in the offsite
  // index.
  oFirst.rec.dates.lastextmove = 100;
  ASSERT_EQ(oHome.Put(oFirst), 0);
  for (DB* pIndex : {oHome.volumes()->pOffsiteTime, oHome.volumes()->pSyncTime}) {
    std::vector<std::string> aKeys;
    DBC* pCursor = nullptr;
    ASSERT_EQ(pIndex->cursor(pIndex, nullptr, &pCursor, 0), 0);
    DBT k = {}, d = {};
    while (pCursor->get(pCursor, &k, &d, DB_NEXT) == 0) aKeys.emplace_back(static_cast<char*>(k.data), k.size);
    pCursor->close(pCursor);
    const std::vector<std::string> aWant = {
        Id("AAAA", 4) + Id("LTO", 4) + U32(0),
        kCL + U32(20009), kCL + U32(20005), kCL + U32(20003), kCL + U32(20001)};
    // Both indexes sort by customer and media first, then newest day first. The sync index is the
    // same list without AAAA.
    if (pIndex == oHome.volumes()->pOffsiteTime)
      EXPECT_EQ(aKeys, aWant);
    else
      EXPECT_EQ(std::vector<std::string>(aKeys.begin(), aKeys.end()),
                std::vector<std::string>(aWant.begin() + 1, aWant.end()));  // AAAA never synced
  }
}

TEST(VolumeIndexes, AKeyThatCannotBeAllocatedFailsTheWrite) {
  VolumeHome oHome;
  TestVolume o("CUST", "LTO", "ALLOC1");
  o.Rest("LIB", 2);
  // This switch makes the index's key allocation fail. It is reset before anything is checked so
  // later tests write normally.
  KADU10VolumeIndex_FailAllocation = true;
  const int nResult = oHome.Put(o);
  KADU10VolumeIndex_FailAllocation = false;
  EXPECT_NE(nResult, 0);
  KADUVOLS r;
  // The failed write leaves no trace: the volume cannot be found and Check still passes.
  EXPECT_EQ(oHome.volumes()->validate(oHome.volumes(), nullptr, "CUST", "LTO", "ALLOC1", &r), DB_NOTFOUND);
  EXPECT_EQ(volumecheck::Check(oHome.volumes()), "");
}

TEST(VolumeIndexes, ConsistentAfterAddsUpdatesDeletesAndAReopen) {
  VolumeHome oHome;
  auto m = volumefixture::Seed(&oHome);
  ASSERT_EQ(oHome.PutUsage(1, 1, "DRV1"), 0);
  ASSERT_EQ(oHome.PutUsage(1, 2, "DRV2"), 0);
  // Key-changing updates in every index.
  TestVolume& a = m.at("rest");
  // These changes move "rest" in the repository, scratch, status, CM, container and sync indexes
  // all in one write.
  a.At(0, "VLT", 3).Flags(KADUVOLFLAGS_SCRATCH | KADUVOLFLAGS_INTERVENTION);
  a.rec.cmserial = 5;
  a.rec.containerno = 77;
  a.rec.lastsync = 30000 * volumefixture::kDay;
  ASSERT_EQ(oHome.Put(a), 0);
  TestVolume& b = m.at("offsite");
  // Clearing the offsite flag must remove OFF001's offsite-day key.
  KADU10VolumeHelper_UnSetFlags(&b.rec.flags, KADUVOLFLAGS_ISOFFSITE);
  b.rec.cmserial = 0;
  ASSERT_EQ(oHome.Put(b), 0);
  ASSERT_EQ(oHome.Delete(m.at("status")), 0);
  ASSERT_EQ(oHome.Delete(m.at("in-container")), 0);
  // This rewrites usage record (1, 2) with another drive, moving its drive key.
  ASSERT_EQ(oHome.PutUsage(1, 2, "DRV3"), 0);
  EXPECT_EQ(volumecheck::Check(oHome.volumes()), "");
  // Checking again after reopening shows the indexes on disk, not just the open handles, agree.
  oHome.Restart();
  EXPECT_EQ(volumecheck::Check(oHome.volumes()), "");
  KADUVOLS r = oHome.Get(a);
  EXPECT_EQ(r.cmserial, 5u);
}

// An index that is rightly empty (no volume has a container) is not built
// again at every start: over a large primary that walk in one transaction
// ran out of locks and left the area without its databases.
TEST(VolumeArea, ARestartDoesNotRebuildAnEmptyIndex) {
  VolumeHome oHome("set_cachesize 0 67108864 1\nset_flags DB_TXN_NOSYNC\n");
  TestVolume o("CUST", "LTO", "");
  o.Rest("LIB", 1);
  for (uint32_t i = 0; i < 20000; ++i) {
    // "E%07u" is eight characters, and the snprintf bound keeps the serial within the field.
    std::snprintf(o.key.volumeID, sizeof(o.key.volumeID), "E%07u", i);
    // Slot i + 1 gives each volume its own nonzero slot, so every one gets a slot key.
    o.Rest("LIB", i + 1);  // one slot each
    ASSERT_EQ(oHome.Put(o), 0);
  }
  oHome.Restart();
  KADU10VOLUME_CONTROL* p = oHome.volumes();
  // The empty container index and the large slot index must both come back open after the restart.
  EXPECT_NE(p->pContainer, nullptr);
  EXPECT_NE(p->pSlot, nullptr);
  EXPECT_EQ(p->countrepository(p, "CUST", "LTO", "LIB", nullptr), 20000u);
}

TEST(VolumeArea, AMissingIndexIsBuiltAtTheNextStart) {
  VolumeHome oHome;
  volumefixture::Seed(&oHome);
  const std::string sFile = oHome.home().home().File("KADU10.volume-cmserial");
  // The file is removed by the step given to Restart. The reopen must build it again from the
  // primary.
  oHome.Restart([&] { std::filesystem::remove(sFile); });
  EXPECT_TRUE(std::filesystem::exists(sFile));
  EXPECT_EQ(volumecheck::Check(oHome.volumes()), "");
  // CM0001's serial 12345 must be back in the rebuilt index.
  EXPECT_EQ(CountIndexKey(oHome.volumes()->pCMSerial, U32(12345)), 1u);
}

// A slot index of the older form (the slot alone, duplicates) that cannot
// be made anew, here because a handle of it is still open, ends the start:
// the area's Init answers 0 and its line names the file, where
// an open of the file would take it in its older form.
TEST(VolumeArea, AnOldSlotIndexThatCannotBeConvertedEndsTheStart) {
  VolumeHome oHome;
  KADU10VOLUME_CONTROL* p = oHome.volumes();
  KADU10DB_CONTROL* pDB = oHome.home().db();
  // term closes the area's handles so the slot file can be removed and recreated below.
  p->term(p);
  DB_ENV* pEnv = oHome.home().env();
  constexpr char kSlots[] = "KADU10.volume-repository-slot";
  ASSERT_EQ(pEnv->dbremove(pEnv, nullptr, kSlots, nullptr, DB_AUTO_COMMIT), 0);
  DB* pOld = nullptr;
  ASSERT_EQ(db_create(&pOld, pEnv, 0), 0);
  // The older form allows duplicate keys.
  pOld->set_flags(pOld, DB_DUP);
  // This handle stays open across Init, which is what stops the slot index from being made anew.
  ASSERT_EQ(pOld->open(pOld, nullptr, kSlots, nullptr, DB_BTREE, DB_CREATE | DB_AUTO_COMMIT, 0600), 0);
  // Init returns 0 and leaves pSlot null instead of using the old file.
  EXPECT_EQ(KADU10VolumeControl_Init(p, pDB), 0);
  EXPECT_EQ(p->pSlot, nullptr);
  // The log is only checked when the harness reads its own syslog.
  if (harness::OwnSyslog()) {
    // The socket's reader may not have taken the last line yet.
    const std::string sWanted = std::string("The database ") + kSlots + ": conversion: ";
    std::string sLines;
    // The check polls every 20 ms for up to 10 seconds for the line naming the file.
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((sLines = harness::OwnSyslogLines()).find(sWanted) == std::string::npos &&
           std::chrono::steady_clock::now() < tEnd)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_NE(sLines.find(sWanted), std::string::npos) << sLines;
  }
  // The old handle is closed only after Init has given up on the file.
  pOld->close(pOld, 0);
}

TEST(VolumeArea, OpensItsSeventeenFiles) {
  VolumeHome oHome;
  KADU10VOLUME_CONTROL* p = oHome.volumes();
  // There are seventeen handles, one for each database of the area.
  DB* aHandles[] = {p->pVolume,    p->pContainer,   p->pOffsiteTime, p->pSyncTime,   p->pUsage,    p->pUsageDrive,
                    p->pCMSerial,  p->pDupGlobal,   p->pDupCustomer, p->pStatus,     p->pCustomer, p->pMedia,
                    p->pRepository, p->pScratch,    p->pIncoming,    p->pSlot,       p->pRelaxed};
  for (DB* pDB : aHandles) EXPECT_NE(pDB, nullptr);
  // Rows 49 through 65 are the seventeen names the area's files are known by, and each file must
  // exist.
  for (uint32_t nRow = 49; nRow <= 65; ++nRow) {
    char sName[64];
    ASSERT_EQ(KADU10DBGetName(nRow, sName, sizeof(sName)), 1);
    EXPECT_TRUE(oHome.home().home().Exists(sName)) << sName;
  }
  EXPECT_NE(p->oLock.lock, nullptr);
  // updatestats must point at the stats routine the area installs.
  EXPECT_EQ(p->updatestats, &KADU10VolumeControl_UpdateStats);
}

}  // namespace
