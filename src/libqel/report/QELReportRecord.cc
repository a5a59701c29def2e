// Records, footers and separators, and the text line they share.
#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "QEL/QELReport.h"
#include "QEL/QELText.h"
#include "QELReportInternal.h"

using namespace qelreport;

namespace {

// QELStrTrim works on the copy's C string, and the resize cuts the std::string to match.
std::string Trimmed(const std::string& s) {
  std::string t = s;
  QELStrTrim(t.data());
  t.resize(std::strlen(t.c_str()));
  return t;
}

void TextRecord(QELREPORT_CONTROL* p, const std::vector<std::string>& oTokens) {
  // Sized once so its strings stay where they are while oTexts points into them until
  // WriteTextLine returns.
  std::vector<std::string> oFormatted(oTokens.size());
  std::vector<const char*> oTexts;
  // Tokens beyond the column count are dropped; integer columns are reformatted by
  // QELReport_FormatInt.
  for (size_t i = 0; i < oTokens.size() && i < p->nColumnCount; ++i) {
    if (QELReport_IsColumnFlagSet(&p->oColumns[i], QELREPORT_COLUMN_INTEGER)) {
      size_t n = 0;
      oFormatted[i] = QELReport_FormatInt(oTokens[i].c_str(), &n, &p->oColumns[i]);
      oTexts.push_back(oFormatted[i].c_str());
    } else {
      oTexts.push_back(oTokens[i].c_str());
    }
  }
  WriteTextLine(p, oTexts, false, ' ');
}

void CSVRecord(QELREPORT_CONTROL* p, const std::vector<std::string>& oTokens) {
  std::string sLine;
  // Every visible column adds a comma even when its token is missing, so each line has one field
  // per visible column and a trailing comma.
  for (uint32_t i = 0; i < p->nColumnCount; ++i) {
    if (!IsVisible(p, i)) continue;
    if (i < oTokens.size()) sLine += CSVField(Trimmed(oTokens[i]));
    sLine += ',';
  }
  sLine += '\n';
  Write(p, sLine);
}

void HTMLRecord(QELREPORT_CONTROL* p, const std::vector<std::string>& oTokens) {
  std::string sLine = "<tr>";
  // Cells stop at the shorter of the column list and the token list, so a short record gives a
  // short row.
  for (uint32_t i = 0; i < p->nColumnCount && i < oTokens.size(); ++i) {
    if (!IsVisible(p, i)) continue;
    sLine += QELReport_IsColumnFlagSet(&p->oColumns[i], QELREPORT_COLUMN_RIGHT) ? "<td align=\"right\">" : "<td>";
    sLine += "<tt>";
    sLine += QELReport_HTMLEscape(Trimmed(oTokens[i]).c_str());
    sLine += "</tt></td>";
  }
  sLine += "</tr>";
  Write(p, sLine);
}

}  // namespace

int QELReport_Print(QELREPORT_CONTROL* p, const char* psFormat, ...) {
  va_list args;
  va_start(args, psFormat);
  const int nResult = QELReport_VPrint(p, psFormat, args);
  va_end(args);
  return nResult;
}

int QELReport_VPrint(QELREPORT_CONTROL* p, const char* psFormat, va_list args) {
  p->oProgress.click(&p->oProgress, 1);
  // The count rises before output, which PDF row placement relies on; vsnprintf cuts the record to
  // QELREPORT_RECORD_SIZE-1 characters, and fields are split at '|'.
  ++p->nRecordCount;
  char sRecord[QELREPORT_RECORD_SIZE];
  std::vsnprintf(sRecord, sizeof(sRecord), psFormat, args);
  const std::vector<std::string> oTokens = SplitRecord(sRecord);
  switch (p->nFormat) {
    case QELREPORT_REPORT_FORMAT_TEXT:
      TextRecord(p, oTokens);
      break;
    case QELREPORT_REPORT_FORMAT_CSV:
      CSVRecord(p, oTokens);
      break;
    case QELREPORT_REPORT_FORMAT_HTML:
      HTMLRecord(p, oTokens);
      break;
    case QELREPORT_REPORT_FORMAT_EXCEL:
      ExcelRecord(p, oTokens);
      break;
    case QELREPORT_REPORT_FORMAT_JSON:
      JSONRecord(p, oTokens);
      break;
    case QELREPORT_REPORT_FORMAT_PDF:
      PDFRecord(p, oTokens);
      break;
    default:  // DROP and LATEX write nothing
      break;
  }
  return 1;
}

// Text gets a dashed line across the visible columns, CSV a blank line, and every other format a
// section reset.
int QELReport_PrintSeparator(QELREPORT_CONTROL* p) {
  if (p->nFormat == QELREPORT_REPORT_FORMAT_TEXT)
    WriteTextLine(p, {}, true, '-');
  else if (p->nFormat == QELREPORT_REPORT_FORMAT_CSV)
    Write(p, "\n");
  else
    ResetSection(p);
  return 1;
}

int QELReport_PrintFooter(QELREPORT_CONTROL* p) {
  switch (p->nFormat) {
    case QELREPORT_REPORT_FORMAT_TEXT:
      WriteTextLine(p, {}, true, '-');
      break;
    case QELREPORT_REPORT_FORMAT_CSV:
      Write(p, "\n");
      break;
    case QELREPORT_REPORT_FORMAT_HTML:
      Write(p, "</table><p></p>");
      break;
    case QELREPORT_REPORT_FORMAT_PDF:
      PDFFooter(p);
      break;
    default:
      break;
  }
  return 1;
}

namespace qelreport {

bool IsVisible(const QELREPORT_CONTROL* p, uint32_t nColumn) {
  return !(p->oColumns[nColumn].nFlags & QELREPORT_COLUMN_HIDDEN);
}

// Hidden columns close their gap by width + 1.
static size_t HiddenBefore(const QELREPORT_CONTROL* p, uint32_t nColumn) {
  size_t n = 0;
  for (uint32_t i = 0; i < nColumn && i < p->nColumnCount; ++i)
    if (!IsVisible(p, i)) n += p->oColumns[i].nSize + 1;
  return n;
}

// The line is the full column span minus hidden columns, capped one short of the buffer to leave
// room for the newline; e.g. offset 38 with one hidden column of size 5 gives 38-6 = 32.
size_t TextLineWidth(const QELREPORT_CONTROL* p) {
  const size_t nHidden = HiddenBefore(p, p->nColumnCount);
  const size_t nWidth = p->nColumnOffset > nHidden ? p->nColumnOffset - nHidden : 0;
  return std::min(nWidth, sizeof(p->sBuffer) - 1);
}

// A column's text start moves left by the space of the hidden columns before it.
size_t TextColumnStart(const QELREPORT_CONTROL* p, uint32_t nColumn) {
  return p->oColumns[nColumn].nOffset - HiddenBefore(p, nColumn);
}

// Builds the line in p->sBuffer: spaces first, then each visible column's fill or text, cut to the
// column size and the line width; right-aligned text is padded on the left, e.g. "42" in a column
// of 8 starts 6 in. A newline follows and nWidth+1 bytes are written.
void WriteTextLine(QELREPORT_CONTROL* p, const std::vector<const char*>& oTexts, bool bFill, char cFill) {
  const size_t nWidth = TextLineWidth(p);
  char* psLine = p->sBuffer;
  std::memset(psLine, ' ', nWidth);
  for (uint32_t i = 0; i < p->nColumnCount; ++i) {
    if (!IsVisible(p, i)) continue;
    const QELREPORT_COLUMN& c = p->oColumns[i];
    const size_t nStart = TextColumnStart(p, i);
    // Stops at the first visible column that starts at or past the line's end.
    if (nStart >= nWidth) break;
    if (bFill) {
      std::memset(psLine + nStart, cFill, std::min(c.nSize, nWidth - nStart));
      continue;
    }
    if (i >= oTexts.size() || oTexts[i] == nullptr) continue;
    const size_t nLength = strnlen(oTexts[i], c.nSize);
    size_t nAt = nStart;
    if ((c.nFlags & QELREPORT_COLUMN_RIGHT) && nLength < c.nSize) nAt += c.nSize - nLength;
    if (nAt >= nWidth) continue;
    std::memcpy(psLine + nAt, oTexts[i], std::min(nLength, nWidth - nAt));
  }
  psLine[nWidth] = '\n';
  Write(p, std::string_view(psLine, nWidth + 1));
}

// Runs of '|' act as one separator and leading or trailing ones are skipped, so empty fields
// vanish: "a||b|" gives "a" and "b". A '\x02' inside a field becomes a literal '|'.
std::vector<std::string> SplitRecord(const char* psRecord) {
  std::vector<std::string> oTokens;
  const char* s = psRecord;
  while (*s != '\0') {
    while (*s == '|') ++s;
    if (*s == '\0') break;
    const char* e = std::strchr(s, '|');
    if (e == nullptr) e = s + std::strlen(s);
    std::string t(s, e);
    std::replace(t.begin(), t.end(), '\x02', '|');
    oTokens.push_back(std::move(t));
    s = e;
  }
  return oTokens;
}

std::string CSVField(std::string_view s) {
  // Fields with a comma, quote, CR or LF are quoted with inner quotes doubled, e.g. say "x"
  // becomes "say ""x""".
  if (s.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(s);
  std::string t = "\"";
  for (char c : s) {
    if (c == '"') t += '"';
    t += c;
  }
  t += '"';
  return t;
}

}  // namespace qelreport
