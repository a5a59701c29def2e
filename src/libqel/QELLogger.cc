/*
 * Writes each message to standard output behind the current time, rendered by QELTimeAsString64
 * through a settable format, and a colon.
 */
#include "QEL/QELLogger.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "QEL/QELDate.h"

const char* QELLoggerFormat = "%H:%M:%S";

void QELLogger(const char* psFormat, ...) {
  std::fputs(QELTimeAsString64(std::time(nullptr), QELLoggerFormat), stdout);
  std::fputs(": ", stdout);
  va_list args;
  va_start(args, psFormat);
  std::vprintf(psFormat, args);
  va_end(args);
}

void QELLoggerSetFormat(const char* psFormat) { QELLoggerFormat = psFormat; }
