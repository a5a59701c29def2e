// Argument parsing: the command line (getopt) or a CGI request's form.
#include <strings.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "QEL/QELCGI.h"
#include "QEL/QELEnv.h"
#include "QEL/QELServerArgs.h"
#include "QEL/QELText.h"
#include "batch/framework/QELBatchFramework.h"
#include "batch/framework/QELBatchInternal.h"
#include "batch/framework/QELDateRange.h"

namespace {

// Values made for a CGI request; the framework owns them until exit.
std::vector<char*> gOwnedValues;

// The copy outlives the form, which QELCGI_End releases; on out-of-memory it is null and
// QELBATCH_ProcessArg turns that into an empty value.
const char* KeepValue(const char* psValue) {
  char* ps = strdup(psValue);
  if (ps != nullptr) gOwnedValues.push_back(ps);
  return ps;
}

std::span<QELBATCH_ARGS> Table(QELBATCH_CONTROL* p) {
  // A negative count is treated as an empty table; before QELBATCH_ParseArgs the zeroed record
  // gives 0 rows, so nothing is found.
  return {p->pArgs, static_cast<size_t>(std::max(p->nArgCount, 0))};
}

QELBATCH_ARGS* FindArg(QELBATCH_CONTROL* p, unsigned char cChar) {
  auto oTable = Table(p);
  // Binary search: correct only after QELBATCH_ParseArgs has sorted the table by letter.
  auto it = std::lower_bound(oTable.begin(), oTable.end(), cChar,
                             [](const QELBATCH_ARGS& a, unsigned char c) { return a.cChar < c; });
  return it != oTable.end() && it->cChar == cChar ? &*it : nullptr;
}

void MarkError(QELBATCH_CONTROL* p, QELBATCH_ARGS* pArg) {
  pArg->nFlags |= QELBATCH_ARG_ERROR;
  ++p->nArgErrors;
}

bool Exists(const char* psPath) {
  struct stat o {};
  // True for any path stat can reach, whatever its type; a null path is false.
  return psPath != nullptr && stat(psPath, &o) == 0;
}

[[noreturn]] void RefuseRequest(QELBATCH_CONTROL* p) {
  QELCGI_End();
  p->nCGIStatus = 403;
  // p->exit must not return, as the [[noreturn]] declaration promises.
  p->exit(p, 1);
}

// An argument that a CGI request may not choose: its value is the program's
// own environment variable, and a request that names another path is refused.
void TakeFromEnvironment(QELBATCH_CONTROL* p, QELBATCH_ARGS* pArg) {
  const char* psOwn = QELGetEnv(pArg->psCGIEnv);
  if (psOwn == nullptr || *psOwn == '\0') {
    p->print(p, QELBATCH_PRINT_ERROR, 0, "Argument -%c of a CGI request needs variable %s, which is not set",
             pArg->cChar, pArg->psCGIEnv);
    RefuseRequest(p);
  }
  const char sName[2] = {static_cast<char>(pArg->cChar), '\0'};
  if (const char* psAsked = QELCGI_Param(sName); psAsked != nullptr) {
    // Both sides are resolved to canonical paths, so "./x" and the absolute path of x match; a
    // path that does not resolve refuses the request.
    std::array<char, PATH_MAX> sOwn{}, sAsked{};
    if (realpath(psOwn, sOwn.data()) == nullptr || realpath(psAsked, sAsked.data()) == nullptr ||
        std::strcmp(sOwn.data(), sAsked.data()) != 0) {
      p->print(p, QELBATCH_PRINT_ERROR, 0, "Argument -%c of a CGI request names '%s', not the path set by %s",
               pArg->cChar, psAsked, pArg->psCGIEnv);
      RefuseRequest(p);
    }
  }
  // The stored value is a copy of the program's own variable, never the requested text; a flag
  // argument stores nothing.
  if (pArg->psValue != nullptr) QELBATCH_ProcessArg(p, pArg, KeepValue(psOwn));
}

void ParseForm(QELBATCH_CONTROL* p) {
  p->bCGI = 1;
  p->print(p, QELBATCH_PRINT_INFO, 0, "Parsing and validating CGI arguments");
  QELCGI_Init();
  // A form that cannot be processed counts one argument error and leaves every value as it was.
  if (!QELCGI_ProcessForm()) {
    p->print(p, QELBATCH_PRINT_ERROR, 0, "CGI request refused: %s", QELCGI_Error());
    ++p->nArgErrors;
    QELCGI_End();
    return;
  }
  // Environment-bound arguments come first, so a refused request stops before any other argument
  // is processed.
  for (auto& a : Table(p))
    if (a.psCGIEnv != nullptr) TakeFromEnvironment(p, &a);
  for (auto& a : Table(p)) {
    if (a.psCGIEnv != nullptr) continue;
    // Exact names: -h and -H, -c and -C are different options.
    const char sName[2] = {static_cast<char>(a.cChar), '\0'};
    const char* psValue = QELCGI_Param(sName);
    if (psValue == nullptr) continue;
    a.nFlags |= QELBATCH_ARG_FROMCGI;
    // The form is decoded already: a second decoding would turn "%2B" into a blank.
    QELBATCH_ProcessArg(p, &a, a.psValue != nullptr ? KeepValue(psValue) : psValue);
  }
  QELCGI_End();
}

void LoadFromFile(QELBATCH_CONTROL* p, QELBATCH_ARGS* pArg, const char* psName, size_t& nUsed) {
  // The name stdin, in any case, reads standard input and leaves it open.
  const bool bStdin = strcasecmp(psName, "stdin") == 0;
  FILE* pFile = bStdin ? stdin : std::fopen(psName, "r");
  std::array<char, 256> sLine{};
  // Only the first line is read, 255 characters at most.
  const bool bRead = pFile != nullptr && std::fgets(sLine.data(), static_cast<int>(sLine.size()), pFile) != nullptr;
  if (pFile != nullptr && !bStdin) std::fclose(pFile);
  // An empty file is a failure too: the "*FI:" text must never become the value.
  if (!bRead) {
    p->print(p, QELBATCH_PRINT_ERROR, 0, "Load of argument -%c from file %s failed", pArg->cChar, psName);
    MarkError(p, pArg);
    return;
  }
  const char* psLine = QELStrTrim(sLine.data());
  const size_t nLength = std::strlen(psLine);
  // The trimmed line plus its terminator must fit in what is left of sArgBuffer: with 10 bytes
  // left a 9-character line fits and a 10-character one fails.
  if (nLength >= sizeof(p->sArgBuffer) - nUsed) {
    p->print(p, QELBATCH_PRINT_ERROR, 0, "Dynamic load length overflow");
    MarkError(p, pArg);
    return;
  }
  // Loaded values are packed one after another in sArgBuffer, nUsed marking the first free byte;
  // the value is set directly, without QELBATCH_ProcessArg's validators.
  char* psStored = p->sArgBuffer + nUsed;
  std::memcpy(psStored, psLine, nLength + 1);
  nUsed += nLength + 1;
  *pArg->psValue = psStored;
}

void ParseCommandLine(QELBATCH_CONTROL* p, const std::string& sOptions) {
  p->print(p, QELBATCH_PRINT_INFO, 0, "Parsing and validating command arguments");
  // On glibc an optind of 0 makes getopt reinitialise, so a second parse starts again from
  // argv[1].
  optind = 0;  // a full new scan
  int c;
  while (p->argv != nullptr && (c = getopt(p->argc, p->argv, sOptions.c_str())) != -1) {
    QELBATCH_ARGS* pArg = FindArg(p, static_cast<unsigned char>(c));
    // Unknown letters and getopt's '?' and ':' results are skipped here; only later the table is
    // checked.
    if (pArg == nullptr || c == '?' || c == ':') continue;
    QELBATCH_ProcessArg(p, pArg, optarg);
  }
  size_t nUsed = 0;
  for (auto& a : Table(p)) {
    if (a.psValue == nullptr || *a.psValue == nullptr || (a.nFlags & QELBATCH_ARG_FROMCGI)) continue;
    const char* psValue = *a.psValue;
    // The value must be longer than 5 characters, so at least two after "*FI:", before it is taken
    // as a file name.
    if (std::strlen(psValue) > 5 && std::strncmp(psValue, "*FI:", 4) == 0) LoadFromFile(p, &a, psValue + 4, nUsed);
  }
}

void CheckRequired(QELBATCH_CONTROL* p) {
  for (auto& a : Table(p)) {
    // Flag arguments have no value to check.
    if (!(a.nFlags & QELBATCH_ARG_REQUIRED) || a.psValue == nullptr) continue;
    if (*a.psValue == nullptr || **a.psValue == '\0') {
      p->print(p, QELBATCH_PRINT_ERROR, 0, "Value for argument -%c is blank and a value is required", a.cChar);
      MarkError(p, &a);
    }
  }
}

void ListArgs(QELBATCH_CONTROL* p) {
  p->print(p, QELBATCH_PRINT_INFO, 2, "Program Options:");
  for (auto& a : Table(p)) {
    const char* psShown;
    // Hidden values are never shown, whatever their content; flags show whether they were given.
    if (a.nFlags & QELBATCH_ARG_HIDDEN)
      psShown = "<VALUE HIDDEN>";
    else if (a.psValue == nullptr)
      psShown = QELBool2String(a.nFlags & QELBATCH_ARG_PRESENT);
    else
      psShown = *a.psValue != nullptr ? *a.psValue : "";
    const int nType = (a.nFlags & QELBATCH_ARG_ERROR) ? QELBATCH_PRINT_ERROR : QELBATCH_PRINT_INFO;
    p->print(p, nType, 0, "\t(%c) %s=%s", a.cChar, a.psDescription ? a.psDescription : "", psShown);
  }
}

}  // namespace

int QELBATCH_ParseArgs(QELBATCH_CONTROL* p) {
  if (p->pArgs == nullptr) return 0;
  std::string sOptions;
  int nCount = 0;
  // The table ends at the first row with cChar 0; a letter that takes a value is followed by ':'
  // in the getopt string, so rows c (value) and v (flag) give "c:v".
  for (const QELBATCH_ARGS* a = p->pArgs; a->cChar != 0; ++a, ++nCount) {
    sOptions += static_cast<char>(a->cChar);
    if (a->psValue != nullptr) sOptions += ':';
  }
  p->nArgCount = nCount;
  auto oTable = Table(p);
  // Sorting reorders the caller's array in place; the getopt string is already built and does not
  // depend on the order.
  std::sort(oTable.begin(), oTable.end(), [](const QELBATCH_ARGS& a, const QELBATCH_ARGS& b) {
    return a.cChar < b.cChar;
  });
  // A set REQUEST_URI makes this a CGI request: the form replaces the command line entirely.
  if (QELGetEnv("REQUEST_URI") != nullptr)
    ParseForm(p);
  else
    ParseCommandLine(p, sOptions);
  CheckRequired(p);
  ListArgs(p);
  p->print(p, p->nArgErrors == 0 ? QELBATCH_PRINT_INFO : QELBATCH_PRINT_ERROR, 0,
           "Arguments parsed and validated with %u errors", static_cast<unsigned>(p->nArgErrors));
  // Always 1 once there is a table: errors are reported only through nArgErrors and the listing.
  return 1;
}

void QELBATCH_ProcessArg(QELBATCH_CONTROL* p, QELBATCH_ARGS* pArg, const char* psValue) {
  if (pArg == nullptr) return;
  if (pArg->psValue == nullptr) {
    pArg->nFlags |= QELBATCH_ARG_PRESENT;
    // For a flag, pUserData, when set, is taken as an int that receives 1.
    if (pArg->pUserData != nullptr) *static_cast<int*>(pArg->pUserData) = 1;
    return;
  }
  // Every validator runs in turn on the same text, and the value is stored even when one of them
  // marks an error, unless NOSTORE is set.
  if (psValue == nullptr) psValue = "";
  if (pArg->nFlags & QELBATCH_ARG_DATERANGE) QELBATCH_Validate_DateRange(p, pArg, psValue);
  if (pArg->nFlags & QELBATCH_ARG_SERVER) QELBATCH_Validate_Server(p, pArg, psValue);
  if (pArg->nFlags & QELBATCH_ARG_FILE) QELBATCH_Validate_File(p, pArg, psValue);
  if (pArg->nFlags & QELBATCH_ARG_DIRECTORY) QELBATCH_Validate_Directory(p, pArg, psValue);
  if (pArg->validateroutine != nullptr) pArg->validateroutine(p, pArg, psValue);
  if (pArg->nFlags & QELBATCH_ARG_ERROR) ++p->nArgErrors;
  if (!(pArg->nFlags & QELBATCH_ARG_NOSTORE)) *pArg->psValue = psValue;
}

int QELBATCH_Validate_DateRange(QELBATCH_CONTROL*, QELBATCH_ARGS* pArg, const char* psValue) {
  auto* pRange = static_cast<QELDATERANGE_CONTROL*>(pArg->pUserData);
  if (pRange == nullptr) return 0;
  // An empty value is accepted and turns the range off.
  if (*psValue == '\0') {
    pRange->bIgnoreRange = 1;
    return 1;
  }
  // A range without a set routine fails any non-empty value.
  if (pRange->set != nullptr && pRange->set(pRange, psValue)) return 1;
  pArg->nFlags |= QELBATCH_ARG_ERROR;
  return 0;
}

int QELBATCH_Validate_Server(QELBATCH_CONTROL* p, QELBATCH_ARGS* pArg, const char* psValue) {
  auto* pServer = static_cast<QELSERVERARGS_CONTROL*>(pArg->pUserData);
  if (pServer == nullptr) return 0;
  if (!pServer->parse(pServer, psValue, p)) {
    pArg->nFlags |= QELBATCH_ARG_ERROR;
    return 0;
  }
  // A parser that leaves nFlags at 1 makes the value hidden in the listing.
  if (pServer->nFlags == 1) pArg->nFlags |= QELBATCH_ARG_HIDDEN;
  return 1;
}

int QELBATCH_Validate_File(QELBATCH_CONTROL* p, QELBATCH_ARGS* pArg, const char* psValue) {
  if (Exists(psValue)) return 1;
  p->print(p, QELBATCH_PRINT_ERROR, 0, "Argument -%c is not a valid file", pArg->cChar);
  pArg->nFlags |= QELBATCH_ARG_ERROR;
  return 0;
}

int QELBATCH_Validate_Directory(QELBATCH_CONTROL* p, QELBATCH_ARGS* pArg, const char* psValue) {
  if (!Exists(psValue)) {
    p->print(p, QELBATCH_PRINT_ERROR, 0, "Argument -%c is not a valid directory", pArg->cChar);
    pArg->nFlags |= QELBATCH_ARG_ERROR;
    return 0;
  }
  // What this program may use: blocks kept for root do not count.
  struct statvfs o {};
  // The product is taken in 64 bits so large file systems do not overflow; when statvfs fails the
  // notice is left out and the directory still passes.
  if (statvfs(psValue, &o) == 0)
    p->print(p, QELBATCH_PRINT_NOTICE, 0, "The Directory in argument -%c has %s available", pArg->cChar,
             QELInt2String(static_cast<uint64_t>(o.f_bavail) * o.f_frsize, QEL_INT2STRING_SIZE));
  return 1;
}

int QELBATCH_GetBoolArg(char cID) {
  // 0 before QELBatch_Init has set the framework pointer.
  return QELBatchControlPointer != nullptr ? qelbatch::GetBoolArg(QELBatchControlPointer, cID) : 0;
}

namespace qelbatch {

int GetBoolArg(QELBATCH_CONTROL* p, char cID) {
  const QELBATCH_ARGS* pArg = FindArg(p, static_cast<unsigned char>(cID));
  return pArg != nullptr && (pArg->nFlags & QELBATCH_ARG_PRESENT) ? 1 : 0;
}

void ReleaseCGIValues() {
  for (char* ps : gOwnedValues) std::free(ps);
  // Clearing makes a second call harmless.
  gOwnedValues.clear();
}

}  // namespace qelbatch
