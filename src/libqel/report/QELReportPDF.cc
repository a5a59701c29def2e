// PDF output: the document of a master report, its fonts, the library's
// error handler and saving the document.
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "QEL/QELEnv.h"
#include "QEL/QELFile.h"
#include "QEL/QELReport.h"
#include "QELReportInternal.h"

namespace {

struct PageSizeName {
  const char* psName;
  int nSize;
};
// Page sizes by name, compared without regard to case; any other name gives letter.
constexpr PageSizeName kPageSizes[] = {
    {"letter", HPDF_PAGE_SIZE_LETTER}, {"legal", HPDF_PAGE_SIZE_LEGAL}, {"A3", HPDF_PAGE_SIZE_A3},
    {"A4", HPDF_PAGE_SIZE_A4},         {"A5", HPDF_PAGE_SIZE_A5},       {"B4", HPDF_PAGE_SIZE_B4},
    {"B5", HPDF_PAGE_SIZE_B5},         {"executive", HPDF_PAGE_SIZE_EXECUTIVE},
};

constexpr QELREPORT_PDF_COLOR kDefaultHeaderColor = {0.0f, 0.0f, 0.5f};

void CopyBounded(char* psTarget, size_t nSize, const char* psSource) {
  std::snprintf(psTarget, nSize, "%s", psSource ? psSource : "");
}

int PageSizeOf(const char* psName) {
  for (const auto& s : kPageSizes)
    if (strcasecmp(psName, s.psName) == 0) return s.nSize;
  return HPDF_PAGE_SIZE_LETTER;
}

// RRGGBB; anything else leaves the colour as it is.
void ReadColor(const char* psValue, QELREPORT_PDF_COLOR* pColor) {
  // For example, "FF8000" gives red 1.0, green 128/255 ≈ 0.502 and blue 0.0. Wrong length or any
  // non-hex digit leaves the colour unchanged.
  if (psValue == nullptr || std::strlen(psValue) != 6) return;
  for (int i = 0; i < 6; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(psValue[i]))) return;
  const unsigned long n = std::strtoul(psValue, nullptr, 16);
  pColor->fRed = static_cast<float>((n >> 16) & 0xFF) / 255.0f;
  pColor->fGreen = static_cast<float>((n >> 8) & 0xFF) / 255.0f;
  pColor->fBlue = static_cast<float>(n & 0xFF) / 255.0f;
}

// KADUPDFOUTPUTPATH wins. Otherwise a path set earlier is kept, or "Report-<stamp>.pdf" is built
// from the production time.
void ReadOutputPath(const QELREPORT_CONTROL* p, QELREPORT_PDF* d) {
  if (const char* psPath = QELGetEnv("KADUPDFOUTPUTPATH")) {
    CopyBounded(d->sOutputFile, sizeof(d->sOutputFile), psPath);
    return;
  }
  if (d->sOutputFile[0] != '\0') return;
  char sStamp[64] = "";
  struct tm oTm {};
  if (localtime_r(&p->tProductionTime, &oTm)) std::strftime(sStamp, sizeof(sStamp), "%Y-%m-%d-%H-%M-%S", &oTm);
  std::snprintf(d->sOutputFile, sizeof(d->sOutputFile), "Report-%s.pdf", sStamp);
}

// Any orientation other than "landscape" means portrait. The header colour is reset to its default
// before reading, so an invalid value keeps the default. The variable indexed by report ID takes
// precedence over the general one. Margins, cell height, scale and logo size are reset each time a
// document is created.
void ReadLayout(QELREPORT_CONTROL* p, QELREPORT_PDF* d) {
  if (const char* psValue = QELGetEnv("KADUPDFORIENTATION"))
    d->nOrientation = strcasecmp(psValue, "landscape") == 0 ? HPDF_PAGE_LANDSCAPE : HPDF_PAGE_PORTRAIT;
  if (const char* psValue = QELGetEnv("KADUPDFPAGESIZE")) d->nPageSize = PageSizeOf(psValue);
  d->oColorHeaderBar = kDefaultHeaderColor;
  const char* psColor = QELReport_GetIndexedVariable(p, "KADUPDFCOLORHDR");
  ReadColor(psColor ? psColor : QELGetEnv("KADUPDFCOLORHDR"), &d->oColorHeaderBar);
  d->fCellHeight = 12;
  d->fTableScale = 1.0f;
  d->fMarginLeft = d->fMarginRight = 10;
  d->fLogoWidth = 158;
  d->fLogoHeight = 39;
  d->fMarginTop = d->fMarginBottom = 30;
}

bool IsMaster(const QELREPORT_CONTROL* p) { return p->pMaster == nullptr || p->pMaster == p; }

// True only if every byte was written and the flush succeeded.
bool WriteToStandardOutput(const std::vector<HPDF_BYTE>& oData) {
  return std::fwrite(oData.data(), 1, oData.size(), stdout) == oData.size() && std::fflush(stdout) == 0;
}

// The document as bytes, through the library's memory stream.
std::vector<HPDF_BYTE> SaveToMemory(QELREPORT_PDF* d) {
  // Reads in chunks until the expected size is reached, or the stream yields nothing or errors.
  // The vector is then cut to the bytes actually read, and it stays empty when the save fails.
  std::vector<HPDF_BYTE> oData;
  if (HPDF_SaveToStream(d->pDoc) != HPDF_OK) return oData;
  oData.resize(HPDF_GetStreamSize(d->pDoc));
  HPDF_UINT32 nRead = 0;
  while (nRead < oData.size()) {
    HPDF_UINT32 n = static_cast<HPDF_UINT32>(oData.size()) - nRead;
    const HPDF_STATUS rc = HPDF_ReadFromStream(d->pDoc, oData.data() + nRead, &n);
    nRead += n;
    if (n == 0 || (rc != HPDF_OK && rc != HPDF_STREAM_EOF)) break;
  }
  oData.resize(nRead);
  return oData;
}

// The error handler resets the library's error state, so only a change in the error count shows a
// failed save. On failure the answer still ends its headers, with length 0.
void AnswerCGI(QELREPORT_CONTROL* p, QELREPORT_PDF* d) {
  const uint32_t nErrors = d->nErrors;
  std::vector<HPDF_BYTE> oData = SaveToMemory(d);
  if (d->nErrors != nErrors) {
    oData.clear();
    qelreport::Fail(p, "PDF Report could not be saved to memory");
  }
  char sLine[64];
  std::snprintf(sLine, sizeof(sLine), "Content-Length: %zu\n", oData.size());
  qelreport::CGIHeader(sLine);
  if (!oData.empty() && !WriteToStandardOutput(oData)) qelreport::Fail(p, "PDF Report could not be written to the answer");
}

// An empty path skips saving entirely and leaves nPDFSaveRC as it was.
void SaveToFile(QELREPORT_CONTROL* p, QELREPORT_PDF* d) {
  if (d->sOutputFile[0] == '\0') return;
  const uint32_t nErrors = d->nErrors;
  p->nPDFSaveRC = static_cast<int>(HPDF_SaveToFile(d->pDoc, d->sOutputFile));
  // The handler resets the library's error state, so a failed save can
  // answer OK: the error count tells.
  if (p->nPDFSaveRC == HPDF_OK && d->nErrors != nErrors) p->nPDFSaveRC = -1;
  if (p->nPDFSaveRC != HPDF_OK)
    qelreport::Fail(p, "PDF Report %s could not be saved", d->sOutputFile);
  else if (p->oProgress.pBatch != nullptr)
    QELFILE_PrintFileInfo(d->sOutputFile, p->oProgress.pBatch, "PDF Report");
}

}  // namespace

// In CGI mode the message goes to standard error, so it cannot mix into the PDF bytes of the
// answer on standard output. Each call bumps the error count that the save steps compare.
void QELReport_PDF_Error_Handler(HPDF_STATUS nError, HPDF_STATUS nDetail, void* pUserData) {
  auto* d = static_cast<QELREPORT_PDF*>(pUserData);
  FILE* f = (d != nullptr && d->bCGI) ? stderr : stdout;
  std::fprintf(f, "Error PDF Object: error_no=%04X, detail_no=%u\n", static_cast<unsigned>(nError),
               static_cast<unsigned>(nDetail));
  if (d == nullptr) return;
  ++d->nErrors;
  if (d->pDoc != nullptr) HPDF_ResetError(d->pDoc);
}

// A value without a '.' names a font directly. A value with a '.' is a Type 1 font file, whose
// metrics path comes from the variable "<value>.PFM". Every failure falls back to psDefault.
HPDF_Font QELReport_PDF_SetupFont(HPDF_Doc pDoc, const char* psDefault, const char* psVariable) {
  const char* psValue = QELGetEnv(psVariable);
  HPDF_Font hFont = nullptr;
  if (psValue != nullptr && std::strchr(psValue, '.') == nullptr) {
    hFont = HPDF_GetFont(pDoc, psValue, nullptr);
  } else if (psValue != nullptr) {
    const std::string sDataVariable = std::string(psValue) + ".PFM";
    if (const char* psData = QELGetEnv(sDataVariable.c_str())) {
      if (const char* psName = HPDF_LoadType1FontFromFile(pDoc, psValue, psData))
        hFont = HPDF_GetFont(pDoc, psName, nullptr);
    }
  }
  return hFont != nullptr ? hFont : HPDF_GetFont(pDoc, psDefault, nullptr);
}

// A linked report first gives its master a document if needed, then adopts the master's PDF record
// in place of its own. A master creates its document only once. Returns 0 after reporting when
// creation fails.
int QELReport_PDF_Init(QELREPORT_CONTROL* p) {
  QELREPORT_CONTROL* m = p->pMaster ? p->pMaster : p;
  if (m != p) {
    // A master that had no heading yet gets its document now.
    if (m->pPDF->pDoc == nullptr && !QELReport_PDF_Init(m)) return 0;
    // The report's own record is freed only before it adopts a shared one. bChildPDF then stops
    // QELReport_Term from freeing the master's record.
    if (!p->bChildPDF) std::free(p->pPDF);
    p->pPDF = m->pPDF;
    p->bChildPDF = 1;
    return 1;
  }
  QELREPORT_PDF* d = p->pPDF;
  if (d->pDoc != nullptr) return 1;
  d->bCGI = p->bCGI;
  d->pDoc = HPDF_New(QELReport_PDF_Error_Handler, d);
  if (d->pDoc == nullptr) {
    qelreport::Fail(p, "PDF Report: the document could not be created");
    return 0;
  }
  HPDF_SetCompressionMode(d->pDoc, HPDF_COMP_ALL);
  if (const char* psEncoding = QELGetEnv("KADUPDFENCODING")) HPDF_SetCurrentEncoder(d->pDoc, psEncoding);
  if (const char* psLogo = QELGetEnv("KADUPDFLOGOPATH")) CopyBounded(d->sLogoPath, sizeof(d->sLogoPath), psLogo);
  ReadOutputPath(p, d);
  ReadLayout(p, d);
  d->hTitleFont = QELReport_PDF_SetupFont(d->pDoc, "Helvetica-Bold", "KADUPDFFONTTITLE");
  d->hBodyFont = QELReport_PDF_SetupFont(d->pDoc, "Helvetica", "KADUPDFFONTBODY");
  d->hTTFont = QELReport_PDF_SetupFont(d->pDoc, "Courier", "KADUPDFFONTTT");
  return 1;
}

// The page width less both margins, times the table scale; a 612-point page with 10-point margins
// gives 592. With no page, the result is negative.
float QELReport_PDF_GetTableWidth(QELREPORT_CONTROL* p) {
  const QELREPORT_PDF* d = p->pPDF;
  const float fWidth = d->pPage ? HPDF_Page_GetWidth(d->pPage) : 0.0f;
  return (fWidth - d->fMarginLeft - d->fMarginRight) * d->fTableScale;
}

namespace qelreport {

// Keeps copies of the title and notes. bNewTitle is raised only when the title differs from the
// last one, and bNewSubtitle whenever notes are present.
void PDFHeading(QELREPORT_CONTROL* p, const char* psTitle, const std::string& sNotes) {
  std::free(p->psTitle);
  p->psTitle = strdup(psTitle);
  std::free(p->psNotes);
  p->psNotes = sNotes.empty() ? nullptr : strdup(sNotes.c_str());
  QELREPORT_PDF* d = p->pPDF;
  if (d->psOutlineTitle == nullptr || std::strcmp(d->psOutlineTitle, psTitle) != 0) {
    std::free(d->psOutlineTitle);
    d->psOutlineTitle = strdup(psTitle);
    d->bNewTitle = 1;
  }
  if (!sNotes.empty()) d->bNewSubtitle = 1;
}

// Linked reports return at once. Only a master in the PDF format saves, to the CGI answer or to
// its file, but the document is freed whenever one exists.
void PDFTerm(QELREPORT_CONTROL* p) {
  QELREPORT_PDF* d = p->pPDF;
  if (d == nullptr || p->bChildPDF) return;
  if (d->pDoc != nullptr && p->nFormat == QELREPORT_REPORT_FORMAT_PDF && IsMaster(p)) {
    if (p->bCGI) {
      AnswerCGI(p, d);
      p->bCGIBodyPending = 0;
    } else {
      SaveToFile(p, d);
    }
  }
  if (d->pDoc != nullptr) HPDF_Free(d->pDoc);
  d->pDoc = nullptr;
  d->pPage = nullptr;
  std::free(d->psOutlineTitle);
  d->psOutlineTitle = nullptr;
}

}  // namespace qelreport
