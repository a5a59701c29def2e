// The report record: set-up, columns, output, finishing and the PDF settings.
#include "QEL/QELReport.h"

#include <cjson/cJSON.h>
#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

#include "QEL/QELBatch.h"
#include "QEL/QELEnv.h"
#include "QEL/QELSheet.h"
#include "QEL/QELText.h"
#include "QELReportInternal.h"

namespace {

// Passed to QELBatchProgress_Init as its third argument when each report is set up.
constexpr uint32_t kProgressSeconds = 30;
// Message number that Fail passes to the batch record's print operation.
constexpr int kMessageID = 1;

time_t SystemClock() { return time(nullptr); }
// The time source behind QELReport_Now, which supplies the production time and each heading's
// time; QELReport_SetClock swaps it, and passing null restores time().
time_t (*g_clock)() = SystemClock;

struct FormatName {
  const char* psName;
  QELREPORT_REPORT_FORMAT nFormat;
};
// Names accepted for the report format; FormatOf compares them without regard to case.
constexpr FormatName kFormats[] = {
    {"text", QELREPORT_REPORT_FORMAT_TEXT}, {"csv", QELREPORT_REPORT_FORMAT_CSV},
    {"html", QELREPORT_REPORT_FORMAT_HTML}, {"pdf", QELREPORT_REPORT_FORMAT_PDF},
    {"excel", QELREPORT_REPORT_FORMAT_EXCEL}, {"json", QELREPORT_REPORT_FORMAT_JSON},
};

// Maps a format name to its format, so "PDF" and "pdf" both give the PDF format; a null or
// unmatched name falls back to text rather than failing.
QELREPORT_REPORT_FORMAT FormatOf(const char* psName) {
  if (psName == nullptr) return QELREPORT_REPORT_FORMAT_TEXT;
  for (const auto& f : kFormats)
    if (strcasecmp(psName, f.psName) == 0) return f.nFormat;
  return QELREPORT_REPORT_FORMAT_TEXT;
}

// Gives zero-filled memory or ends the process with status 1, so callers never need to test for
// null.
void* ZeroedOrExit(size_t nSize) {
  void* p = std::calloc(1, nSize);
  if (p == nullptr) {
    std::fprintf(stderr, "QELReport_Init: out of memory\n");
    std::exit(1);
  }
  return p;
}

// snprintf cuts the copy to nSize - 1 bytes and always terminates it; a null source gives an empty
// string.
void CopyBounded(char* psTarget, size_t nSize, const char* psSource) {
  std::snprintf(psTarget, nSize, "%s", psSource ? psSource : "");
}

// Fills the record's operation pointers, so callers can reach each public call through the record,
// as in p->print(p, ...).
void InstallOperations(QELREPORT_CONTROL* p) {
  p->addcolumn = QELReport_AddColumn;
  p->print = QELReport_Print;
  p->term = QELReport_Term;
  p->printheader = QELReport_PrintHeading;
  p->printfooter = QELReport_PrintFooter;
  p->printseparator = QELReport_PrintSeparator;
  p->forcenewpage = QELReport_Force_New_Page;
  p->setorientation = QELReport_PDF_Set_Orientation;
  p->setpagesize = QELReport_PDF_Set_PageSize;
  p->setoutputfile = QELReport_PDF_Set_OutputFile;
  p->setlogofile = QELReport_PDF_Set_LogoFile;
  p->printmarker = QELReport_PrintMarker;
  p->makesafe = QELReport_MakeStringSafe;
}

// Reads the settings fixed at set-up. A CGI request, detected by REQUEST_URI, takes its format
// from the RPT form field; otherwise KADUREPORTFORMAT decides. The CSV no-heading switch counts
// only for CSV, and the logo only for HTML.
void ReadSettings(QELREPORT_CONTROL* p) {
  const char* psName = nullptr;
  std::string sFormName;
  if (QELGetEnv("REQUEST_URI") != nullptr) {
    p->bCGI = 1;
    sFormName = qelreport::CGIFormatName();
    // An empty form field leaves psName null, which FormatOf turns into text.
    if (!sFormName.empty()) psName = sFormName.c_str();
  } else {
    psName = QELGetEnv("KADUREPORTFORMAT");
  }
  p->nFormat = FormatOf(psName);
  if (const char* psCols = QELGetEnv("KADUREPORTCOLUMNDELETE")) CopyBounded(p->sRemoveCols, sizeof(p->sRemoveCols), psCols);
  if (p->nFormat == QELREPORT_REPORT_FORMAT_CSV && QELGetEnv("KADUCSVNOHEADER") != nullptr) p->bCSVNoHeading = 1;
  if (p->nFormat == QELREPORT_REPORT_FORMAT_HTML) {
    if (const char* psLogo = QELGetEnv("KADUREPORTHTMLLOGO")) p->psHTMLImage = strdup(psLogo);
  }
  const auto f = p->nFormat;
  p->bPrintableCosmetics =
      f == QELREPORT_REPORT_FORMAT_TEXT || f == QELREPORT_REPORT_FORMAT_HTML || f == QELREPORT_REPORT_FORMAT_PDF;
  p->bLongFieldsOK =
      f == QELREPORT_REPORT_FORMAT_CSV || f == QELREPORT_REPORT_FORMAT_HTML || f == QELREPORT_REPORT_FORMAT_EXCEL;
}

// A report with no master, or one that points at itself, owns the shared PDF document and
// spreadsheet book.
bool IsMaster(const QELREPORT_CONTROL* p) { return p->pMaster == nullptr || p->pMaster == p; }

}  // namespace

void QELReport_SetClock(time_t (*clock)()) { g_clock = clock ? clock : SystemClock; }
time_t QELReport_Now() { return g_clock(); }

// Passing null allocates the record on the heap and marks it dynamic, so QELReport_Term frees it.
// The configuration argument is ignored.
QELREPORT_CONTROL* QELReport_Init(QELREPORT_CONTROL* p, void* /*pConfiguration*/) {
  const bool bDynamic = p == nullptr;
  if (bDynamic) p = static_cast<QELREPORT_CONTROL*>(ZeroedOrExit(sizeof(QELREPORT_CONTROL)));
  // Also clears a record supplied by the caller, so any field set before Init is lost.
  std::memset(p, 0, sizeof(*p));
  p->bDynamic = bDynamic;
  // Every report starts as its own master. It shares a master's PDF document or book only once
  // pMaster points to another report.
  p->pMaster = p;
  // The PDF and spreadsheet records are allocated whatever the format. QELReport_Term frees them,
  // except a PDF record that is shared.
  p->pPDF = static_cast<QELREPORT_PDF*>(ZeroedOrExit(sizeof(QELREPORT_PDF)));
  p->pExcel = static_cast<QELREPORT_EXCEL*>(ZeroedOrExit(sizeof(QELREPORT_EXCEL)));
  // Taken once, so the default PDF and spreadsheet file names stay fixed for the whole run of the
  // report.
  p->tProductionTime = QELReport_Now();
  p->pFile = stdout;
  p->pJSONRoot = cJSON_CreateArray();
  InstallOperations(p);
  ReadSettings(p);
  QELBatchProgress_Init(&p->oProgress, nullptr, kProgressSeconds);
  return p;
}

// Returns 0 and adds nothing once QELREPORT_MAX_COLUMNS columns exist. Each column starts one byte
// past the end of the previous one. For example, sizes 10 and 5 give offsets 0 and 11, and
// nColumnOffset becomes 17.
int QELReport_AddColumn(QELREPORT_CONTROL* p, size_t nSize, const char* psHeading, uint32_t nFlags) {
  if (p->nColumnCount >= QELREPORT_MAX_COLUMNS) return 0;
  QELREPORT_COLUMN& c = p->oColumns[p->nColumnCount++];
  c.nSize = nSize;
  c.nOffset = p->nColumnOffset;
  c.nFlags = nFlags;
  CopyBounded(c.sHeading, sizeof(c.sHeading), psHeading);
  p->nColumnOffset += nSize + 1;
  return 1;
}

// Only clears the record and page counters of the report and its master, through ResetSection.
int QELReport_Force_New_Page(QELREPORT_CONTROL* p) {
  qelreport::ResetSection(p);
  return 1;
}

// The master saves and frees the shared PDF document and book first. The report then closes its
// HTML or JSON output, frees its own records and flushes the stream. The result is 0 if any write
// or save failed, and a dynamic record is freed, so p must not be used afterwards.
int QELReport_Term(QELREPORT_CONTROL* p) {
  if (IsMaster(p)) {
    qelreport::PDFTerm(p);
    qelreport::ExcelTerm(p);
  }
  std::free(p->psTitle);
  std::free(p->psNotes);
  std::free(p->psHTMLImage);
  p->psTitle = p->psNotes = p->psHTMLImage = nullptr;
  if (p->nFormat == QELREPORT_REPORT_FORMAT_HTML) qelreport::Write(p, "</body></html>");
  if (p->nFormat == QELREPORT_REPORT_FORMAT_JSON) qelreport::JSONTerm(p);
  cJSON_Delete(p->pJSONRoot);
  p->pJSONRoot = p->pJSONCurrentReport = p->pJSONRecordArray = nullptr;
  // A shared PDF record belongs to the master and is freed only there. PDFTerm returns at once for
  // linked reports that share it.
  if (!p->bChildPDF) {
    if (!IsMaster(p)) qelreport::PDFTerm(p);  // a linked report that never shared its master's document
    std::free(p->pPDF);
  }
  std::free(p->pExcel);
  p->pPDF = nullptr;
  p->pExcel = nullptr;
  // The flush reports errno's text. The ferror test then catches earlier write errors that no
  // failure has reported yet.
  if (p->pFile != nullptr && std::fflush(p->pFile) != 0) qelreport::Fail(p, "Report output: %s", std::strerror(errno));
  if (p->pFile != nullptr && std::ferror(p->pFile) && !p->bOutputFailed)
    qelreport::Fail(p, "Report output: write error");
  // Read before the free below, which may release p.
  const int nResult = p->bOutputFailed ? 0 : 1;
  if (p->bDynamic) std::free(p);
  return nResult;
}

// The KADUPDFORIENTATION variable overrides this value when QELReport_PDF_Init builds the
// document. A linked report's call changes its master's record once the two share it.
int QELReport_PDF_Set_Orientation(QELREPORT_CONTROL* p, int nOrientation) {
  p->pPDF->nOrientation = nOrientation;
  return 1;
}

// Likewise, KADUPDFPAGESIZE overrides this value at document creation.
int QELReport_PDF_Set_PageSize(QELREPORT_CONTROL* p, int nPageSize) {
  p->pPDF->nPageSize = nPageSize;
  return 1;
}

// KADUPDFOUTPUTPATH takes precedence over this path. A null or empty path leaves the time-stamped
// default to be generated.
int QELReport_PDF_Set_OutputFile(QELREPORT_CONTROL* p, const char* psPath) {
  CopyBounded(p->pPDF->sOutputFile, sizeof(p->pPDF->sOutputFile), psPath);
  return 1;
}

// Accepts only an existing regular file. On refusal it returns 0 and keeps the earlier path.
// KADUPDFLOGOPATH overrides the path when the document is created.
int QELReport_PDF_Set_LogoFile(QELREPORT_CONTROL* p, const char* psPath) {
  struct stat st {};
  if (psPath == nullptr || stat(psPath, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  CopyBounded(p->pPDF->sLogoPath, sizeof(p->pPDF->sLogoPath), psPath);
  return 1;
}

namespace qelreport {

// Writes nothing when there is no stream or no text. A short write marks the report failed, and
// only the first failure is reported.
void Write(QELREPORT_CONTROL* p, std::string_view s) {
  if (p->pFile == nullptr || s.empty()) return;
  if (std::fwrite(s.data(), 1, s.size(), p->pFile) != s.size() && !p->bOutputFailed)
    Fail(p, "Report output: %s", std::strerror(errno));
}

// vsnprintf returns the untruncated length, so the min keeps the write within the buffer. A zero
// or negative result writes nothing.
void WriteF(QELREPORT_CONTROL* p, const char* psFormat, ...) {
  char sText[QELREPORT_BUFFER_SIZE];
  va_list args;
  va_start(args, psFormat);
  const int n = std::vsnprintf(sText, sizeof(sText), psFormat, args);
  va_end(args);
  if (n > 0) Write(p, std::string_view(sText, std::min(static_cast<size_t>(n), sizeof(sText) - 1)));
}

// Marks the report failed, so QELReport_Term returns 0. Formatting is cut to QELREPORT_BUFFER_SIZE
// - 1 bytes.
void Fail(QELREPORT_CONTROL* p, const char* psFormat, ...) {
  char sText[QELREPORT_BUFFER_SIZE];
  va_list args;
  va_start(args, psFormat);
  std::vsnprintf(sText, sizeof(sText), psFormat, args);
  va_end(args);
  p->bOutputFailed = 1;
  if (QELBATCH_CONTROL* b = p->oProgress.pBatch)
    b->print(b, QELBATCH_PRINT_ERROR, kMessageID, "%s", sText);
  else
    std::fprintf(stderr, "ERROR: %s\n", sText);
}

// Returns an empty string when localtime_r fails.
std::string LongTime(time_t tTime) {
  char sText[128] = "";
  struct tm oTm {};
  if (localtime_r(&tTime, &oTm) != nullptr) std::strftime(sText, sizeof(sText), "%A, %B %d, %Y - %H:%M:%S (%Z)", &oTm);
  return sText;
}

// Both the report and its master are cleared, so the shared page position restarts whichever one
// asks.
void ResetSection(QELREPORT_CONTROL* p) {
  p->nRecordCount = p->nPageRecord = 0;
  if (p->pMaster != nullptr) p->pMaster->nRecordCount = p->pMaster->nPageRecord = 0;
}

}  // namespace qelreport
