// The end-of-run report and the process exit.
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "QEL/QELCGI.h"
#include "QEL/QELEnv.h"
#include "QEL/QELText.h"
#include "batch/framework/QELBatchFramework.h"
#include "batch/framework/QELBatchInternal.h"

namespace {

// Maps a CGI status to its header line. 400 and 403 have their own lines; any other value, such as
// 404 or 0, falls back to the 500 line.
const char* StatusLine(int nStatus) {
  switch (nStatus) {
    case 400:
      return "Status: 400 Bad Request";
    case 403:
      return "Status: 403 Forbidden";
    default:
      return "Status: 500 Internal Server Error";
  }
}

// A CGI run that fails before its answer began still answers in full.
void AnswerFailedRequest(QELBATCH_CONTROL* p, int nResult) {
  // A run counts as CGI when the record says so or when the web server set REQUEST_URI, so a
  // request still gets an answer if the flag was never set.
  const bool bCGI = p->bCGI || QELGetEnv("REQUEST_URI") != nullptr;
  // Nothing is sent for a command-line run, for RC=0, or once a header has gone out, since a
  // second header block would land in the body.
  if (!bCGI || nResult == 0 || QELCGI_HeaderSent()) return;
  // An explicit status wins; otherwise argument errors give 400 and anything else gives 500. For
  // example, nCGIStatus 0 with nArgErrors 2 gives 400.
  const int nStatus = p->nCGIStatus != 0 ? p->nCGIStatus : p->nArgErrors != 0 ? 400 : 500;
  QELCGI_SendHeader(StatusLine(nStatus));
  QELCGI_SendHeader("Content-Type: text/plain");
  // The empty header ends the header block, so the next line is the body.
  QELCGI_SendHeader("");
  // The body is the first error text that Print kept, or the generic failure line when none was
  // logged.
  std::printf("%s\n", p->psMessage != nullptr ? p->psMessage : "Program ended with RC=1 (Failure)");
  std::fflush(stdout);
}

}  // namespace

namespace qelbatch {

void WriteStdoutText(const char* psText) {
  // Each "~" becomes a line feed, so "a~b" prints "a" and "b" on two lines.
  for (const char* s = psText; *s != '\0'; ++s) std::fputc(*s == '~' ? '\n' : *s, stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void Release(QELBATCH_CONTROL* p) {
  // Only a file this record opened is closed; stderr is never closed here.
  if (p->bPrintRedirectFile && p->pPrintFile != nullptr && p->pPrintFile != stderr) std::fclose(p->pPrintFile);
  p->pPrintFile = stderr;
  p->bPrintRedirectFile = 0;
  // Setting bNoPrint before the frees makes any later print call return at once instead of
  // touching the freed configuration or message.
  p->bNoPrint = 1;
  QELLock_Term(&p->oPrintLock);
  config_destroy(&p->oConfig);
  std::free(p->psNotes);
  std::free(p->psMessage);
  std::free(p->psPrintFile);
  p->psNotes = p->psMessage = p->psPrintFile = nullptr;
  // The process-wide pointer is cleared so the SIGINT handler and QELBATCH_GetBoolArg no longer
  // reach this record.
  if (QELBatchControlPointer == p) QELBatchControlPointer = nullptr;
  // A record the caller supplied is left to its owner; only one the framework allocated is freed.
  if (p->bDynamic) std::free(p);
}

void Exit(QELBATCH_CONTROL* p, int nResult) {
  ReleaseCGIValues();
  // The CGI answer goes before the stdout suffix below, so its header block comes first on
  // standard output.
  AnswerFailedRequest(p, nResult);
  const char* psSuffix = nullptr;
  if (p->nConfigFileStatus && config_lookup_string(&p->oConfig, "options.stdout.suffix", &psSuffix) == CONFIG_TRUE)
    WriteStdoutText(psSuffix);
  p->print(p, QELBATCH_PRINT_INFO, 900, "Program Complete");
  // The elapsed time splits into minutes and the rest, so 125 seconds prints as 2 minutes and 5
  // seconds.
  const time_t tElapsed = std::time(nullptr) - p->tStartTime;
  const unsigned nMinutes = static_cast<unsigned>(tElapsed / 60);
  const unsigned nSeconds = static_cast<unsigned>(tElapsed % 60);
  p->print(p, QELBATCH_PRINT_INFO, 901, "Elapsed time %u minutes and %u seconds", nMinutes, nSeconds);
  // With KADUSLACKONERROR set, a successful run stays quiet. A failing run, or any run without
  // that variable, posts only when KADUSLACKURL is set.
  if (nResult == 0 && QELGetEnv("KADUSLACKONERROR") != nullptr)
    p->print(p, QELBATCH_PRINT_INFO, 0, "No Slack message because RC=0");
  else if (QELGetEnv("KADUSLACKURL") != nullptr)
    SendEndMessage(p, nResult, nMinutes, nSeconds);
  // Restores the plain terminal colour on stderr after the coloured log lines.
  if (p->bLinuxColor) std::fputs("\033[0;37m", stderr);
  // The totals are read before the closing lines because each print adds to the record count, the
  // byte count and the CRC.
  const int nRecord = p->nRecord;
  const uint64_t nBytes = p->nBytes;
  const uint64_t nCRC = p->nCRC;
  // The bracketed value continues the session CRC over three fixed bytes, so it differs from the
  // plain value.
  const unsigned long nDOF = crc32_z(nCRC, reinterpret_cast<const Bytef*>("DOF"), 3);
  p->print(p, QELBATCH_PRINT_INFO, 991, "CRC values for this session: %#lx (%#lx)", static_cast<unsigned long>(nCRC),
           nDOF);
  p->print(p, QELBATCH_PRINT_INFO, 992, "Number of records written: %s (messages of this log)",
           QELInt2String(static_cast<uint64_t>(nRecord), 0));
  p->print(p, QELBATCH_PRINT_INFO, 993, "Number of bytes written: %s", QELInt2String(nBytes, 0));
  p->print(p, QELBATCH_PRINT_INFO, 999, "Program ended with RC=%u (%s)", static_cast<unsigned>(nResult),
           nResult == 0 ? "Success" : "Failure");
  Release(p);
  // Release runs first because std::exit never returns to a caller that could free the record.
  std::exit(nResult);
}

}  // namespace qelbatch
