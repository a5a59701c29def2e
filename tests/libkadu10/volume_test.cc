/*
 * Checks the volume helpers against the stored record layout and against their text forms. It
 * covers where flag, location, date and key values land in the bytes of a record, how flag words
 * parse from and format to letters, how a generation is read from a serial, which labels count as
 * hashed barcodes, and how volume keys format and sort. Flag words are kept little-endian, so
 * Flags converts with htole32 and results are read back with letoh32. The formatters return a
 * buffer owned by the calling thread and shared by both key formats, and KADUUNQUALIFIEDVOLUME
 * changes key text, so the key tests remove it first.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "QEL/QELByteOrder.h"
#include "kadu10/KADUVolume.h"

namespace {

// Stores the word little-endian, the order the record keeps (as the letoh32 read in
// VerifyCheckSetUnset shows), so the tests behave the same on any host.
KADUVOLFLAGS Flags(uint32_t nWord) { return KADUVOLFLAGS{htole32(nWord)}; }

// A key on the heap with every field full and no NUL: reading past any
// field's end trips the address sanitizer.
std::unique_ptr<KADUVOLSKey> FullKey(const char* psCustomer, const char* psMedia, const char* psSerial) {
  auto pKey = std::make_unique<KADUVOLSKey>();
  // Copies exactly 4, 4 and 10 bytes and leaves out the literal's NUL, so every argument must hold
  // at least that many characters.
  std::memcpy(pKey->customerID, psCustomer, 4);
  std::memcpy(pKey->mediaID, psMedia, 4);
  std::memcpy(pKey->volumeID, psSerial, 10);
  return pKey;
}

// A 10-byte serial on the heap with no NUL.
std::unique_ptr<char[]> FullSerial(const char* ps) {
  // Ten bytes, the size of a key's serial field, so any read past the serial's end runs off the
  // allocation.
  auto p = std::make_unique<char[]>(10);
  std::memcpy(p.get(), ps, 10);
  return p;
}

}  // namespace

// The offsets are pinned at compile time; this checks where values land in
// the bytes of a stored record, byte order included.
TEST(KADUVOLS, FieldsLandOnTheirBytes) {
  // Value-initialized, so every byte the test does not set is zero when the whole object is copied
  // into a below.
  KADUVOLSEx o{};
  // These four flags put 0x01 into each of the low three bytes of the flags word and 0x80 into its
  // top byte, so a swapped byte order would move every expected value.
  KADU10VolumeHelper_SetFlags(&o.data.flags, KADUVOLFLAGS_FAILEDAUDIT | KADUVOLFLAGS_DUPLICATE | KADUVOLFLAGS_GHOST |
                                                 KADUVOLFLAGS_DATEEXCEEDED);
  // Stored low byte first: 0x04 lands at d+84+36+4 and the high byte 0x01 three bytes later at
  // d+84+36+7.
  o.data.location[KADUVOLS_LOCATION_ACTUAL].co.slot = htole32(0x01020304);
  // Only the low byte 0xD4 is checked, at d+228 (212+16), which shows birth is stored low byte
  // first.
  o.data.dates.birth = htole32(0xA1B2C3D4);
  // duein is 16 bits, so its low byte 0x06 sits at d+296; containercapacity is a single byte and
  // needs no conversion.
  o.data.duein = htole16(0x0506);
  o.data.containercapacity = 0x77;
  // The key precedes data in the record: the serial starts at byte 8, after the 4-byte customer
  // and media IDs, and its tenth character '1' is byte 17.
  std::memcpy(o.key.volumeID, "SERIAL0001", 10);
  unsigned char a[sizeof(o)];
  std::memcpy(a, &o, sizeof(o));
  // Data starts two bytes past the end of the 18-byte key.
  const size_t d = offsetof(KADUVOLSEx, data);
  EXPECT_EQ(d, 20u);
  EXPECT_EQ(a[d + 36], 0x01);  // bits 0-7
  EXPECT_EQ(a[d + 37], 0x01);  // bits 8-15
  EXPECT_EQ(a[d + 38], 0x01);  // bits 16-23
  EXPECT_EQ(a[d + 39], 0x80);  // bits 24-31
  EXPECT_EQ(a[d + 84 + 36 + 4], 0x04);
  EXPECT_EQ(a[d + 84 + 36 + 7], 0x01);
  EXPECT_EQ(a[d + 212 + 16], 0xD4);
  EXPECT_EQ(a[d + 296], 0x06);
  EXPECT_EQ(a[d + 299], 0x77);
  EXPECT_EQ(a[8], 'S');
  EXPECT_EQ(a[17], '1');
  // Pins each part's size (18, 14, 8, 44, 24 and 32, summing to 140); a change in any single part
  // changes the sum, though two changes that cancel would pass.
  EXPECT_EQ(sizeof(KADUVOLSKey) + sizeof(KADUVOLSGENERICKey) + sizeof(KADUCOORD) + sizeof(KADULOCATION) +
                sizeof(KADUVOLDATES) + sizeof(KADUABSLOC),
            18u + 14 + 8 + 44 + 24 + 32);
}

// Each row gives a text and the masks expected for plain letters and for letters preceded by "!".
// In these rows an unknown character is skipped and also cancels a pending "!", and the same
// letter may land in both masks, as "a!a" shows.
TEST(KADUVolumeFlags, ParseFlags) {
  struct {
    const char* psText;
    uint32_t nTrue, nFalse;
  } aRows[] = {
      {"", 0, 0},
      {"S!D", 4, 16},
      {"SD!", 20, 0},  // a trailing "!" changes nothing
      {"aa", 1, 0},
      {"a!a", 1, 1},
      {"!!S", 0, 4},  // a second "!" keeps the first pending
      {"! S", 4, 0},  // any other character ends a pending "!"
      {"!xS", 4, 0},
      {"F!o", KADUVOLFLAGS_FAVORITE, KADUVOLFLAGS_OVERDUE},
      {"aQSUDIMCurGENtmAhBlLOXcnKZHFpWod", 0xFFFFFFFFu, 0},
      {"!d!W", 0, KADUVOLFLAGS_DATEEXCEEDED | KADUVOLFLAGS_INTERVENTION},
      {"?*#\x80\xff", 0, 0},
  };
  for (const auto& r : aRows) {
    // Both outputs start at 99, so the rows prove they are overwritten, down to zero for text with
    // no letters.
    uint32_t nTrue = 99, nFalse = 99;
    KADU10VolumeHelper_ParseFlags(r.psText, &nTrue, &nFalse);
    EXPECT_EQ(nTrue, r.nTrue) << r.psText;
    EXPECT_EQ(nFalse, r.nFalse) << r.psText;
  }
  uint32_t nTrue = 99, nFalse = 99;
  // A null text is handled like one with no letters: both masks come back zero.
  KADU10VolumeHelper_ParseFlags(nullptr, &nTrue, &nFalse);
  EXPECT_EQ(nTrue | nFalse, 0u);
}

// Output follows one fixed letter order rather than bit order: all 32 bits give a 32-letter
// string, and five bits give their five letters in that same order.
TEST(KADUVolumeFlags, FormatInFixedOrder) {
  const KADUVOLFLAGS oNone = Flags(0);
  EXPECT_STREQ(KADU10VolumeHelper_FormatFlagsAsString(&oNone), "");
  const KADUVOLFLAGS oFavorite = Flags(KADUVOLFLAGS_FAVORITE);
  EXPECT_STREQ(KADU10VolumeHelper_FormatFlagsAsString(&oFavorite), "F");
  const KADUVOLFLAGS oAll = Flags(0xFFFFFFFFu);
  EXPECT_STREQ(KADU10VolumeHelper_FormatFlagsAsString(&oAll), "aABcCdDEGhHIKlLmMnNoOpQrFStuUWXZ");
  const KADUVOLFLAGS oSome = Flags(KADUVOLFLAGS_USESMAN | KADUVOLFLAGS_FAVORITE | KADUVOLFLAGS_REQUESTED |
                                   KADUVOLFLAGS_FAILEDAUDIT | KADUVOLFLAGS_SCRATCH);
  EXPECT_STREQ(KADU10VolumeHelper_FormatFlagsAsString(&oSome), "arFSZ");
  // Each letter parses back to the bit it was formatted from.
  for (uint32_t nBit = 0; nBit < 32; ++nBit) {
    const KADUVOLFLAGS o = Flags(1u << nBit);
    uint32_t nTrue = 0, nFalse = 0;
    KADU10VolumeHelper_ParseFlags(KADU10VolumeHelper_FormatFlagsAsString(&o), &nTrue, &nFalse);
    EXPECT_EQ(nTrue, 1u << nBit);
  }
}

// VerifyFlags passes only when every bit of its second argument is set and no bit of its third is;
// CheckFlags passes only when every bit it is given is set.
TEST(KADUVolumeFlags, VerifyCheckSetUnset) {
  KADUVOLFLAGS o = Flags(KADUVOLFLAGS_USESMAN | KADUVOLFLAGS_GHOST);
  // Empty masks ask for nothing, so they pass.
  EXPECT_EQ(KADU10VolumeHelper_VerifyFlags(&o, 0, 0), 1);
  EXPECT_EQ(KADU10VolumeHelper_VerifyFlags(&o, KADUVOLFLAGS_USESMAN, KADUVOLFLAGS_SCRATCH), 1);
  EXPECT_EQ(KADU10VolumeHelper_VerifyFlags(&o, KADUVOLFLAGS_USESMAN | KADUVOLFLAGS_SCRATCH, 0), 0);
  EXPECT_EQ(KADU10VolumeHelper_VerifyFlags(&o, 0, KADUVOLFLAGS_GHOST), 0);
  EXPECT_EQ(KADU10VolumeHelper_VerifyFlags(&o, 0, KADUVOLFLAGS_SCRATCH), 1);
  EXPECT_EQ(KADU10VolumeHelper_CheckFlags(&o, KADUVOLFLAGS_USESMAN | KADUVOLFLAGS_GHOST), 1);
  EXPECT_EQ(KADU10VolumeHelper_CheckFlags(&o, KADUVOLFLAGS_USESMAN | KADUVOLFLAGS_DATEEXCEEDED), 0);
  KADU10VolumeHelper_SetFlags(&o, KADUVOLFLAGS_DATEEXCEEDED);
  // SCRATCH was never set, so clearing it changes nothing.
  KADU10VolumeHelper_UnSetFlags(&o, KADUVOLFLAGS_GHOST | KADUVOLFLAGS_SCRATCH);
  EXPECT_EQ(letoh32(o.nWord), KADUVOLFLAGS_USESMAN | KADUVOLFLAGS_DATEEXCEEDED);
}

// Each row gives a serial, the length passed and the generation expected. In these rows only a
// text of exactly 8 characters before the first NUL yields one, read from its last two characters:
// a digit after L counts as itself, some letters after L and J map to numbers, and pairs such as
// M7, T3 and JD give 0.
TEST(KADUVolumeSerial, GetGeneration) {
  struct {
    const char* psSerial;
    size_t nLength;
    int nGeneration;
  } aRows[] = {
      {"ABC123L7", 8, 7}, {"ABC123L1", 8, 1},  {"ABC123L9", 8, 9},
      {"ABC123LT", 8, 3}, {"ABC123LW", 8, 6},  {"ABC123LX", 8, 7},
      {"ABC123LY", 8, 0}, {"ABC123L0", 8, 0},  {"ABC123JA", 8, 1},
      {"ABC123JB", 8, 2}, {"ABC123JC", 8, 3},  {"ABC123JD", 8, 0},
      {"ABC123M8", 8, 8}, {"ABC123M7", 8, 0},  {"ABC123T1", 8, 1},
      {"ABC123T2", 8, 2}, {"ABC123T3", 8, 0},  {"AB123L7", 7, 0},
      {"ABC123L7", 7, 0}, {"ABC123L7", 10, 7},  // a NUL ends the text before the length
      {"ABC123l7", 8, 0}, {"ABC1234L7", 9, 0}, {"ABC123L7\0X", 10, 7},
      {"", 0, 0},
  };
  for (const auto& r : aRows)
    EXPECT_EQ(KADU10VolumeHelper_GetGeneration(r.psSerial, r.nLength), r.nGeneration) << r.psSerial << r.nLength;
  // A null serial gives 0.
  EXPECT_EQ(KADU10VolumeHelper_GetGeneration(nullptr, 8), 0);
  // A full serial is read no further than its 10 bytes, whatever length is given.
  EXPECT_EQ(KADU10VolumeHelper_GetGeneration(FullSerial("ABC123L7XY").get(), 1000), 0);
}

// In these rows "X-" followed by eight hex digits in either case is hashed, with further
// characters allowed; a lowercase x, a missing dash or fewer than eight digits are not.
TEST(KADUVolumeSerial, IsHashedBarcode) {
  struct {
    const char* psLabel;
    int bHashed;
  } aRows[] = {
      {"X-0123ABCD", 1}, {"X-abcdef09", 1}, {"X-0123ABCG", 0}, {"Y-0123ABCD", 0}, {"XX0123ABCD", 0},
      {"x-0123ABCD", 0}, {"X-0123ABC", 0},  {"X-", 0},         {"", 0},           {"X-0123ABCDZZ", 1},
  };
  for (const auto& r : aRows) EXPECT_EQ(KADU10VolumeHelper_IsHashedBarcode(r.psLabel), r.bHashed) << r.psLabel;
  // The label fills its 10-byte heap buffer with no NUL, so the check must stay within those 10
  // bytes.
  EXPECT_EQ(KADU10VolumeHelper_IsHashedBarcode(FullSerial("X-DEADBEEF").get()), 1);
  EXPECT_EQ(KADU10VolumeHelper_IsHashedBarcode(nullptr), 0);
}

TEST(KADUVolumeKey, FormatQualifiedAndUnqualified) {
  // The variable changes key text and may be inherited from the environment, so it is removed
  // before the qualified form is checked.
  unsetenv("KADUUNQUALIFIEDVOLUME");
  auto pFull = FullKey("CUST", "LTO7", "ABCDEFGHIJ");
  // Fields with no NUL are bounded by their sizes: 4, 4 and 10 characters joined by dots.
  EXPECT_STREQ(KADU10VolumeHelper_FormatKeyAsString(pFull.get(), 0), "CUST.LTO7.ABCDEFGHIJ");
  // A NUL ends each field early, so only "C1", "M" and "V1" are taken.
  EXPECT_STREQ(KADU10VolumeHelper_FormatAsString("C1\0\0", "M\0\0\0", "V1\0\0\0\0\0\0\0\0"), "C1.M.V1");
  // Without Customer-ID and Media-ID only the serial is shown.
  EXPECT_STREQ(KADU10VolumeHelper_FormatAsString("\0\0\0\0", "\0\0\0\0", "V1\0\0\0\0\0\0\0\0"), "V1");
  // One of the two is enough to qualify.
  EXPECT_STREQ(KADU10VolumeHelper_FormatAsString("\0\0\0\0", "M\0\0\0", "V1\0\0\0\0\0\0\0\0"), ".M.V1");

  // Once the variable is set, the full key formats as its serial alone.
  setenv("KADUUNQUALIFIEDVOLUME", "", 1);
  EXPECT_STREQ(KADU10VolumeHelper_FormatKeyAsString(pFull.get(), 0), "ABCDEFGHIJ");
  // Removed again so later tests see the qualified form.
  unsetenv("KADUUNQUALIFIEDVOLUME");
}

TEST(KADUVolumeKey, BothFormatsShareOneBuffer) {
  unsetenv("KADUUNQUALIFIEDVOLUME");
  auto pKey = FullKey("AAAA", "BBBB", "CCCCCCCCCC");
  // Both formatters return the same buffer, so the second call overwrites the first call's text; a
  // caller that needs both must copy the first.
  const char* ps1 = KADU10VolumeHelper_FormatKeyAsString(pKey.get(), 1);
  const char* ps2 = KADU10VolumeHelper_FormatAsString("DDDD", "EEEE", "FFFFFFFFFF");
  EXPECT_EQ(ps1, ps2);
  EXPECT_STREQ(ps1, "DDDD.EEEE.FFFFFFFFFF");
}

TEST(KADUVolumeKey, KeySortOrdersCustomerThenMediaThenSerial) {
  auto pA = FullKey("AAAA", "LTO7", "ZZZZZZZZZZ");
  auto pB = FullKey("AAAB", "LTO1", "AAAAAAAAAA");
  auto pC = FullKey("AAAA", "LTO8", "AAAAAAAAAA");
  auto pD = FullKey("AAAA", "LTO7", "ZZZZZZZZZY");
  // Customer IDs decide first: AAAA sorts before AAAB, although media and serial order the other
  // way.
  EXPECT_LT(KADU10VolumeHelper_KeySort(pA.get(), pB.get()), 0);
  // Same customer, so media decides: LTO7 before LTO8, whatever the serials.
  EXPECT_LT(KADU10VolumeHelper_KeySort(pA.get(), pC.get()), 0);
  // Only the last serial character differs, and Z after Y makes the result positive.
  EXPECT_GT(KADU10VolumeHelper_KeySort(pA.get(), pD.get()), 0);
  EXPECT_EQ(KADU10VolumeHelper_KeySort(pA.get(), pA.get()), 0);
  // Bytes after a NUL do not count.
  KADUVOLSKey o1{}, o2{};
  std::memcpy(o1.volumeID, "AB\0X", 4);
  std::memcpy(o2.volumeID, "AB\0Y", 4);
  EXPECT_EQ(KADU10VolumeHelper_KeySort(&o1, &o2), 0);
}

// The text buffers belong to the calling thread: threads formatting at the
// same time never see each other's text.
TEST(KADUVolumeFlags, FormatBufferBelongsToTheThread) {
  // Each thread formats its own word 20000 times and counts mismatches in its own counter; a
  // shared buffer would let the other thread's text show up and raise the count.
  auto run = [](uint32_t nWord, const char* psExpected, int* pnWrong) {
    const KADUVOLFLAGS o = Flags(nWord);
    for (int i = 0; i < 20000; ++i)
      if (std::strcmp(KADU10VolumeHelper_FormatFlagsAsString(&o), psExpected) != 0) ++*pnWrong;
  };
  int nWrong1 = 0, nWrong2 = 0;
  std::thread t1(run, 0xFFFFFFFFu, "aABcCdDEGhHIKlLmMnNoOpQrFStuUWXZ", &nWrong1);
  std::thread t2(run, KADUVOLFLAGS_FAVORITE, "F", &nWrong2);
  t1.join();
  t2.join();
  EXPECT_EQ(nWrong1 + nWrong2, 0);
}
