// The console logger: local time, ": ", then the caller's text on standard
// output. No line end is added. No lock: one thread at a time, or accept
// interleaved lines.
#pragma once

void QELLogger(const char* psFormat, ...) __attribute__((format(printf, 1, 2)));

// Replaces the time format of the prefix ("%H:%M:%S" at start). The pointer
// is kept, not the text: the caller keeps the text alive.
void QELLoggerSetFormat(const char* psFormat);

// The syslog priority mask, kept where it can be read without the C
// library's syslog lock: setlogmask through here, then ask before building
// a line that may be masked out anyway. Until set, every priority is logged.
// The library also defines syslog itself: a masked line returns at once,
// and the others go to the C library's syslog one at a time, in the order
// they came.
void QELSyslogSetMask(int nMask);
bool QELSyslogLogs(int nPriority);
