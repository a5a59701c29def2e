// Spreadsheet output: one book per master report, one sheet per heading,
// the headings in row 0 and the records from row 1 of each sheet.
#include <cstdlib>
#include <cstring>
#include <string>

#include "QEL/QELEnv.h"
#include "QEL/QELFile.h"
#include "QEL/QELReport.h"
#include "QEL/QELSheet.h"
#include "QEL/QELText.h"
#include "QELReportInternal.h"

namespace {

// The path always comes from KADUEXCELOUTPUTPATH when that is set. Otherwise a name already stored
// is kept, or "Sheet-<stamp>.xls" is built from the production time. If the local time fails, the
// name becomes "Sheet-.xls".
void DefaultPath(QELREPORT_CONTROL* m) {
  QELREPORT_EXCEL* x = m->pExcel;
  if (const char* psPath = QELGetEnv("KADUEXCELOUTPUTPATH")) {
    std::snprintf(x->sOutputFile, sizeof(x->sOutputFile), "%s", psPath);
    return;
  }
  if (x->sOutputFile[0] != '\0') return;
  char sStamp[64] = "";
  struct tm oTm {};
  if (localtime_r(&m->tProductionTime, &oTm)) std::strftime(sStamp, sizeof(sStamp), "%Y-%m-%d-%H-%M-%S", &oTm);
  std::snprintf(x->sOutputFile, sizeof(x->sOutputFile), "Sheet-%s.xls", sStamp);
}

// True only if every byte was written and the flush succeeded.
bool WriteToStandardOutput(const char* pData, uint32_t nSize) {
  return std::fwrite(pData, 1, nSize, stdout) == nSize && std::fflush(stdout) == 0;
}

}  // namespace

// Only the master creates the book, and only once. A linked report gets the master's book handle
// and file name, so all its sheets land in the same file. Returns 0 after reporting when creation
// fails.
int QELReport_Excel_Init(QELREPORT_CONTROL* p) {
  QELREPORT_CONTROL* m = p->pMaster ? p->pMaster : p;
  if (m != p) p->bChildExcel = 1;
  if (m->pExcel->hBook == nullptr) {
    DefaultPath(m);
    m->pExcel->hBook = QELSheet_CreateBook();
    if (m->pExcel->hBook == nullptr) {
      qelreport::Fail(p, "Excel File %s: the book could not be created", m->pExcel->sOutputFile);
      return 0;
    }
  }
  // The linked report holds a copy of the handle only. ExcelTerm runs for masters alone, so only
  // the master releases the book.
  if (m != p) {
    p->pExcel->hBook = m->pExcel->hBook;
    std::memcpy(p->pExcel->sOutputFile, m->pExcel->sOutputFile, sizeof(p->pExcel->sOutputFile));
  }
  return 1;
}

namespace qelreport {

// Each heading starts a new sheet. The name combines the report ID with rand() so that repeated
// headings of one report get different sheet names. Visible headings fill row 0 in adjacent cells,
// and records begin at row 1.
void ExcelHeading(QELREPORT_CONTROL* p) {
  QELREPORT_EXCEL* x = p->pExcel;
  // Cleared first, so that when no sheet is added, ExcelRecord drops the records instead of
  // writing into an old sheet.
  x->hSheet = nullptr;
  if (x->hBook == nullptr) return;
  char sName[64];
  std::snprintf(sName, sizeof(sName), "Report %u %u", static_cast<unsigned>(p->nID), static_cast<unsigned>(rand()));
  x->hSheet = QELSheet_AddSheet(x->hBook, sName);
  if (x->hSheet == nullptr) {
    std::fprintf(stderr, "xlBookAddSheet: %s\n", QELSheet_ErrorMessage(x->hBook));
    return;
  }
  uint32_t nCell = 0;
  for (uint32_t i = 0; i < p->nColumnCount; ++i)
    if (IsVisible(p, i)) QELSheet_WriteText(x->hSheet, 0, nCell++, p->oColumns[i].sHeading);
  x->nRow = 1;
}

// Hidden columns are skipped, so cells stay packed as they are in the heading row. Tokens past the
// column count are ignored, and a short record simply ends its row early.
void ExcelRecord(QELREPORT_CONTROL* p, const std::vector<std::string>& oTokens) {
  QELREPORT_EXCEL* x = p->pExcel;
  if (x->hSheet == nullptr) return;
  // At the sheet's row limit, further records are dropped with a single warning per book.
  if (x->nRow >= QELSHEET_MAX_ROWS) {
    if (!x->bRowsLost)
      std::fprintf(stderr, "Report %u: records past spreadsheet row %u are not written\n",
                   static_cast<unsigned>(p->nID), QELSHEET_MAX_ROWS - 1);
    x->bRowsLost = 1;
    return;
  }
  uint32_t nCell = 0;
  for (uint32_t i = 0; i < p->nColumnCount && i < oTokens.size(); ++i) {
    if (!IsVisible(p, i)) continue;
    std::string sToken = oTokens[i];
    QELStrTrim(sToken.data());
    // Integer columns are written as numbers unless the token starts with '?'. On an empty token,
    // sToken[0] is the terminating '\0', so the test stays in bounds.
    const bool bNumber = QELReport_IsColumnFlagSet(&p->oColumns[i], QELREPORT_COLUMN_INTEGER) && sToken[0] != '?';
    if (bNumber)
      QELSheet_WriteNumber(x->hSheet, x->nRow, nCell, static_cast<double>(TokenNumber(sToken.c_str())));
    else
      QELSheet_WriteText(x->hSheet, x->nRow, nCell, sToken.c_str());
    ++nCell;
  }
  ++x->nRow;
}

// A master that has no book, or that is not in the spreadsheet format, only ends a pending CGI
// header block. A CGI answer sends the book from memory with its length. Otherwise the book is
// saved to its file. The book is released in every case.
void ExcelTerm(QELREPORT_CONTROL* p) {
  QELREPORT_EXCEL* x = p->pExcel;
  const bool bWrite = x->hBook != nullptr && p->nFormat == QELREPORT_REPORT_FORMAT_EXCEL;
  if (!bWrite) {
    // An empty answer still ends its header block.
    if (p->bCGI && p->bCGIBodyPending) CGIHeader("Content-Length: 0\n");
  } else if (p->bCGI) {
    const char* pData = nullptr;
    uint32_t nSize = 0;
    if (!QELSheet_SaveRaw(x->hBook, &pData, &nSize)) {
      // The length is forced to 0, so the header announces an empty body when saving fails.
      nSize = 0;
      Fail(p, "Excel File could not be saved to memory: %s", QELSheet_ErrorMessage(x->hBook));
    }
    char sLine[64];
    std::snprintf(sLine, sizeof(sLine), "Content-Length: %u\n", nSize);
    CGIHeader(sLine);
    if (nSize && !WriteToStandardOutput(pData, nSize)) Fail(p, "Excel File could not be written to the answer");
  } else if (!QELSheet_Save(x->hBook, x->sOutputFile)) {
    Fail(p, "Excel File %s could not be saved: %s", x->sOutputFile, QELSheet_ErrorMessage(x->hBook));
  } else if (p->oProgress.pBatch != nullptr) {
    QELFILE_PrintFileInfo(x->sOutputFile, p->oProgress.pBatch, "Excel File");
  }
  // Cleared so that no later step ends the header block a second time.
  p->bCGIBodyPending = 0;
  QELSheet_ReleaseBook(x->hBook);
  x->hBook = nullptr;
  x->hSheet = nullptr;
}

}  // namespace qelreport
