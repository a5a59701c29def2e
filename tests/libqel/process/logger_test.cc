#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>

#include "QEL/QELLogger.h"

namespace {

TEST(QELLogger, PrefixesTheLocalTime) {
  setenv("TZ", "UTC", 1);
  tzset();
  testing::internal::CaptureStdout();
  QELLogger("Opened %s with %d rows\n", "map", 3);
  const std::string sLine = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(std::regex_match(sLine, std::regex("[0-2][0-9]:[0-5][0-9]:[0-6][0-9]: Opened map with 3 rows\n")))
      << sLine;
}

TEST(QELLogger, FormatIsReplaceable) {
  setenv("TZ", "UTC", 1);
  tzset();
  static const char sFormat[] = "[%Y]";
  QELLoggerSetFormat(sFormat);
  const std::time_t t = std::time(nullptr);
  char sYear[16];
  std::strftime(sYear, sizeof(sYear), "[%Y]", std::localtime(&t));
  testing::internal::CaptureStdout();
  QELLogger("no line end");
  const std::string sLine = testing::internal::GetCapturedStdout();
  QELLoggerSetFormat("%H:%M:%S");
  EXPECT_EQ(sLine, std::string(sYear) + ": no line end");
}

}  // namespace
