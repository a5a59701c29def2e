// Texts of time values, packed dates and second counts.
#include <cstdio>
#include <cstring>
#include <span>

#include "QEL/QELDate.h"

namespace {

// Writes the text (cut to fit, always terminated) into the caller's buffer.
char* PutText(std::span<char> oOut, const char* psText) {
  // An empty span writes nothing and hands back its data pointer.
  if (oOut.empty()) return oOut.data();
  std::snprintf(oOut.data(), oOut.size(), "%s", psText);
  return oOut.data();
}

// strftime leaves the buffer undefined when the text does not fit: give an
// empty text then.
char* FormatLocal(std::span<char> oOut, time_t t, const char* psFormat, const char* psFailure) {
  if (oOut.empty()) return oOut.data();
  tm oTm{};
  // A time that localtime_r cannot convert prints psFailure instead.
  if (!localtime_r(&t, &oTm)) return PutText(oOut, psFailure);
  if (std::strftime(oOut.data(), oOut.size(), psFormat, &oTm) == 0) oOut[0] = '\0';
  return oOut.data();
}

char* TimeText(std::span<char> oOut, time_t t, const char* psFormat) {
  // Zero means unset and prints "Not-Set" rather than the epoch; a null format takes
  // QEL_TIME_DEFAULT_FORMAT.
  if (t == 0) return PutText(oOut, "Not-Set");
  return FormatLocal(oOut, t, psFormat ? psFormat : QEL_TIME_DEFAULT_FORMAT, "**ERROR**");
}

}  // namespace

char* QELTimeAsStringR64(time_t tTime, char* psBuffer, size_t nLength, const char* psFormat) {
  return TimeText({psBuffer, nLength}, tTime, psFormat);
}

// The 32-bit time is widened to time_t before formatting.
char* QELTimeAsStringR(uint32_t tTime, char* psBuffer, size_t nLength, const char* psFormat) {
  return QELTimeAsStringR64(static_cast<time_t>(tTime), psBuffer, nLength, psFormat);
}

const char* QELTimeAsString64(time_t tTime, const char* psFormat) {
  // Each of these functions has one static buffer, so each call overwrites the text its previous
  // call returned.
  static char sBuffer[QEL_TIMETEXT_SIZE];
  return QELTimeAsStringR64(tTime, sBuffer, sizeof(sBuffer), psFormat);
}

const char* QELTimeAsString(uint32_t tTime, const char* psFormat) {
  static char sBuffer[QEL_TIMETEXT_SIZE];
  return QELTimeAsStringR(tTime, sBuffer, sizeof(sBuffer), psFormat);
}

// QELDate yields 0 for an all-zero date, which is formatted here as the epoch, not as "Not-Set".
char* QELDateAsStringR(const QEL_DATE* pDate, char* psBuffer, size_t nLength, const char* psFormat) {
  return FormatLocal({psBuffer, nLength}, QELDate(pDate), psFormat ? psFormat : QEL_DATE_DEFAULT_FORMAT,
                     "Unable to form a propper date");
}

const char* QELDateAsString(const QEL_DATE* pDate, const char* psFormat) {
  static char sBuffer[QEL_TIMETEXT_SIZE];
  return QELDateAsStringR(pDate, sBuffer, sizeof(sBuffer), psFormat);
}

// A zero length returns the buffer untouched; otherwise the text is cut to fit.
char* QELSecondsAsStringR(uint32_t nSeconds, char* psBuffer, size_t nLength) {
  if (nLength == 0) return psBuffer;
  // Each unit is what remains after the larger ones: 90061 seconds gives "1 days, 1 hours, 1
  // minutes, 1 seconds".
  std::snprintf(psBuffer, nLength, "%u days, %u hours, %u minutes, %u seconds", nSeconds / 86400,
                (nSeconds % 86400) / 3600, (nSeconds % 3600) / 60, nSeconds % 60);
  return psBuffer;
}

const char* QELSecondsAsString(uint32_t nSeconds) {
  static char sBuffer[QEL_TIMETEXT_SIZE];
  return QELSecondsAsStringR(nSeconds, sBuffer, sizeof(sBuffer));
}
