/*
 * Checks that GetOSText names each operating-system code and cuts its text to the caller's buffer,
 * and that GetOSVersion gives 1, Linux, on this system.
 */
#include <gtest/gtest.h>

#include <string>

#include "QEL/QELOS.h"

// Codes above 255 are expected by their low byte: 356 is 256 + 100 and reads as Windows, 263 is
// 256 + 7 and reads as Unknown (7).
TEST(QELOS, TextOfEachCode) {
  const struct {
    uint32_t nOS;
    const char* psText;
  } cases[] = {
      {1, "Linux"},       {2, "Solaris"},     {3, "HP-UX"},         {4, "AIX"},
      {5, "z/OS"},        {6, "MacOS"},       {100, "Windows"},     {356, "Windows"},
      {7, "Unknown (7)"}, {0, "Unknown (0)"}, {263, "Unknown (7)"}, {255, "Unknown (255)"},
  };
  for (const auto& c : cases) {
    char sText[32];
    EXPECT_STREQ(GetOSText(c.nOS, sText, sizeof(sText)), c.psText) << c.nOS;
  }
}

TEST(QELOS, TextIsCutToTheBuffer) {
  char sText[8] = "xxxxxxx";
  // A size of 4 leaves room for three characters and the terminator.
  EXPECT_STREQ(GetOSText(100, sText, 4), "Win");
  EXPECT_STREQ(GetOSText(200, sText, 6), "Unkno");
  EXPECT_EQ(GetOSText(1, sText, 0), sText);  // nothing written
  EXPECT_STREQ(sText, "Unkno");
}

TEST(QELOS, ThisSystemIsLinux) {
  char sText[32];
  EXPECT_EQ(GetOSVersion(), 1);
  EXPECT_STREQ(GetOSText(GetOSVersion(), sText, sizeof(sText)), "Linux");
}
