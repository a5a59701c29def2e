/*
 * Writes a console line as local time "HH:MM:SS", then ": " and the printf-formatted text,
 * flushing stdout at once; built only when the library logger is absent.
 */
#include "core/KADU10Console.h"

#if !__has_include("QEL/QELLogger.h")
#include <cstdarg>
#include <cstdio>
#include <ctime>

void KADU10Console(const char* psFormat, ...) {
  char sTime[32];
  const time_t t = time(nullptr);
  tm oTm{};
  localtime_r(&t, &oTm);
  strftime(sTime, sizeof(sTime), "%H:%M:%S", &oTm);
  std::printf("%s: ", sTime);
  va_list ap;
  va_start(ap, psFormat);
  std::vprintf(psFormat, ap);
  va_end(ap);
  std::fflush(stdout);
}
#endif
