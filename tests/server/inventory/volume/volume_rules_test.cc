// The derived volume flags, the virtual slot of a zone with levels, and
// the change and overdue tests.
#include <gtest/gtest.h>

#include <ctime>

#include "inventory/volume/KADU10Volume.h"
#include "inventory/volume/KADU10VolumeRules.h"
#include "server/volume_home.h"

namespace {

using F = uint32_t;

// One row of the SetVolumeFlags table: the three-element arrays follow the location array
// (official 0, actual 1, scanned 2). Only the bits named in nSet and nClear are checked, so a bit
// in neither mask may come out either way.
struct FlagCase {
  const char* psName;
  // official, actual, scanned
  const char* psRepository[3];
  uint32_t nSlot[3];
  F nBefore;
  uint32_t nConsignment;
  uint32_t nHomeSlot;
  F nSet;    // must be set after
  F nClear;  // must be clear after
  const char* psActualAfter;
  uint32_t nActualSlotAfter;
};

TEST(SetVolumeFlags, TheNineRules) {
  // One-letter aliases keep each table row on one line; the rows join them with | into the masks
  // for before, set and clear.
  constexpr F M = KADUVOLFLAGS_MOVEREQ, I = KADUVOLFLAGS_MOVEINT, C = KADUVOLFLAGS_CONFIRMED,
              N = KADUVOLFLAGS_NOSLOT, D = KADUVOLFLAGS_USEMOVEDATE, X = KADUVOLFLAGS_DATEEXCEEDED,
              P = KADUVOLFLAGS_MOVEPENDING, S = KADUVOLFLAGS_CONSIGNED, H = KADUVOLFLAGS_HASHOMESLOT,
              U = KADUVOLFLAGS_SCANNEDOUT, K = KADUVOLFLAGS_PICKEDUP;
  // Traced row, 'between repositories': official VLT slot 0, actual and scanned LIB 2, so MOVEREQ,
  // CONFIRMED and NOSLOT must be set and MOVEINT clear, with the actual left at LIB 2. The same
  // move inside LIB, 'within one repository', expects MOVEINT set instead.
  const FlagCase aCases[] = {
      {"at rest", {"LIB", "LIB", "LIB"}, {5, 5, 5}, M | I | N | P | S | H, 0, 0, C, M | I | N | P | S | H, "LIB", 5},
      {"scan at the target completes the move", {"VLT", "LIB", "VLT"}, {7, 3, 7}, U | K, 0, 0, C, M | I | U | K,
       "VLT", 7},
      {"within one repository", {"LIB", "LIB", "LIB"}, {9, 2, 2}, U | K, 0, 0, M | I | C, U | K, "LIB", 2},
      {"between repositories", {"VLT", "LIB", "LIB"}, {0, 2, 2}, U | K, 0, 0, M | C | N | U | K, I, "LIB", 2},
      {"unconfirmed at rest", {"LIB", "LIB", "OUT"}, {4, 4, 1}, C, 0, 0, 0, C | M | I, "LIB", 4},
      {"same slot, other repository", {"VLT", "LIB", "XXX"}, {4, 4, 4}, 0, 0, 0, M, I | C, "LIB", 4},
      {"no move date drops an exceeded date", {"LIB", "LIB", "LIB"}, {1, 1, 1}, X | P, 0, 0, 0, X | P, "LIB", 1},
      {"a move date keeps it pending", {"LIB", "LIB", "LIB"}, {1, 1, 1}, D | X, 0, 0, D | X | P, 0, "LIB", 1},
      {"consignment and home slot", {"LIB", "LIB", "LIB"}, {1, 1, 1}, 0, 42, 3, S | H, 0, "LIB", 1},
      {"repository IDs compared over 4 bytes", {"LIB1", "LIB1", "LIB1"}, {1, 2, 2}, 0, 0, 0, M | I, 0, "LIB1", 2},
  };
  for (const FlagCase& c : aCases) {
    TestVolume o("CUST", "LTO", "A");
    for (int i = 0; i < 3; ++i) o.At(i, c.psRepository[i], c.nSlot[i]);
    // The record keeps its flag word little-endian, so the case value is converted before it is
    // stored.
    o.rec.flags.nWord = htole32(c.nBefore);
    o.rec.consignment = c.nConsignment;
    o.rec.homeslot = c.nHomeSlot;
    o.rec.location[KADUVOLS_LOCATION_OFFICIAL].update.time.tv_sec = 1234;
    SetVolumeFlags(&o.rec);
    EXPECT_EQ(o.flags() & c.nSet, c.nSet) << c.psName;
    EXPECT_EQ(o.flags() & c.nClear, 0u) << c.psName;
    const KADULOCATION& oActual = o.rec.location[KADUVOLS_LOCATION_ACTUAL];
    // A four-character ID such as LIB1 fills the field with no terminator, so the read is bounded
    // at 4 bytes.
    EXPECT_EQ(std::string(oActual.co.repositoryID, strnlen(oActual.co.repositoryID, 4)), c.psActualAfter) << c.psName;
    EXPECT_EQ(oActual.co.slot, c.nActualSlotAfter) << c.psName;
  }
}

// When the scanned coordinate reaches the official one, the memcmp over the whole KADULOCATION
// expects the actual to equal the official, including its update time and user ID and not only the
// coordinate.
TEST(SetVolumeFlags, ACompletedMoveTakesTheOfficialStampToo) {
  TestVolume o("CUST", "LTO", "A");
  o.At(0, "VLT", 7).At(1, "LIB", 3).At(2, "VLT", 7);
  o.rec.location[0].update.time.tv_sec = 99;
  std::memcpy(o.rec.location[0].update.userid, "mover", 5);
  SetVolumeFlags(&o.rec);
  EXPECT_EQ(std::memcmp(&o.rec.location[1], &o.rec.location[0], sizeof(KADULOCATION)), 0);
}

// The expected values follow this rule: level is the slot divided by the slots per level (here
// 10), rounded up; position is the slot minus (level − 1) × 10; the result is −(level × 65536 +
// position). So slot 11 gives level 2, position 1, and −131073, while slot 0 gives level 0,
// position 10, and −10.
TEST(KADU10GetVSlot, LevelsAndPositions) {
  KADUZONE oZone{};
  oZone.levels = htole32(10 | (5u << 10));  // client bits above bit 9 are not slots per level
  EXPECT_EQ(KADU10GetVSlot(&oZone, 10), -65546);
  EXPECT_EQ(KADU10GetVSlot(&oZone, 11), -131073);
  EXPECT_EQ(KADU10GetVSlot(&oZone, 0), -10);
  EXPECT_EQ(KADU10GetVSlot(&oZone, 1), -65537);
  // A slot near 2^32: unsigned arithmetic, the low 32 bits of the formula.
  const uint32_t nBig = 0xFFFFFFFAu;  // divisible by 10: level 429496729, position 10
  const uint32_t nExpected = 0u - (429496729u * 65536u + 10u);
  EXPECT_EQ(KADU10GetVSlot(&oZone, nBig), static_cast<int32_t>(nExpected));
  // With one slot per level, slot 0xFFFFFFFF is level 0xFFFFFFFF, position 1, and the product
  // wraps modulo 2^32 before the negation.
  oZone.levels = htole32(1);
  EXPECT_EQ(KADU10GetVSlot(&oZone, 0xFFFFFFFFu), static_cast<int32_t>(0u - (0xFFFFFFFFu * 65536u + 1u)));
}

// Zero slots per level in the low bits returns the slot unchanged, even though bits above bit 9
// are set.
TEST(KADU10GetVSlot, AZoneWithoutLevelsShowsThePlainSlot) {
  KADUZONE oZone{};
  oZone.levels = htole32(5u << 10);
  EXPECT_EQ(KADU10GetVSlot(&oZone, 0), 0);
  EXPECT_EQ(KADU10GetVSlot(&oZone, 123), 123);
}

// The location result is a bit mask: 1 when the slot differs, 2 when the repository differs, 3 for
// both.
TEST(VolumeChangeTests, LocationAndDate) {
  KADUCOORD a{}, b{};
  std::memcpy(a.repositoryID, "LIB1", 4);
  std::memcpy(b.repositoryID, "LIB1", 4);
  a.slot = b.slot = 4;
  EXPECT_EQ(KADU10VolumeControl_HasLocationChanged(&a, &b), 0);
  b.slot = 5;
  EXPECT_EQ(KADU10VolumeControl_HasLocationChanged(&a, &b), 1);
  std::memcpy(b.repositoryID, "LIB2", 4);
  EXPECT_EQ(KADU10VolumeControl_HasLocationChanged(&a, &b), 3);
  b.slot = 4;
  EXPECT_EQ(KADU10VolumeControl_HasLocationChanged(&a, &b), 2);

  TestVolume x("C", "M", "S"), y("C", "M", "S");
  QELDateMake(&x.rec.dates.move, 2026, 12, 14);
  y.rec.dates.move = x.rec.dates.move;
  y.rec.dates.move.nWord &= ~(QEL_DATE_VALID | QEL_DATE_FLAG);  // marker bits are not compared
  EXPECT_EQ(KADU10VolumeControl_HasDateChanged(&x.rec, &y.rec), 0);
  // USEMOVEDATE on one side alone counts as a change even when the dates are equal; with the flag
  // on both sides, dates one day apart also give 1.
  y.Flags(KADUVOLFLAGS_USEMOVEDATE);
  EXPECT_EQ(KADU10VolumeControl_HasDateChanged(&x.rec, &y.rec), 1);
  x.Flags(KADUVOLFLAGS_USEMOVEDATE);
  QELDateMake(&y.rec.dates.move, 2026, 12, 15);
  EXPECT_EQ(KADU10VolumeControl_HasDateChanged(&x.rec, &y.rec), 1);
}

// A stamp one hour old is overdue against a limit of 30, while one ten minutes old is not; a stamp
// of 0 or a limit of 0 gives 0 here.
TEST(VolumeChangeTests, Overdue) {
  const uint32_t nNow = static_cast<uint32_t>(time(nullptr));
  EXPECT_EQ(KADU10VolumeControl_IsOverdue(nNow - 3600, 30), 1);
  EXPECT_EQ(KADU10VolumeControl_IsOverdue(nNow - 600, 30), 0);
  EXPECT_EQ(KADU10VolumeControl_IsOverdue(0, 30), 0);
  EXPECT_EQ(KADU10VolumeControl_IsOverdue(nNow - 3600, 0), 0);
}

}  // namespace
