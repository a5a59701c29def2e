// What the report generator's files share: output with error tracking, the
// CGI answer, the text line layout and the per-format steps.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "QEL/QELReport.h"

namespace qelreport {

// Writes to the report's stream; a failed write marks the report.
void Write(QELREPORT_CONTROL* p, std::string_view s);
void WriteF(QELREPORT_CONTROL* p, const char* psFormat, ...) __attribute__((format(printf, 2, 3)));
// An ERROR line through the progress counter's batch record, else on
// standard error; the report's term then answers 0.
void Fail(QELREPORT_CONTROL* p, const char* psFormat, ...) __attribute__((format(printf, 2, 3)));

// CGI: the form field RPT of the one parse of the request ("" when none),
// and one header line (the layer adds CR LF).
std::string CGIFormatName();
void CGIHeader(const char* psLine);

// The report's time texts: "%A, %B %d, %Y - %H:%M:%S (%Z)" of tTime.
std::string LongTime(time_t tTime);

// Text layout: the width of the line once hidden columns closed their gaps,
// and a visible column's start in it. Both stay within the work area.
size_t TextLineWidth(const QELREPORT_CONTROL* p);
size_t TextColumnStart(const QELREPORT_CONTROL* p, uint32_t nColumn);
// Fills the line with blanks and places each text of a visible column
// (NULL: none), cut to the column width; bFill writes the column full of
// cFill instead. Writes the line and a line end.
void WriteTextLine(QELREPORT_CONTROL* p, const std::vector<const char*>& oTexts, bool bFill, char cFill);

// The record tokens: "|"-separated, empty tokens skipped, 0x02 back to "|".
std::vector<std::string> SplitRecord(const char* psRecord);

bool IsVisible(const QELREPORT_CONTROL* p, uint32_t nColumn);
// A signed 64-bit number from the leading decimal digits of a token.
long long TokenNumber(const char* psToken);

// Resets the page position of the report and its master.
void ResetSection(QELREPORT_CONTROL* p);

// Spreadsheet steps.
void ExcelHeading(QELREPORT_CONTROL* p);
void ExcelRecord(QELREPORT_CONTROL* p, const std::vector<std::string>& oTokens);
void ExcelTerm(QELREPORT_CONTROL* p);

// PDF steps.
void PDFHeading(QELREPORT_CONTROL* p, const char* psTitle, const std::string& sNotes);
void PDFRecord(QELREPORT_CONTROL* p, const std::vector<std::string>& oTokens);
void PDFFooter(QELREPORT_CONTROL* p);
// Saves the master's document (file, or the CGI answer) and frees it.
void PDFTerm(QELREPORT_CONTROL* p);
// Text at (x, y) in the page's current font and fill colour.
void PDFText(HPDF_Page pPage, float x, float y, const char* psText);

// JSON steps.
void JSONHeading(QELREPORT_CONTROL* p, const char* psTitle, const std::string& sTime);
void JSONRecord(QELREPORT_CONTROL* p, const std::vector<std::string>& oTokens);
void JSONTerm(QELREPORT_CONTROL* p);

}  // namespace qelreport

namespace qelreport {
// A CSV field: quoted (RFC 4180) only when it holds a comma, a double quote,
// CR or LF.
std::string CSVField(std::string_view s);
}  // namespace qelreport
