// The numbered message log.
#include <syslog.h>
#include <zlib.h>

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "QEL/QELFilter.h"
#include "batch/framework/QELBatchInternal.h"

namespace {

// The text of the message; empty when it is empty or memory ran out.
std::string FormatText(const char* psFormat, va_list args) {
  // The length pass consumes a copy because a va_list cannot be read twice; the original feeds the
  // second pass.
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, psFormat, copy);
  va_end(copy);
  // A zero length (an empty message) or a formatting error gives empty text, and Print writes
  // nothing for it.
  if (n <= 0) return {};
  try {
    std::string s(static_cast<size_t>(n), '\0');
    // The size plus one lets vsnprintf put its terminator in the string's own trailing slot.
    std::vsnprintf(s.data(), s.size() + 1, psFormat, args);
    return s;
  } catch (...) {
    return {};
  }
}

// Each filter entry is a group with a "filter" string. Entries without one are skipped, and the
// first match suppresses the message.
bool Filtered(const QELBATCH_CONTROL* p, const std::string& sText) {
  if (p->pFilters == nullptr) return false;
  const int nCount = config_setting_length(p->pFilters);
  for (int i = 0; i < nCount; ++i) {
    const config_setting_t* pGroup = config_setting_get_elem(p->pFilters, static_cast<unsigned>(i));
    const char* psPattern = nullptr;
    if (pGroup == nullptr || config_setting_lookup_string(pGroup, "filter", &psPattern) != CONFIG_TRUE) continue;
    if (QELFilter(psPattern, sText.c_str(), std::strlen(psPattern), sText.size())) return true;
  }
  return false;
}

std::string SystemPrefix(const QELBATCH_CONTROL* p) {
  // strnlen bounds the copy because sSystem may fill its array without a terminator.
  return std::string(p->sSystem, strnlen(p->sSystem, sizeof(p->sSystem)));
}

size_t WriteLine(QELBATCH_CONTROL* p, int nType, int nID, const std::string& sText) {
  std::array<char, 16> sTime{};
  const time_t tNow = std::time(nullptr);
  tm oTime{};
  localtime_r(&tNow, &oTime);
  std::strftime(sTime.data(), sTime.size(), "%H:%M:%S", &oTime);
  std::string sLine;
  try {
    std::array<char, 16> sNumber{};
    // The id is padded to three digits: 7 gives "007", while 1234 stays "1234".
    std::snprintf(sNumber.data(), sNumber.size(), "%3.3d", nID);
    // With system "ABC", id 7 and type letter I, a line reads "ABC007I-12:30:05 text".
    sLine = SystemPrefix(p) + sNumber.data() + static_cast<char>(p->id.cID[nType]) + "-" + sTime.data() + " " +
            sText + "\n";
  } catch (...) {
    return 0;
  }
  std::fwrite(sLine.data(), 1, sLine.size(), p->pPrintFile);
  std::fflush(p->pPrintFile);
  // A redirected log is also echoed to stderr when stderr is a terminal.
  if (p->bPrintRedirectFile && p->bStdErrTerminal) {
    std::fwrite(sLine.data(), 1, sLine.size(), stderr);
    std::fflush(stderr);
  }
  // The CRC and the byte total cover exactly the bytes written to the print file, and Exit reports
  // both at the end.
  p->nCRC = crc32_z(p->nCRC, reinterpret_cast<const Bytef*>(sLine.data()), sLine.size());
  p->nBytes += sLine.size();
  return sLine.size();
}

}  // namespace

namespace qelbatch {

int Print(QELBATCH_CONTROL* p, int nType, int nID, const char* psFormat, ...) {
  // Once Release has set bNoPrint, every call returns 0 here.
  if (p->bNoPrint) return 0;
  // The lock keeps the colour codes, line and counters of concurrent calls from interleaving.
  QELLockGuard oGuard(&p->oPrintLock);
  // An out-of-range type is treated as debug, so the per-type tables are never indexed outside
  // their range.
  if (nType < 0 || nType > QELBATCH_PRINT_DEBUG) nType = QELBATCH_PRINT_DEBUG;
  // Every call is counted, including empty and filtered ones.
  ++p->nRecord;
  if (p->bLinuxColor) std::fprintf(stderr, "\033[0;3%cm", p->id.nAttr[nType]);
  va_list args;
  va_start(args, psFormat);
  const std::string sText = FormatText(psFormat, args);
  va_end(args);
  size_t nWritten = 0;
  if (!sText.empty()) {
    // The first error text is kept even when it is filtered; Exit's CGI answer and the Slack
    // footer show it.
    if (nType == QELBATCH_PRINT_ERROR && p->psMessage == nullptr) p->psMessage = strdup(sText.c_str());
    if (!Filtered(p, sText)) {
      if (p->bSyslog) syslog(p->id.nSyslog[nType], "%s", sText.c_str());
      nWritten = WriteLine(p, nType, nID, sText);
    }
  }
  if (p->bLinuxColor) std::fputs("\033[0;37m", stderr);
  return static_cast<int>(nWritten);
}

}  // namespace qelbatch
