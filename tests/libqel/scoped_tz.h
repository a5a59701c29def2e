// Sets TZ for one test and restores the previous zone afterwards.
// POSIX rule strings keep the tests independent of installed tzdata.
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

inline constexpr const char* kTzUtc = "UTC0";
inline constexpr const char* kTzBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";
inline constexpr const char* kTzNewYork = "EST5EDT,M3.2.0,M11.1.0";

class ScopedTZ {
 public:
  explicit ScopedTZ(const char* psZone) {
    if (const char* psOld = std::getenv("TZ")) old_ = psOld;
    setenv("TZ", psZone, 1);
    tzset();
  }
  ~ScopedTZ() {
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  ScopedTZ(const ScopedTZ&) = delete;
  ScopedTZ& operator=(const ScopedTZ&) = delete;

 private:
  std::optional<std::string> old_;
};

// Seconds since the epoch of a UTC calendar time, for expected values.
inline time_t UtcTime(int nYear, int nMonth, int nDay, int nHour = 0, int nMin = 0, int nSec = 0) {
  tm oTm{};
  oTm.tm_year = nYear - 1900;
  oTm.tm_mon = nMonth - 1;
  oTm.tm_mday = nDay;
  oTm.tm_hour = nHour;
  oTm.tm_min = nMin;
  oTm.tm_sec = nSec;
  return timegm(&oTm);
}

// Seconds since the epoch of a local calendar time in the current zone.
inline time_t LocalTime(int nYear, int nMonth, int nDay, int nHour = 0, int nMin = 0, int nSec = 0) {
  tm oTm{};
  oTm.tm_year = nYear - 1900;
  oTm.tm_mon = nMonth - 1;
  oTm.tm_mday = nDay;
  oTm.tm_hour = nHour;
  oTm.tm_min = nMin;
  oTm.tm_sec = nSec;
  oTm.tm_isdst = -1;
  return mktime(&oTm);
}
