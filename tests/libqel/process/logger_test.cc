#include <gtest/gtest.h>
#include <syslog.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>
#include <thread>
#include <vector>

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

// syslog through the library: a masked line is dropped before the C
// library's lock, %m still shows the caller's errno, and lines of several
// threads at once all come out whole.
TEST(QELSyslog, MasksKeepsErrnoAndLinesOfThreads) {
  openlog("qeltest", LOG_PERROR, LOG_USER);  // no console: standard error only
  QELSyslogSetMask(LOG_UPTO(LOG_INFO));
  testing::internal::CaptureStderr();
  syslog(LOG_DEBUG, "masked line");
  errno = ENOENT;
  syslog(LOG_ERR, "open failed: %m");
  EXPECT_EQ(errno, ENOENT);
  std::vector<std::thread> a;
  for (int i = 0; i < 4; ++i)
    a.emplace_back([i] {
      for (int n = 0; n < 50; ++n) syslog(LOG_INFO, "thread %d line %d", i, n);
    });
  for (std::thread& o : a) o.join();
  const std::string s = testing::internal::GetCapturedStderr();
  QELSyslogSetMask(0xff);
  closelog();
  EXPECT_EQ(s.find("masked line"), std::string::npos);
  EXPECT_NE(s.find("open failed: No such file or directory"), std::string::npos) << s;
  for (int i = 0; i < 4; ++i)
    for (int n = 0; n < 50; ++n) {
      const std::string sLine = "thread " + std::to_string(i) + " line " + std::to_string(n) + "\n";
      EXPECT_NE(s.find(sLine), std::string::npos) << sLine;
    }
}

}  // namespace
