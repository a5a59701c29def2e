#include "QEL/QELLogger.h"

#include <syslog.h>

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

namespace {
int g_nSyslogMask = 0xff;
}  // namespace

void QELSyslogSetMask(int nMask) {
  __atomic_store_n(&g_nSyslogMask, nMask, __ATOMIC_RELAXED);
  setlogmask(nMask);
}

bool QELSyslogLogs(int nPriority) {
  return (__atomic_load_n(&g_nSyslogMask, __ATOMIC_RELAXED) & LOG_MASK(nPriority)) != 0;
}
