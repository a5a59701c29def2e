// The map of a zone over real repository records: claims, conflicts and
// gaps, and the usage counts drawn from it; and the movement statistics a
// volume move writes.
#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include "QEL/QELArray.h"
#include "QEL/QELDate.h"
#include "inventory/site/KADU10Zone.h"
#include "kadu10/KADU10Codes.h"
#include "server/volume_home.h"

namespace {

// One repository's claim on zone slots, first to last inclusive; each claim becomes its own
// repository record.
struct Claim {
  const char* psRepository;
  int32_t nFirst;
  int32_t nLast;
};

// A comparable copy of one KADUZONEMAPELEMENT. The repository ID is cut at its first NUL within 4
// bytes. In the cases below, type 0 is a claim, 1 a claim overlapping an earlier one, and 2 an
// unclaimed gap with an empty ID.
struct Element {
  std::string sRepository;
  int32_t nFirst;
  int32_t nLast;
  uint32_t nType;
  bool operator==(const Element&) const = default;
};

// Lets gtest print elements readably when two maps differ.
std::ostream& operator<<(std::ostream& o, const Element& e) {
  return o << "{" << e.sRepository << " " << e.nFirst << ".." << e.nLast << " type " << e.nType << "}";
}

// Each test gets its own VolumeHome. SetUp attaches the zone control to the home's database;
// TearDown terminates it while oHome_ still exists, since members are destroyed only after
// TearDown.
class ZoneMap : public ::testing::Test {
 protected:
  void SetUp() override { KADU10ZoneControl_Init(zones(), oHome_.home().db()); }
  void TearDown() override { zones()->term(zones()); }

  // The zone control lives in the home's core, so zones and repositories are read from the same
  // database.
  KADU10ZONE_CONTROL* zones() { return &oHome_.home().core()->oZone; }
  DB* repositories() { return oHome_.repositories()->pRepository; }

  // DB_APPEND makes the database write the new record number into n. That number is the zone
  // number, so successive calls return 1, 2, 3 and so on.
  uint32_t PutZone(int32_t nFirst, int32_t nLast) {
    KADUZONE o{};
    o.firstslot = nFirst;
    o.lastslot = nLast;
    db_recno_t n = 0;
    DBT k = VolumeHome::Dbt(&n, sizeof(n));
    DBT d = VolumeHome::Dbt(&o, sizeof(o));
    EXPECT_EQ(zones()->pZone->put(zones()->pZone, nullptr, &k, &d, DB_APPEND), 0);
    return n;
  }
  // One repository per claim, each with its one range in the zone.
  void PutRepository(const char* psID, std::vector<KADUREPOSITORYRANGE> aRanges, const char* psCustomer = "CUST") {
    // Key fields are fixed-width and need no NUL: value-initialisation zeroes the unused bytes,
    // and strnlen caps the ID at 4 characters.
    KADUREPOSITORYKEY oKey{};
    memcpy(oKey.customerID, psCustomer, 4);
    memcpy(oKey.mediaID, "LTO", 3);
    memcpy(oKey.repositoryID, psID, strnlen(psID, 4));
    KADUREPOSITORY o{};
    // Ranges fill from index 0; the remaining ranges stay zero, which counts as unused (first slot
    // 0).
    for (size_t i = 0; i < aRanges.size(); ++i) o.range[i] = aRanges[i];
    DBT k = VolumeHome::Dbt(&oKey, sizeof(oKey));
    DBT d = VolumeHome::Dbt(&o, sizeof(o));
    ASSERT_EQ(repositories()->put(repositories(), nullptr, &k, &d, 0), 0);
  }
  // Builds the map through mapzone and copies each element out before freeing the array with term.
  // On any code other than OK, an empty vector is returned and the array is not read.
  std::vector<Element> Map(uint32_t nZone, uint32_t* pnCode = nullptr) {
    QELARRAY_CONTROL oMap;
    const uint32_t nCode = zones()->mapzone(zones(), nZone, repositories(), &oMap);
    if (pnCode != nullptr) *pnCode = nCode;
    std::vector<Element> a;
    if (nCode != KADU10_SRVREP_OK) return a;
    const auto* p = static_cast<const KADUZONEMAPELEMENT*>(oMap.pArray);
    for (uint32_t i = 0; i < oMap.oAttr.nUsed; ++i)
      a.push_back({std::string(p[i].repositoryID, strnlen(p[i].repositoryID, 4)), p[i].first, p[i].last, p[i].type});
    oMap.term(&oMap);
    return a;
  }

  VolumeHome oHome_;
};

// Every case runs against a zone of slots 1..100.
TEST_F(ZoneMap, ClaimsConflictsAndGapsNeverInverted) {
  struct Case {
    const char* psName;
    std::vector<Claim> aClaims;
    std::vector<Element> aMap;
    uint16_t nConflicts, nGaps;
    uint32_t nFree;
  };
  // Example "nested": the gaps are 1..9 and 91..100, so 9 + 10 = 19 slots are free, and B inside A
  // counts as one conflict. In the overlapping case the closing gap starts at 71, after the
  // furthest end so far (C's 70), not after B's 50; the free count is 9 + 30 = 39. Claims outside
  // the zone are listed in slot order but leave the whole zone as one gap.
  const Case aCases[] = {
      {"no claims", {}, {{"", 1, 100, 2}}, 0, 1, 100},
      {"adjacent", {{"A", 1, 50}, {"B", 51, 100}}, {{"A", 1, 50, 0}, {"B", 51, 100, 0}}, 0, 0, 0},
      {"shared boundary", {{"A", 1, 50}, {"B", 50, 100}}, {{"A", 1, 50, 0}, {"B", 50, 100, 1}}, 1, 0, 0},
      {"nested",
       {{"A", 10, 90}, {"B", 20, 30}},
       {{"", 1, 9, 2}, {"A", 10, 90, 0}, {"B", 20, 30, 1}, {"", 91, 100, 2}},
       1, 2, 19},
      {"overlapping, then a gap after the longer claim",
       {{"A", 10, 60}, {"B", 40, 50}, {"C", 55, 70}},
       {{"", 1, 9, 2}, {"A", 10, 60, 0}, {"B", 40, 50, 1}, {"C", 55, 70, 1}, {"", 71, 100, 2}},
       2, 2, 39},
      {"outside the zone",
       {{"A", 150, 160}, {"B", -20, -10}},
       {{"B", -20, -10, 0}, {"", 1, 100, 2}, {"A", 150, 160, 0}},
       0, 1, 100},
      {"reaching over both ends", {{"A", -5, 200}}, {{"A", -5, 200, 0}}, 0, 0, 0},
  };
  for (const Case& c : aCases) {
    // A new zone per case, so zone numbers keep rising across the cases.
    const uint32_t nZone = PutZone(1, 100);
    // Claims of other repositories in other zones never show.
    PutRepository("ELSE", {{nZone + 1, 1, 100}});
    for (const Claim& o : c.aClaims) PutRepository(o.psRepository, {{nZone, o.nFirst, o.nLast}});
    EXPECT_EQ(Map(nZone), c.aMap) << c.psName;
    // The 99s are sentinels that prove CountZoneUsage writes each of its outputs.
    uint16_t nConflicts = 99, nGaps = 99;
    uint32_t nFree = 99;
    CountZoneUsage(zones(), repositories(), nZone, &nConflicts, &nGaps, &nFree);
    EXPECT_EQ(nConflicts, c.nConflicts) << c.psName;
    EXPECT_EQ(nGaps, c.nGaps) << c.psName;
    EXPECT_EQ(nFree, c.nFree) << c.psName;
    // A fresh zone and no repositories for the next case.
    DB* pDB = repositories();
    DB_ENV* pEnv = oHome_.home().env();
    DB_TXN* pTxn = nullptr;
    // Truncating inside a committed transaction empties the repository database, including ELSE.
    // Zones are not removed; the next case simply appends a new one.
    ASSERT_EQ(pEnv->txn_begin(pEnv, nullptr, &pTxn, 0), 0);
    uint32_t nCount = 0;
    ASSERT_EQ(pDB->truncate(pDB, pTxn, &nCount, 0), 0);
    ASSERT_EQ(pTxn->commit(pTxn, 0), 0);
  }
}

TEST_F(ZoneMap, UnknownZoneAndUnusedRanges) {
  uint32_t nCode = 0;
  // Zone 0 and a zone that was never appended both answer UNKNOWN_ZONE with an empty map.
  EXPECT_TRUE(Map(0, &nCode).empty());
  EXPECT_EQ(nCode, KADU10_SRVREP_UNKNOWN_ZONE);
  EXPECT_TRUE(Map(5, &nCode).empty());
  EXPECT_EQ(nCode, KADU10_SRVREP_UNKNOWN_ZONE);
  const uint32_t nZone = PutZone(1, 10);
  // An unused range (first 0) and one that holds nothing claim no slot.
  PutRepository("A", {{nZone, 0, 10}, {nZone, 8, 3}});
  // Neither range takes a slot, so the zone stays a single gap 1..10 with no entry for A.
  EXPECT_EQ(Map(nZone), (std::vector<Element>{{"", 1, 10, 2}}));
  uint16_t nConflicts = 9, nGaps = 9;
  uint32_t nFree = 9;
  // For an unknown zone, all three counts are set to zero instead of being left at 9.
  CountZoneUsage(zones(), repositories(), 77, &nConflicts, &nGaps, &nFree);
  EXPECT_EQ(nConflicts + nGaps + nFree, 0u);
}

TEST_F(ZoneMap, SlotRangeRefusesNarrowingBelowAClaim) {
  const uint32_t nZone = PutZone(1, 100);
  PutRepository("A", {{nZone, 20, 60}});
  // Ending the zone at 59 would cut the claim 20..60, so it is refused. Ending at 60 still covers
  // the claim. Moving the first slot up to 30, past the claim's start, is accepted. A zone with no
  // claims takes any range.
  EXPECT_EQ(zones()->validateslotrange(zones(), nZone, 1, 59, repositories()), KADU10_SRVREP_FAILED_DEPENDENCY);
  EXPECT_EQ(zones()->validateslotrange(zones(), nZone, 1, 60, repositories()), KADU10_SRVREP_OK);
  EXPECT_EQ(zones()->validateslotrange(zones(), nZone, 30, 100, repositories()), KADU10_SRVREP_OK);
  EXPECT_EQ(zones()->validateslotrange(zones(), nZone + 1, 1, 2, repositories()), KADU10_SRVREP_OK);
}

// The statistics a move adds, read back as stored.
class MoveStats : public ::testing::Test {
 protected:
  // Records one move in its own committed transaction; "LTO\0" fills the 4-byte media ID. Returns
  // addtomovestats' result.
  int Add(const char* psFrom, const char* psTo, uint32_t nStart) {
    KADU10REPOSITORY_CONTROL* p = oHome_.repositories();
    DB_ENV* pEnv = oHome_.home().env();
    DB_TXN* pTxn = nullptr;
    EXPECT_EQ(pEnv->txn_begin(pEnv, nullptr, &pTxn, 0), 0);
    const int n = p->addtomovestats(p, oHome_.home().db(), "CUST", "LTO\0", psFrom, psTo, nStart, pTxn);
    EXPECT_EQ(pTxn->commit(pTxn, 0), 0);
    return n;
  }
  // Rebuilds the key with today's date from time(nullptr), so a read only finds what Add stored on
  // the same day.
  bool Get(const char* psFrom, const char* psTo, KADUREPOSITORYMOVE* pOut) {
    KADUREPOSITORYMOVEKEY oKey{};
    memcpy(oKey.customerID, "CUST", 4);
    memcpy(oKey.mediaID, "LTO", 3);
    QELTime2Date(&oKey.day, time(nullptr));
    memcpy(oKey.fromID, psFrom, strnlen(psFrom, 4));
    memcpy(oKey.toID, psTo, strnlen(psTo, 4));
    DB* pDB = oHome_.repositories()->pMoveTotals;
    DBT k = VolumeHome::Dbt(&oKey, sizeof(oKey));
    DBT d = VolumeHome::Dbt(pOut, sizeof(*pOut));
    return pDB->get(pDB, nullptr, &k, &d, 0) == 0;
  }
  VolumeHome oHome_;
};

// Two moves started 100 and 40 seconds ago. Shortest is at least 40, longest at least 100, and the
// total is 140 plus whatever seconds the test itself took. Each move counts once in the hour
// array.
TEST_F(MoveStats, DurationsHoursAndTheNeverStartedMove) {
  const auto tNow = static_cast<uint32_t>(time(nullptr));
  EXPECT_EQ(Add("LIB\0", "VLT\0", tNow - 100), 0);
  EXPECT_EQ(Add("LIB\0", "VLT\0", tNow - 40), 0);
  KADUREPOSITORYMOVE o{};
  ASSERT_TRUE(Get("LIB", "VLT", &o));
  EXPECT_GE(o.shortest, 40u);
  EXPECT_LT(o.shortest, 100u);
  EXPECT_GE(o.longest, 100u);
  EXPECT_GE(o.totalseconds, 140u);
  EXPECT_LT(o.totalseconds, 150u);
  uint32_t nMoves = 0;
  for (uint32_t n : o.hour) nMoves += n;
  EXPECT_EQ(nMoves, 2u);

  // No move was ever started: nothing is written at all.
  EXPECT_EQ(Add("VLT\0", "LIB\0", 0), 0);
  // A start of 0 writes no record, so the lookup fails.
  EXPECT_FALSE(Get("VLT", "LIB", &o));

  // A start in the future counts in its hour and as the longest (unsigned),
  // never in the total.
  EXPECT_EQ(Add("LIB\0", "OFF\0", tNow + 3600), 0);
  ASSERT_TRUE(Get("LIB", "OFF", &o));
  EXPECT_EQ(o.totalseconds, 0u);
  // tNow minus (tNow + 3600) wraps in 32 bits to 2^32 − 3600 = 0xFFFFF1F0, above 0xFFFF0000. As
  // the only move, it is also the shortest.
  EXPECT_GT(o.longest, 0xFFFF0000u);
  EXPECT_EQ(o.shortest, o.longest);
  nMoves = 0;
  for (uint32_t n : o.hour) nMoves += n;
  EXPECT_EQ(nMoves, 1u);
}

}  // namespace
