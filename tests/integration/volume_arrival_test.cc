// Volumes arriving through the real server: the rules of the repository a
// volume ends up in once a scan completes its move or a forward sends it on,
// and the movement statistics such an arrival counts.
#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "QEL/QELDate.h"
#include "home_records.h"
#include "integration/volume_support.h"
#include "kadu10/KADUUser.h"

namespace {

using itest::ReplyPtr;
using vtest::FlagsOf;
using vtest::Key;
using vtest::RC;
using vtest::Repo;
using vtest::Vol;

constexpr char kPassword[] = "secretpw";
constexpr uint8_t kNoNext = 0x20, kHomeSlot = 0x08;
constexpr uint8_t kNoPastDates = 0x02, kNoTagHere = 0x01;  // flags 4
constexpr int kOfficial = KADUVOLS_LOCATION_OFFICIAL, kScanned = KADUVOLS_LOCATION_SCANNED;

// The argument of the movement-statistics list: Customer-ID, Media-ID, four
// unused bytes, then the day.
struct MoveStatsArg {
  char customerID[4];
  char mediaID[4];
  uint8_t unused[4];
  QEL_DATE day;
};
static_assert(sizeof(MoveStatsArg) == 16);

class VolumeArrival : public vtest::VolumeServer {
 protected:
  void SetUp() override {
    VolumeServer::SetUp();
    itest::Seeder o(oHome_.Home());
    ASSERT_TRUE(o.Open());
    KADUUSER u = itest::User();  // no administrator rights
    u.accesscount = 1;
    u.access[0] = KADUACCESSENTRY{{'*', 0, 0, 0}, 15};
    ASSERT_NO_FATAL_FAILURE(o.AddUser("clerk", u, kPassword));
  }

  void Prepare() {
    ASSERT_NO_FATAL_FAILURE(Start());
    a_ = Admin();
    ASSERT_EQ(AddCustomer(*a_, "CUST"), 0);
    // No intervention on arrival: a volume placed at rest answers 0.
    ASSERT_EQ(AddMedia(*a_, "CUST", "LTO", [](KADUMEDIA* m) { m->flags1 = KADUMEDIA_FLAG1_ARRIVALSLOTTING; }), 0);
    ASSERT_EQ(AddMedia(*a_, "CUST", "BOX",
                       [](KADUMEDIA* m) {
                         m->flags1 = KADUMEDIA_FLAG1_ARRIVALSLOTTING;
                         m->flags2 = KADUMEDIA_FLAG2_CONTAINER;
                       }),
              0);
    for (const char* psMedia : {"LTO", "BOX"}) {
      ASSERT_EQ(AddRepository(*a_, "CUST", psMedia, "LIB", 100, [](KADUREPOSITORY* r) { r->flags1 = kNoNext; }), 0);
      ASSERT_EQ(AddRepository(*a_, "CUST", psMedia, "VLT", 100, [](KADUREPOSITORY* r) { r->flags1 = kNoNext; }), 0);
      ASSERT_EQ(AddRepository(*a_, "CUST", psMedia, "PST", 100,
                              [](KADUREPOSITORY* r) {
                                r->flags1 = kNoNext;
                                r->flags4 = kNoPastDates;
                              }),
                0);
      ASSERT_EQ(AddRepository(*a_, "CUST", psMedia, "NTG", 100,
                              [](KADUREPOSITORY* r) {
                                r->flags1 = kNoNext;
                                r->flags4 = kNoTagHere;
                              }),
                0);
    }
  }

  Vol Read(const KADUVOLSKey& k) {
    Vol v("", "", "");
    v.x.key = k;
    v.x.data = Get(*a_, k);
    return v;
  }
  static uint8_t Send(itest::Client& c, uint8_t nRequest, const Vol& v) {
    return RC(c.Send(nRequest, &v.x, sizeof(v.x)));
  }

  std::unique_ptr<itest::Client> a_;
};

TEST_F(VolumeArrival, MoveStatisticsAreListedForTheDayAtOffsetTwelve) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  const KADUVOLSKey k = Key("CUST", "LTO", "TIMED");
  ASSERT_EQ(Send(*a_, KADU10_SRVREQ_ADDVOLUME, Vol("CUST", "LTO", "TIMED").Rest("LIB", 1)), 0);
  Vol v = Read(k);
  v.At(kOfficial, "VLT", 7);
  ASSERT_EQ(Send(*a_, KADU10_SRVREQ_UPDATEVOLUME, v), 0);
  const uint32_t tStart = le32toh(Get(*a_, k).dates.lastextmove);
  ASSERT_NE(tStart, 0u);
  // The move lasts at least a second, so its duration is not zero.
  itest::WaitFor([&] { return static_cast<uint32_t>(time(nullptr)) >= tStart + 2; });
  v = Read(k);
  v.At(kScanned, "VLT", 7);
  const time_t tBefore = time(nullptr);
  ASSERT_EQ(Send(*a_, KADU10_SRVREQ_UPDATEVOLUME, v), 0);
  const time_t tAfter = time(nullptr);
  ASSERT_EQ(Repo(Get(*a_, k).location[KADUVOLS_LOCATION_ACTUAL].co), "VLT") << "the scan completed the move";

  MoveStatsArg oArg{};
  memcpy(oArg.customerID, "CUST", 4);
  memcpy(oArg.mediaID, "LTO", 3);
  QELTime2Date(&oArg.day, tAfter);
  ReplyPtr p = a_->Send(KADU10_SRVREQ_LISTREPOSITORYMOVESTATS, &oArg, sizeof(oArg));
  ASSERT_EQ(RC(p), 0);
  ASSERT_EQ(p->var.length, sizeof(KADUREPOSITORYMOVEITEM));
  KADUREPOSITORYMOVEITEM o;
  memcpy(&o, p->var.address, sizeof(o));
  EXPECT_EQ(std::string(o.key.customerID, 4), "CUST");
  EXPECT_EQ(std::string(o.key.mediaID, 4), std::string("LTO\0", 4));
  EXPECT_EQ(o.key.day.nWord, oArg.day.nWord);
  auto ID = [](const char* ps) { return std::string(ps, strnlen(ps, 4)); };
  const std::vector<std::string> aPair{ID(o.key.fromID), ID(o.key.toID)};
  EXPECT_TRUE((aPair == std::vector<std::string>{"LIB", "VLT"}) || (aPair == std::vector<std::string>{"VLT", "LIB"}));
  const uint32_t nMost = static_cast<uint32_t>(tAfter) - tStart;
  EXPECT_GE(le32toh(o.rec.shortest), 2u);
  EXPECT_LE(le32toh(o.rec.longest), nMost);
  EXPECT_EQ(le32toh(o.rec.shortest), le32toh(o.rec.longest));
  EXPECT_EQ(le64toh(o.rec.totalseconds), le32toh(o.rec.longest));
  // Counted once, in the UTC hour the move ended.
  uint32_t nMoves = 0;
  for (uint32_t n : o.rec.hour) nMoves += le32toh(n);
  EXPECT_EQ(nMoves, 1u);
  const uint32_t nHour = static_cast<uint32_t>(tBefore % 86400 / 3600);
  if (nHour == static_cast<uint32_t>(tAfter % 86400 / 3600)) {
    EXPECT_EQ(le32toh(o.rec.hour[nHour]), 1u);
  }

  // Another day lists nothing; the unused bytes are not read.
  MoveStatsArg oOther = oArg;
  QELTime2Date(&oOther.day, tAfter - 86400);
  p = a_->Send(KADU10_SRVREQ_LISTREPOSITORYMOVESTATS, &oOther, sizeof(oOther));
  ASSERT_EQ(RC(p), 0);
  EXPECT_EQ(p->var.length, 0u);
  oOther = oArg;
  memset(oOther.unused, 0xA5, sizeof(oOther.unused));
  p = a_->Send(KADU10_SRVREQ_LISTREPOSITORYMOVESTATS, &oOther, sizeof(oOther));
  ASSERT_EQ(RC(p), 0);
  EXPECT_EQ(p->var.length, sizeof(KADUREPOSITORYMOVEITEM));
}

// Where the update leaves the volume: placed at rest in the target, arriving
// there by a scan at the target, or still leaving its origin (scanned there
// again). The target's rules apply to a volume that comes to rest in it; the
// origin's never do once it has left.
enum class Way { Placed, ArrivingByScan, LeavingByScan };

struct ArrivalCase {
  const char* psName;
  Way nWay;
  bool bTargetRestricted;  // else the origin is
  bool bRefused;
};

const std::vector<ArrivalCase> kArrivals = {
    {"placed, restricted target", Way::Placed, true, true},
    {"placed, restricted origin", Way::Placed, false, false},
    {"arriving by scan, restricted target", Way::ArrivingByScan, true, true},
    {"arriving by scan, restricted origin", Way::ArrivingByScan, false, false},
    {"leaving by scan, restricted target", Way::LeavingByScan, true, false},
    {"leaving by scan, restricted origin", Way::LeavingByScan, false, false},
};

class ArrivalRules : public VolumeArrival {
 protected:
  // One volume per case: at rest in its origin (slot n) and, unless it is
  // placed in one step, already sent to the target's slot n; then c sends
  // the case's update, edited by the caller.
  uint8_t Run(itest::Client& c, const ArrivalCase& o, const KADUVOLSKey& k, const char* psRestricted, uint32_t nSlot,
              const std::function<void(Vol&)>& edit) {
    const char* psTarget = o.bTargetRestricted ? psRestricted : "VLT";
    const char* psOrigin = o.bTargetRestricted ? "LIB" : psRestricted;
    Vol v("", "", "");
    v.x.key = k;
    v.Rest(psOrigin, nSlot);
    EXPECT_EQ(Send(*a_, KADU10_SRVREQ_ADDVOLUME, v), 0) << o.psName;
    if (o.nWay != Way::Placed) {
      v = Read(k);
      v.At(kOfficial, psTarget, nSlot);
      EXPECT_EQ(Send(*a_, KADU10_SRVREQ_UPDATEVOLUME, v), 0) << o.psName;
    }
    v = Read(k);
    switch (o.nWay) {
      case Way::Placed:
        v.Rest(psTarget, nSlot);
        break;
      case Way::ArrivingByScan:
        v.At(kScanned, psTarget, nSlot);
        break;
      case Way::LeavingByScan:
        v.At(kScanned, psOrigin, nSlot + 50);
        break;
    }
    edit(v);
    const uint8_t nCode = Send(c, KADU10_SRVREQ_UPDATEVOLUME, v);
    const KADUVOLS r = Get(*a_, k);
    const bool bMoving = (FlagsOf(r) & KADUVOLFLAGS_MOVEREQ) != 0;
    if (nCode == 0) {
      EXPECT_EQ(bMoving, o.nWay == Way::LeavingByScan) << o.psName;
    }
    return nCode;
  }
};

TEST_F(ArrivalRules, PastMoveDatesAreJudgedWhereTheVolumeComesToRest) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  auto pClerk = LogOn("clerk", kPassword);
  uint32_t nSlot = 1;
  for (const ArrivalCase& o : kArrivals) {
    const KADUVOLSKey k = Key("CUST", "LTO", ("D" + std::to_string(nSlot)).c_str());
    const uint8_t nCode = Run(*pClerk, o, k, "PST", nSlot, [](Vol& v) {
      v.Flags(KADUVOLFLAGS_USEMOVEDATE);
      v.x.data.dates.move = vtest::Date(2020, 1, 1);
    });
    EXPECT_EQ(int{nCode}, o.bRefused ? int{KADU10_SRVREP_REPOSITORY_BACKWARDSMOVEDATE} : 0) << o.psName;
    constexpr uint32_t kDay = QEL_DATE_YEAR_MASK | QEL_DATE_MONTH_MASK | QEL_DATE_DAY_MASK;
    const uint32_t nStored = le32toh(Get(*a_, k).dates.move.nWord) & kDay;
    EXPECT_EQ(nStored == (le32toh(vtest::Date(2020, 1, 1).nWord) & kDay), !o.bRefused) << o.psName;
    ++nSlot;
  }
}

TEST_F(ArrivalRules, TaggedContainersAreJudgedWhereTheyComeToRest) {
  // Tags are written by another program: every container of this test has one.
  std::vector<KADUVOLSKey> aKeys;
  for (size_t i = 0; i < kArrivals.size(); ++i) aKeys.push_back(Key("CUST", "BOX", ("C" + std::to_string(i)).c_str()));
  const std::vector<uint8_t> aTag(140, 0x54);
  for (const KADUVOLSKey& k : aKeys)
    ASSERT_TRUE(itest::StoreRecord(oHome_.Home(), "KADU10.volume-container-tag", &k, sizeof(k), aTag.data(),
                                   static_cast<uint32_t>(aTag.size()), DB_HASH));
  ASSERT_NO_FATAL_FAILURE(Prepare());
  for (size_t i = 0; i < kArrivals.size(); ++i) {
    const ArrivalCase& o = kArrivals[i];
    const uint8_t nCode = Run(*a_, o, aKeys[i], "NTG", static_cast<uint32_t>(i + 1), [](Vol&) {});
    EXPECT_EQ(int{nCode}, o.bRefused ? int{KADU10_SRVREP_MUSTHAVETAGUNSET} : 0) << o.psName;
    const bool bStaysInOrigin = o.bRefused || o.nWay == Way::LeavingByScan;
    const std::string sOrigin = o.bTargetRestricted ? "LIB" : "NTG";
    EXPECT_EQ(Repo(Get(*a_, aKeys[i]).location[KADUVOLS_LOCATION_ACTUAL].co),
              bStaysInOrigin ? sOrigin : std::string(o.bTargetRestricted ? "NTG" : "VLT"))
        << o.psName;
  }
}

// A repository that forwards what is sent to it: the home slot follows the
// repository the volume is forwarded to.
TEST_F(VolumeArrival, ForwardedVolumesTakeTheHomeSlotByTheirNewTarget) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  ASSERT_EQ(AddRepository(*a_, "CUST", "LTO", "VLT1", 100, [](KADUREPOSITORY* r) { r->flags1 = kNoNext | kHomeSlot; }),
            0);
  ASSERT_EQ(AddRepository(*a_, "CUST", "LTO", "VLT2", 100, [](KADUREPOSITORY* r) { r->flags1 = kNoNext; }), 0);
  ASSERT_EQ(AddRepository(*a_, "CUST", "LTO", "FWD1", 100,
                          [](KADUREPOSITORY* r) {
                            memcpy(r->nextrepository, "VLT1", 4);
                            r->sendrule = 2;
                          }),
            0);
  ASSERT_EQ(AddRepository(*a_, "CUST", "LTO", "FWD2", 100,
                          [](KADUREPOSITORY* r) {
                            r->flags1 = kHomeSlot;
                            memcpy(r->nextrepository, "VLT2", 4);
                            r->sendrule = 2;
                          }),
            0);
  struct Case {
    const char* psSentTo;
    const char* psTarget;
    uint32_t nSlot;
  } aCases[] = {
      {"FWD1", "VLT1", 42},  // forwarded to one that applies home slots
      {"FWD2", "VLT2", 0},   // forwarded on from one that applies them
      {"VLT1", "VLT1", 42},
      {"VLT2", "VLT2", 0},
  };
  int n = 0;
  for (const Case& c : aCases) {
    const KADUVOLSKey k = Key("CUST", "LTO", ("H" + std::to_string(++n)).c_str());
    Vol v("", "", "");
    v.x.key = k;
    v.Rest("LIB", static_cast<uint32_t>(n));
    v.x.data.homeslot = htole32(42);
    ASSERT_EQ(Send(*a_, KADU10_SRVREQ_ADDVOLUME, v), 0) << c.psSentTo;
    v = Read(k);
    v.At(kOfficial, c.psSentTo);
    EXPECT_EQ(Send(*a_, KADU10_SRVREQ_UPDATEVOLUME, v), 0) << c.psSentTo;
    const KADUVOLS r = Get(*a_, k);
    EXPECT_EQ(Repo(r.location[kOfficial].co), c.psTarget) << c.psSentTo;
    EXPECT_EQ(le32toh(r.location[kOfficial].co.slot), c.nSlot) << c.psSentTo;
    EXPECT_EQ((FlagsOf(r) & KADUVOLFLAGS_NOSLOT) != 0, c.nSlot == 0) << c.psSentTo;
  }
}

}  // namespace
