// PDF pages: the decoration of a new page, the page QR code and the
// blank-page message.
#include <qrcodegen.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "QEL/QELReport.h"
#include "QELReportInternal.h"

namespace {

// Layout sizes in page units: the title bar is 30 high and the first notes line sits 45 below the
// top margin, so text starts 15 under the bar.
constexpr float kTitleBarHeight = 30;
constexpr float kLogoGap = 20;
constexpr float kTitleSize = 18;
constexpr float kBodySize = 8;
constexpr float kLineGap = 15;
constexpr float kHeadingGrey = 0.8f;
constexpr float kReportIDBoxHeight = 14;
// The QR square is 80 wide with its lower-left corner 90 in from the top and right edges, which
// leaves a 10 gap above and to its right; kQRMargin is the white border kept inside the square.
constexpr float kQRSize = 80;
constexpr float kQRInset = 90;
constexpr float kQRMargin = 5;

// Converts tTime to local time and formats it; if the conversion fails the result is the empty
// string the buffer starts with.
std::string TimeText(time_t tTime, const char* psFormat) {
  char sText[128] = "";
  struct tm oTm {};
  if (localtime_r(&tTime, &oTm) != nullptr) std::strftime(sText, sizeof(sText), psFormat, &oTm);
  return sText;
}

void FillRectangle(HPDF_Page pPage, float x, float y, float w, float h) {
  HPDF_Page_Rectangle(pPage, x, y, w, h);
  HPDF_Page_Fill(pPage);
}

// The bInitialized guard makes this run once per PDF state, so the JPEG is read on the first page
// only; with no path or a failed load the logo width becomes 0 and the title bar spans the full
// width between the margins.
void LoadLogo(QELREPORT_PDF* d) {
  if (d->bInitialized) return;
  d->bInitialized = 1;
  if (d->sLogoPath[0] != '\0') d->oLogoImage = HPDF_LoadJpegImageFromFile(d->pDoc, d->sLogoPath);
  if (d->oLogoImage == nullptr) d->fLogoWidth = 0;
}

void DrawTitleBar(const QELREPORT_CONTROL* p, QELREPORT_PDF* d, float fWidth, float fHeight) {
  HPDF_Page pg = d->pPage;
  if (d->oLogoImage != nullptr)
    HPDF_Page_DrawImage(pg, d->oLogoImage, d->fMarginLeft, fHeight - d->fLogoHeight - d->fMarginTop, d->fLogoWidth,
                        d->fLogoHeight);
  // The bar fills what the logo leaves; e.g. a 595-wide page with margins of 20 and a 100-wide
  // logo gives 595-20-20-100-20 = 435 wide, starting at 140.
  d->fTitleBarWidth = fWidth - d->fMarginLeft - d->fMarginRight - d->fLogoWidth;
  d->fTitleBarLeft = d->fMarginLeft;
  // fTitleBarLeft and fTitleBarWidth are kept in d because DrawNotes and
  // QELReport_PrintBlankPageMessage place their text from them.
  if (d->oLogoImage != nullptr) {
    d->fTitleBarWidth -= kLogoGap;
    d->fTitleBarLeft = d->fLogoWidth + kLogoGap + d->fMarginLeft;
  }
  const QELREPORT_PDF_COLOR& c = d->oColorHeaderBar;
  HPDF_Page_SetLineWidth(pg, 2);
  HPDF_Page_SetRGBStroke(pg, 0, 0, 0);
  HPDF_Page_SetRGBFill(pg, c.fRed, c.fGreen, c.fBlue);
  HPDF_Page_Rectangle(pg, d->fTitleBarLeft, fHeight - d->fMarginTop - kTitleBarHeight, d->fTitleBarWidth,
                      kTitleBarHeight);
  HPDF_Page_FillStroke(pg);
  if (p->psTitle != nullptr && p->psTitle[0] != '\0') {
    HPDF_Page_SetFontAndSize(pg, d->hTitleFont, kTitleSize);
    HPDF_Page_SetRGBFill(pg, 1, 1, 1);
    // White title over the bar, with its baseline 20 under the top margin, which is 10 above the
    // bar's lower edge.
    qelreport::PDFText(pg, d->fTitleBarLeft + 10, fHeight - d->fMarginTop - 20, p->psTitle);
  }
}

// Notes and production time under the bar; returns the working height.
float DrawNotes(const QELREPORT_CONTROL* p, const QELREPORT_CONTROL* m, QELREPORT_PDF* d, float fHeight) {
  HPDF_Page pg = d->pPage;
  HPDF_Page_SetFontAndSize(pg, d->hBodyFont, kBodySize);
  HPDF_Page_SetRGBFill(pg, 0, 0, 0);
  // Each line written moves fWorking down by kLineGap; e.g. height 842 and top margin 20 put the
  // notes at 777 and the time at 762, and 747 is returned.
  float fWorking = fHeight - d->fMarginTop - 45;
  if (p->psNotes != nullptr && p->psNotes[0] != '\0') {
    qelreport::PDFText(pg, d->fTitleBarLeft, fWorking, p->psNotes);
    fWorking -= kLineGap;
  }
  // The time comes from the master control, so every sub-report sharing its pages shows the same
  // production time.
  const std::string sTime = "Production Time: " + qelreport::LongTime(m->tProductionTime);
  qelreport::PDFText(pg, d->fTitleBarLeft, fWorking, sTime.c_str());
  return fWorking - kLineGap;
}

void DrawFooter(const QELREPORT_CONTROL* p, const QELREPORT_CONTROL* m, QELREPORT_PDF* d, float fWidth) {
  HPDF_Page pg = d->pPage;
  HPDF_Page_SetLineWidth(pg, 1);
  HPDF_Page_SetRGBStroke(pg, 0, 0, 0);
  HPDF_Page_MoveTo(pg, d->fMarginLeft, d->fMarginBottom);
  HPDF_Page_LineTo(pg, fWidth - d->fMarginRight, d->fMarginBottom);
  HPDF_Page_Stroke(pg);
  char sText[64];
  // Drawn only on this control's own first page, for a nonzero ID, and only when the bottom margin
  // exceeds 20 so the 14-high box under the rule stays on the page.
  if (d->fMarginBottom > 20 && p->nPageNumber == 1 && p->nID != 0) {
    // The precision pads to at least three digits, so ID 7 prints as "Report-ID 007".
    std::snprintf(sText, sizeof(sText), "Report-ID %3.3u", static_cast<unsigned>(p->nID));
    HPDF_Page_SetFontAndSize(pg, d->hTTFont, kBodySize);
    const float fTextWidth = HPDF_Page_TextWidth(pg, sText);
    // The box sits at the right-margin value from the left edge.
    HPDF_Page_SetRGBFill(pg, 0, 0, 0);
    FillRectangle(pg, d->fMarginRight, d->fMarginBottom - kReportIDBoxHeight, fTextWidth + 10, kReportIDBoxHeight);
    HPDF_Page_SetRGBFill(pg, 1, 1, 1);
    qelreport::PDFText(pg, d->fMarginRight + 5, d->fMarginBottom - 9, sText);
    // Black fill and the body font are restored before the page number is measured, so its width
    // matches the font it is drawn in.
    HPDF_Page_SetRGBFill(pg, 0, 0, 0);
    HPDF_Page_SetFontAndSize(pg, d->hBodyFont, kBodySize);
  }
  // The master's page number counts every page of the document, not just this sub-report's.
  std::snprintf(sText, sizeof(sText), "Page %u", m->nPageNumber);
  const float fTextWidth = HPDF_Page_TextWidth(pg, sText);
  qelreport::PDFText(pg, fWidth - d->fMarginRight - fTextWidth, d->fMarginBottom - 10, sText);
}

// Stores each column's PDF offset and width for Cell and QELReport_Print_Delimited; a hidden
// column still gets both but does not advance x, so it takes no space. It reads fColumnMultiplier,
// which QELReport_PDF_NewPage must set first; e.g. a 500-wide table with visible sizes 10 and 40
// gives a multiplier of 10 and widths 100 and 400.
void DrawColumnHeadings(QELREPORT_CONTROL* p, QELREPORT_PDF* d, float fWorking) {
  HPDF_Page pg = d->pPage;
  float x = d->fMarginLeft + 5;
  for (uint32_t i = 0; i < p->nColumnCount; ++i) {
    QELREPORT_COLUMN& c = p->oColumns[i];
    c.nPDFOffset = x;
    c.nPDFLength = static_cast<float>(c.nSize) * d->fColumnMultiplier;
    if (!qelreport::IsVisible(p, i)) continue;
    float fAt = x;
    // Right-aligned headings end 5 short of the column's right edge, as cells do.
    if (c.nFlags & QELREPORT_COLUMN_RIGHT) fAt = x + c.nPDFLength - HPDF_Page_TextWidth(pg, c.sHeading) - 5;
    qelreport::PDFText(pg, fAt, fWorking - 8, c.sHeading);
    x += c.nPDFLength;
  }
}

// A new title adds a top-level bookmark to this page and new notes add a child under it; both
// flags are then cleared so the section's later pages add no bookmarks.
void AddOutline(const QELREPORT_CONTROL* p, QELREPORT_PDF* d) {
  if (d->bNewTitle) {
    d->pOutline = HPDF_CreateOutline(d->pDoc, nullptr, p->psTitle ? p->psTitle : "", nullptr);
    if (d->pOutline != nullptr) HPDF_Outline_SetDestination(d->pOutline, HPDF_Page_CreateDestination(d->pPage));
  }
  if (d->bNewSubtitle && p->psNotes != nullptr) {
    HPDF_Outline o = HPDF_CreateOutline(d->pDoc, d->pOutline, p->psNotes, nullptr);
    if (o != nullptr) HPDF_Outline_SetDestination(o, HPDF_Page_CreateDestination(d->pPage));
  }
  d->bNewTitle = d->bNewSubtitle = 0;
}

}  // namespace

// The order matters: DrawNotes needs the bar position from DrawTitleBar, headings need
// fColumnMultiplier, and fFirstRow and nRecordsPerPage are left for row placement. Returns 0 if
// there is no document or no page can be added.
int QELReport_PDF_NewPage(QELREPORT_CONTROL* p) {
  // For a sub-report m is its master; the master's page count numbers the whole document and p's
  // count numbers only its own pages.
  QELREPORT_CONTROL* m = p->pMaster ? p->pMaster : p;
  QELREPORT_PDF* d = p->pPDF;
  if (d == nullptr || d->pDoc == nullptr) return 0;
  LoadLogo(d);
  ++m->nPageNumber;
  if (m != p) ++p->nPageNumber;
  d->pPage = HPDF_AddPage(d->pDoc);
  if (d->pPage == nullptr) return 0;
  HPDF_Page_SetSize(d->pPage, static_cast<HPDF_PageSizes>(d->nPageSize),
                    static_cast<HPDF_PageDirection>(d->nOrientation));
  const float fWidth = HPDF_Page_GetWidth(d->pPage);
  const float fHeight = HPDF_Page_GetHeight(d->pPage);
  DrawTitleBar(p, d, fWidth, fHeight);
  const float fWorking = DrawNotes(p, m, d, fHeight);
  const float fTableWidth = QELReport_PDF_GetTableWidth(p);
  HPDF_Page_SetGrayFill(d->pPage, kHeadingGrey);
  // A grey band one cell tall directly under the working line; headings are drawn 8 below that
  // line, inside the band.
  FillRectangle(d->pPage, d->fMarginLeft, fWorking - d->fCellHeight, fTableWidth, d->fCellHeight);
  HPDF_Page_SetRGBFill(d->pPage, 0, 0, 0);
  size_t nVisibleWidth = 0;
  for (uint32_t i = 0; i < p->nColumnCount; ++i)
    if (qelreport::IsVisible(p, i)) nVisibleWidth += p->oColumns[i].nSize;
  // Spreads the table width over the visible columns' total character size; with no visible
  // columns the table width itself is used, so there is no division by zero.
  d->fColumnMultiplier = nVisibleWidth ? fTableWidth / static_cast<float>(nVisibleWidth) : fTableWidth;
  DrawFooter(p, m, d, fWidth);
  // The QR text is "page;title;time", e.g. "3;Sales;" followed by the formatted production time.
  const std::string sQR = std::to_string(m->nPageNumber) + ";" + (p->psTitle ? p->psTitle : "") + ";" +
                          TimeText(m->tProductionTime, "%A, %B %d, %Y - %H:%M:%S");
  QELReport_PDF_QR(p, sQR.c_str(), fHeight - kQRInset, fWidth - kQRInset - d->fMarginRight, kQRSize);
  DrawColumnHeadings(p, d, fWorking);
  // The first row lies just below the heading band, one cell lower than the band's bottom.
  d->fFirstRow = fWorking - 2 * d->fCellHeight;
  // A page too small for one row still takes one.
  const float fRows = std::floor((fWorking - 2 * d->fCellHeight - d->fMarginBottom) / d->fCellHeight);
  // E.g. fWorking 747, cell height 12 and bottom margin 30 give floor((747-24-30)/12) = 57 rows;
  // the cap keeps the float within uint32_t before conversion.
  p->nRecordsPerPage = fRows < 1 ? 1 : static_cast<uint32_t>(std::min(fRows, 1.0e6f));
  AddOutline(p, d);
  return 1;
}

// Paints a white square, encodes the text with medium error correction at any version with
// automatic mask and ECC boosting, and fills all dark modules as one path. Returns 0 with no page
// or when encoding fails, and leaves the fill black either way.
int QELReport_PDF_QR(QELREPORT_CONTROL* p, const char* psText, float fBottom, float fLeft, float fWidth) {
  QELREPORT_PDF* d = p->pPDF;
  if (d == nullptr || d->pPage == nullptr) return 0;
  HPDF_Page pg = d->pPage;
  HPDF_Page_SetLineWidth(pg, 1);
  HPDF_Page_SetRGBFill(pg, 1, 1, 1);
  HPDF_Page_SetRGBStroke(pg, 1, 1, 1);
  HPDF_Page_Rectangle(pg, fLeft, fBottom, fWidth, fWidth);
  HPDF_Page_FillStroke(pg);
  HPDF_Page_SetRGBStroke(pg, 0, 0, 0);
  std::vector<uint8_t> oSymbol(qrcodegen_BUFFER_LEN_MAX), oWork(qrcodegen_BUFFER_LEN_MAX);
  const bool bEncoded = qrcodegen_encodeText(psText, oWork.data(), oSymbol.data(), qrcodegen_Ecc_MEDIUM,
                                             qrcodegen_VERSION_MIN, qrcodegen_VERSION_MAX, qrcodegen_Mask_AUTO, true);
  if (!bEncoded) {  // too long for a symbol: the square stays empty
    HPDF_Page_SetRGBFill(pg, 0, 0, 0);
    return 0;
  }
  const int n = qrcodegen_getSize(oSymbol.data());
  const float fInner = fWidth - 2 * kQRMargin;
  // E.g. an 80 square with a margin of 5 leaves 70 inside; a 21-module symbol then gets modules
  // about 3.33 wide.
  const float fModule = fInner / static_cast<float>(n);
  // Dark modules only: the square is white already. Row y counts from the
  // top, column x from the left, as the symbol is read.
  HPDF_Page_SetRGBFill(pg, 0, 0, 0);
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x)
      if (qrcodegen_getModule(oSymbol.data(), x, y))
        HPDF_Page_Rectangle(pg, fLeft + kQRMargin + static_cast<float>(x) * fModule,
                            fBottom + kQRMargin + fInner - static_cast<float>(y + 1) * fModule, fModule, fModule);
  HPDF_Page_Fill(pg);
  return 1;
}

// Opens a fully decorated page, then draws a grey bar half way down with the text in the white
// title font, and restores black body text. Returns 0 if no page could be made.
int QELReport_PrintBlankPageMessage(QELREPORT_CONTROL* p, const char* psText) {
  if (!QELReport_PDF_NewPage(p)) return 0;
  QELREPORT_PDF* d = p->pPDF;
  HPDF_Page pg = d->pPage;
  // Half of what lies below the top margin, e.g. (842-20)/2 = 411.
  const float fBar = (HPDF_Page_GetHeight(pg) - d->fMarginTop) / 2;
  HPDF_Page_SetGrayFill(pg, kHeadingGrey);
  FillRectangle(pg, d->fTitleBarLeft, fBar, d->fTitleBarWidth, kTitleBarHeight);
  HPDF_Page_SetFontAndSize(pg, d->hTitleFont, kTitleSize);
  HPDF_Page_SetRGBFill(pg, 1, 1, 1);
  const float fTextWidth = HPDF_Page_TextWidth(pg, psText);
  qelreport::PDFText(pg, (d->fTitleBarWidth - fTextWidth) / 2, fBar + 10, psText);
  HPDF_Page_SetRGBFill(pg, 0, 0, 0);
  HPDF_Page_SetFontAndSize(pg, d->hBodyFont, kBodySize);
  return 1;
}

namespace qelreport {

// Each string gets its own text object, so callers can draw rectangles and change fill between
// strings.
void PDFText(HPDF_Page pPage, float x, float y, const char* psText) {
  HPDF_Page_BeginText(pPage);
  HPDF_Page_TextOut(pPage, x, y, psText);
  HPDF_Page_EndText(pPage);
}

}  // namespace qelreport
