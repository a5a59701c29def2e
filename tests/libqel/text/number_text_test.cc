/*
 * Table tests for the number and value formatting helpers of QELText: grouped and size-scaled
 * integers, durations, percentages, yes/no parsing, a CRC-32 text hash and a modulo-43 check
 * character.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "QEL/QELText.h"

namespace {

struct Int2StringCase {
  uint64_t nNum;
  uint32_t nFlags;
  const char* psExpected;
};

TEST(QELInt2String, Table) {
  // Zero with any non-zero flags, even unknown ones, prints a single blank, while non-zero values
  // with unknown bits group like flags 0. PLAIN wins when combined with SIZE. SIZE switches unit
  // at exactly 1 << 20 and 1 << 30, so one byte below a megabyte still prints in Bytes.
  const Int2StringCase aCases[] = {
      {0, 0, "0"},
      {0, QEL_INT2STRING_PLAIN, " "},
      {0, QEL_INT2STRING_SIZE, " "},
      {0, 1, " "},
      {999, 0, "999"},
      {1000, 0, "1,000"},
      {1001, 0, "1,001"},
      {1234567, 0, "1,234,567"},
      {1000000, 0, "1,000,000"},
      {18446744073709551615ull, 0, "18,446,744,073,709,551,615"},
      {1234567, QEL_INT2STRING_PLAIN, "1234567"},
      {1234567, QEL_INT2STRING_PLAIN | QEL_INT2STRING_SIZE, "1234567"},
      {5ull << 30, QEL_INT2STRING_SIZE, "5.00 GB"},
      {3ull << 20, QEL_INT2STRING_SIZE, "3.00 MB"},
      {(1ull << 20) - 1, QEL_INT2STRING_SIZE, "1048575.00 Bytes"},
      {512, QEL_INT2STRING_SIZE, "512.00 Bytes"},
      {1536, 1, "1,536"},  // unknown flag bits group like flags 0
  };
  for (const auto& c : aCases) {
    char sBuffer[64];
    // Filling with 'x' shows that the result is terminated by the call rather than by zeroed
    // memory.
    std::memset(sBuffer, 'x', sizeof(sBuffer));
    EXPECT_STREQ(QELInt2StringR(c.nNum, sBuffer, sizeof(sBuffer), c.nFlags), c.psExpected)
        << c.nNum << " flags " << c.nFlags;
    // The form without a caller buffer must print the same text.
    EXPECT_STREQ(QELInt2String(c.nNum, c.nFlags), c.psExpected);
  }
}

TEST(QELInt2String, CutsToBufferAndClearsIt) {
  char sBuffer[6];
  std::memset(sBuffer, 'x', sizeof(sBuffer));
  // nSize counts the terminator: 4 bytes hold "1,2" and its NUL.
  EXPECT_STREQ(QELInt2StringR(1234567, sBuffer, 4, 0), "1,2");
  EXPECT_EQ(sBuffer[4], 'x');  // nothing written past nSize
  EXPECT_STREQ(QELInt2StringR(7, sBuffer, 6, 0), "7");
  // Every byte after the text up to nSize is cleared, not just the one after it.
  for (int i = 1; i < 6; ++i) EXPECT_EQ(sBuffer[i], '\0');
  sBuffer[0] = 'y';
  // With nSize 0 the buffer is returned unwritten.
  EXPECT_EQ(QELInt2StringR(7, sBuffer, 0, 0), sBuffer);
  EXPECT_EQ(sBuffer[0], 'y');
}

TEST(QELInt2Duration, Table) {
  // The letter names the largest unit present. The first field is unpadded and the rest have two
  // digits. Days have no upper bound.
  const std::pair<uint64_t, const char*> aCases[] = {
      {0, "S0"},
      {59, "S59"},
      {60, "M1:00"},
      {3599, "M59:59"},
      {3600, "H1:00:00"},
      {86399, "H23:59:59"},
      {86400, "D1:00:00:00"},
      {90061, "D1:01:01:01"},
      {864000000, "D10000:00:00:00"},
  };
  for (const auto& [n, ps] : aCases) EXPECT_STREQ(QELInt2Duration(n), ps) << n;
}

TEST(QELGetPercent, Table) {
  // The first argument is the whole and the second the part; a whole of 0 prints "ERR%".
  EXPECT_STREQ(QELGetPercent(200, 50), "25.00%");
  EXPECT_STREQ(QELGetPercent(3, 1), "33.33%");
  EXPECT_STREQ(QELGetPercent(0, 5), "ERR%");
  EXPECT_STREQ(QELGetPercent(10, 0), "0.00%");
}

TEST(QELString2Bool, Table) {
  // Words are matched without regard to case, but whole. A trailing blank, empty text, null and
  // unknown words all give -1.
  const std::pair<const char*, int> aCases[] = {
      {"1", 1},  {"0", 0},        {"-1", -1},       {"TRUE", 1},   {"true", 1}, {"False", 0}, {"yes", 1},    {"YeS", 1},
      {"no", 0}, {"Unknown", -1}, {"!bypass!", -1}, {"maybe", -1}, {"", -1},    {"yes ", -1}, {nullptr, -1},
  };
  for (const auto& [ps, n] : aCases) EXPECT_EQ(QELString2Bool(ps), n) << (ps ? ps : "NULL");
  // Any non-zero value prints "true".
  EXPECT_STREQ(QELBool2String(7), "true");
  EXPECT_STREQ(QELBool2String(0), "false");
}

TEST(QELString2Hash, IsCrc32Text) {
  // The result is "X-" and eight upper-case hex digits; "123456789" gives the standard CRC-32
  // check value.
  EXPECT_STREQ(QELString2Hash("123456789", 9), "X-CBF43926");
  EXPECT_STREQ(QELString2Hash("", 0), "X-00000000");
  EXPECT_STREQ(QELString2Hash("123456789", 4), QELString2Hash("1234", 4));
  // Bytes past a NUL count: the length decides, not the text.
  std::string sA("AB\0C", 4), sB("AB\0D", 4);
  const std::string sHashA = QELString2Hash(sA.data(), 4);
  EXPECT_NE(sHashA, QELString2Hash(sB.data(), 4));
}

// The result is '0' for a zero length, an empty text or lower-case letters.
TEST(QELStrnModulo43, Table) {
  const struct {
    const char* psText;
    size_t nLength;
    char cExpected;
  } aCases[] = {
      {"ABC", 3, 'X'},                                    // (10 + 11 + 12) mod 43 = 33
      {"ABC", 2, 'L'},                                    // 21
      {"AB\0C", 4, 'L'},                                  // stops at the NUL
      {"ABC", 0, '0'},    {"", 5, '0'}, {"abc", 3, '0'},  // lower case is outside the alphabet
      {"%", 1, '%'},                                      // 42
      {"%%", 2, '+'},                                     // 84 mod 43 = 41
      {"CODE39", 6, 'W'},                                 // 12 + 24 + 13 + 14 + 3 + 9 = 75, mod 43 = 32
  };
  for (const auto& c : aCases) EXPECT_EQ(QELStrnModulo43(c.psText, c.nLength), c.cExpected) << c.psText;
}

}  // namespace
