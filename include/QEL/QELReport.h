// QELREPORT_CONTROL: turns a stream of records ("a|b|c" texts) into a report
// in fixed-width text, CSV, HTML, PDF, spreadsheet (.xls) or JSON. The format
// and cosmetics come from the environment, or from the form field RPT when
// the program answers a CGI request. Several reports can write into one
// PDF document or spreadsheet book: set pMaster before the first heading and
// finish the master last. One report belongs to one thread.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <type_traits>

#include <hpdf.h>

#include "QEL/QELBatchProgress.h"

struct cJSON;
struct QELSHEET_BOOK;
struct QELSHEET_SHEET;

enum QELREPORT_REPORT_FORMAT {
  QELREPORT_REPORT_FORMAT_TEXT = 0,
  QELREPORT_REPORT_FORMAT_LATEX = 1,  // accepted, writes nothing
  QELREPORT_REPORT_FORMAT_CSV = 2,
  QELREPORT_REPORT_FORMAT_HTML = 3,
  QELREPORT_REPORT_FORMAT_PDF = 4,
  QELREPORT_REPORT_FORMAT_EXCEL = 5,
  QELREPORT_REPORT_FORMAT_JSON = 6,
  QELREPORT_REPORT_FORMAT_DROP = 100,  // the report is suppressed
};

// Column flags.
inline constexpr uint32_t QELREPORT_COLUMN_RIGHT = 0x01;
inline constexpr uint32_t QELREPORT_COLUMN_INTEGER = 0x02;
inline constexpr uint32_t QELREPORT_COLUMN_HIDDEN = 0x04;
inline constexpr uint32_t QELREPORT_COLUMN_PDFBRACKETS = 0x10;
inline constexpr uint32_t QELREPORT_COLUMN_PDFTYPEWRITER = 0x20;
inline constexpr uint32_t QELREPORT_COLUMN_NOTHOUSANDS = 0x40;  // integers without separators

inline constexpr uint32_t QELREPORT_MAX_COLUMNS = 64;
inline constexpr size_t QELREPORT_HEADING_SIZE = 64;
inline constexpr size_t QELREPORT_BUFFER_SIZE = 2048;
inline constexpr size_t QELREPORT_RECORD_SIZE = 1024;  // a record text is cut at 1023 characters
inline constexpr size_t QELREPORT_REMOVECOLS_SIZE = 128;
inline constexpr size_t QELREPORT_TITLE_SIZE = 132;
inline constexpr size_t QELREPORT_PATH_SIZE = 4098;

struct QELREPORT_COLUMN {
  size_t nSize;    // width in characters
  size_t nOffset;  // start in the text line
  uint32_t nFlags;
  float nPDFOffset;
  float nPDFLength;
  char sHeading[QELREPORT_HEADING_SIZE];
};

struct QELREPORT_PDF_COLOR {
  float fRed, fGreen, fBlue;  // 0 to 1
};

// The PDF state: one per master report; a linked report points to its
// master's. The document exists from the first heading until term.
struct QELREPORT_PDF {
  HPDF_Doc pDoc;
  HPDF_Page pPage;
  HPDF_Outline pOutline;  // entry of the current title
  HPDF_Image oLogoImage;
  float fLogoWidth, fLogoHeight;  // 0 wide when no logo was loaded
  float fMarginTop, fMarginBottom;
  float fMarginLeft, fMarginRight;
  float fCellHeight;
  float fTitleBarWidth, fTitleBarLeft;
  HPDF_Font hTitleFont, hBodyFont, hTTFont;
  float fColumnMultiplier;  // points per column character
  float fFirstRow;
  char sLogoPath[QELREPORT_PATH_SIZE];
  char sOutputFile[QELREPORT_PATH_SIZE];
  float fTableScale;
  uint32_t bInitialized : 1;  // logo loaded or decided
  uint32_t bNewTitle : 1;
  uint32_t bNewSubtitle : 1;
  uint32_t bCGI : 1;          // library errors go to standard error
  int nOrientation;  // 0 portrait, 1 landscape
  int nPageSize;     // 0 letter, 1 legal, 2 A3, 3 A4, 4 A5, 5 B4, 6 B5, 7 executive
  QELREPORT_PDF_COLOR oColorHeaderBar;
  uint32_t nErrors;        // library errors so far
  char* psOutlineTitle;    // owned: the title of the current outline entry
};

struct QELREPORT_EXCEL {
  QELSHEET_BOOK* hBook;
  QELSHEET_SHEET* hSheet;              // NULL when the section's sheet could not be added
  char sOutputFile[QELREPORT_PATH_SIZE];
  uint32_t nRow;                       // next row of the current sheet
  uint32_t bRowsLost : 1;              // records past the last row were left out
};

struct QELREPORT_CONTROL;
// Called between the text heading and the column headings.
using QELREPORT_PRECOLUMNS = void (*)(QELREPORT_CONTROL* p);

struct QELREPORT_CONTROL {
  uint32_t nColumnCount;
  size_t nHiddenCount;   // sum of the widths of hidden columns
  size_t nColumnOffset;  // line width: sum of width + 1 over all columns
  QELREPORT_REPORT_FORMAT nFormat;
  cJSON* pJSONRoot;
  cJSON* pJSONCurrentReport;
  cJSON* pJSONRecordArray;
  char* psTitle;
  char* psNotes;
  char* psHTMLImage;
  char sBuffer[QELREPORT_BUFFER_SIZE];  // line and text work area
  QELREPORT_COLUMN oColumns[QELREPORT_MAX_COLUMNS];
  char sRemoveCols[QELREPORT_REMOVECOLS_SIZE];
  void* pUser;
  FILE* pFile;
  QELREPORT_PDF* pPDF;
  int nPDFSaveRC;
  QELREPORT_EXCEL* pExcel;
  void* pConfigReport;  // reserved
  uint32_t nRecordCount;
  uint32_t nPageNumber;
  uint32_t nPageRecord;
  uint32_t nRecordsPerPage;
  uint32_t nHeaderCount;
  time_t tProductionTime;
  QELREPORT_CONTROL* pMaster;
  uint16_t nID;
  char sTitle[QELREPORT_TITLE_SIZE];
  QELBATCHPROGRESS_CONTROL oProgress;
  uint32_t bInitialized : 1;
  uint32_t bCSVNoHeading : 1;
  uint32_t bPrintableCosmetics : 1;
  uint32_t bDropReport : 1;
  uint32_t bChildPDF : 1;
  uint32_t bChildExcel : 1;
  uint32_t bLongFieldsOK : 1;
  uint32_t bCGI : 1;
  uint32_t bDynamic : 1;
  uint32_t bOutputFailed : 1;  // a save or a write failed; term answers 0
  uint32_t bCGIBodyPending : 1;  // a CGI answer of PDF or spreadsheet bytes awaits its length

  int (*addcolumn)(QELREPORT_CONTROL* p, size_t nSize, const char* psHeading, uint32_t nFlags);
  int (*print)(QELREPORT_CONTROL* p, const char* psFormat, ...) __attribute__((format(printf, 2, 3)));
  int (*term)(QELREPORT_CONTROL* p);
  int (*printheader)(QELREPORT_CONTROL* p, QELREPORT_PRECOLUMNS precolumns, const char* psTitle,
                     const char* psNotesFormat, ...) __attribute__((format(printf, 4, 5)));
  int (*printfooter)(QELREPORT_CONTROL* p);
  int (*printseparator)(QELREPORT_CONTROL* p);
  int (*forcenewpage)(QELREPORT_CONTROL* p);
  int (*setorientation)(QELREPORT_CONTROL* p, int nOrientation);
  int (*setpagesize)(QELREPORT_CONTROL* p, int nPageSize);
  int (*setoutputfile)(QELREPORT_CONTROL* p, const char* psPath);
  int (*setlogofile)(QELREPORT_CONTROL* p, const char* psPath);
  int (*printmarker)(QELREPORT_CONTROL* p, const char* psText);
  char* (*makesafe)(char* psText, size_t nLength);
};
static_assert(std::is_trivially_copyable_v<QELREPORT_CONTROL>);

// Sets the record up (NULL: allocates one that term frees; the program stops
// when that fails). The configuration is not used. Returns the record.
QELREPORT_CONTROL* QELReport_Init(QELREPORT_CONTROL* p, void* pConfiguration);

// The operations, also callable directly. Results are 1 or 0.
int QELReport_AddColumn(QELREPORT_CONTROL* p, size_t nSize, const char* psHeading, uint32_t nFlags);
int QELReport_Print(QELREPORT_CONTROL* p, const char* psFormat, ...) __attribute__((format(printf, 2, 3)));
int QELReport_VPrint(QELREPORT_CONTROL* p, const char* psFormat, va_list args);
// 0 when the output could not be completed (an ERROR line says why).
int QELReport_Term(QELREPORT_CONTROL* p);
int QELReport_PrintHeading(QELREPORT_CONTROL* p, QELREPORT_PRECOLUMNS precolumns, const char* psTitle,
                           const char* psNotesFormat, ...) __attribute__((format(printf, 4, 5)));
int QELReport_PrintFooter(QELREPORT_CONTROL* p);
int QELReport_PrintSeparator(QELREPORT_CONTROL* p);
int QELReport_Force_New_Page(QELREPORT_CONTROL* p);
int QELReport_PDF_Set_Orientation(QELREPORT_CONTROL* p, int nOrientation);
int QELReport_PDF_Set_PageSize(QELREPORT_CONTROL* p, int nPageSize);
int QELReport_PDF_Set_OutputFile(QELREPORT_CONTROL* p, const char* psPath);
int QELReport_PDF_Set_LogoFile(QELREPORT_CONTROL* p, const char* psPath);
int QELReport_PrintMarker(QELREPORT_CONTROL* p, const char* psText);

// PDF output. Init sets up the document at the first heading (a linked
// report shares its master's); NewPage decorates a new page and places the
// column headings.
int QELReport_PDF_Init(QELREPORT_CONTROL* p);
int QELReport_PDF_NewPage(QELREPORT_CONTROL* p);
// A QR code of psText in a white square of fWidth points at (fLeft, fBottom);
// the square stays empty when the text does not fit a symbol.
int QELReport_PDF_QR(QELREPORT_CONTROL* p, const char* psText, float fBottom, float fLeft, float fWidth);
// The font of a role: the value of the variable psVariable names a built-in
// font, or with a "." a Type 1 metrics file whose data file is named by the
// variable "<value>.PFM"; otherwise the font psDefault.
HPDF_Font QELReport_PDF_SetupFont(HPDF_Doc pDoc, const char* psDefault, const char* psVariable);
float QELReport_PDF_GetTableWidth(QELREPORT_CONTROL* p);
int QELReport_Print_Alternate_Line(QELREPORT_CONTROL* p, float fRow);
int QELReport_Print_Delimited(QELREPORT_CONTROL* p, const QELREPORT_COLUMN* pColumn, const char* psText, float fRow);
int QELReport_PrintBlankPageMessage(QELREPORT_CONTROL* p, const char* psText);
// The library's error handler: one line on standard output (standard error
// in CGI mode); the library's error state is reset so the report goes on.
void QELReport_PDF_Error_Handler(HPDF_STATUS nError, HPDF_STATUS nDetail, void* pUserData);

// Field values: "|" within nLength bytes becomes 0x02 so the value stays one
// token, and back.
char* QELReport_MakeStringSafe(char* psText, size_t nLength);
char* QELReport_MakeStringUnSafe(char* psText, size_t nLength);

// The environment value of psPrefix and the report number in three digits;
// NULL when the report has no number.
const char* QELReport_GetIndexedVariable(const QELREPORT_CONTROL* p, const char* psPrefix);
// 1 when every bit of nFlags is set on the column.
int QELReport_IsColumnFlagSet(const QELREPORT_COLUMN* pColumn, uint32_t nFlags);
// Hides the columns listed in sRemoveCols (1..31, comma-separated).
int QELReport_Remove_Columns(QELREPORT_CONTROL* p);
// A static copy with " & ' < > as entities; copying stops after 505 bytes.
const char* QELReport_HTMLEscape(const char* psText);
// The integer text of a token as records print it (static buffer); tokens
// starting with "?" stay as they are.
const char* QELReport_FormatInt(const char* psToken, size_t* pnLength, const QELREPORT_COLUMN* pColumn);
// The JSON key preparation and the spreadsheet creation of the first heading.
int QELReport_JSON_Init(QELREPORT_CONTROL* p);
int QELReport_Excel_Init(QELREPORT_CONTROL* p);

// The clock of production and heading times; NULL restores the system's.
void QELReport_SetClock(time_t (*clock)());
time_t QELReport_Now();
