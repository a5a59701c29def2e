// Console messages of the server go through the library's console logger.
// Until that logger is in the library this stands in for it (same output:
// local time "%H:%M:%S", ": ", the text).
#pragma once

#if __has_include("QEL/QELLogger.h")
#include "QEL/QELLogger.h"
#define KADU10Console QELLogger
#else
void KADU10Console(const char* psFormat, ...) __attribute__((format(printf, 1, 2)));
#endif
