// Section headings: the first heading's set-up, then one heading per format.
#include <cjson/cJSON.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "QEL/QELEnv.h"
#include "QEL/QELReport.h"
#include "QELReportInternal.h"

using namespace qelreport;

namespace {

void CopyBounded(char* psTarget, size_t nSize, const char* psSource) {
  std::snprintf(psTarget, nSize, "%s", psSource ? psSource : "");
}

// The file name an attachment header announces.
std::string PDFFileName(const QELREPORT_CONTROL* p) {
  // Follows the same order used to pick the saved file's name: the environment variable, then the
  // stored name, then the production-time stamp. That keeps the announced name in line with the
  // saved file.
  const QELREPORT_CONTROL* m = p->pMaster ? p->pMaster : p;
  if (const char* psPath = QELGetEnv("KADUPDFOUTPUTPATH")) return psPath;
  if (m->pPDF != nullptr && m->pPDF->sOutputFile[0] != '\0') return m->pPDF->sOutputFile;
  char sStamp[64] = "";
  struct tm oTm {};
  if (localtime_r(&m->tProductionTime, &oTm)) std::strftime(sStamp, sizeof(sStamp), "%Y-%m-%d-%H-%M-%S", &oTm);
  return std::string("Report-") + sStamp + ".pdf";
}

bool IsMaster(const QELREPORT_CONTROL* p) { return p->pMaster == nullptr || p->pMaster == p; }

// Marks the body as still owed. The PDF and spreadsheet term steps then send it, or send a zero
// length.
void Attachment(QELREPORT_CONTROL* p, const std::string& sName) {
  p->bCGIBodyPending = 1;
  const std::string sLine = "Content-disposition: attachment; filename=\"" + sName + "\"";
  CGIHeader(sLine.c_str());
}

// Runs once, at the first heading. Only a master announces PDF or spreadsheet headers, because a
// linked report's output travels in the master's answer. The HTML opening tags are closed by
// QELReport_Term.
void FormatSetup(QELREPORT_CONTROL* p) {
  switch (p->nFormat) {
    case QELREPORT_REPORT_FORMAT_HTML:
      if (p->bCGI) CGIHeader("Content-Type: text/html;\n");
      Write(p, "<html><body>");
      break;
    case QELREPORT_REPORT_FORMAT_PDF:  // a linked report's pages travel in its master's answer
      QELReport_PDF_Init(p);
      if (p->bCGI && IsMaster(p)) {
        CGIHeader("Content-type: application/pdf");
        Attachment(p, PDFFileName(p));
      }
      break;
    case QELREPORT_REPORT_FORMAT_EXCEL:
      QELReport_Excel_Init(p);
      if (p->bCGI && IsMaster(p)) {
        CGIHeader("Content-type: application/vnd.ms-excel");
        Attachment(p, p->pExcel->sOutputFile);
      }
      break;
    case QELREPORT_REPORT_FORMAT_JSON:
      QELReport_JSON_Init(p);
      if (p->bCGI) CGIHeader("Content-Type: application/json;\n");
      break;
    case QELREPORT_REPORT_FORMAT_TEXT:
    case QELREPORT_REPORT_FORMAT_CSV:
      if (p->bCGI) CGIHeader("Content-Type: text/plain;\n");
      break;
    default:
      break;
  }
}

// Runs once per report, so every column must be added before the first heading. The variable
// indexed by report ID replaces the column list read at set-up. Column removal happens before the
// format set-up, and the drop switch comes after it.
void FirstHeading(QELREPORT_CONTROL* p) {
  if (const char* psCols = QELReport_GetIndexedVariable(p, "KADUREPORTCOLUMNDELETE"))
    CopyBounded(p->sRemoveCols, sizeof(p->sRemoveCols), psCols);
  QELReport_Remove_Columns(p);
  FormatSetup(p);
  // The title stored here replaces the caller's title in every heading. The indexed variable wins
  // over the general one.
  if (const char* psTitle = QELGetEnv("KADUREPORTTITLE")) CopyBounded(p->sTitle, sizeof(p->sTitle), psTitle);
  if (const char* psTitle = QELReport_GetIndexedVariable(p, "KADUREPORTTITLE"))
    CopyBounded(p->sTitle, sizeof(p->sTitle), psTitle);
  if (QELReport_GetIndexedVariable(p, "KADUDROPREPORT") != nullptr) {
    p->nFormat = QELREPORT_REPORT_FORMAT_DROP;
    p->bDropReport = 1;
  }
  p->bInitialized = 1;
}

// The stated width is nColumnOffset, which counts one separator byte per column. For example,
// columns of 10 and 5 report 17 bytes. The optional callback prints its own lines above the column
// headings.
void TextHeading(QELREPORT_CONTROL* p, QELREPORT_PRECOLUMNS precolumns, const char* psTitle,
                 const std::string& sNotes, const std::string& sTime) {
  Write(p, "\n");
  Write(p, "             System: Velmorand\n");
  if (p->nID) WriteF(p, "          Report ID: %u\n", p->nID);
  WriteF(p, " Report Description: %s\n", psTitle);
  if (!sNotes.empty()) WriteF(p, "       Report Notes: %s\n", sNotes.c_str());
  WriteF(p, "    Production Time: %s\n", sTime.c_str());
  WriteF(p, "       Report Width: %zu bytes\n", p->nColumnOffset);
  if (p->nHiddenCount) WriteF(p, "      Report Hidden: %zu bytes\n", p->nHiddenCount);
  Write(p, "\n");
  if (precolumns) {
    precolumns(p);
    Write(p, "\n");
  }
  std::vector<const char*> oHeadings;
  for (uint32_t i = 0; i < p->nColumnCount; ++i) oHeadings.push_back(p->oColumns[i].sHeading);
  WriteTextLine(p, oHeadings, false, ' ');
  // With no texts and fill on, each visible column is underlined with dashes across its full
  // width.
  WriteTextLine(p, {}, true, '-');
}

// Every visible heading is followed by a comma, the last one too, so "Name" and "Total" give
// "Name,Total,". Hidden columns leave no empty field.
void CSVHeading(QELREPORT_CONTROL* p) {
  if (p->bCSVNoHeading) return;
  std::string sLine;
  for (uint32_t i = 0; i < p->nColumnCount; ++i) {
    if (!IsVisible(p, i)) continue;
    sLine += CSVField(p->oColumns[i].sHeading);
    sLine += ',';
  }
  sLine += '\n';
  Write(p, sLine);
}

// The logo is used only when KADUREPORTHTMLLOGO was set for an HTML report. Otherwise a plain
// "Report" heading stands in its place.
void HTMLHeading(QELREPORT_CONTROL* p, const char* psTitle, const std::string& sNotes, const std::string& sTime) {
  char sLogo[QELREPORT_BUFFER_SIZE];
  if (p->psHTMLImage)
    std::snprintf(sLogo, sizeof(sLogo),
                  "<img src=\"%s\" alt=\"Report Logo\" style=\"width:237px;height:59px;border:0;\">", p->psHTMLImage);
  else
    std::snprintf(sLogo, sizeof(sLogo), "<h1>Report</h1>");
  WriteF(p,
         "<table width=\"100%%\"><tr><td width=\"20%%\" bgcolor=\"#ffffff\">%s</td><td width=\"80%%\" "
         "bgcolor=\"#0A4169\"><font size=\"6\" color=\"#fff\">&nbsp; %s</td>",
         sLogo, psTitle);
  WriteF(p,
         "<tr><td width = \"20%%\" bgcolor=\"#ffffff\"></td><td width = \"80%%\" bgcolor=\"#ffffff\">Production "
         "Time: %s</td>",
         sTime.c_str());
  if (!sNotes.empty()) {
    // Write does no formatting, so its percent signs stay single, unlike the %% in the WriteF
    // calls above.
    Write(p,
          "</tr><tr>\n<td width=\"20%\" bgcolor=\"#ffffff\"></td><td width=\"80%\" bgcolor=\"#ffffff\">Report "
          "Notes: ");
    Write(p, sNotes);
    Write(p, "</td></tr>");
  }
  Write(p, "</tr></table>");
  Write(p, "<table><tr bgcolor=\"#EEEEEE\">");
  for (uint32_t i = 0; i < p->nColumnCount; ++i)
    if (IsVisible(p, i)) WriteF(p, "<th>%s</th>", p->oColumns[i].sHeading);
  Write(p, "</tr>");
}

}  // namespace

// The drop and LaTeX formats write nothing but still return 1, as every path does. The time shown
// is taken afresh at each heading, not the production time. Notes are formatted with printf rules
// and cut to QELREPORT_BUFFER_SIZE - 1 bytes.
int QELReport_PrintHeading(QELREPORT_CONTROL* p, QELREPORT_PRECOLUMNS precolumns, const char* psTitle,
                           const char* psNotesFormat, ...) {
  if (!p->bInitialized) FirstHeading(p);
  if (p->nFormat == QELREPORT_REPORT_FORMAT_DROP || p->nFormat == QELREPORT_REPORT_FORMAT_LATEX) return 1;
  ++p->nHeaderCount;
  const char* psShown = p->sTitle[0] != '\0' ? p->sTitle : (psTitle ? psTitle : "");
  std::string sNotes;
  if (psNotesFormat != nullptr && psNotesFormat[0] != '\0') {
    char sText[QELREPORT_BUFFER_SIZE];
    va_list args;
    va_start(args, psNotesFormat);
    std::vsnprintf(sText, sizeof(sText), psNotesFormat, args);
    va_end(args);
    sNotes = sText;
  }
  const std::string sTime = LongTime(QELReport_Now());
  switch (p->nFormat) {
    case QELREPORT_REPORT_FORMAT_TEXT:
      TextHeading(p, precolumns, psShown, sNotes, sTime);
      break;
    case QELREPORT_REPORT_FORMAT_CSV:
      CSVHeading(p);
      break;
    case QELREPORT_REPORT_FORMAT_HTML:
      HTMLHeading(p, psShown, sNotes, sTime);
      break;
    case QELREPORT_REPORT_FORMAT_PDF:
      PDFHeading(p, psShown, sNotes);
      break;
    case QELREPORT_REPORT_FORMAT_EXCEL:
      ExcelHeading(p);
      break;
    case QELREPORT_REPORT_FORMAT_JSON:
      JSONHeading(p, psShown, sTime);
      break;
    default:
      break;
  }
  return 1;
}
