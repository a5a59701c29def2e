// The one rule for a repository's slots: sizes, totals, numbering across
// ranges and the way back, which must agree for every slot.
#include <gtest/gtest.h>

#include <climits>

#include "inventory/site/KADU10SlotRange.h"

namespace {

KADUREPOSITORYRANGE R(uint32_t nZone, int32_t nFirst, int32_t nLast) { return {nZone, nFirst, nLast}; }

TEST(SlotRange, SizeAndValidity) {
  struct Case {
    KADUREPOSITORYRANGE o;
    uint64_t nSize;
    bool bValid;
  };
  const Case aCases[] = {
      {R(1, 0, 0), 0, true},                           // unused
      {R(1, 0, 50), 0, true},                          // unused, whatever its last slot
      {R(1, 1, 1), 1, true},
      {R(1, 5, 14), 10, true},
      {R(1, 14, 5), 0, false},                         // last below first holds none
      {R(1, 3, -1), 0, false},
      {R(1, -4, 2), 7, false},                         // counted as stored, refused for storing
      {R(1, 1, INT32_MAX), uint64_t{INT32_MAX}, true},  // the largest range
  };
  for (const Case& c : aCases) {
    EXPECT_EQ(KADU10SlotRange_Size(c.o), c.nSize) << c.o.first << ".." << c.o.last;
    EXPECT_EQ(KADU10SlotRange_IsValid(c.o), c.bValid) << c.o.first << ".." << c.o.last;
  }
}

TEST(SlotRange, TotalNeverWraps) {
  KADUREPOSITORY o{};
  for (int i = 0; i < 3; ++i) o.range[i] = R(1, 1, INT32_MAX);
  EXPECT_EQ(KADU10SlotRange_Total(o), 3ull * INT32_MAX);
  EXPECT_FALSE(KADU10SlotRange_RecordIsValid(o));  // would not fit the 32-bit total
  o.range[2] = R(0, 0, 0);
  EXPECT_TRUE(KADU10SlotRange_RecordIsValid(o));
  o.range[5] = R(2, 9, 8);
  EXPECT_FALSE(KADU10SlotRange_RecordIsValid(o));
}

// Numbering forwards (zone slot to repository slot) and backwards agree on
// every slot, across unused and empty ranges.
TEST(SlotRange, NumberingRoundTrips) {
  KADUREPOSITORY o{};
  o.range[0] = R(1, 10, 12);  // slots 1-3
  o.range[1] = R(7, 0, 99);   // unused
  o.range[2] = R(2, 5, 4);    // holds none (stored before ranges were checked)
  o.range[3] = R(2, 1, 2);    // slots 4-5
  o.range[4] = R(1, 20, 20);  // slot 6
  EXPECT_EQ(KADU10SlotRange_Total(o), 6u);
  struct Place {
    uint32_t nZone;
    int32_t nZoneSlot;
  };
  const Place aPlaces[] = {{1, 10}, {1, 11}, {1, 12}, {2, 1}, {2, 2}, {1, 20}};
  for (uint32_t nSlot = 1; nSlot <= 6; ++nSlot) {
    const auto oPlace = KADU10SlotRange_Locate(o, nSlot);
    ASSERT_TRUE(oPlace) << nSlot;
    EXPECT_EQ(oPlace->nZone, aPlaces[nSlot - 1].nZone) << nSlot;
    EXPECT_EQ(oPlace->nZoneSlot, aPlaces[nSlot - 1].nZoneSlot) << nSlot;
    EXPECT_EQ(KADU10SlotRange_Resolve(o, oPlace->nZone, oPlace->nZoneSlot), nSlot);
  }
  EXPECT_FALSE(KADU10SlotRange_Locate(o, 0));
  EXPECT_FALSE(KADU10SlotRange_Locate(o, 7));
  EXPECT_FALSE(KADU10SlotRange_Resolve(o, 7, 50));  // the unused range holds nothing
  EXPECT_FALSE(KADU10SlotRange_Resolve(o, 1, 13));
  EXPECT_FALSE(KADU10SlotRange_Resolve(o, 1, -1));
}

}  // namespace
