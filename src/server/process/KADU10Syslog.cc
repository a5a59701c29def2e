#include "process/KADU10Syslog.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>    // NULL, which the name tables below use
#define SYSLOG_NAMES  // glibc's facilitynames and prioritynames tables
#include <syslog.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "QEL/QELLogger.h"

namespace {

constexpr const char* kIdent = "velmorand";

// As SetSyslogOptions opened syslog, for the reopenings around the start.
int gOptions = LOG_PID | LOG_CONS;
int gFacility = LOG_LOCAL1;

void Reopen(int nOptions) {
  closelog();
  QELSyslogOpen(kIdent, nOptions, gFacility);
}

// Writes all of a buffer; false on an error.
bool WriteAll(int nFile, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t nWritten = write(nFile, p, n);
    if (nWritten < 0 && errno == EINTR) continue;
    if (nWritten <= 0) return false;
    p += nWritten;
    n -= static_cast<size_t>(nWritten);
  }
  return true;
}

// What the store holds, up to a bound no start comes near.
std::string ReadStore(int nStore) {
  std::string s;
  if (lseek(nStore, 0, SEEK_SET) != 0) return s;
  char aBuffer[4096];
  while (s.size() < (std::string::size_type{64} << 20)) {
    const ssize_t n = read(nStore, aBuffer, sizeof(aBuffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    s.append(aBuffer, static_cast<size_t>(n));
  }
  return s;
}

// Writes the held text on nTarget: all of it, or only what did not come
// from syslog (lines that begin with the ident and the process id).
void ShowStore(int nStore, int nTarget, bool bSyslogLines) {
  const std::string s = ReadStore(nStore);
  if (bSyslogLines) {
    WriteAll(nTarget, s.data(), s.size());
    return;
  }
  const std::string sPrefix = std::string(kIdent) + "[" + std::to_string(getpid()) + "]: ";
  for (size_t nStart = 0; nStart < s.size();) {
    size_t nEnd = s.find('\n', nStart);
    nEnd = nEnd == std::string::npos ? s.size() : nEnd + 1;
    if (s.compare(nStart, sPrefix.size(), sPrefix) != 0) WriteAll(nTarget, s.data() + nStart, nEnd - nStart);
    nStart = nEnd;
  }
}

// What a fatal signal during the start writes on the real standard error:
// the held lines, then its own line, made before the signal can come.
int gGuardStore = -1;
int gGuardStderr = STDERR_FILENO;
char gGuardLines[3][192];
constexpr int kGuardedSignals[] = {SIGBUS, SIGSEGV, SIGFPE};
// The handlers the guard stands in for (the server's crash handlers when
// they came first), put back when the start ends.
struct sigaction gGuardPrevious[3];
bool gGuardSaved[3];

void OnFatalStartSignal(int nSignal) {
  char aBuffer[4096];
  off_t nOffset = 0;
  for (ssize_t n; gGuardStore >= 0 && (n = pread(gGuardStore, aBuffer, sizeof(aBuffer), nOffset)) > 0; nOffset += n)
    WriteAll(gGuardStderr, aBuffer, static_cast<size_t>(n));
  for (size_t i = 0; i < std::size(kGuardedSignals); ++i)
    if (kGuardedSignals[i] == nSignal) WriteAll(gGuardStderr, gGuardLines[i], strlen(gGuardLines[i]));
  signal(nSignal, SIG_DFL);
  raise(nSignal);
}

void GuardStart(int nStore, int nStderr) {
  gGuardStore = nStore;
  gGuardStderr = nStderr;
  for (size_t i = 0; i < std::size(kGuardedSignals); ++i) {
    const int nSignal = kGuardedSignals[i];
    // A region mapped over a file the full disk cannot grow is the usual cause.
    std::snprintf(gGuardLines[i], sizeof(gGuardLines[i]), "%s[%d]: Start-up ended by signal %d (%s)%s\n", kIdent,
                  static_cast<int>(getpid()), nSignal, strsignal(nSignal),
                  nSignal == SIGBUS ? ": is the file system of the database home full?" : "");
    struct sigaction oNow {};
    if (!gGuardSaved[i] && sigaction(nSignal, nullptr, &oNow) == 0 && oNow.sa_handler != OnFatalStartSignal) {
      gGuardPrevious[i] = oNow;
      gGuardSaved[i] = true;
    }
    signal(nSignal, OnFatalStartSignal);
  }
}

void UnguardStart() {
  for (size_t i = 0; i < std::size(kGuardedSignals); ++i) {
    struct sigaction oNow {};
    // A handler installed since the guard stays.
    const bool bGuarded = sigaction(kGuardedSignals[i], nullptr, &oNow) == 0 && oNow.sa_handler == OnFatalStartSignal;
    if (bGuarded && gGuardSaved[i])
      sigaction(kGuardedSignals[i], &gGuardPrevious[i], nullptr);
    else if (bGuarded)
      signal(kGuardedSignals[i], SIG_DFL);
    gGuardSaved[i] = false;
  }
  gGuardStore = -1;
  gGuardStderr = STDERR_FILENO;
}

int Lookup(const CODE* pTable, const char* psName, int* pValue) {
  if (psName == nullptr) return 0;
  for (const CODE* p = pTable; p->c_name != nullptr; ++p) {
    if (strcasecmp(p->c_name, psName) == 0) {
      *pValue = p->c_val;
      return 1;
    }
  }
  return 0;
}

}  // namespace

int KADU10Syslog_Facility(const char* psName, int* pFacility) { return Lookup(facilitynames, psName, pFacility); }

int KADU10Syslog_UpToMask(const char* psName, int* pMask) {
  int nPriority = 0;
  if (!Lookup(prioritynames, psName, &nPriority)) return 0;
  *pMask = (1 << (nPriority + 1)) - 1;
  return 1;
}

void SetSyslogOptions() {
  int nFacility = LOG_LOCAL1;
  int nMask = 255;
  if (const char* psName = std::getenv("KADUSYSLOGFACILITY"); psName != nullptr) {
    if (!KADU10Syslog_Facility(psName, &nFacility)) {
      QELLogger("Variable 'KADUSYSLOGFACILITY' set to unsupported value. Defaulting to LOG_LOCAL1\n");
      nFacility = LOG_LOCAL1;
    }
  }
  if (const char* psName = std::getenv("KADUSYSLOGUPTO"); psName != nullptr) {
    if (!KADU10Syslog_UpToMask(psName, &nMask)) {
      QELLogger("Variable 'KADUSYSLOGUPTO' set to unsupported value. Defaulting to LOG_DEBUG\n");
      nMask = 255;
    }
  }
  int nOptions = LOG_PID | LOG_CONS;
  if (std::getenv("KADUSYSLOGSTDERR") != nullptr) nOptions |= LOG_PERROR;
  gOptions = nOptions;
  gFacility = nFacility;
  QELSyslogSetMask(nMask);
  QELSyslogOpen(kIdent, nOptions, nFacility);
  syslog(LOG_INFO, "Velmorand Syslog environment initiated");
}

bool KADU10Syslog_CopiesToStderr() { return (gOptions & LOG_PERROR) != 0; }

void KADU10ShowOnStderr(const char* psLine) {
  if (KADU10Syslog_CopiesToStderr()) return;
  std::fprintf(stderr, "%s[%d]: %s\n", kIdent, static_cast<int>(getpid()), psLine);
  std::fflush(stderr);
}

void KADU10TellOperator(const char* psLine) {
  // A guarded start with a store holds the real standard error aside.
  if (gGuardStore < 0) {
    KADU10ShowOnStderr(psLine);
    return;
  }
  const std::string sLine = std::string(kIdent) + "[" + std::to_string(getpid()) + "]: " + psLine + "\n";
  WriteAll(gGuardStderr, sLine.data(), sLine.size());
}

void KADU10LogStartFailure(const char* psFormat, ...) {
  char sLine[1024];
  va_list args;
  va_start(args, psFormat);
  std::vsnprintf(sLine, sizeof(sLine), psFormat, args);
  va_end(args);
  syslog(LOG_ERR, "%s", sLine);
  KADU10ShowOnStderr(sLine);
}

KADU10StartLines::KADU10StartLines() {
  bGuarded_ = true;
  GuardStart(-1, STDERR_FILENO);
  if (KADU10Syslog_CopiesToStderr()) return;
  nStore_ = memfd_create("kadu10-start", MFD_CLOEXEC);
  if (nStore_ < 0) return;
  std::fflush(stderr);
  nStderr_ = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  if (nStderr_ < 0 || dup2(nStore_, STDERR_FILENO) < 0) {
    if (nStderr_ >= 0) close(nStderr_);
    close(nStore_);
    nStore_ = nStderr_ = -1;
    return;
  }
  Reopen(gOptions | LOG_PERROR);
  GuardStart(nStore_, nStderr_);
}

void KADU10StartLines::End(bool bFailed) {
  if (bGuarded_) UnguardStart();
  bGuarded_ = false;
  if (nStore_ < 0) return;
  std::fflush(stderr);
  dup2(nStderr_, STDERR_FILENO);
  close(nStderr_);
  Reopen(gOptions);
  ShowStore(nStore_, STDERR_FILENO, bFailed);
  close(nStore_);
  nStore_ = nStderr_ = -1;
}
