/*
 * Tests the zone slot helpers on 32-bit slot values: a non-negative value is a plain slot number,
 * and a negative one encodes a level and a slot within it as -(level * 65536 + slot), built here
 * by LevelForm. Split takes such a value apart, Compare orders two values, and Format turns one
 * into at most 9 characters of text. Formatting reads KADULEVELNAMES and KADUNOLEVELSLOT, so each
 * row sets both through SetLevelEnv and the test clears them at the end.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <climits>
#include <string>

#include "kadu10/KADUZoneSlot.h"

namespace {

// Example: LevelForm(2, 7) is -(2 * 65536 + 7) = -131079.
constexpr int32_t LevelForm(uint32_t nLevel, uint32_t nSlot) { return -static_cast<int32_t>(nLevel * 65536 + nSlot); }

// Sets or clears the two variables for one case.
void SetLevelEnv(const char* psNames, bool bNoSlot) {
  if (psNames)
    setenv("KADULEVELNAMES", psNames, 1);
  else
    unsetenv("KADULEVELNAMES");
  if (bNoSlot)
    setenv("KADUNOLEVELSLOT", "1", 1);
  else
    unsetenv("KADUNOLEVELSLOT");
}

}  // namespace

TEST(KADU10ZoneSlot, Split) {
  // Split reads the magnitude: its high 16 bits are the level and its low 16 bits a signed slot,
  // widened with the sign. So -1 is level 0 slot 1, INT32_MIN (magnitude 0x80000000) is level
  // 32768 slot 0, and a slot of 65535 reads as -1, which is 0xFFFFFFFF.
  struct {
    int32_t nSlot;
    uint32_t nLevel, nInLevel;
  } aRows[] = {
      {0, 0, 0},
      {12345, 0, 12345},
      {INT32_MAX, 0, 0x7FFFFFFFu},
      {LevelForm(1, 1), 1, 1},
      {LevelForm(2, 7), 2, 7},
      {LevelForm(3, 65535), 3, 0xFFFFFFFFu},  // slot taken as signed 16-bit
      {LevelForm(3, 32768), 3, 0xFFFF8000u},
      {-1, 0, 1},
      {INT32_MIN, 32768, 0},
  };
  for (const auto& r : aRows) {
    // Outputs start at 99 to prove each is written, plain slots included.
    uint32_t nLevel = 99, nInLevel = 99;
    KADU10ZoneSlotSplit(r.nSlot, &nLevel, &nInLevel);
    EXPECT_EQ(nLevel, r.nLevel) << r.nSlot;
    EXPECT_EQ(nInLevel, r.nInLevel) << r.nSlot;
  }
  // Null outputs are accepted.
  KADU10ZoneSlotSplit(-5, nullptr, nullptr);
}

TEST(KADU10ZoneSlot, Compare) {
  EXPECT_EQ(KADU10ZoneSlotCompare(10, 3), 7);
  EXPECT_EQ(KADU10ZoneSlotCompare(3, 10), -7);
  EXPECT_EQ(KADU10ZoneSlotCompare(5, 5), 0);
  // The plain difference wraps in 32 bits instead of overflowing.
  EXPECT_EQ(KADU10ZoneSlotCompare(INT32_MAX, -1), INT32_MIN);
  EXPECT_EQ(KADU10ZoneSlotCompare(0, INT32_MIN), INT32_MIN);
  // Level forms: slots within one level, else levels.
  EXPECT_EQ(KADU10ZoneSlotCompare(LevelForm(2, 7), LevelForm(2, 3)), 4);
  // Different levels, so the slots are ignored: 2 - 5 = -3.
  EXPECT_EQ(KADU10ZoneSlotCompare(LevelForm(2, 7), LevelForm(5, 1)), -3);
  EXPECT_EQ(KADU10ZoneSlotCompare(LevelForm(2, 7), -LevelForm(2, 9)), -2);  // nSlot2 by its absolute value
  // Slot 32768 reads as signed -32768, so -32768 - 1 = -32769.
  EXPECT_EQ(KADU10ZoneSlotCompare(LevelForm(1, 32768), LevelForm(1, 1)), -32769);
  EXPECT_EQ(KADU10ZoneSlotCompare(INT32_MIN, INT32_MIN), 0);
  // INT32_MIN is level 32768 slot 0; against level 1 the result is 32768 - 1.
  EXPECT_EQ(KADU10ZoneSlotCompare(INT32_MIN, LevelForm(1, 0)), 32767);
  // -1 is level 0, so against level 32768 the result is 0 - 32768.
  EXPECT_EQ(KADU10ZoneSlotCompare(-1, INT32_MIN), -32768);
}

TEST(KADU10ZoneSlot, FormatTexts) {
  // Each row gives a slot, the level names (null for unset), whether KADUNOLEVELSLOT is set, and
  // the text expected. Level n takes the nth comma-separated name. With no usable name the level
  // shows as a number, but if the slot is dropped the text is "Bad-Index". The slot prints as the
  // unsigned form of its signed 16-bit value, so 32768 gives 4294934528, cut to "1.4294934".
  struct {
    int32_t nSlot;
    const char* psNames;
    bool bNoSlot;
    const char* psText;
  } aRows[] = {
      {0, nullptr, false, "0"},
      {12345, nullptr, false, "12345"},
      {INT32_MAX, nullptr, false, "214748364"},  // cut to 9 characters
      {12345, "Top,Mid,Low", true, "12345"},     // plain slots ignore the variables
      {LevelForm(2, 7), nullptr, false, "2.7"},
      {LevelForm(2, 7), nullptr, true, "2"},
      {LevelForm(2, 7), "Top,Mid,Low", false, "Mid.7"},
      {LevelForm(2, 7), "Top,Mid,Low", true, "Mid"},
      {LevelForm(1, 7), "Top,Mid,Low", false, "Top.7"},
      {LevelForm(3, 7), "Top,Mid,Low", true, "Low"},
      {LevelForm(4, 7), "Top,Mid,Low", true, "Bad-Index"},
      {LevelForm(4, 7), "Top,Mid,Low", false, "4.7"},
      {LevelForm(2, 7), "Top,,Low", false, "2.7"},  // an empty name falls back to numbers
      {LevelForm(2, 7), "Top,,Low", true, "Bad-Index"},
      {LevelForm(1, 7), "ThirteenChars,B", false, "ThirteenC"},
      {LevelForm(1, 7), "ThirteenChars,B", true, "ThirteenC"},
      {LevelForm(2, 7), "Top,\"Mid\",Low", false, "2.7"},  // a quote ends a name
      {LevelForm(2, 7), "Top,Mi\"d,Low", false, "Mi.7"},
      {LevelForm(2, 7), "", false, "2.7"},  // empty counts as unset
      {LevelForm(2, 7), "", true, "2"},
      {LevelForm(1, 32768), nullptr, false, "1.4294934"},
      {LevelForm(1, 65535), nullptr, false, "1.4294967"},
      {LevelForm(1, 65535), "Top", false, "Top.42949"},
      {LevelForm(32767, 65535), nullptr, false, "32767.429"},
      {LevelForm(12345, 9999), nullptr, false, "12345.999"},
      {INT32_MIN, nullptr, false, "32768.0"},
      {INT32_MIN, "A", true, "Bad-Index"},
  };
  for (const auto& r : aRows) {
    // Both variables are set for every row, so nothing carries over from the row before.
    SetLevelEnv(r.psNames, r.bNoSlot);
    EXPECT_STREQ(KADU10ZoneSlotFormat(r.nSlot), r.psText)
        << r.nSlot << " names=" << (r.psNames ? r.psNames : "(unset)") << " noslot=" << r.bNoSlot;
  }
  // Cleared so later tests see both variables unset.
  SetLevelEnv(nullptr, false);
}
