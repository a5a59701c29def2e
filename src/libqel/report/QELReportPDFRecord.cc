// PDF rows: records, bracketed items, markers and the footer's blank page.
#include <cstring>
#include <string>
#include <vector>

#include "QEL/QELEnv.h"
#include "QEL/QELReport.h"
#include "QEL/QELText.h"
#include "QELReportInternal.h"

namespace {

constexpr float kBodySize = 8;
constexpr float kAlternateGrey = 0.98f;
constexpr float kMarkerPadding = 40;

// Drawing needs both the PDF state and a current page.
bool HasPage(const QELREPORT_CONTROL* p) { return p->pPDF != nullptr && p->pPDF->pPage != nullptr; }

// The row of the current record count on its page; 0 when there is no page.
float RowPosition(QELREPORT_CONTROL* p) {
  if (p->nRecordsPerPage == 0) p->nRecordsPerPage = 1;
  // nPageRecord is the record's place on its page, 0 meaning the last row; e.g. with 57 rows per
  // page, count 58 gives row 1 and count 57 gives row 57. Row 1 sits at fFirstRow and each further
  // row one cell lower.
  p->nPageRecord = p->nRecordCount % p->nRecordsPerPage;
  const uint32_t nRow = p->nPageRecord ? p->nPageRecord : p->nRecordsPerPage;
  return p->pPDF->fFirstRow - static_cast<float>(nRow - 1) * p->pPDF->fCellHeight;
}

void Cell(QELREPORT_CONTROL* p, const QELREPORT_COLUMN& c, const char* psText, float fRow) {
  HPDF_Page pg = p->pPDF->pPage;
  float x = c.nPDFOffset;
  // Right-aligned text ends 5 inside the column, as its heading does.
  if (c.nFlags & QELREPORT_COLUMN_RIGHT) x = c.nPDFOffset + c.nPDFLength - HPDF_Page_TextWidth(pg, psText) - 5;
  qelreport::PDFText(pg, x, fRow + 3, psText);
}

}  // namespace

// Shades one row across the table width and restores black fill for the text drawn after it.
int QELReport_Print_Alternate_Line(QELREPORT_CONTROL* p, float fRow) {
  if (!HasPage(p)) return 0;
  QELREPORT_PDF* d = p->pPDF;
  HPDF_Page_SetGrayFill(d->pPage, kAlternateGrey);
  HPDF_Page_Rectangle(d->pPage, d->fMarginLeft, fRow, QELReport_PDF_GetTableWidth(p), d->fCellHeight);
  HPDF_Page_Fill(d->pPage);
  HPDF_Page_SetRGBFill(d->pPage, 0, 0, 0);
  return 1;
}

// Splits the text at every '[' and ']' and draws each piece left after trimming as a black box
// with white text, left to right with gaps of 2 from the column's offset; e.g. "[A][BC]" yields
// the pieces "A" and "BC" and three empty ones that are skipped.
int QELReport_Print_Delimited(QELREPORT_CONTROL* p, const QELREPORT_COLUMN* pColumn, const char* psText, float fRow) {
  if (!HasPage(p)) return 0;
  QELREPORT_PDF* d = p->pPDF;
  HPDF_Page pg = d->pPage;
  float x = pColumn->nPDFOffset;
  std::string sText = psText ? psText : "";
  size_t nStart = 0;
  // The <= lets the text after the last bracket be read; each pass moves nStart past a bracket or
  // past the end.
  while (nStart <= sText.size()) {
    size_t nEnd = sText.find_first_of("[]", nStart);
    if (nEnd == std::string::npos) nEnd = sText.size();
    std::string sPiece = sText.substr(nStart, nEnd - nStart);
    nStart = nEnd + 1;
    QELStrTrim(sPiece.data());
    // Resizing to strlen keeps the string's length in step with the trimmed C string.
    sPiece.resize(std::strlen(sPiece.c_str()));
    if (sPiece.empty()) continue;
    const float fBox = HPDF_Page_TextWidth(pg, sPiece.c_str()) + 8;
    HPDF_Page_SetRGBFill(pg, 0, 0, 0);
    HPDF_Page_Rectangle(pg, x, fRow + 1, fBox, d->fCellHeight - 2);
    HPDF_Page_Fill(pg);
    HPDF_Page_SetRGBFill(pg, 1, 1, 1);
    qelreport::PDFText(pg, x + 4, fRow + 3, sPiece.c_str());
    x += fBox + 2;
  }
  HPDF_Page_SetRGBFill(pg, 0, 0, 0);
  return 1;
}

int QELReport_PrintMarker(QELREPORT_CONTROL* p, const char* psText) {
  // Formats other than PDF, or a missing document, succeed without drawing anything.
  if (p->nFormat != QELREPORT_REPORT_FORMAT_PDF || p->pPDF == nullptr || p->pPDF->pDoc == nullptr) return 1;
  const uint32_t nPerPage = p->nRecordsPerPage ? p->nRecordsPerPage : 1;
  // A marker never opens a page's last row: it starts the next page instead.
  const bool bLastRow = (p->nRecordCount + 1) % nPerPage == 0;
  if (!HasPage(p) || p->nPageRecord == 0 || bLastRow) {
    // Two counts are used so the marker lands past the skipped row; e.g. 57 rows per page and
    // count 56 make 58, which is row 1 of the new page.
    p->nRecordCount += 2;
    if (!QELReport_PDF_NewPage(p)) return 0;
  } else {
    ++p->nRecordCount;
  }
  const float fRow = RowPosition(p);
  QELREPORT_PDF* d = p->pPDF;
  HPDF_Page pg = d->pPage;
  const char* psShown = psText ? psText : "";
  const float fTableWidth = QELReport_PDF_GetTableWidth(p);
  const float fMiddle = fRow + d->fCellHeight / 2;
  HPDF_Page_SetLineWidth(pg, 1);
  HPDF_Page_SetRGBStroke(pg, 0, 0, 0);
  HPDF_Page_MoveTo(pg, d->fMarginLeft, fMiddle);
  HPDF_Page_LineTo(pg, d->fMarginLeft + fTableWidth, fMiddle);
  HPDF_Page_Stroke(pg);
  HPDF_Page_SetFontAndSize(pg, d->hBodyFont, kBodySize);
  const float fTextWidth = HPDF_Page_TextWidth(pg, psShown);
  const float fBox = fTextWidth + kMarkerPadding;
  HPDF_Page_SetRGBFill(pg, 0, 0, 0);
  HPDF_Page_Rectangle(pg, fTableWidth / 2 - fBox / 2, fRow, fBox, d->fCellHeight);
  HPDF_Page_Fill(pg);
  HPDF_Page_SetRGBFill(pg, 1, 1, 1);
  qelreport::PDFText(pg, fTableWidth / 2 - fTextWidth / 2, fRow + 3, psShown);
  HPDF_Page_SetRGBFill(pg, 0, 0, 0);
  return 1;
}

namespace qelreport {

// The record count is already raised by QELReport_VPrint; a page is opened when there is none or
// the row last placed was a page's last. Bracket columns go through QELReport_Print_Delimited, and
// typewriter columns switch font for one cell and switch back.
void PDFRecord(QELREPORT_CONTROL* p, const std::vector<std::string>& oTokens) {
  if (p->pPDF == nullptr || p->pPDF->pDoc == nullptr) return;
  if (p->nPageRecord == 0 || !HasPage(p))
    if (!QELReport_PDF_NewPage(p)) return;
  QELREPORT_PDF* d = p->pPDF;
  const float fRow = RowPosition(p);
  const uint32_t nRow = p->nPageRecord ? p->nPageRecord : p->nRecordsPerPage;
  // Even rows on a page are shaded, before their text so the text stays on top.
  if (nRow % 2 == 0) QELReport_Print_Alternate_Line(p, fRow);
  HPDF_Page pg = d->pPage;
  for (uint32_t i = 0; i < p->nColumnCount && i < oTokens.size(); ++i) {
    if (!IsVisible(p, i)) continue;
    const QELREPORT_COLUMN& c = p->oColumns[i];
    if (c.nFlags & QELREPORT_COLUMN_PDFBRACKETS) {
      QELReport_Print_Delimited(p, &c, oTokens[i].c_str(), fRow);
      continue;
    }
    const bool bTypewriter = c.nFlags & QELREPORT_COLUMN_PDFTYPEWRITER;
    if (bTypewriter) HPDF_Page_SetFontAndSize(pg, d->hTTFont, kBodySize);
    if (c.nFlags & QELREPORT_COLUMN_INTEGER)
      Cell(p, c, QELReport_FormatInt(oTokens[i].c_str(), nullptr, &c), fRow);
    else
      Cell(p, c, oTokens[i].c_str(), fRow);
    if (bTypewriter) HPDF_Page_SetFontAndSize(pg, d->hBodyFont, kBodySize);
  }
}

// With records written the section is reset; with none, the KADUPDFBLANKPAGETEXT environment text,
// when set, fills a page of its own.
void PDFFooter(QELREPORT_CONTROL* p) {
  if (p->nRecordCount) {
    ResetSection(p);
    return;
  }
  const char* psText = QELGetEnv("KADUPDFBLANKPAGETEXT");
  if (psText != nullptr && p->pPDF != nullptr && p->pPDF->pDoc != nullptr) QELReport_PrintBlankPageMessage(p, psText);
}

}  // namespace qelreport
