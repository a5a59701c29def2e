// The framework record: set-up, identity, start-up banner, Control-C.
#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <syslog.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

#include "QEL/QELEnv.h"
#include "QEL/QELFile.h"
#include "batch/framework/QELBatchFramework.h"
#include "batch/framework/QELBatchInternal.h"

// Set by each QELBatch_Init, so the last record initialised is the one the global helpers use.
QELBATCH_CONTROL* QELBatchControlPointer = nullptr;

namespace {

// Written only by the SIGINT handler; the program has to poll QELBatch_Interrupted to notice it.
volatile sig_atomic_t gInterrupted = 0;

std::string Format(const char* psFormat, va_list args) {
  va_list copy;
  // The first pass consumes its list, so it works on a copy and the original stays usable for the
  // second pass.
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, psFormat, copy);
  va_end(copy);
  if (n <= 0) return {};
  std::string s(static_cast<size_t>(n), '\0');
  // The second pass writes n characters and the terminator; for "%d" with 42, n is 2 and 3 bytes
  // are written.
  std::vsnprintf(s.data(), s.size() + 1, psFormat, args);
  return s;
}

// Replaces *ppsText by the formatted text; an empty result keeps the old one.
int Replace(char** ppsText, const char* psFormat, va_list args) {
  const std::string s = Format(psFormat, args);
  if (s.empty()) return 0;
  // *ppsText must be null or come from malloc; when realloc fails the old text is kept.
  char* psNew = static_cast<char*>(std::realloc(*ppsText, s.size() + 1));
  if (psNew == nullptr) return 0;
  std::memcpy(psNew, s.c_str(), s.size() + 1);
  *ppsText = psNew;
  return 1;
}

int SetMessage(QELBATCH_CONTROL* p, const char* psFormat, ...) {
  va_list args;
  va_start(args, psFormat);
  const int n = Replace(&p->psMessage, psFormat, args);
  va_end(args);
  return n;
}

int SetNotes(QELBATCH_CONTROL* p, const char* psFormat, ...) {
  va_list args;
  va_start(args, psFormat);
  const int n = Replace(&p->psNotes, psFormat, args);
  va_end(args);
  return n;
}

void InstallInterruptHandler() {
  struct sigaction o {};
  o.sa_handler = QELBatch_ForegroundCtrlRoutine;
  sigemptyset(&o.sa_mask);
  // The handler only sets the flag, so interrupted calls return EINTR and the caller checks
  // QELBatch_Interrupted.
  o.sa_flags = 0;  // no SA_RESTART: a blocked read must return
  sigaction(SIGINT, &o, nullptr);
}

void RedirectLog(QELBATCH_CONTROL* p, const char* psDirectory) {
  struct stat oStat {};
  std::array<char, 256> sError{};
  if (stat(psDirectory, &oStat) != 0) {
    p->print(p, QELBATCH_PRINT_ERROR, 0, "Variable KADUSTDERRDIR set. Directory error '%s' (%s)", psDirectory,
             strerror_r(errno, sError.data(), sError.size()));
    return;
  }
  if (!S_ISDIR(oStat.st_mode)) {
    p->print(p, QELBATCH_PRINT_ERROR, 0, "Variable KADUSTDERRDIR set. '%s' is not a directory", psDirectory);
    return;
  }
  std::array<char, 32> sTime{};
  tm oTime{};
  localtime_r(&p->tStartTime, &oTime);
  std::strftime(sTime.data(), sTime.size(), "%Y%M%d%H%M%S", &oTime);
  // The file is named after the program ("batch" when unset) and the start time, in the given
  // directory.
  const std::string sPath = std::string(psDirectory) + "/" + (p->psProgram ? p->psProgram : "batch") + "-" +
                            sTime.data();
  FILE* pFile = std::fopen(sPath.c_str(), "w");
  if (pFile == nullptr) {
    p->print(p, QELBATCH_PRINT_ERROR, 0, "Variable KADUSTDERRDIR set. Unable to open '%s' for stderr (%s)",
             sPath.c_str(), strerror_r(errno, sError.data(), sError.size()));
    return;
  }
  // From here on the framework's print file is this file; messages before this went to stderr.
  p->psPrintFile = strdup(sPath.c_str());
  p->pPrintFile = pFile;
  p->bPrintRedirectFile = 1;
  std::fprintf(stderr, "Variable KADUSTDERRDIR set. Writing to '%s'\n", sPath.c_str());
}

const char* OrDefault(const char* psText, const char* psDefault) {
  return psText == nullptr || *psText == '\0' ? psDefault : psText;
}

void DecideColour(QELBATCH_CONTROL* p) {
  // KADUSTDERRNOCOLOR wins over every other setting.
  if (p->bStdErrNoColor) return;
  struct stat oStat {};
  FILE* pFile = p->bStdErrTerminal ? stderr : p->pPrintFile;
  // Colour is chosen only when the output is not a regular file, stderr when KADUSTDERRTERMINAL is
  // set, else the print file.
  if (fstat(fileno(pFile), &oStat) == 0 && !S_ISREG(oStat.st_mode)) p->bLinuxColor = 1;
}

void PrintBanner(QELBATCH_CONTROL* p) {
  p->print(p, QELBATCH_PRINT_INFO, 1, "%s %s", p->psProgram, p->psCopyright);
  p->print(p, QELBATCH_PRINT_INFO, 2, "Compiled %s at %s", p->psCompiledDate, p->psCompiledTime);
  p->print(p, QELBATCH_PRINT_NOTICE, 10, "%s", OrDefault(p->psDescription, ""));
  utsname oName{};
  if (uname(&oName) == 0)
    p->print(p, QELBATCH_PRINT_INFO, 6, "Running Under %s (%s %s)", oName.sysname, oName.release, oName.version);
  const uint16_t nOne = 1;
  p->print(p, QELBATCH_PRINT_INFO, 0, "Host is %s Endian",
           *reinterpret_cast<const unsigned char*>(&nOne) == 1 ? "Little" : "Big");
  p->print(p, QELBATCH_PRINT_INFO, 0, "Host is %s", 'A' == 0x41 ? "ASCII" : "EBCDIC");
  p->print(p, QELBATCH_PRINT_INFO, 0, "Binary is %u bit", static_cast<unsigned>(sizeof(void*) * 8));
  std::array<char, 257> sPath{};
  if (getcwd(sPath.data(), sPath.size()) != nullptr)
    p->print(p, QELBATCH_PRINT_INFO, 0, "Current Working Directory is %s", sPath.data());
  const std::string sExe = "/proc/" + std::to_string(static_cast<unsigned>(getpid())) + "/exe";
  std::array<char, 4097> sTarget{};
  // readlink does not terminate its result; the zeroed buffer, read with one byte less than its
  // size, supplies the terminator.
  if (readlink(sExe.c_str(), sTarget.data(), sTarget.size() - 1) > 0)
    p->print(p, QELBATCH_PRINT_INFO, 0, "Executing Module is %s", sTarget.data());
  std::array<char, 128> sToday{};
  tm oTime{};
  localtime_r(&p->tStartTime, &oTime);
  std::strftime(sToday.data(), sToday.size(), "%A, %B %d, %Y", &oTime);
  p->print(p, QELBATCH_PRINT_INFO, 4, "Today is %s", sToday.data());
  std::array<char, 256> sHost{};
  if (gethostname(sHost.data(), sHost.size() - 1) == 0)
    p->print(p, QELBATCH_PRINT_INFO, 5, "Running on %s", sHost.data());
  p->print(p, QELBATCH_PRINT_INFO, 6, "Process ID %d", static_cast<int>(getpid()));
}

}  // namespace

QELBATCH_CONTROL* QELBatch_Init(QELBATCH_CONTROL* p) {
  bool bDynamic = false;
  if (p == nullptr) {
    // A record allocated here is marked bDynamic; a caller's record is used in place.
    p = static_cast<QELBATCH_CONTROL*>(std::calloc(1, sizeof(QELBATCH_CONTROL)));
    if (p == nullptr) {
      std::fputs("QELBatch_Init: out of memory\n", stderr);
      std::exit(1);
    }
    bDynamic = true;
  }
  // Even a caller's record is zeroed, so its fields must be filled after this call, not before.
  std::memset(static_cast<void*>(p), 0, sizeof(*p));
  p->bDynamic = bDynamic;
  QELBatchControlPointer = p;
  p->tStartTime = std::time(nullptr);
  p->start = qelbatch::Start;
  p->getpassword = qelbatch::GetPassword;
  p->set = qelbatch::Set;
  p->print = qelbatch::Print;
  p->sendmessage = qelbatch::SendMessage;
  p->setmessage = SetMessage;
  p->setnotes = SetNotes;
  p->breakroutine = nullptr;
  p->getboolarg = qelbatch::GetBoolArg;
  p->exit = qelbatch::Exit;
  QELLock_Init(&p->oPrintLock);
  p->nCRC = 0;
  p->pPrintFile = stderr;
  QELBatchProgress_Init(&p->oProgress, p, 60);
  static constexpr unsigned char kLetters[] = {'E', 'W', 'I', 'N', 'D'};
  static constexpr int kPriorities[] = {LOG_ERR, LOG_WARNING, LOG_NOTICE, LOG_INFO, LOG_DEBUG};
  static constexpr unsigned char kColours[] = {'1', '5', '7', '2', '6'};
  // One letter, syslog priority and colour code per print type, taken by index from these tables.
  for (int i = 0; i < QELBATCH_PRINT_COUNT; ++i) {
    p->id.cID[i] = kLetters[i];
    p->id.nSyslog[i] = kPriorities[i];
    p->id.nAttr[i] = kColours[i];
  }
  // Must come before QELBatch_ReadConfig reads into it.
  config_init(&p->oConfig);
  InstallInterruptHandler();
  return p;
}

void QELBatch_ForegroundCtrlRoutine(int) { gInterrupted = 1; }

int QELBatch_Interrupted() { return gInterrupted ? 1 : 0; }

void QELBatch_Break(QELBATCH_CONTROL* p) {
  p->print(p, QELBATCH_PRINT_NOTICE, 1, "Control-C Entered Program Terminating");
  if (p->breakroutine != nullptr) p->breakroutine(p);
}

void QELBatch_EndInterrupted(QELBATCH_CONTROL* p) {
  qelbatch::ReleaseCGIValues();
  // The record is released before the exit, so the status is always 1.
  qelbatch::Release(p);
  std::exit(1);
}

namespace qelbatch {

int Set(QELBATCH_CONTROL* p, const char* psCompiledDate, const char* psCompiledTime, const char* psCopyright,
        const char* psProgram, const char* psSystem, const char* psDescription) {
  // The identity first: the log file's name and every line's prefix use it.
  p->psCompiledDate = psCompiledDate;
  p->psCompiledTime = psCompiledTime;
  p->psCopyright = psCopyright;
  p->psProgram = psProgram;
  p->psDescription = psDescription;
  // A null system keeps the zeroed field from QELBatch_Init.
  if (psSystem != nullptr) {
    // At most 5 characters, no terminator when full.
    std::memset(p->sSystem, 0, sizeof(p->sSystem));
    std::memcpy(p->sSystem, psSystem, strnlen(psSystem, sizeof(p->sSystem)));
  }
  if (QELGetEnv("KADUSTDERRNOCOLOR") != nullptr) p->bStdErrNoColor = 1;
  if (QELGetEnv("KADUSTDERRTERMINAL") != nullptr) p->bStdErrTerminal = 1;
  // The redirect happens before any other message of this call, so those messages already go to
  // the new file.
  if (const char* psDirectory = QELGetEnv("KADUSTDERRDIR"); psDirectory != nullptr) RedirectLog(p, psDirectory);
  if (QELGetEnv("KADUINETD") != nullptr)
    p->print(p, QELBATCH_PRINT_NOTICE, 0, "Running under inetd. Connection from %s",
             QELFILE_GetConnectionFromFile(STDIN_FILENO));
  // The reference is written from the argument table as it stands now, so pArgs has to be set
  // before this call for the options to appear.
  if (QELGetEnv("DOCBOOK") != nullptr) WriteDocBook(p);
  return 1;
}

int Start(QELBATCH_CONTROL* p, const char* const* ppsConfigFile) {
  p->psCopyright = OrDefault(p->psCopyright, "Copyright not set");
  p->psCompiledDate = OrDefault(p->psCompiledDate, "Compilation date not set");
  p->psCompiledTime = OrDefault(p->psCompiledTime, "Compilation time not set");
  p->psProgram = OrDefault(p->psProgram, "Program named not set");
  // Runs after Set, whose KADUSTDERRDIR redirect may have replaced the print file.
  DecideColour(p);
  // A web request chooses every option: only programs that declare they
  // take one run as a CGI program.
  if (QELGetEnv("REQUEST_URI") != nullptr && !p->bCGIAccept) {
    p->print(p, QELBATCH_PRINT_ERROR, 0, "%s does not run as a CGI program: request refused", p->psProgram);
    p->nCGIStatus = 403;
    p->exit(p, 1);
  }
  PrintBanner(p);
  if (p->pArgs != nullptr) QELBATCH_ParseArgs(p);
  // The pointer is read only after the arguments are parsed, so an argument that stores into the
  // same variable chooses the file.
  if (ppsConfigFile != nullptr) return QELBatch_ReadConfig(p, *ppsConfigFile);
  return 1;
}

}  // namespace qelbatch
