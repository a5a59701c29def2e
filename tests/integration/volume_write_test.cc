// The volume writes through the real server, on customers, media types and
// repositories made by their own requests: tables of each request's
// replies, what an add and an update store, and the rules of the
// repositories a volume is sent to.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "home_records.h"
#include "integration/volume_support.h"
#include "kadu10/KADU10StatData.h"
#include "kadu10/KADUUser.h"

namespace {

using itest::ReplyPtr;
using vtest::FlagsOf;
using vtest::Key;
using vtest::RC;
using vtest::Repo;
using vtest::Vol;

// The password of the three users SetUp adds.
constexpr char kPassword[] = "secretpw";
// Repository flag values set in Prepare, passed as they stand.
constexpr uint8_t kNoNext = 0x20, kOffsite = 0x40, kHomeSlot = 0x08, kRules = 0x02;

using Bytes = std::vector<uint8_t>;

// Raw bytes of a record, so journal entries are compared byte for byte with one built here.
template <class T>
Bytes BytesOf(const T& o) {
  const auto* p = reinterpret_cast<const uint8_t*>(&o);
  return Bytes(p, p + sizeof(o));
}

// The 36-byte pair of old and new key that RENAMEVOLUME takes.
struct RenameArg {
  KADUVOLSKey oldkey;
  KADUVOLSKey newkey;
};

class VolumeWrites : public vtest::VolumeServer {
 protected:
  // Three users are added beside the built-in administrator: clerk, with entry 15 for every
  // customer; confirm, with the same entry plus the confirm-only flag; and narrow, with 15 for
  // CUST but 1 for others. The rename case for OTHR shows 1 is not enough.
  void SetUp() override {
    VolumeServer::SetUp();
    itest::Seeder o(oHome_.Home());
    ASSERT_TRUE(o.Open());
    // Only the first accesscount entries are copied into the user.
    auto Add = [&](const char* psID, uint8_t nFlags3, std::vector<KADUACCESSENTRY> aAccess) {
      KADUUSER u = itest::User();
      u.flags3 = nFlags3;
      u.accesscount = static_cast<uint8_t>(aAccess.size());
      for (size_t i = 0; i < aAccess.size(); ++i) u.access[i] = aAccess[i];
      o.AddUser(psID, u, kPassword);
    };
    ASSERT_NO_FATAL_FAILURE(Add("clerk", 0, {KADUACCESSENTRY{{'*', 0, 0, 0}, 15}}));
    ASSERT_NO_FATAL_FAILURE(Add("confirm", KADUUSER_F3_CONFIRMONLY, {KADUACCESSENTRY{{'*', 0, 0, 0}, 15}}));
    ASSERT_NO_FATAL_FAILURE(
        Add("narrow", 0, {KADUACCESSENTRY{{'C', 'U', 'S', 'T'}, 15}, KADUACCESSENTRY{{'*', 0, 0, 0}, 1}}));
  }

  // CUST/LTO with its repositories; OTHR/LTO with LIB only.
  void Prepare() {
    // Every customer gets LTO with a 100-slot LIB marked deletable. Customer flags give UNIQ
    // global and CUNQ per-customer serial uniqueness, and LOCK an update lock. Each of CUST's
    // extra media types carries one rule.
    ASSERT_NO_FATAL_FAILURE(Start());
    a_ = Admin();
    itest::Client& c = *a_;
    ASSERT_EQ(AddCustomer(c, "CUST"), 0);
    ASSERT_EQ(AddCustomer(c, "OTHR"), 0);
    ASSERT_EQ(AddCustomer(c, "UNIQ", KADUCUSTOMER_FLAG_GLOBALUNIQUE), 0);
    ASSERT_EQ(AddCustomer(c, "CUNQ", KADUCUSTOMER_FLAG_CUSTOMERUNIQUE), 0);
    ASSERT_EQ(AddCustomer(c, "LOCK", KADUCUSTOMER_FLAG_UPDATELOCK), 0);
    for (const char* psCustomer : {"CUST", "OTHR", "UNIQ", "CUNQ", "LOCK"}) {
      ASSERT_EQ(AddMedia(c, psCustomer, "LTO"), 0);
      ASSERT_EQ(AddRepository(c, psCustomer, "LTO", "LIB", 100,
                              [](KADUREPOSITORY* r) {
                                r->flags1 = kNoNext;
                                r->flags3 = 0x01;  // deletable
                              }),
                0);
    }
    // CUNQ's second type lets a CUNQ/LTO serial be tried again under the same customer.
    ASSERT_EQ(AddMedia(c, "CUNQ", "DLT"), 0);
    ASSERT_EQ(AddMedia(c, "CUST", "FILT", [](KADUMEDIA* m) { memcpy(m->serialfilter, "A*", 2); }), 0);
    ASSERT_EQ(AddMedia(c, "CUST", "LIM", [](KADUMEDIA* m) { m->volumelimit = htole32(1); }), 0);
    ASSERT_EQ(AddMedia(c, "CUST", "INI", [](KADUMEDIA* m) { memcpy(m->initialrepository, "LIB", 3); }), 0);
    ASSERT_EQ(AddMedia(c, "CUST", "MLCK", [](KADUMEDIA* m) { m->flags2 = KADUMEDIA_FLAG2_UPDATELOCK; }), 0);
    for (const char* psMedia : {"INI", "MLCK"})
      ASSERT_EQ(AddRepository(c, "CUST", psMedia, "LIB", 100, [](KADUREPOSITORY* r) { r->flags1 = kNoNext; }), 0);
    // Each CUST/LTO repository below carries one property a case relies on.
    auto Repository = [&](const char* psID, void (*edit)(KADUREPOSITORY*)) {
      ASSERT_EQ(AddRepository(c, "CUST", "LTO", psID, 100, edit), 0) << psID;
    };
    Repository("VLT", [](KADUREPOSITORY* r) { r->flags1 = kNoNext | kOffsite; });
    Repository("NXT", [](KADUREPOSITORY* r) { memcpy(r->nextrepository, "VLT", 3); });
    Repository("FWD", [](KADUREPOSITORY* r) {
      memcpy(r->nextrepository, "VLT", 3);
      r->sendrule = 2;
      r->scratchrule = 1;
    });
    Repository("ATO", [](KADUREPOSITORY* r) {
      r->flags1 = kNoNext | kOffsite;
      r->sendrule = 1;
    });
    Repository("CAP", [](KADUREPOSITORY* r) {
      r->flags1 = kNoNext;
      r->capacity = htole32(1);
    });
    Repository("FLT", [](KADUREPOSITORY* r) {
      r->flags1 = kNoNext;
      memcpy(r->serialfilter, "A*", 2);
    });
    Repository("RDL", [](KADUREPOSITORY* r) {
      r->flags1 = kNoNext;
      r->flags2 = 0x20;  // no redirect
    });
    Repository("SCN", [](KADUREPOSITORY* r) {
      r->flags1 = kNoNext;
      r->flags2 = 0x02;  // scans need the official slot
    });
    Repository("PST", [](KADUREPOSITORY* r) {
      r->flags1 = kNoNext;
      r->flags4 = 0x02;  // no past move dates
    });
    Repository("SMN", [](KADUREPOSITORY* r) { r->flags1 = kNoNext | kRules; });
    Repository("HSL", [](KADUREPOSITORY* r) { r->flags1 = kNoNext | kHomeSlot; });
    Repository("SCR", [](KADUREPOSITORY* r) {
      r->flags1 = kNoNext;
      r->scratchrule = 1;
    });
    // It lacks the deletable flag LIB has, so deleting a volume here answers 66.
    Repository("DEAD", [](KADUREPOSITORY* r) { r->flags1 = kNoNext; });  // volumes here may not be deleted
  }

  uint8_t Add(itest::Client& c, const Vol& v, uint8_t* pFeedback = nullptr) {
    ReplyPtr p = c.Send(KADU10_SRVREQ_ADDVOLUME, &v.x, sizeof(v.x));
    // feedback is read only when a reply came back.
    if (p && pFeedback != nullptr) *pFeedback = p->feedback;
    return RC(p);
  }
  uint8_t Add(const Vol& v) { return Add(*a_, v); }
  // The stored volume as GETVOLUME gives it, ready to be changed and sent back.
  Vol Read(const char* psCustomer, const char* psMedia, const char* psSerial) {
    // Starting from the stored record keeps its update stamp. The "an older stamp" case shows that
    // a stale one is refused.
    Vol v(psCustomer, psMedia, psSerial);
    v.x.data = Get(*a_, v.x.key);
    return v;
  }
  uint8_t Update(itest::Client& c, const Vol& v) { return RC(c.Send(KADU10_SRVREQ_UPDATEVOLUME, &v.x, sizeof(v.x))); }
  uint8_t Update(const Vol& v) { return Update(*a_, v); }
  uint8_t Delete(itest::Client& c, const KADUVOLSKey& k) {
    return RC(c.Send(KADU10_SRVREQ_DELETEVOLUME, &k, sizeof(k)));
  }
  uint8_t Rename(itest::Client& c, const KADUVOLSKey& o, const KADUVOLSKey& n) {
    const RenameArg a{o, n};
    return RC(c.Send(KADU10_SRVREQ_RENAMEVOLUME, &a, sizeof(a)));
  }

  std::unique_ptr<itest::Client> a_;
};

TEST_F(VolumeWrites, AddAnswersItsCodes) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  // DUPX, DUPY and FIRST are added first so the duplicate and limit cases have something to clash
  // with.
  ASSERT_EQ(Add(Vol("CUST", "LTO", "DUPX").Rest("LIB", 1)), 0);
  ASSERT_EQ(Add(Vol("CUNQ", "LTO", "DUPY").Rest("LIB", 1)), 0);
  ASSERT_EQ(Add(Vol("CUST", "LIM", "FIRST")), 0);
  struct Case {
    const char* psName;
    Vol v;
    uint8_t nRC;
    uint8_t nFeedback;
  };
  const std::vector<Case> aCases = {
      {"unknown customer", Vol("NONE", "LTO", "V1"), 2, 0},
      {"unknown media", Vol("CUST", "NONE", "V1"), 3, 0},
      {"existing key", Vol("CUST", "LTO", "DUPX").Rest("LIB", 1), 10, 0},
      {"unknown official", Vol("CUST", "LTO", "V1").Rest("LIB").At(0, "NOPE"), 29, 0},
      {"unknown actual", Vol("CUST", "LTO", "V1").Rest("LIB").At(1, "NOPE"), 30, 0},
      {"unknown scanned", Vol("CUST", "LTO", "V1").Rest("LIB").At(2, "NOPE"), 31, 0},
      {"official slot too high", Vol("CUST", "LTO", "V1").Rest("LIB").At(0, "LIB", 101), 33, 0},
      {"actual slot too high", Vol("CUST", "LTO", "V1").Rest("LIB").At(1, "LIB", 101), 34, 0},
      {"scanned slot too high", Vol("CUST", "LTO", "V1").Rest("LIB").At(2, "LIB", 101), 35, 0},
      {"serial refused by the key rule", Vol("CUST", "LTO", "-V1"), 37, 0},
      {"media serial filter", Vol("CUST", "FILT", "B1"), 81, 0},
      {"repository serial filter", Vol("CUST", "LTO", "B1").Rest("FLT"), 81, 0},
      {"media volume limit", Vol("CUST", "LIM", "SECOND"), 91, 0},
      {"global duplicate", Vol("UNIQ", "LTO", "DUPX"), 100, 1},
      {"customer duplicate", Vol("CUNQ", "DLT", "DUPY"), 101, 1},
      {"filters pass", Vol("CUST", "FILT", "A1"), 0, 0},
      {"a duplicate where none is refused", Vol("OTHR", "LTO", "DUPX"), 0, 0},
  };
  // Cases run in order on one server, and the accepted ones stay stored. DUPX is refused under
  // UNIQ with feedback 1 but accepted under OTHR, which has no uniqueness flag. DUPY under
  // CUNQ/DLT clashes with CUNQ/LTO's.
  for (const Case& o : aCases) {
    uint8_t nFeedback = 0;
    EXPECT_EQ(Add(*a_, o.v, &nFeedback), o.nRC) << o.psName;
    EXPECT_EQ(nFeedback, o.nFeedback) << o.psName;
  }
  // Without the argument's length the request is refused before it runs.
  const Vol v("CUST", "LTO", "SHORT");
  // One byte short of the argument.
  EXPECT_EQ(RC(a_->Send(KADU10_SRVREQ_ADDVOLUME, &v.x, sizeof(v.x) - 1)), KADU10_SRVREP_INVALID_ARG_LENGTH);
}

TEST_F(VolumeWrites, AddStoresInitialLocationsDerivedFlagsGenerationAndBirth) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  const uint32_t tBefore = static_cast<uint32_t>(time(nullptr));
  // With no locations given, an LTO volume lands in INIT. INI's initial repository puts INITIAL in
  // LIB, but AUDIT, flagged with a failed audit, still goes to INIT.
  ASSERT_EQ(Add(Vol("CUST", "LTO", "EMPTY")), 0);
  ASSERT_EQ(Add(Vol("CUST", "INI", "INITIAL")), 0);
  ASSERT_EQ(Add(Vol("CUST", "INI", "AUDIT").Flags(KADUVOLFLAGS_FAILEDAUDIT)), 0);
  // Official VLT with no slot, actual and scanned LIB 3: a requested move, no slot, confirmed, not
  // under way and not yet offsite. Generation 7 is expected though the request sets none.
  ASSERT_EQ(Add(Vol("CUST", "LTO", "ABCDEFL7").At(0, "VLT").At(1, "LIB", 3).At(2, "LIB", 3)), 0);
  ASSERT_EQ(Add(Vol("CUST", "LTO", "OFFSITE").Rest("VLT", 4).Flags(KADUVOLFLAGS_FAVORITE | KADUVOLFLAGS_OVERDUE)), 0);
  for (const auto& [psMedia, psSerial, psRepository] :
       {std::tuple{"LTO", "EMPTY", "INIT"}, std::tuple{"INI", "INITIAL", "LIB"}, std::tuple{"INI", "AUDIT", "INIT"}}) {
    const KADUVOLS r = Get(*a_, Key("CUST", psMedia, psSerial));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Repo(r.location[i].co), psRepository) << psSerial << " " << i;
  }
  const KADUVOLS r = Get(*a_, Key("CUST", "LTO", "ABCDEFL7"));
  EXPECT_EQ(r.generation, 7);
  EXPECT_EQ(FlagsOf(r) & (KADUVOLFLAGS_MOVEREQ | KADUVOLFLAGS_MOVEINT | KADUVOLFLAGS_NOSLOT | KADUVOLFLAGS_CONFIRMED),
            KADUVOLFLAGS_MOVEREQ | KADUVOLFLAGS_NOSLOT | KADUVOLFLAGS_CONFIRMED);
  EXPECT_EQ(FlagsOf(r) & KADUVOLFLAGS_ISOFFSITE, 0u);  // on its way, not offsite yet
  // The birth date falls between the two readings of the clock.
  EXPECT_GE(le32toh(r.dates.birth), tBefore);
  EXPECT_LE(le32toh(r.dates.birth), static_cast<uint32_t>(time(nullptr)));
  const KADUVOLS o = Get(*a_, Key("CUST", "LTO", "OFFSITE"));
  EXPECT_NE(FlagsOf(o) & KADUVOLFLAGS_ISOFFSITE, 0u);
  // Favourite and overdue are sent but not kept.
  EXPECT_EQ(FlagsOf(o) & (KADUVOLFLAGS_FAVORITE | KADUVOLFLAGS_OVERDUE), 0u);  // computed, never stored
}

TEST_F(VolumeWrites, UpdateAnswersItsCodes) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  // CAPFULL fills CAP, whose capacity is 1. TORDL is bound for RDL and ATSCN for SCN. The two
  // LOCKED volumes sit under the locked customer and the locked media type.
  ASSERT_EQ(Add(Vol("CUST", "LTO", "REST").Rest("LIB", 1)), 0);
  ASSERT_EQ(Add(Vol("CUST", "LTO", "CAPFULL").Rest("CAP", 1)), 0);
  ASSERT_EQ(Add(Vol("CUST", "LTO", "TORDL").At(0, "RDL").At(1, "LIB", 2).At(2, "LIB", 2)), 0);
  ASSERT_EQ(Add(Vol("CUST", "LTO", "ATSCN").At(0, "SCN").At(1, "LIB", 3).At(2, "LIB", 3)), 0);
  ASSERT_EQ(Add(Vol("CUST", "LTO", "MOVELOCK").Rest("LIB", 4).Flags(KADUVOLFLAGS_MOVELOCK)), 0);
  ASSERT_EQ(Add(Vol("CUST", "LTO", "BOX").Rest("LIB", 5)), 0);
  ASSERT_EQ(Add(Vol("LOCK", "LTO", "LOCKED").Rest("LIB", 1)), 0);
  ASSERT_EQ(Add(Vol("CUST", "MLCK", "LOCKED").Rest("LIB", 1)), 0);
  struct Case {
    const char* psName;
    const char* psCustomer;
    const char* psMedia;
    const char* psSerial;
    std::function<void(Vol&)> edit;
    uint8_t nRC;
  };
  const std::vector<Case> aCases = {
      {"nothing changed", "CUST", "LTO", "REST", [](Vol&) {}, 17},
      {"an older stamp", "CUST", "LTO", "REST",
       [](Vol& v) {
         v.x.data.update.time.tv_sec = htole32(1);
         v.At(0, "VLT");
       },
       16},
      {"home without a home repository", "CUST", "LTO", "REST", [](Vol& v) { v.At(0, "HOME"); }, 102},
      {"next without a next repository", "CUST", "LTO", "REST", [](Vol& v) { v.At(0, "NEXT"); }, 64},
      {"official slot to 0", "CUST", "LTO", "REST", [](Vol& v) { v.At(0, "LIB", 0); }, 42},
      {"unknown official", "CUST", "LTO", "REST", [](Vol& v) { v.At(0, "NOPE"); }, 29},
      {"customer update lock", "LOCK", "LTO", "LOCKED", [](Vol& v) { v.At(0, "LIB", 2); }, 82},
      {"media update lock", "CUST", "MLCK", "LOCKED", [](Vol& v) { v.At(0, "LIB", 2); }, 82},
      {"move lock", "CUST", "LTO", "MOVELOCK", [](Vol& v) { v.At(0, "VLT"); }, 83},
      {"container flag set by hand", "CUST", "LTO", "BOX", [](Vol& v) { v.Flags(KADUVOLFLAGS_ISCONTAINER); }, 73},
      {"redirected away from a locked target", "CUST", "LTO", "TORDL", [](Vol& v) { v.At(0, "VLT"); }, 65},
      {"scan where the target needs a slot", "CUST", "LTO", "ATSCN", [](Vol& v) { v.At(2, "LIB", 9); }, 59},
      {"target full", "CUST", "LTO", "REST", [](Vol& v) { v.At(0, "CAP"); }, 113},
      {"target's serial filter", "CUST", "LTO", "REST", [](Vol& v) { v.At(0, "FLT"); }, 81},
      {"target with movement rules but no rule", "CUST", "LTO", "REST", [](Vol& v) { v.At(0, "SMN"); }, 46},
      {"intervention set: stored, and said", "CUST", "LTO", "BOX", [](Vol& v) { v.Flags(KADUVOLFLAGS_INTERVENTION); },
       58},
      {"a move starts", "CUST", "LTO", "REST", [](Vol& v) { v.At(0, "VLT"); }, 0},
  };
  // Each case reads afresh, so a refused one leaves nothing behind. The last case moves REST to
  // VLT. The intervention case stores its flag although it answers 58.
  for (const Case& o : aCases) {
    Vol v = Read(o.psCustomer, o.psMedia, o.psSerial);
    o.edit(v);
    EXPECT_EQ(Update(v), o.nRC) << o.psName;
  }
  // The two cases that store something are checked here.
  EXPECT_NE(FlagsOf(Get(*a_, Key("CUST", "LTO", "BOX"))) & KADUVOLFLAGS_INTERVENTION, 0u);
  EXPECT_EQ(Repo(Get(*a_, Key("CUST", "LTO", "REST")).location[0].co), "VLT");
}

TEST_F(VolumeWrites, UsersWithoutRightsAreRefused) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  // LOCKED carries the volume's own update lock. DATED sits in PST, which refuses past move dates.
  ASSERT_EQ(Add(Vol("CUST", "LTO", "LOCKED").Rest("LIB", 1).Flags(KADUVOLFLAGS_UPDATELOCK)), 0);
  ASSERT_EQ(Add(Vol("CUST", "LTO", "REST").Rest("LIB", 2)), 0);
  ASSERT_EQ(Add(Vol("CUST", "LTO", "DATED").Rest("PST", 2)), 0);
  auto pClerk = LogOn("clerk", kPassword);
  auto pConfirm = LogOn("confirm", kPassword);
  // The update lock holds for everyone but a privileged session that lifts it.
  Vol v = Read("CUST", "LTO", "LOCKED");
  v.At(0, "LIB", 7);
  EXPECT_EQ(Update(*pClerk, v), KADU10_SRVREP_UPDATELOCK);
  EXPECT_EQ(Update(v), KADU10_SRVREP_UPDATELOCK);
  // Clearing the flag in the same request lets the administrator through.
  v.Clear(KADUVOLFLAGS_UPDATELOCK);
  EXPECT_EQ(Update(v), 0);
  // A confirm-only user moves where a volume is, never where it goes.
  v = Read("CUST", "LTO", "REST");
  v.At(0, "VLT");
  EXPECT_EQ(Update(*pConfirm, v), KADU10_SRVREP_SECURITY_VIOLATION);
  // Read again, so only the actual and scanned locations and the quality flag change.
  v = Read("CUST", "LTO", "REST");
  v.At(1, "LIB", 8).At(2, "LIB", 8).Flags(KADUVOLFLAGS_QUALITYCHECK);
  EXPECT_EQ(Update(*pConfirm, v), 0);
  // Only an administrator moves a date backwards where that is refused.
  v = Read("CUST", "LTO", "DATED");
  v.Flags(KADUVOLFLAGS_USEMOVEDATE);
  v.x.data.dates.move = vtest::Date(2020, 1, 1);
  EXPECT_EQ(Update(*pClerk, v), KADU10_SRVREP_REPOSITORY_BACKWARDSMOVEDATE);
  EXPECT_EQ(Update(v), 0);
  // Read again after the administrator's update changed the stamp. A future date passes for the
  // clerk.
  v = Read("CUST", "LTO", "DATED");
  v.x.data.dates.move = vtest::Date(2099, 1, 1);
  EXPECT_EQ(Update(*pClerk, v), 0);
}

TEST_F(VolumeWrites, UpdateFollowsTheRepositoriesItGoesTo) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  // All start at LIB slot 1, which HOME's last location shows below. NEXTFROM starts in NXT, whose
  // next repository is VLT.
  for (const char* psSerial : {"HOME", "NEXT", "ATONCE", "FORWARD", "HOMESLOT", "ARRIVE", "SCRATCH"})
    ASSERT_EQ(Add(Vol("CUST", "LTO", psSerial).Rest("LIB", 1)), 0) << psSerial;
  ASSERT_EQ(Add(Vol("CUST", "LTO", "NEXTFROM").Rest("NXT", 1)), 0);
  const uint32_t tBefore = static_cast<uint32_t>(time(nullptr));

  Vol v = Read("CUST", "LTO", "HOME");
  // "HOME" as the official repository resolves to the volume's home repository, VLT.
  memcpy(v.x.data.homerepository, "VLT", 3);
  v.At(0, "HOME");
  ASSERT_EQ(Update(v), 0);
  KADUVOLS r = Get(*a_, Key("CUST", "LTO", "HOME"));
  EXPECT_EQ(Repo(r.location[0].co), "VLT");
  // The start of a move between repositories: its time, where it went from.
  EXPECT_GE(le32toh(r.dates.lastextmove), tBefore);
  EXPECT_EQ(Repo(r.lastlocation), "LIB");
  EXPECT_EQ(le32toh(r.lastlocation.slot), 1u);
  EXPECT_EQ(FlagsOf(r) & (KADUVOLFLAGS_MOVEREQ | KADUVOLFLAGS_ISOFFSITE), KADUVOLFLAGS_MOVEREQ);

  v = Read("CUST", "LTO", "NEXTFROM");
  // "NEXT" resolves through NXT, where the volume is, to VLT.
  v.At(0, "NEXT");
  ASSERT_EQ(Update(v), 0);
  EXPECT_EQ(Repo(Get(*a_, Key("CUST", "LTO", "NEXTFROM")).location[0].co), "VLT");

  // Arriving at once at an offsite repository: offsite by where it now is.
  v = Read("CUST", "LTO", "ATONCE");
  // ATO is offsite with send rule 1. All three locations become ATO, and the volume is offsite
  // with no move pending.
  v.At(0, "ATO", 3);
  EXPECT_EQ(Update(v), 0);
  r = Get(*a_, Key("CUST", "LTO", "ATONCE"));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Repo(r.location[i].co), "ATO") << i;
  EXPECT_EQ(FlagsOf(r) & (KADUVOLFLAGS_MOVEREQ | KADUVOLFLAGS_ISOFFSITE), KADUVOLFLAGS_ISOFFSITE);

  // Forwarded: the next repository's rules, not the forwarding one's.
  v = Read("CUST", "LTO", "FORWARD");
  // FWD forwards to VLT, so the stored slot is 0, not 5, and FWD's scratch rule is not applied.
  v.At(0, "FWD", 5);
  ASSERT_EQ(Update(v), 0);
  r = Get(*a_, Key("CUST", "LTO", "FORWARD"));
  EXPECT_EQ(Repo(r.location[0].co), "VLT");
  EXPECT_EQ(r.location[0].co.slot, 0u);
  EXPECT_EQ(FlagsOf(r) & KADUVOLFLAGS_SCRATCH, 0u);

  v = Read("CUST", "LTO", "SCRATCH");
  // SCR's own scratch rule sets the scratch flag.
  v.At(0, "SCR");
  ASSERT_EQ(Update(v), 0);
  EXPECT_NE(FlagsOf(Get(*a_, Key("CUST", "LTO", "SCRATCH"))) & KADUVOLFLAGS_SCRATCH, 0u);

  v = Read("CUST", "LTO", "HOMESLOT");
  // HSL's home-slot flag puts the volume at its home slot 42, not the slot sent, 0.
  v.x.data.homeslot = htole32(42);
  v.At(0, "HSL");
  ASSERT_EQ(Update(v), 0);
  EXPECT_EQ(le32toh(Get(*a_, Key("CUST", "LTO", "HOMESLOT")).location[0].co.slot), 42u);
}

TEST_F(VolumeWrites, ScannedOutVolumeArrivingElsewhereIsSentBack) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  ASSERT_EQ(Add(Vol("CUST", "LTO", "OUT").At(0, "VLT").At(1, "LIB", 1).At(2, "LIB", 1).Flags(KADUVOLFLAGS_SCANNEDOUT)),
            0);
  Vol v = Read("CUST", "LTO", "OUT");
  ASSERT_NE(FlagsOf(v.x.data) & KADUVOLFLAGS_SCANNEDOUT, 0u);
  // Arriving in DEAD rather than VLT answers with an intervention. The record checked below has
  // the official location back at LIB with no slot, actual and scanned at VLT, a failed audit
  // naming VLT, a pending move, and the intervention flag.
  v.Rest("DEAD", 6);
  EXPECT_EQ(Update(v), KADU10_SRVREP_INTERVENTION);
  const KADUVOLS r = Get(*a_, Key("CUST", "LTO", "OUT"));
  EXPECT_EQ(Repo(r.location[0].co), "LIB");
  EXPECT_EQ(Repo(r.location[1].co), "VLT");
  EXPECT_EQ(Repo(r.location[2].co), "VLT");
  EXPECT_EQ(r.location[0].co.slot, 0u);
  EXPECT_EQ(
      FlagsOf(r) & (KADUVOLFLAGS_FAILEDAUDIT | KADUVOLFLAGS_MOVEREQ | KADUVOLFLAGS_MOVEINT | KADUVOLFLAGS_INTERVENTION),
      KADUVOLFLAGS_FAILEDAUDIT | KADUVOLFLAGS_MOVEREQ | KADUVOLFLAGS_INTERVENTION);
  EXPECT_EQ(std::string(r.auditrepository, strnlen(r.auditrepository, 4)), "VLT");
  EXPECT_NE(r.lastfailedaudit, 0u);
}

TEST_F(VolumeWrites, DeleteAnswersItsCodes) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  // LIBVOL is in deletable LIB and DEADVOL in DEAD. LOCKED has the volume lock, and CUSTLOCK sits
  // under the locked customer.
  ASSERT_EQ(Add(Vol("CUST", "LTO", "DEL")), 0);  // in INIT: no repository record, allowed
  ASSERT_EQ(Add(Vol("CUST", "LTO", "LIBVOL").Rest("LIB", 1)), 0);
  ASSERT_EQ(Add(Vol("CUST", "LTO", "DEADVOL").Rest("DEAD", 1)), 0);
  ASSERT_EQ(Add(Vol("CUST", "LTO", "LOCKED").Rest("LIB", 2).Flags(KADUVOLFLAGS_UPDATELOCK)), 0);
  ASSERT_EQ(Add(Vol("LOCK", "LTO", "CUSTLOCK").Rest("LIB", 2)), 0);
  auto pClerk = LogOn("clerk", kPassword);
  struct Case {
    const char* psName;
    itest::Client* pClient;
    KADUVOLSKey k;
    uint8_t nRC;
  } aCases[] = {
      {"unknown customer", a_.get(), Key("NONE", "LTO", "DEL"), 2},
      {"unknown media", a_.get(), Key("CUST", "NONE", "DEL"), 3},
      {"unknown volume", a_.get(), Key("CUST", "LTO", "NOSUCH"), 4},
      {"repository keeps its volumes", a_.get(), Key("CUST", "LTO", "DEADVOL"), 66},
      {"volume update lock", a_.get(), Key("CUST", "LTO", "LOCKED"), 82},
      {"customer lock, no administrator", pClerk.get(), Key("LOCK", "LTO", "CUSTLOCK"), 82},
      {"customer lock, administrator", a_.get(), Key("LOCK", "LTO", "CUSTLOCK"), 0},
      {"in INIT", a_.get(), Key("CUST", "LTO", "DEL"), 0},
      {"deletable repository", pClerk.get(), Key("CUST", "LTO", "LIBVOL"), 0},
      {"gone", a_.get(), Key("CUST", "LTO", "LIBVOL"), 4},
  };
  // Cases run in order: the clerk deletes LIBVOL, which then answers 4. The customer lock stops
  // the clerk but not the administrator.
  for (const Case& o : aCases) EXPECT_EQ(Delete(*o.pClient, o.k), o.nRC) << o.psName;
}

TEST_F(VolumeWrites, RenameAnswersItsCodesAndMovesTheVolume) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  // TAKEN is the clash. INVLT sits in VLT, which only CUST has, so it cannot go to OTHR.
  ASSERT_EQ(Add(Vol("CUST", "LTO", "OLD").Rest("LIB", 1)), 0);
  ASSERT_EQ(Add(Vol("CUST", "LTO", "TAKEN").Rest("LIB", 2)), 0);
  ASSERT_EQ(Add(Vol("CUST", "LTO", "INVLT").Rest("VLT", 2)), 0);
  auto pNarrow = LogOn("narrow", kPassword);
  const KADUVOLSKey k = Key("CUST", "LTO", "OLD");
  struct Case {
    const char* psName;
    itest::Client* pClient;
    KADUVOLSKey o, n;
    uint8_t nRC;
  } aCases[] = {
      {"same key", a_.get(), k, k, 111},
      {"existing key", a_.get(), k, Key("CUST", "LTO", "TAKEN"), 111},
      {"no alter on the new customer", pNarrow.get(), k, Key("OTHR", "LTO", "OLD"), 40},
      {"unknown new customer", a_.get(), k, Key("NONE", "LTO", "OLD"), 2},
      {"unknown new media", a_.get(), k, Key("CUST", "NONE", "OLD"), 3},
      {"unknown volume", a_.get(), Key("CUST", "LTO", "NOSUCH"), Key("CUST", "LTO", "NEW"), 4},
      {"repository unknown to the new customer", a_.get(), Key("CUST", "LTO", "INVLT"), Key("OTHR", "LTO", "INVLT"),
       29},
      {"serial refused by the key rule", a_.get(), k, Key("CUST", "LTO", "BAD-"), 37},
  };
  // Every case is refused, so OLD is still there afterwards.
  for (const Case& o : aCases) EXPECT_EQ(Rename(*o.pClient, o.o, o.n), o.nRC) << o.psName;
  const KADUVOLS oBefore = Get(*a_, k);
  // narrow may rename within CUST. The new record carries narrow's stamp and the same locations.
  ASSERT_EQ(Rename(*pNarrow, k, Key("CUST", "LTO", "NEW")), 0);
  KADUVOLS r{};
  EXPECT_EQ(Get(*a_, k, &r), KADU10_SRVREP_UNKNOWN_VOLUMEID);
  r = Get(*a_, Key("CUST", "LTO", "NEW"));
  EXPECT_EQ(std::string(r.update.userid, strnlen(r.update.userid, 16)), "narrow");
  EXPECT_EQ(memcmp(r.location, oBefore.location, sizeof(r.location)), 0);
  // OTHR has a LIB repository, so it takes a volume at LIB slot 1.
  ASSERT_EQ(Rename(*a_, Key("CUST", "LTO", "NEW"), Key("OTHR", "LTO", "NEW")), 0);
}

TEST_F(VolumeWrites, MisscanAnswersItsCodes) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  struct Case {
    KADUVOLSKey k;
    uint8_t nRC;
  } aCases[] = {{Key("NONE", "LTO", "V"), 2},
                {Key("CUST", "NONE", "V"), 3},
                {Key("CUST", "LTO", ""), 4},
                {Key("CUST", "LTO", "MISSING"), 0}};
  // An empty serial answers 4, while an unknown non-empty one answers 0.
  for (const Case& o : aCases)
    EXPECT_EQ(RC(a_->Send(KADU10_SRVREQ_MISSCANVOLUME, &o.k, sizeof(o.k))), o.nRC)
        << std::string(o.k.volumeID, strnlen(o.k.volumeID, 10));
}

TEST_F(VolumeWrites, JournalRecordsCarryTheRequestsSessionWords) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  // The journal's transaction word must equal the request numbers noted on the right.
  auto c = LogOn("clerk", kPassword);  // request 1 of its connection
  const KADUVOLSKey k = Key("CUST", "LTO", "JRN");
  ASSERT_EQ(Add(*c, Vol("CUST", "LTO", "JRN").Rest("LIB", 1)), 0);  // 2
  Vol v("CUST", "LTO", "JRN");
  ASSERT_EQ(Get(*c, k, &v.x.data), 0);  // 3
  v.At(0, "VLT").At(2, "LIB", 9);
  ASSERT_EQ(Update(*c, v), 0);  // 4: official and scanned change
  const KADUVOLSKey n = Key("CUST", "LTO", "JRN2");
  ASSERT_EQ(Rename(*c, k, n), 0);  // 5
  // Read on the administrator's connection, so the clerk's numbering is not disturbed.
  const KADUVOLS oLast = Get(*a_, n);
  ASSERT_EQ(Delete(*c, n), 0);  // 6
  // Both connections and the server are closed before the journal is read from the home.
  c.reset();
  a_.reset();
  ASSERT_TRUE(p_->Terminate());
  p_.reset();
  std::vector<std::pair<uint16_t, Bytes>> aVolume;
  for (auto& o : itest::Journal(oHome_.Home()))
    if (o.first == KADU10_STATTYPE_VOLADD || o.first == KADU10_STATTYPE_VOLMOVE ||
        o.first == KADU10_STATTYPE_VOLRENAME || o.first == KADU10_STATTYPE_VOLDEL)
      aVolume.push_back(o);
  // One add, two moves, one rename and one delete. Request 3, a GETVOLUME, journals nothing.
  ASSERT_EQ(aVolume.size(), 5u);
  KADUSESSIONID oSession{};
  // The first record's session words are the base; only the request number differs between
  // records.
  memcpy(&oSession, aVolume[0].second.data(), sizeof(oSession));
  auto Session = [&](uint32_t nRequest) {
    KADUSESSIONID o = oSession;
    o.transaction = htole32(nRequest);
    return o;
  };
  EXPECT_EQ(le32toh(oSession.transaction), 2u);
  KADU10STATVOLUME oAdd{};
  oAdd.session = Session(2);
  oAdd.key = k;
  oAdd.actual = Vol("", "", "").Rest("LIB", 1).x.data.location[1].co;
  EXPECT_EQ(aVolume[0], std::make_pair(uint16_t{KADU10_STATTYPE_VOLADD}, BytesOf(oAdd)));
  // There is one move per changed location, official (0) then scanned (2). Each move names LIB 1
  // as the old coordinate and VLT or LIB 9 as the new. The move date, container and flags are the
  // final record's, with the computed flags masked.
  for (int i = 0; i < 2; ++i) {
    KADU10STATVOLMOVE oMove{};
    oMove.session = Session(4);
    oMove.key = k;
    oMove.location = static_cast<uint8_t>(i == 0 ? 0 : 2);
    oMove.previous = Vol("", "", "").Rest("LIB", 1).x.data.location[0].co;
    oMove.current = i == 0 ? Vol("", "", "").At(0, "VLT").x.data.location[0].co
                           : Vol("", "", "").At(0, "LIB", 9).x.data.location[0].co;
    oMove.move = oLast.dates.move;
    oMove.containerno = oLast.containerno;
    oMove.flags = oLast.flags.nWord & htole32(~KADUVOLFLAGS_COMPUTED);
    EXPECT_EQ(aVolume[1 + i], std::make_pair(uint16_t{KADU10_STATTYPE_VOLMOVE}, BytesOf(oMove))) << i;
  }
  KADU10STATVOLRENAME oRename{};
  oRename.session = Session(5);
  oRename.oldkey = k;
  oRename.newkey = n;
  EXPECT_EQ(aVolume[3], std::make_pair(uint16_t{KADU10_STATTYPE_VOLRENAME}, BytesOf(oRename)));
  KADU10STATVOLUME oDelete{};
  oDelete.session = Session(6);
  oDelete.key = n;
  // The delete names the actual location, which no request changed from LIB 1.
  oDelete.actual = oLast.location[1].co;
  EXPECT_EQ(aVolume[4], std::make_pair(uint16_t{KADU10_STATTYPE_VOLDEL}, BytesOf(oDelete)));
}

// Many connections of one user from one address logging on, adding a few
// volumes and hanging up, over and over: the bookkeeping writes of their
// logons and logoffs (the address's connection log, the user's password
// record, the journal's records) take turns with one another and with the
// volume writes, so that no call waits out the environment's short lock
// time-out and pauses 100 ms or more.
TEST_F(VolumeWrites, ABurstOfLogonsBesideVolumeWritesMeetsNoLockTimeOut) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  // Up to 24 × 25 logons with three adds each, cut off after four seconds.
  constexpr int kConnections = 24;
  constexpr int kRounds = 25;
  const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  std::atomic<int> nAdded{0}, nFailed{0};
  std::vector<std::thread> aThreads;
  for (int t = 0; t < kConnections; ++t)
    aThreads.emplace_back([&, t] {
      for (int r = 0; r < kRounds && std::chrono::steady_clock::now() < tEnd; ++r) {
        itest::Client c(nPort_);
        if (!c.Connected() || c.Logon(itest::LogonRequest(KADUUSER_BRINDLECOT, itest::kAdminPassword)) != 0) {
          ++nFailed;
          continue;
        }
        for (int n = 0; n < 3; ++n) {
          char sSerial[32];
          // The serial is unique per thread, round and add: t 3, r 12, n 1 gives "B03R12N1".
          snprintf(sSerial, sizeof(sSerial), "B%02dR%02dN%d", t, r, n);
          if (Add(c, Vol("CUST", "LTO", sSerial)) == 0)
            ++nAdded;
          else
            ++nFailed;
        }
      }
    });
  for (std::thread& o : aThreads) o.join();
  EXPECT_EQ(nFailed.load(), 0);
  // More than 72 adds means more than one round's worth for the connections.
  EXPECT_GT(nAdded.load(), kConnections * 3);
  const std::string sErrors = itest::ReadFile(oHome_.Home() + "/$DB_Err.txt");
  size_t nRetries = 0;
  // Any retry the database logged after a deadlock counts. The search steps one past each hit.
  for (size_t n = sErrors.find("Retrying after deadlock"); n != std::string::npos;
       n = sErrors.find("Retrying after deadlock", n + 1))
    ++nRetries;
  EXPECT_EQ(nRetries, 0u) << nAdded.load() << " volumes added";
}

// GETVOLUME shares the serialising lock with other GETVOLUMEs and never with
// a write: readers beside writers of the same volumes are all answered, each
// with a whole record (two fields every update sets alike), and writes go on.
TEST_F(VolumeWrites, GetVolumesBesideWritesOfTheSameVolumesSeeWholeRecords) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  constexpr int kVolumes = 4, kReaders = 6, kWriters = 2, kWrites = 24;
  for (int i = 0; i < kVolumes; ++i) ASSERT_EQ(Add(Vol("CUST", "LTO", ("S" + std::to_string(i)).c_str())), 0);
  std::vector<std::unique_ptr<itest::Client>> aClients;
  for (int i = 0; i < kReaders + kWriters; ++i) aClients.push_back(Admin());
  // Each writer makes its writes; the readers read until the writers are done.
  std::atomic<int> nRead{0}, nWritten{0}, nAdded{0}, nBad{0}, nWritersDone{0};
  std::atomic<int> nFirstBad{-1};
  // Only the first bad code is kept, since the exchange succeeds only while nFirstBad is -1; every
  // bad result is counted.
  auto Bad = [&](int nWhat) {
    int nNone = -1;
    nFirstBad.compare_exchange_strong(nNone, nWhat);
    ++nBad;
  };
  const auto tGiveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::vector<std::thread> aThreads;
  for (int t = 0; t < kReaders; ++t)
    aThreads.emplace_back([&, t] {
      itest::Client& c = *aClients[static_cast<size_t>(t)];
      // Readers cycle through the four volumes until both writers finish or 60 seconds pass. A
      // record whose two fields differ was read half updated.
      for (int n = 0; nWritersDone < kWriters && std::chrono::steady_clock::now() < tGiveUp; ++n) {
        const Vol v("CUST", "LTO", ("S" + std::to_string((t + n) % kVolumes)).c_str());
        KADUVOLS r{};
        const uint8_t nRC = vtest::VolumeServer::Get(c, v.x.key, &r);
        if (nRC != 0)
          Bad(nRC);
        else if (r.lastmount != r.lastwrite)
          Bad(1000);
        else
          ++nRead;
      }
    });
  for (int t = 0; t < kWriters; ++t)
    aThreads.emplace_back([&, t] {
      itest::Client& c = *aClients[static_cast<size_t>(kReaders + t)];
      for (uint32_t n = 1; n <= kWrites && std::chrono::steady_clock::now() < tGiveUp; ++n) {
        // Each writer its own volumes: an update of another's would meet its stamp.
        Vol v("CUST", "LTO", ("S" + std::to_string(t + kWriters * (n % (kVolumes / kWriters)))).c_str());
        if (const uint8_t nRC = vtest::VolumeServer::Get(c, v.x.key, &v.x.data); nRC != 0) {
          Bad(nRC);
          continue;
        }
        // One update sets both fields to the same value, so any whole record has them equal.
        v.x.data.lastmount = v.x.data.lastwrite = htole32(n);
        if (const uint8_t nRC = Update(c, v); nRC == 0)
          ++nWritten;
        else
          Bad(2000 + nRC);
        // Adds at n 1, 9 and 17: three per writer, six in all.
        if (n % 8 == 1 && Add(c, Vol("CUST", "LTO", ("W" + std::to_string(t) + "N" + std::to_string(n)).c_str())) == 0)
          ++nAdded;
      }
      ++nWritersDone;
    });
  for (std::thread& o : aThreads) o.join();
  EXPECT_EQ(nBad.load(), 0) << "first: " << nFirstBad.load()
                            << " (1000: a record half written, 2000 + an update's code)";
  EXPECT_GT(nRead.load(), kReaders);
  EXPECT_EQ(nWritten.load(), kWriters * kWrites);
  EXPECT_EQ(nAdded.load(), kWriters * kWrites / 8);
  const KADUVOLS r = Get(*a_, Vol("CUST", "LTO", "S1").x.key);
  // S1 is writer 1's, so a non-zero field shows its updates were stored.
  EXPECT_NE(r.lastmount, 0u) << "no update was stored";
}

}  // namespace
