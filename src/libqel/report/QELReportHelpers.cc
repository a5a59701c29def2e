// Small helpers of the report generator that callers may use on their own.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "QEL/QELEnv.h"
#include "QEL/QELReport.h"
#include "QEL/QELText.h"
#include "QELReportInternal.h"

namespace {

// Column numbers above this value are never hidden.
constexpr uint32_t kMaxRemovableColumn = 31;
// The stop leaves room for the longest entity: escaping can begin at n = 504, and 504 + 6 bytes of
// "&quot;" reach 510, so the terminator still fits at index 510.
constexpr size_t kHTMLEscapeSize = 511;
constexpr size_t kHTMLEscapeStop = 505;

}  // namespace

// Swaps '|' for 0x02 in the first nLength bytes, so a field's own bar does not split the record.
// SplitRecord turns the byte back into '|'.
char* QELReport_MakeStringSafe(char* psText, size_t nLength) {
  if (psText == nullptr) return psText;
  for (size_t i = 0; i < nLength; ++i)
    if (psText[i] == '|') psText[i] = '\x02';
  return psText;
}

// Undoes QELReport_MakeStringSafe over the first nLength bytes.
char* QELReport_MakeStringUnSafe(char* psText, size_t nLength) {
  if (psText == nullptr) return psText;
  for (size_t i = 0; i < nLength; ++i)
    if (psText[i] == '\x02') psText[i] = '|';
  return psText;
}

// Appends the report ID as three digits, so ID 7 with "KADUREPORTTITLE" reads KADUREPORTTITLE007.
// A report with ID 0 has no indexed variables.
const char* QELReport_GetIndexedVariable(const QELREPORT_CONTROL* p, const char* psPrefix) {
  if (p->nID == 0) return nullptr;
  char sName[256];
  std::snprintf(sName, sizeof(sName), "%s%3.3u", psPrefix, static_cast<unsigned>(p->nID));
  return QELGetEnv(sName);
}

// Every bit of nFlags must be set, so a zero mask always answers 1.
int QELReport_IsColumnFlagSet(const QELREPORT_COLUMN* pColumn, uint32_t nFlags) {
  return (pColumn->nFlags & nFlags) == nFlags ? 1 : 0;
}

// Reads every decimal number from the list and skips other characters, so "2, 5" hides columns 2
// and 5, counting from 1. Numbers out of range are ignored. A column that is already hidden is
// skipped, so a repeated number does not count its width twice in nHiddenCount.
int QELReport_Remove_Columns(QELREPORT_CONTROL* p) {
  const char* s = p->sRemoveCols;
  while (*s != '\0') {
    char* e = nullptr;
    const long n = std::strtol(s, &e, 10);
    if (e == s) {
      ++s;
      continue;
    }
    s = e;
    if (n < 1 || n > static_cast<long>(kMaxRemovableColumn) || n > static_cast<long>(p->nColumnCount)) continue;
    QELREPORT_COLUMN& c = p->oColumns[n - 1];
    if (c.nFlags & QELREPORT_COLUMN_HIDDEN) continue;
    c.nFlags |= QELREPORT_COLUMN_HIDDEN;
    p->nHiddenCount += c.nSize;
  }
  return 1;
}

// Returns one static buffer, so each call overwrites the previous result. Input past about 504
// output bytes is dropped.
const char* QELReport_HTMLEscape(const char* psText) {
  static char sBuffer[kHTMLEscapeSize];
  size_t n = 0;
  for (const char* s = psText ? psText : ""; *s != '\0' && n < kHTMLEscapeStop; ++s) {
    const char* psEntity = nullptr;
    switch (*s) {
      case '"': psEntity = "&quot;"; break;
      case '&': psEntity = "&amp;"; break;
      case '\'': psEntity = "&apos;"; break;
      case '<': psEntity = "&lt;"; break;
      case '>': psEntity = "&gt;"; break;
      default: break;
    }
    if (psEntity) {
      const size_t nLength = std::strlen(psEntity);
      std::memcpy(sBuffer + n, psEntity, nLength);
      n += nLength;
    } else {
      sBuffer[n++] = *s;
    }
  }
  sBuffer[n] = '\0';
  return sBuffer;
}

// Tokens starting with '?' are returned unchanged. Otherwise the number is written with thousands
// grouping unless the column asks for none. The sign goes in slot 0 and the digits follow it only
// when the number is negative. The result sits in a static buffer that the next call replaces.
const char* QELReport_FormatInt(const char* psToken, size_t* pnLength, const QELREPORT_COLUMN* pColumn) {
  static char sBuffer[64];
  const char* psResult = psToken ? psToken : "";
  if (psResult[0] != '?') {
    const long long n = qelreport::TokenNumber(psResult);
    // The magnitude as unsigned, so the smallest number keeps its digits.
    const uint64_t nMagnitude = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
    const uint32_t nFlags = (pColumn && (pColumn->nFlags & QELREPORT_COLUMN_NOTHOUSANDS)) ? QEL_INT2STRING_PLAIN : 0;
    sBuffer[0] = '-';
    QELInt2StringR(nMagnitude, sBuffer + (n < 0 ? 1 : 0), sizeof(sBuffer) - 1, nFlags);
    psResult = sBuffer;
  }
  if (pnLength) *pnLength = std::strlen(psResult);
  return psResult;
}

namespace qelreport {

// errno is cleared first, so a caller can test it for ERANGE afterwards. Parsing stops at the
// first character that is not a digit.
long long TokenNumber(const char* psToken) {
  errno = 0;
  return std::strtoll(psToken, nullptr, 10);  // overflow clamps to the limits
}

}  // namespace qelreport
