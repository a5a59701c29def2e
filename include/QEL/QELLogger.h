// The console logger: local time, ": ", then the caller's text on standard
// output. No line end is added. No lock: one thread at a time, or accept
// interleaved lines.
#pragma once

#include <cstddef>
#include <string_view>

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

// Opens syslog (openlog) and keeps the same ident, options and facility for
// QELSyslogDirect. The ident is copied.
void QELSyslogOpen(const char* psIdent, int nOptions, int nFacility);

// Text built in a fixed buffer with no allocation, lock or locale, for a
// signal handler; what does not fit is cut.
class QELFixedLine {
 public:
  QELFixedLine& Add(std::string_view s) {
    const size_t n = s.size() < sizeof(a_) - 1 - n_ ? s.size() : sizeof(a_) - 1 - n_;
    for (size_t i = 0; i < n; ++i) a_[n_++] = s[i];
    a_[n_] = 0;
    return *this;
  }
  // The decimal digits of n, zero-padded to at least nDigits.
  QELFixedLine& AddNumber(unsigned long long n, int nDigits = 1) {
    char aDigits[24];
    int nCount = 0;
    do aDigits[nCount++] = static_cast<char>('0' + n % 10);
    while ((n /= 10) != 0 && nCount < 20);
    while (nCount < nDigits && nCount < 20) aDigits[nCount++] = '0';
    while (nCount > 0) Add(std::string_view(&aDigits[--nCount], 1));
    return *this;
  }
  void Clear() { a_[n_ = 0] = 0; }
  std::string_view View() const { return {a_, n_}; }

 private:
  char a_[2048] = {};
  size_t n_ = 0;
};

// Writes one line where syslog would, as QELSyslogOpen set it up: standard
// error under LOG_PERROR, the local syslog socket, and the console under
// LOG_CONS when the socket takes nothing. It writes at once, through its own
// descriptors, with no lock, queue, allocation or locale: async-signal-safe,
// for a crash handler whose thread may be the one writing or waiting in the
// queue. A masked priority writes nothing. nRoads limits it to standard
// error or to the socket and the console: a crash handler writes its lines
// to standard error first, so a console that stalls costs only its copy.
enum class QELSyslogRoads { kAll, kStderr, kSyslog };
void QELSyslogDirect(int nPriority, std::string_view sText, QELSyslogRoads nRoads = QELSyslogRoads::kAll);
