// Zones over TCP on a real home: puts and reads, the map with other
// customers masked, the slot-by-slot listing, and the two resolutions of a
// slot agreeing with each other.
#include <endian.h>
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstring>

#include "QEL/QELArray.h"
#include "db/KADU10DBCursor.h"
#include "inventory/site/KADU10AbsoluteLocation.h"
#include "kadu10/KADURepository.h"
#include "kadu10/KADUZone.h"
#include "server/user_road.h"
#include "server/volume_home.h"

namespace {

using tcptest::Bytes;
using userroad::BytesOf;

// LISTZONE flag values: 2 answers with KADUZONESHORTITEM rows and 4 with full KADUZONEEx rows.
// Without a flag the list holds no items.
constexpr uint32_t kFlagShort = 2;
constexpr uint32_t kFlagFull = 4;

// Builds a PUTZONE argument. Zone 0 asks for a new zone. The name is copied up to 10 bytes with no
// terminator when full. nPerLevel goes into levels, which KADU10GetVSlot uses.
KADUZONEEx Zone(uint32_t nZone, int32_t nFirst, int32_t nLast, const char* psName = "Z", uint32_t nPerLevel = 0) {
  KADUZONEEx o{};
  o.zone = nZone;
  o.rec.firstslot = nFirst;
  o.rec.lastslot = nLast;
  o.rec.levels = nPerLevel;
  memcpy(o.rec.name, psName, strnlen(psName, 10));
  return o;
}

// SetUp brings up the road, then the volume control, the repository control (which is given the
// volume control) and the zone control. It then stores ADMIN, which has the admin flag and a '*'
// access entry, and PEEK, whose single entry names CUST, and logs both on. TearDown drops the
// clients before the road and terminates the controls in reverse order.
class ZoneRoad : public userroad::Road {
 protected:
  void SetUp() override {
    userroad::Road::SetUp();
    KADU10CORE_CONTROL* c = core();
    ASSERT_EQ(KADU10VolumeControl_Init(&c->oVolume, &c->oDB), 1);
    KADU10RepositoryControl_Init(&c->oRepository, &c->oDB, &c->oVolume);
    KADU10ZoneControl_Init(&c->oZone, &c->oDB);
    StoreUser("ADMIN", {{'*'}, 15}, true);
    StoreUser("PEEK", {{'C', 'U', 'S', 'T'}, 1}, false);
    admin_ = LogOn("ADMIN");
    peek_ = LogOn("PEEK");
  }
  void TearDown() override {
    admin_.reset();
    peek_.reset();
    userroad::Road::TearDown();
    KADU10CORE_CONTROL* c = core();
    c->oZone.term(&c->oZone);
    c->oRepository.term(&c->oRepository);
    c->oVolume.term(&c->oVolume);
  }

  // Stores a user with exactly one access entry.
  void StoreUser(const char* psID, KADUACCESSENTRY oAccess, bool bAdmin) {
    KADUUSEREx o = userroad::UserArg(psID, "", 3);
    o.user.accesscount = 1;
    o.user.access[0] = oAccess;
    if (bAdmin) o.user.flags0 |= KADUUSER_F0_ADMIN;
    Store(o);
  }
  void PutRepository(const char* psCustomer, const char* psID, std::vector<KADUREPOSITORYRANGE> aRanges) {
    KADUREPOSITORYKEY oKey{};
    memcpy(oKey.customerID, psCustomer, 4);
    memcpy(oKey.mediaID, "LTO", 3);
    memcpy(oKey.repositoryID, psID, strnlen(psID, 4));
    KADUREPOSITORY o{};
    for (size_t i = 0; i < aRanges.size(); ++i) o.range[i] = aRanges[i];
    DB* pDB = core()->oRepository.pRepository;
    DBT k = VolumeHome::Dbt(&oKey, sizeof(oKey));
    DBT d = VolumeHome::Dbt(&o, sizeof(o));
    ASSERT_EQ(pDB->put(pDB, nullptr, &k, &d, 0), 0);
  }
  // Writes the volume record straight into the database after SetVolumeFlags, without going
  // through a server request.
  void PutVolume(TestVolume o) {
    SetVolumeFlags(&o.rec);
    DB* pDB = core()->oVolume.pVolume;
    DBT k = VolumeHome::Dbt(&o.key, sizeof(o.key));
    DBT d = VolumeHome::Dbt(&o.rec, sizeof(o.rec));
    ASSERT_EQ(pDB->put(pDB, nullptr, &k, &d, 0), 0);
  }
  // The reply's misc field carries the number of the zone that was stored.
  uint32_t AddZone(const KADUZONEEx& o) {
    const auto r = admin_->Call(KADU10_SRVREQ_PUTZONE, BytesOf(o));
    EXPECT_EQ(r.oHead.rc, 0);
    return r.oHead.misc;
  }
  // Sizes the vector from the header's item count and expects the payload to be exactly count ×
  // sizeof(Item). The copy takes the smaller of the two sizes, so a short payload can't be
  // overrun.
  template <class Item>
  static std::vector<Item> Items(const tcptest::Reply& r) {
    std::vector<Item> a(r.oHead.itemcount);
    EXPECT_EQ(r.aPayload.size(), a.size() * sizeof(Item));
    if (!a.empty()) memcpy(a.data(), r.aPayload.data(), std::min(r.aPayload.size(), a.size() * sizeof(Item)));
    return a;
  }
  // Zone 1-20: CUST's LIB claims 3-5 and holds A1 and A2 in its slot 1
  // (zone slot 3); OTHR's VLT claims the given slots.
  uint32_t SlotFixture(int32_t nVaultFirst, int32_t nVaultLast) {
    // With the zone spanning 1..20, LIB's slot n is zone slot n + 2.
    const uint32_t nZone = AddZone(Zone(0, 1, 20));
    PutRepository("CUST", "LIB", {{nZone, 3, 5}});
    PutRepository("OTHR", "VLT", {{nZone, nVaultFirst, nVaultLast}});
    PutVolume(TestVolume("CUST", "LTO", "A1").Rest("LIB", 1));
    PutVolume(TestVolume("CUST", "LTO", "A2").Rest("LIB", 1));
    return nZone;
  }
  static Bytes U32(uint32_t n) { return BytesOf(n); }
  static Bytes SlotsArg(uint32_t nZone, uint32_t nFirst, uint32_t nLast) {
    return BytesOf(KADUZONESLOTSREQUEST{nZone, nFirst, nLast});
  }

  std::unique_ptr<userroad::Client> admin_;
  std::unique_ptr<userroad::Client> peek_;
};

TEST_F(ZoneRoad, PutGetAndList) {
  // Zone numbers start at 1 and follow append order.
  EXPECT_EQ(AddZone(Zone(0, 1, 100, "RACK1")), 1u);
  EXPECT_EQ(AddZone(Zone(0, 1, 50, "RACK2")), 2u);
  // Bad bounds: refused, nothing appended.
  for (auto o : {Zone(0, 0, 10), Zone(0, 5, 4), Zone(0, -3, 4), Zone(0, 1, -1), Zone(2, 9, 3)})
    EXPECT_EQ(admin_->Code(KADU10_SRVREQ_PUTZONE, BytesOf(o)), KADU10_SRVREP_INVALID_VALUE) << o.rec.firstslot;
  EXPECT_EQ(admin_->Call(KADU10_SRVREQ_LISTZONE, {}, kFlagShort).oHead.itemcount, 2u);
  // Narrowing below a repository's range: 90; moving the first slot: fine.
  PutRepository("CUST", "LIB", {{1, 20, 60}});
  // Zone 1 holds LIB's claim 20..60, so an end of 59 fails the dependency check.
  EXPECT_EQ(admin_->Code(KADU10_SRVREQ_PUTZONE, BytesOf(Zone(1, 1, 59, "RACK1"))), KADU10_SRVREP_FAILED_DEPENDENCY);
  KADUZONEEx oUpdate = Zone(1, 30, 100, "RACK1");
  // validate loads the stored zone into oUpdate.rec so the update carries the stored fields. It
  // also overwrites the first slot, which is then set back to 30.
  core()->oZone.validate(&core()->oZone, 1, nullptr, &oUpdate.rec);
  oUpdate.rec.firstslot = 30;
  EXPECT_EQ(admin_->Code(KADU10_SRVREQ_PUTZONE, BytesOf(oUpdate)), 0);
  // Zone 9 has no record, so the update fails reading it. PEEK lacks the admin flag, so its put is
  // a security violation.
  EXPECT_EQ(admin_->Code(KADU10_SRVREQ_PUTZONE, BytesOf(Zone(9, 1, 2))), KADU10_SRVREP_DB_READ_FAILED);
  EXPECT_EQ(peek_->Code(KADU10_SRVREQ_PUTZONE, BytesOf(Zone(0, 1, 2))), KADU10_SRVREP_SECURITY_VIOLATION);

  // Zone 0 is read without a record; a missing zone answers 44.
  const auto r0 = peek_->Call(KADU10_SRVREQ_GETZONE, U32(0));
  ASSERT_EQ(r0.oHead.rc, 0);
  // Zone 0 answers a zeroed KADUZONE whose name is UNKNOWN.
  KADUZONE oUnknown{};
  memcpy(oUnknown.name, "UNKNOWN", 7);
  EXPECT_EQ(r0.aPayload, BytesOf(oUnknown));
  EXPECT_EQ(peek_->Code(KADU10_SRVREQ_GETZONE, U32(3)), KADU10_SRVREP_DB_READ_FAILED);
  const auto a1 = Items<KADUZONE>(peek_->Call(KADU10_SRVREQ_GETZONE, U32(1)));
  ASSERT_EQ(a1.size(), 1u);
  EXPECT_EQ(a1[0].firstslot, 30);
  EXPECT_EQ(a1[0].gaps, 1u);  // 61..100; the claim reaches before the zone
  // The zone is 30..100 and the claim 20..60 covers 30..60, which leaves 61..100: one gap of 40
  // free slots.
  EXPECT_EQ(a1[0].freeslots, 40u);
  EXPECT_EQ(a1[0].conflicts, 0u);

  const auto aFull = Items<KADUZONEEx>(peek_->Call(KADU10_SRVREQ_LISTZONE, {}, kFlagFull));
  ASSERT_EQ(aFull.size(), 2u);
  EXPECT_EQ(aFull[0].zone, 1u);
  EXPECT_EQ(aFull[0].rec.freeslots, 40u);
  // Zone 2 (1..50) has no claims, so all 50 slots are free.
  EXPECT_EQ(aFull[1].rec.freeslots, 50u);
  const auto aShort = Items<KADUZONESHORTITEM>(peek_->Call(KADU10_SRVREQ_LISTZONE, {}, kFlagShort));
  ASSERT_EQ(aShort.size(), 2u);
  EXPECT_EQ(std::string(aShort[1].name), "RACK2");
  EXPECT_EQ(peek_->Call(KADU10_SRVREQ_LISTZONE).oHead.itemcount, 0u);
}

TEST_F(ZoneRoad, UsageMasksOtherCustomers) {
  const uint32_t nZone = AddZone(Zone(0, 1, 100));
  PutRepository("CUST", "LIB", {{nZone, 1, 40}});
  // LIB 1..40 and VLT 40..60 share slot 40, so VLT is listed as the conflict, followed by the gap
  // 61..100.
  PutRepository("OTHR", "VLT", {{nZone, 40, 60}});
  EXPECT_EQ(peek_->Code(KADU10_SRVREQ_LISTZONEUSAGE, U32(nZone + 1)), KADU10_SRVREP_UNKNOWN_ZONE);
  const auto a = Items<KADUZONEMAPELEMENT>(peek_->Call(KADU10_SRVREQ_LISTZONEUSAGE, U32(nZone)));
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(std::string(a[0].customerID, 4), "CUST");
  // PEEK sees OTHR's customer as "****", but the repository ID and type stay visible. ADMIN sees
  // the real customer.
  EXPECT_EQ(std::string(a[1].customerID, 4), "****");
  EXPECT_EQ(std::string(a[1].repositoryID, 3), "VLT");
  EXPECT_EQ(a[1].type, KADUZONEMAP_CONFLICT);
  EXPECT_EQ(a[2].type, KADUZONEMAP_GAP);
  EXPECT_EQ(a[2].first, 61);
  const auto b = Items<KADUZONEMAPELEMENT>(admin_->Call(KADU10_SRVREQ_LISTZONEUSAGE, U32(nZone)));
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(std::string(b[1].customerID, 4), "OTHR");
}

// Every repository slot of a fixture resolves the same way both ways.
TEST_F(ZoneRoad, ResolveZoneAndAbsoluteAgree) {
  const uint32_t nPlain = AddZone(Zone(0, 1, 100, "PLAIN"));
  const uint32_t nLevels = AddZone(Zone(0, 1, 100, "SHELF", 10));
  const uint32_t nMissing = 77;  // no record
  // LIB's slots: 5..7 in PLAIN become 1..3. 0..40 is unused (first 0) and takes none. 9..12 in
  // SHELF become 4..7. Zone 77's 3..4 become 8..9. PLAIN's 20 becomes 10.
  PutRepository("CUST", "LIB", {{nPlain, 5, 7}, {nLevels, 0, 40}, {nLevels, 9, 12}, {nMissing, 3, 4}, {nPlain, 20, 20}});
  KADUREPOSITORY oRecord;
  ASSERT_EQ(core()->oRepository.validate(&core()->oRepository, nullptr, "CUST", "LTO\0", "LIB\0", &oRecord), 0);
  struct Expect {
    uint32_t nZone;
    int32_t nZoneSlot;
    const char* psName;
  };
  const Expect aSlots[] = {{nPlain, 5, "PLAIN"},  {nPlain, 6, "PLAIN"},  {nPlain, 7, "PLAIN"},
                           {nLevels, 9, "SHELF"}, {nLevels, 10, "SHELF"}, {nLevels, 11, "SHELF"},
                           {nLevels, 12, "SHELF"}, {nMissing, 3, "UNDEFINED"}, {nMissing, 4, "UNDEFINED"},
                           {nPlain, 20, "PLAIN"}};
  // Each repository slot is resolved to an absolute location, then from its zone slot back to a
  // repository slot, and both directions must agree.
  for (uint32_t nSlot = 1; nSlot <= 10; ++nSlot) {
    const Expect& e = aSlots[nSlot - 1];
    KADUABSLOCREQUEST oLoc{{'C', 'U', 'S', 'T'}, {'L', 'T', 'O'}, {'L', 'I', 'B'}, nSlot};
    KADUABSLOC oAbs;
    ASSERT_EQ(ResolveToAbsolute(core(), &oLoc, &oAbs), 0u) << nSlot;
    // A zone with no record keeps its number but resolves to the name UNDEFINED.
    EXPECT_EQ(std::string(oAbs.zoneID, strnlen(oAbs.zoneID, 10)), e.psName) << nSlot;
    EXPECT_EQ(oAbs.zone, e.nZone) << nSlot;
    KADUZONE oZone{};
    // The expected vslot comes from a zone that carries only levels: 10 for SHELF, 0 otherwise.
    oZone.levels = e.nZone == nLevels ? 10 : 0;
    EXPECT_EQ(oAbs.vslot, KADU10GetVSlot(&oZone, e.nZoneSlot)) << nSlot;
    const auto r = peek_->Call(KADU10_SRVREQ_RESOLVEZONE, BytesOf(KADUZONERESOLVE{{'C', 'U', 'S', 'T'}, {'L', 'T', 'O'}, e.nZone, e.nZoneSlot}));
    ASSERT_EQ(r.oHead.rc, 0) << nSlot;
    const auto a = Items<KADUCOORD>(r);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].slot, nSlot);
    EXPECT_EQ(std::string(a[0].repositoryID, 3), "LIB");
  }
  // The edges.
  KADUABSLOC oAbs;
  // A repository ID of "****" fails to resolve and reports zoneID "Unknown".
  KADUABSLOCREQUEST oLoc{{'C', 'U', 'S', 'T'}, {'L', 'T', 'O'}, {'*', '*', '*', '*'}, 1};
  EXPECT_EQ(ResolveToAbsolute(core(), &oLoc, &oAbs), KADU10_SRVREP_RESOLVE_FAILED);
  EXPECT_STREQ(oAbs.zoneID, "Unknown");
  oLoc = {{'C', 'U', 'S', 'T'}, {'L', 'T', 'O'}, {'L', 'I', 'B'}, 0};
  // Slot 0 succeeds and reports "No-Alloc". Slot 11 lies past the repository's ten slots and
  // fails.
  EXPECT_EQ(ResolveToAbsolute(core(), &oLoc, &oAbs), 0u);
  EXPECT_STREQ(oAbs.zoneID, "No-Alloc");
  oLoc.slot = 11;
  EXPECT_EQ(ResolveToAbsolute(core(), &oLoc, &oAbs), KADU10_SRVREP_RESOLVE_FAILED);
  memcpy(oLoc.repositoryID, "NONE", 4);
  EXPECT_EQ(ResolveToAbsolute(core(), &oLoc, &oAbs), KADU10_SRVREP_UNKNOWN_REPOSITORYID);
  // Zone slot 40 lies only in the unused range 0..40, not in 9..12, so nothing resolves it.
  EXPECT_EQ(peek_->Code(KADU10_SRVREQ_RESOLVEZONE, BytesOf(KADUZONERESOLVE{{'C', 'U', 'S', 'T'}, {'L', 'T', 'O'}, nLevels, 40})),
            KADU10_SRVREP_RESOLVE_FAILED);  // only the unused range names it
}

TEST_F(ZoneRoad, SlotListing) {
  // VLT claims zone slots 5..6, so B1 in VLT slot 2 sits at zone slot 6.
  const uint32_t nZone = SlotFixture(5, 6);
  PutVolume(TestVolume("OTHR", "LTO", "B1").Rest("VLT", 2));
  struct Row {
    int32_t nZoneSlot;
    std::string sCustomer, sVolume, sRepository;
    uint32_t nSlot;
    uint16_t nCount;
  };
  // Each row is "zoneslot:customer/volume/repository#slot.count", with "f" appended when the
  // item's flags are non-zero. Unclaimed slots come back with empty names and slot 0.
  auto rows = [&](userroad::Client* p, uint32_t nFirst, uint32_t nLast) {
    std::vector<std::string> v;
    for (const KADUZONESLOTITEM& o : Items<KADUZONESLOTITEM>(p->Call(KADU10_SRVREQ_LISTZONESLOTS, SlotsArg(nZone, nFirst, nLast))))
      v.push_back(std::to_string(o.zoneslot) + ":" + std::string(o.customerID, strnlen(o.customerID, 4)) + "/" +
                  std::string(o.volumeID, strnlen(o.volumeID, 10)) + "/" +
                  std::string(o.repositoryID, strnlen(o.repositoryID, 4)) + "#" + std::to_string(o.slot) + "." +
                  std::to_string(o.count) + (o.flags.nWord != 0 ? "f" : ""));
    return v;
  };
  using V = std::vector<std::string>;
  // Zone slot 3 is LIB slot 1 and lists A1 and A2 with counts 1 and 2. Slot 4 is an empty LIB
  // slot. Slot 5 is claimed by both LIB and VLT and gives one row for each.
  EXPECT_EQ(rows(admin_.get(), 2, 7), (V{"2://#0.0", "3:CUST/A1/LIB#1.1f", "3:CUST/A2/LIB#1.2f", "4:CUST//LIB#2.0",
                                          "5:CUST//LIB#3.0", "5:OTHR//VLT#1.0", "6:OTHR/B1/VLT#2.1f", "7://#0.0"}));
  // Another customer's volume: owner and serial hidden, the slot kept.
  EXPECT_EQ(rows(peek_.get(), 6, 6), (V{"6:****//VLT#2.1"}));
  // Clamped to the zone; beyond it nothing; an unknown zone 6.
  EXPECT_EQ(rows(peek_.get(), 19, 4000000000u), (V{"19://#0.0", "20://#0.0"}));
  EXPECT_TRUE(rows(peek_.get(), 21, 30).empty());
  EXPECT_EQ(peek_->Code(KADU10_SRVREQ_LISTZONESLOTS, SlotsArg(nZone + 5, 1, 2)), KADU10_SRVREP_UNKNOWN_ZONE);
  // Zone 0 is not a listable zone and answers UNKNOWN_ZONE, the same as a zone that does not
  // exist.
  EXPECT_EQ(peek_->Code(KADU10_SRVREQ_LISTZONESLOTS, SlotsArg(0, 1, 2)), KADU10_SRVREP_UNKNOWN_ZONE);
}

TEST_F(ZoneRoad, ZoneEndingAtTheLargestSlotAnswersPromptly) {
  // The zone ends at INT_MAX, so walking slot by slot must stop there without wrapping; the
  // 10-second bound catches a walk that runs on.
  const uint32_t nZone = AddZone(Zone(0, 1, INT_MAX));
  PutRepository("CUST", "LIB", {{nZone, INT_MAX - 1, INT_MAX}});
  const auto tStart = std::chrono::steady_clock::now();
  const auto r = admin_->Call(KADU10_SRVREQ_LISTZONESLOTS, SlotsArg(nZone, INT_MAX - 2, UINT32_MAX));
  EXPECT_LT(std::chrono::steady_clock::now() - tStart, std::chrono::seconds(10));
  ASSERT_EQ(r.oHead.rc, 0);
  const auto a = Items<KADUZONESLOTITEM>(r);
  // The three rows are INT_MAX−2 (unclaimed), INT_MAX−1 (LIB slot 1) and INT_MAX (LIB slot 2).
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[2].zoneslot, INT_MAX);
  EXPECT_EQ(a[2].slot, 2u);
}

// The list stops only between zone slots: a slot's items are never split,
// and the slot it stopped before is where the next request goes on.
TEST_F(ZoneRoad, SlotListStopsBetweenSlots) {
  // VLT claims zone slot 4, which LIB's 3..5 also covers, so slot 4 yields two items.
  const uint32_t nZone = SlotFixture(4, 4);
  KADU10CORE_CONTROL* c = core();
  KADUZONE oZone;
  // listzoneslots needs the zone record, which validate fills into oZone.
  ASSERT_EQ(c->oZone.validate(&c->oZone, nZone, nullptr, &oZone), 0);
  // nMax limits items, not slots, but the list finishes the slot it is in. Max 3 from slot 1
  // therefore yields four items and stops before slot 4. Reaching the end of the zone sets nNext
  // to 0.
  struct Case {
    int64_t nFirst, nLast;
    uint32_t nMax;
    std::vector<int32_t> aSlots;
    int64_t nNext;
  } aCases[] = {
      {1, 20, 1, {1}, 2},
      {1, 20, 3, {1, 2, 3, 3}, 4},  // slot 3 holds two volumes: both come
      {4, 20, 1, {4, 4}, 5},        // two claims on slot 4
      {18, 20, 3, {18, 19, 20}, 0},
      {19, 20, 100, {19, 20}, 0},
  };
  for (const Case& e : aCases) {
    QELARRAY_CONTROL oArray;
    ASSERT_EQ(QELArray_Init(&oArray, sizeof(KADUZONESLOTITEM), 10, 10, 0, 0), 1);
    KADU10DBCursor oSlots(c->oVolume.pSlot, "test");
    KADU10DBCursor oRepositories(c->oRepository.pRepository, "test");
    // -1 is a sentinel that proves listzoneslots writes nNext.
    int64_t nNext = -1;
    EXPECT_EQ(c->oRepository.listzoneslots(&c->oRepository, oSlots.Get(), oRepositories.Get(), nZone, &oZone, e.nFirst,
                                           e.nLast, e.nMax, &nNext, &oArray),
              0u);
    std::vector<int32_t> aSlots;
    const auto* pItems = static_cast<const KADUZONESLOTITEM*>(oArray.pArray);
    for (uint32_t i = 0; i < oArray.oAttr.nUsed; ++i) aSlots.push_back(pItems[i].zoneslot);
    EXPECT_EQ(aSlots, e.aSlots) << e.nFirst << " max " << e.nMax;
    EXPECT_EQ(nNext, e.nNext) << e.nFirst << " max " << e.nMax;
    oArray.term(&oArray);
  }
}

}  // namespace
