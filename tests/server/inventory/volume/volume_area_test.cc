// The volume area's look-ups, counts, day figures and rewrites over the
// fixture.
#include <gtest/gtest.h>

#include <ctime>
#include <functional>

#include "QEL/QELArray.h"
#include "kadu10/KADU10Codes.h"
#include "server/inventory/volume/volume_fixture.h"
#include "server/volume_check.h"

namespace {

// Each test starts from a fresh VolumeHome seeded with the fixture volumes. m_ keeps those volumes
// by name, so a test can change one and write it back with Put.
class VolumeAreaTest : public ::testing::Test {
 protected:
  // Seed fails the test on any Put that does not return 0, so every later expectation can count on
  // all fixture volumes being stored.
  void SetUp() override { m_ = volumefixture::Seed(&oHome_); }
  // Every control method takes the control itself as its first argument, as in v()->validate(v(),
  // ...).
  KADU10VOLUME_CONTROL* v() { return oHome_.volumes(); }

  VolumeHome oHome_;
  // These are copies of what was written: changing an entry changes nothing stored until it is
  // passed to oHome_.Put again.
  std::map<std::string, TestVolume> m_;
};

TEST_F(VolumeAreaTest, ValidateAnswersFourThroughTheSession) {
  KADUVOLS r;
  // With no session, a known serial returns 0 and fills r from the "rest" volume, whose
  // Rest("LIB", 1) shows up as location[1] in LIB.
  EXPECT_EQ(v()->validate(v(), nullptr, "CUST", "LTO", "A00001L7", &r), 0);
  EXPECT_EQ(std::memcmp(r.location[1].co.repositoryID, "LIB", 3), 0);
  auto pSession = TestSession::Make(oHome_.home().core());
  // With a session, an unknown serial returns DB_NOTFOUND, and the session's rc carries the
  // unknown-volume reply rather than the return value.
  EXPECT_EQ(v()->validate(v(), pSession->session(), "CUST", "LTO", "NOSUCH", &r), DB_NOTFOUND);
  EXPECT_EQ(pSession->rc(), KADU10_SRVREP_UNKNOWN_VOLUMEID);
}

// Relaxed look-up by the first six characters. "C12345" matches only C12345L7, so it returns 0 and
// the full serial is written back into the key. "A00001" matches both A00001L7 and A00001L8.
// B0000001 is never indexed. Five or seven characters find nothing. A failed look-up leaves the
// key as given.
TEST_F(VolumeAreaTest, ValidateRelaxedNeedsExactlySixCharactersAndOneMatch) {
  struct Case {
    const char* psSerial;
    int nResult;
    const char* psFound;
  } aCases[] = {
      {"C1234", DB_NOTFOUND, "C1234"},
      {"C12345", 0, "C12345L7"},
      {"C12345L", DB_NOTFOUND, "C12345L"},
      {"A00001", DB_NOTFOUND, "A00001"},  // A00001L7 and A00001L8
      {"B00000", DB_NOTFOUND, "B00000"},  // B0000001 has no media generation
  };
  for (const Case& c : aCases) {
    TestVolume o("CUST", "LTO", c.psSerial);
    KADUVOLS r;
    // validaterelaxed rewrites o.key.volumeID in place, and the next check reads that rewritten
    // serial.
    EXPECT_EQ(v()->validaterelaxed(v(), &o.key, &r), c.nResult) << c.psSerial;
    // strnlen caps the read at 10 bytes, so a serial that fills the field without a terminator
    // still gives a bounded string.
    EXPECT_EQ(std::string(o.key.volumeID, strnlen(o.key.volumeID, 10)), c.psFound);
    if (c.nResult == 0) {
      // Slot 15 is the one the fixture gives C12345L7 ("unique-6"), which proves the right record
      // was returned.
      EXPECT_EQ(r.location[1].co.slot, 15u);
    }
  }
}

// getgeneric searches by customer and serial across media. A00001L7 exists for CUST under both DLT
// and LTO, so the first key in order (DLT) comes back with the duplicate reply. An unknown serial
// or an unknown customer both give the unknown-volume reply.
TEST_F(VolumeAreaTest, GetGenericGivesTheFirstKeyAndFlagsDuplicates) {
  KADUVOLSKey k;
  EXPECT_EQ(v()->getgeneric(v(), "CUST", "A00001L7", &k), KADU10_SRVREP_VOLUME_CUSTOMER_DUP);
  EXPECT_EQ(std::memcmp(k.mediaID, "DLT", 4), 0) << "DLT sorts before LTO";
  EXPECT_EQ(std::memcmp(k.volumeID, "A00001L7", 8), 0);
  EXPECT_EQ(v()->getgeneric(v(), "CUST", "C12345L7", &k), KADU10_SRVREP_OK);
  EXPECT_EQ(std::memcmp(k.mediaID, "LTO", 4), 0);
  EXPECT_EQ(v()->getgeneric(v(), "CUST", "NOSUCH", &k), KADU10_SRVREP_UNKNOWN_VOLUMEID);
  EXPECT_EQ(v()->getgeneric(v(), "NONE", "A00001L7", &k), KADU10_SRVREP_UNKNOWN_VOLUMEID);
}

TEST_F(VolumeAreaTest, Counts) {
  // Starting at 99 shows that a successful count writes 0 into the reply.
  uint32_t nReply = 99;
  // The fixture has 20 volumes. CUST owns all of them except "other-customer", so countcustomer
  // expects 19.
  EXPECT_EQ(v()->count(v(), &nReply), static_cast<uint32_t>(m_.size()));
  EXPECT_EQ(nReply, 0u);
  EXPECT_EQ(v()->countcustomer(v(), "CUST", &nReply), m_.size() - 1);
  EXPECT_EQ(v()->countcustomer(v(), "NONE", &nReply), 0u);
  EXPECT_EQ(nReply, 0u) << "none is no failure";
  // The DLT volumes under CUST are "offsite-dlt" and "other-media".
  EXPECT_EQ(v()->countmedia(v(), "CUST", "DLT", nullptr), 2u);
  // The LTO volumes in VLT are "offsite" and "offsite-never". The moving volumes count under LIB,
  // their location[1].
  EXPECT_EQ(v()->countrepository(v(), "CUST", "LTO", "VLT", nullptr), 2u);
  // The scratch volumes in LIB are "scratch" and "scratch-moving". The latter counts because its
  // location[1] is LIB.
  EXPECT_EQ(v()->countrepositoryscratch(v(), "CUST", "LTO", "LIB", nullptr), 2u);
  // A00001L7 is stored for CUST/LTO, CUST/DLT and OTHR/LTO, making 3 across all customers. Only
  // the first two belong to CUST.
  EXPECT_EQ(v()->countglobalduplicates(v(), "A00001L7", nullptr), 3u);
  EXPECT_EQ(v()->countcustomerduplicates(v(), "CUST", "A00001L7", nullptr), 2u);
  // Repositories belong to a media type: LIB and VLT of LTO, and of DLT.
  EXPECT_EQ(v()->countrepositoriesused(v(), "CUST", nullptr, nullptr), 4u);
  // Under CUST, DLT uses VLT ("offsite-dlt") and LIB ("other-media"). OTHR uses only LIB.
  EXPECT_EQ(v()->countrepositoriesused(v(), "CUST", "DLT", nullptr), 2u);
  EXPECT_EQ(v()->countrepositoriesused(v(), "OTHR", "LTO", nullptr), 1u);
  EXPECT_EQ(v()->countrepositoryincoming(v(), "CUST", "LTO", "VLT", &nReply), 2u);  // movext, scratch-moving
  EXPECT_EQ(v()->countrepositoryincoming(v(), "CUST", "LTO", "LIB", nullptr), 0u);  // moveint stays out
  // Starting at 99 shows the scanned-out counter is cleared before it is filled.
  uint32_t nScannedOut = 99;
  // Outgoing from LIB are "movext" and "scratch-moving", the same two that are incoming to VLT.
  // Neither is flagged scanned out yet.
  EXPECT_EQ(v()->countrepositoryoutgoing(v(), "CUST", "LTO", "LIB", &nScannedOut, nullptr), 2u);
  EXPECT_EQ(nScannedOut, 0u);
  TestVolume& o = m_.at("movext");
  // The flag only counts once the changed copy is written back with Put.
  o.Flags(KADUVOLFLAGS_SCANNEDOUT);
  ASSERT_EQ(oHome_.Put(o), 0);
  EXPECT_EQ(v()->countrepositoryoutgoing(v(), "CUST", "LTO", "LIB", &nScannedOut, &nReply), 2u);
  EXPECT_EQ(nScannedOut, 1u);
  // The highest slot among CUST/LTO volumes in LIB is 16, from "scratch-moving". A repository with
  // no volumes gives 0.
  EXPECT_EQ(v()->getrepositorymaxslot(v(), "CUST", "LTO", "LIB"), 16u);
  EXPECT_EQ(v()->getrepositorymaxslot(v(), "CUST", "LTO", "NONE"), 0u);
}

// Each row pairs a count with the index handle it reads. Outgoing shares pIncoming with incoming,
// "used" reads pRepository and the plain count reads pCustomer. Nulling a handle must turn its
// count into 0 with the cursor-failure reply.
TEST_F(VolumeAreaTest, ACountThatCannotOpenItsCursorSaysSo) {
  struct Case {
    const char* psName;
    DB** ppIndex;
    std::function<uint32_t(uint32_t*)> count;
  };
  // The lambdas capture p by reference, so every call sees the handle as it is at that moment,
  // nulled or restored.
  KADU10VOLUME_CONTROL* p = v();
  const Case aCases[] = {
      {"customer", &p->pCustomer, [&](uint32_t* pn) { return p->countcustomer(p, "CUST", pn); }},
      {"media", &p->pMedia, [&](uint32_t* pn) { return p->countmedia(p, "CUST", "LTO", pn); }},
      {"repository", &p->pRepository, [&](uint32_t* pn) { return p->countrepository(p, "CUST", "LTO", "LIB", pn); }},
      {"scratch", &p->pScratch,
       [&](uint32_t* pn) { return p->countrepositoryscratch(p, "CUST", "LTO", "LIB", pn); }},
      {"incoming", &p->pIncoming,
       [&](uint32_t* pn) { return p->countrepositoryincoming(p, "CUST", "LTO", "VLT", pn); }},
      {"outgoing", &p->pIncoming,
       [&](uint32_t* pn) { return p->countrepositoryoutgoing(p, "CUST", "LTO", "LIB", nullptr, pn); }},
      {"global", &p->pDupGlobal, [&](uint32_t* pn) { return p->countglobalduplicates(p, "A00001L7", pn); }},
      {"customer dups", &p->pDupCustomer,
       [&](uint32_t* pn) { return p->countcustomerduplicates(p, "CUST", "A00001L7", pn); }},
      {"used", &p->pRepository, [&](uint32_t* pn) { return p->countrepositoriesused(p, "CUST", nullptr, pn); }},
      {"count", &p->pCustomer, [&](uint32_t* pn) { return p->count(p, pn); }},
  };
  for (const Case& c : aCases) {
    // The handle is kept and put back after the failing call, because later rows share the same
    // handles (pIncoming, pRepository, pCustomer).
    DB* pKept = *c.ppIndex;
    *c.ppIndex = nullptr;  // no cursor can be had
    uint32_t nReply = 0;
    EXPECT_EQ(c.count(&nReply), 0u) << c.psName;
    EXPECT_EQ(nReply, KADU10_SRVREP_DB_CURSOR_FAILED) << c.psName;
    *c.ppIndex = pKept;
    // nReply still holds the failure code here, so seeing 0 proves a successful count clears it. A
    // positive count proves the restored handle works.
    EXPECT_GT(c.count(&nReply), 0u) << c.psName;
    EXPECT_EQ(nReply, 0u) << c.psName;
  }
  DB* pKept = p->pDupCustomer;
  p->pDupCustomer = nullptr;
  KADUVOLSKey k;
  // getgeneric reads pDupCustomer, so without it the failure comes back as its return value.
  EXPECT_EQ(p->getgeneric(p, "CUST", "A00001L7", &k), KADU10_SRVREP_DB_CURSOR_FAILED);
  p->pDupCustomer = pKept;
  pKept = p->pOffsiteTime;
  p->pOffsiteTime = nullptr;
  // Without the offsite-day index the day count is 0, not KADU10VOLUME_NODAYS.
  EXPECT_EQ(p->getdayssincelastoffsite(p, "CUST", "LTO"), 0u);
  p->pOffsiteTime = pKept;
}

TEST_F(VolumeAreaTest, CountFlagsLeavesAScratchOnlyVolumeOut) {
  uint32_t n[6];
  // countflags returns 0 on success and fills six separate counters. "scratch", flagged only
  // scratch, adds to none of them.
  ASSERT_EQ(v()->countflags(v(), oHome_.repositories(), "CUST", "LTO", &n[0], &n[1], &n[2], &n[3], &n[4], &n[5]), 0);
  // moving: moveint, movext, scratch-moving; status: one each of the others.
  const uint32_t aWant[6] = {3, 1, 1, 1, 0, 1};
  // The fifth counter, which the overdue test reads, stays 0 because no move has a threshold yet.
  // The other single 1s all come from the "status" volume.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(n[i], aWant[i]) << i;
  // A customer with no flagged volumes still succeeds, with every counter cleared.
  ASSERT_EQ(v()->countflags(v(), oHome_.repositories(), "OTHR", nullptr, &n[0], &n[1], &n[2], &n[3], &n[4], &n[5]),
            0);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(n[i], 0u) << i;
}

TEST_F(VolumeAreaTest, OverdueUsesTheVolumesOwnThresholdWhileTheRepositoryIsUnknown) {
  TestVolume& o = m_.at("movext");
  // The external move is set one hour (3600 s) back.
  o.rec.dates.lastextmove = static_cast<uint32_t>(time(nullptr)) - 3600;
  ASSERT_EQ(oHome_.Put(o), 0);
  uint32_t n[6];
  // The lambda reruns countflags over every CUST media type and returns the fifth counter, the
  // overdue one.
  auto Overdue = [&] {
    EXPECT_EQ(v()->countflags(v(), oHome_.repositories(), "CUST", nullptr, &n[0], &n[1], &n[2], &n[3], &n[4], &n[5]),
              0);
    return n[4];
  };
  // Without an override the threshold is 0, and a threshold of 0 makes nothing overdue.
  EXPECT_EQ(v()->getoverduethreshold(v(), oHome_.repositories(), "CUST", "LTO", &o.rec), 0);
  EXPECT_EQ(Overdue(), 0u);
  o.rec.movethresholdoverride = 30;
  ASSERT_EQ(oHome_.Put(o), 0);
  // The override becomes the threshold. The hour-old move is past 30 but, at 120 below, no longer
  // overdue.
  EXPECT_EQ(v()->getoverduethreshold(v(), oHome_.repositories(), "CUST", "LTO", &o.rec), 30);
  EXPECT_EQ(Overdue(), 1u);
  o.rec.movethresholdoverride = 120;
  ASSERT_EQ(oHome_.Put(o), 0);
  EXPECT_EQ(Overdue(), 0u);
  // "rest" has no move in progress, so its threshold is 0 whatever the repository.
  EXPECT_EQ(v()->getoverduethreshold(v(), oHome_.repositories(), "CUST", "LTO", &m_.at("rest").rec), 0)
      << "not moving";
}

TEST_F(VolumeAreaTest, DaysSinceTheLastOffsiteMoveAndSync) {
  // This is a day number: seconds since the epoch divided by 86400, as the stored move times are
  // built.
  const uint32_t nToday = static_cast<uint32_t>(time(nullptr) / volumefixture::kDay);
  const uint32_t nOld = volumefixture::kOldDay;
  // OFF001 moved on day kOldDay, so the answer is nToday - kOldDay. MOVED1's move is ignored
  // because it is not offsite.
  EXPECT_EQ(v()->getdayssincelastoffsite(v(), "CUST", "LTO"), nToday - nOld);
  // OFF002 moved on day kOldDay + 3. With no media given, this newer day wins over LTO's.
  EXPECT_EQ(v()->getdayssincelastoffsite(v(), "CUST", "DLT"), nToday - nOld - 3);
  EXPECT_EQ(v()->getdayssincelastoffsite(v(), "CUST", nullptr), nToday - nOld - 3) << "newest over every type";
  // OTHR has no offsite volume and XXX has no volumes, so both give KADU10VOLUME_NODAYS.
  EXPECT_EQ(v()->getdayssincelastoffsite(v(), "OTHR", nullptr), KADU10VOLUME_NODAYS);
  EXPECT_EQ(v()->getdayssincelastoffsite(v(), "CUST", "XXX"), KADU10VOLUME_NODAYS);
  // SYNC01 last synced on day kOldDay + 1. No DLT volume has ever synced.
  EXPECT_EQ(v()->getdayssincelastsync(v(), "CUST", ""), nToday - nOld - 1);
  EXPECT_EQ(v()->getdayssincelastsync(v(), "CUST", "DLT"), KADU10VOLUME_NODAYS);
  TestVolume o("OTHR", "ZZZ", "TODAY1");
  o.Rest("VLT", 1).Flags(KADUVOLFLAGS_ISOFFSITE);
  // A move at the current time gives 0 days, both for the new media type and over all types.
  o.rec.dates.lastextmove = static_cast<uint32_t>(time(nullptr));
  ASSERT_EQ(oHome_.Put(o), 0);
  EXPECT_EQ(v()->getdayssincelastoffsite(v(), "OTHR", nullptr), 0u);
  EXPECT_EQ(v()->getdayssincelastoffsite(v(), "OTHR", "ZZZ"), 0u);
}

TEST_F(VolumeAreaTest, ResetOffsiteFlagTouchesConfirmedVolumesOnly) {
  // In LIB: confirmed ones, and one whose last scan was elsewhere.
  TestVolume o("CUST", "LTO", "UNCONF");
  // Slot 30 in LIB, but location 2 points at OUT with slot 1. The assert on the next line checks
  // this leaves the volume unconfirmed.
  o.Rest("LIB", 30).At(2, "OUT", 1);
  ASSERT_EQ(oHome_.Put(o), 0);
  ASSERT_EQ(o.flags() & KADUVOLFLAGS_CONFIRMED, 0u);
  // Every LTO volume in LIB except UNCONF counts as confirmed, so subtracting one gives the number
  // the reset must touch.
  const uint32_t nConfirmed = v()->countrepository(v(), "CUST", "LTO", "LIB", nullptr) - 1;
  // A value of 1 sets the offsite flag on each confirmed volume and returns how many changed. None
  // had it before, so all of them are counted.
  EXPECT_EQ(v()->resetoffsiteflag(v(), "CUST", "LTO", "LIB", 1, nullptr), nConfirmed);
  // Stored flags are little-endian, hence the htole32 mask.
  EXPECT_EQ(oHome_.Get(o).flags.nWord & htole32(KADUVOLFLAGS_ISOFFSITE), 0u);
  EXPECT_NE(oHome_.Get(m_.at("rest")).flags.nWord & htole32(KADUVOLFLAGS_ISOFFSITE), 0u);
  // A repeat with 1 changes nothing, and returns 0. Resetting to 0 then clears the same volumes,
  // and Check confirms the offsite-day index followed every rewrite.
  EXPECT_EQ(v()->resetoffsiteflag(v(), "CUST", "LTO", "LIB", 1, nullptr), 0u) << "nothing left to change";
  EXPECT_EQ(v()->resetoffsiteflag(v(), "CUST", "LTO", "LIB", 0, nullptr), nConfirmed);
  EXPECT_EQ(volumecheck::Check(v()), "");
}

TEST_F(VolumeAreaTest, ListZoneSlotsAppendsEachVolumeOfTheSlot) {
  TestVolume o("CUST", "LTO", "TWIN01");
  // "other-customer" and "other-media" also use slot 1 in LIB, but under other customer or media
  // keys, so they stay out.
  o.Rest("LIB", 1);  // shares slot 1 with "rest"
  ASSERT_EQ(oHome_.Put(o), 0);
  QELARRAY_CONTROL oArray;
  // Init returns 1 on success. The array holds KADUZONESLOTITEM entries.
  ASSERT_EQ(QELArray_Init(&oArray, sizeof(KADUZONESLOTITEM), 4, 4, 0, 4), 1);
  DBC* pCursor = nullptr;
  // The caller opens the slot cursor and reuses it for both calls. It is closed before the array
  // is read.
  ASSERT_EQ(v()->pSlot->cursor(v()->pSlot, nullptr, &pCursor, 0), 0);
  KADUZONESLOTITEM oItem{};
  std::memcpy(oItem.customerID, "CUST", 4);
  std::memcpy(oItem.mediaID, "LTO", 3);
  std::memcpy(oItem.repositoryID, "LIB", 3);
  oItem.slot = 1;
  // listzoneslots returns how many items it appended. The slot key ends in the volume key, so
  // A00001L7 comes before TWIN01. An empty slot appends nothing.
  EXPECT_EQ(v()->listzoneslots(v(), pCursor, &oItem, &oArray), 2u);
  oItem.slot = 999;
  EXPECT_EQ(v()->listzoneslots(v(), pCursor, &oItem, &oArray), 0u);
  pCursor->close(pCursor);
  ASSERT_EQ(oArray.oAttr.nUsed, 2u);
  auto* aItems = static_cast<KADUZONESLOTITEM*>(oArray.pArray);
  EXPECT_EQ(std::string(aItems[0].volumeID, 8), "A00001L7");
  // count numbers the items of the slot 1 and 2 in order. flags is copied from the stored record.
  EXPECT_EQ(aItems[0].count, 1);
  EXPECT_EQ(std::string(aItems[1].volumeID, 6), "TWIN01");
  EXPECT_EQ(aItems[1].count, 2);
  EXPECT_EQ(aItems[1].flags.nWord, oHome_.Get(o).flags.nWord);
  // The array is released through its own term.
  oArray.term(&oArray);
}

TEST_F(VolumeAreaTest, GetLastMountFindsTheFirstRecordOfTheIdentifier) {
  ASSERT_EQ(oHome_.PutUsage(5, 2, "DRV52"), 0);
  // Identifier 5 gets two records, stored second-first. getlastmount returns the one with sequence
  // 1, which sorts first.
  ASSERT_EQ(oHome_.PutUsage(5, 1, "DRV51"), 0);
  ASSERT_EQ(oHome_.PutUsage(6, 0, "DRV60"), 0);
  uint8_t aRecord[KADU10VOLUME_USAGE_SIZE];
  EXPECT_EQ(v()->getlastmount(v(), 5, aRecord), 1);
  // The drive name sits at byte 42 of a usage record.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(aRecord) + 42, 5), "DRV51");
  // Filling with 0xFF first shows that a miss clears the record: byte 42 reads 0 afterwards.
  std::memset(aRecord, 0xFF, sizeof(aRecord));
  EXPECT_EQ(v()->getlastmount(v(), 4, aRecord), 0);
  EXPECT_EQ(aRecord[42], 0);
}

// More volumes moving between two repositories than a u16 holds.
TEST(VolumeAreaCaps, IncomingAndOutgoingStopAt65535) {
  // A 64 MiB cache and no log flush on commit keep the 65537 writes fast.
  VolumeHome oHome("set_cachesize 0 67108864 1\nset_flags DB_TXN_NOSYNC\n");
  TestVolume o("CUST", "LTO", "");
  // Every copy moves from VLT to LIB and is scanned out, so it counts as incoming to VLT, outgoing
  // from LIB and scanned out.
  o.At(0, "VLT", 0).At(1, "LIB", 0).At(2, "LIB", 0).Flags(KADUVOLFLAGS_SCANNEDOUT);
  // 65537 is two more than 65535, the largest u16.
  for (uint32_t i = 0; i < 65537; ++i) {
    char sSerial[11];
    // "M%07u" gives eight characters. Only those eight are copied over the serial.
    std::snprintf(sSerial, sizeof(sSerial), "M%07u", i);
    std::memcpy(o.key.volumeID, sSerial, 8);
    ASSERT_EQ(oHome.Put(o), 0);
  }
  uint32_t nScannedOut = 0;
  KADU10VOLUME_CONTROL* p = oHome.volumes();
  // The incoming, outgoing and scanned-out counts stop at 65535, while countmedia still reports
  // all 65537.
  EXPECT_EQ(p->countrepositoryincoming(p, "CUST", "LTO", "VLT", nullptr), 65535u);
  EXPECT_EQ(p->countrepositoryoutgoing(p, "CUST", "LTO", "LIB", &nScannedOut, nullptr), 65535u);
  EXPECT_EQ(nScannedOut, 65535u);
  EXPECT_EQ(p->countmedia(p, "CUST", "LTO", nullptr), 65537u);
}

}  // namespace
