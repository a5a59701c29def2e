// The report's environment variables, and its CGI answers (run in a child
// process: the answer is the process's standard output).
#include <gtest/gtest.h>

#include <string>

#include "QEL/QELReport.h"
#include "libqel/report/report_support.h"

namespace {

// One row of the table: the variables set, the report ID, and what printheader must make of them.
struct EnvCase {
  const char* psWhat;
  std::vector<std::pair<const char*, const char*>> oVariables;
  uint16_t nID;
  QELREPORT_REPORT_FORMAT nFormat;  // after the first heading
  const char* psTitle;              // the title the report shows
  uint32_t nHiddenColumns;          // bit n-1 for column n
};

}  // namespace

TEST(QELReportEnvironment, VariablesDecideFormatTitleColumnsAndDrop) {
  // Format names ignore case, and unknown ones fall back to text. Column lists are one-based: 0,
  // -1 and x are skipped, and 32 hides nothing here. A variable with a three-digit ID suffix is
  // read only when nID is non-zero, and it then wins over the plain one. An empty drop value still
  // drops report 1, while report 0 is never dropped. Outside CGI mode the form is not read.
  const EnvCase cases[] = {
      {"no format", {}, 0, QELREPORT_REPORT_FORMAT_TEXT, "Caller", 0},
      {"upper-case PDF", {{"KADUREPORTFORMAT", "PDF"}, {"KADUPDFOUTPUTPATH", "/dev/null"}}, 0,
       QELREPORT_REPORT_FORMAT_PDF, "Caller", 0},
      {"unknown name", {{"KADUREPORTFORMAT", "latex"}}, 0, QELREPORT_REPORT_FORMAT_TEXT, "Caller", 0},
      {"json", {{"KADUREPORTFORMAT", "json"}}, 0, QELREPORT_REPORT_FORMAT_JSON, "Caller", 0},
      {"columns 2 and 32", {{"KADUREPORTCOLUMNDELETE", "2,32"}}, 0, QELREPORT_REPORT_FORMAT_TEXT, "Caller", 0x2},
      {"numbered columns win",
       {{"KADUREPORTCOLUMNDELETE", "1"}, {"KADUREPORTCOLUMNDELETE001", "3,0,-1,x"}},
       1, QELREPORT_REPORT_FORMAT_TEXT, "Caller", 0x4},
      {"numbered columns unread without a number",
       {{"KADUREPORTCOLUMNDELETE001", "3"}}, 0, QELREPORT_REPORT_FORMAT_TEXT, "Caller", 0},
      {"title", {{"KADUREPORTTITLE", "Env"}}, 0, QELREPORT_REPORT_FORMAT_TEXT, "Env", 0},
      {"numbered title wins",
       {{"KADUREPORTTITLE", "Env"}, {"KADUREPORTTITLE001", "Env 1"}}, 1, QELREPORT_REPORT_FORMAT_TEXT, "Env 1", 0},
      {"report 1 dropped", {{"KADUDROPREPORT001", ""}}, 1, QELREPORT_REPORT_FORMAT_DROP, nullptr, 0},
      {"report 0 never dropped", {{"KADUDROPREPORT001", "1"}}, 0, QELREPORT_REPORT_FORMAT_TEXT, "Caller", 0},
      {"form field unread outside CGI", {{"QUERY_STRING", "RPT=csv"}}, 0, QELREPORT_REPORT_FORMAT_TEXT, "Caller", 0},
  };
  for (const auto& c : cases) {
    ReportEnvironment env;
    for (const auto& [psName, psValue] : c.oVariables) env.set(psName, psValue);
    CapturedReport r;
    r.o.nID = c.nID;
    for (int i = 0; i < 33; ++i) r.o.addcolumn(&r.o, 2, "C", 0);
    // printheader is where the variables take effect: format, title, hidden columns and the drop
    // flag are set by the time it returns.
    r.o.printheader(&r.o, nullptr, "Caller", nullptr);
    EXPECT_EQ(r.o.nFormat, c.nFormat) << c.psWhat;
    // bDropReport is set exactly when the format becomes DROP.
    EXPECT_EQ(static_cast<bool>(r.o.bDropReport), c.nFormat == QELREPORT_REPORT_FORMAT_DROP) << c.psWhat;
    uint32_t nHidden = 0;
    for (int i = 0; i < 33; ++i)
      if (r.o.oColumns[i].nFlags & QELREPORT_COLUMN_HIDDEN) nHidden |= 1u << i;
    EXPECT_EQ(nHidden, c.nHiddenColumns) << c.psWhat;
    r.o.print(&r.o, "x");
    r.finish();
    const std::string sText = r.text();
    if (c.nFormat == QELREPORT_REPORT_FORMAT_TEXT) {
      // Text output carries the title on its Report Description line; JSON output is not checked.
      EXPECT_NE(sText.find(std::string("Report Description: ") + c.psTitle + "\n"), std::string::npos) << c.psWhat;
    } else if (c.nFormat != QELREPORT_REPORT_FORMAT_JSON) {
      EXPECT_EQ(sText, "") << c.psWhat;  // dropped, or PDF, which goes to its own file
    }
  }
}

TEST(QELReportEnvironment, IndexedVariableAndFlags) {
  ReportEnvironment env;
  // The looked-up name is the base followed by the ID in three digits, so 12 gives 012; with nID 0
  // the lookup returns null.
  env.set("KADUREPORTTITLE012", "twelve");
  QELREPORT_CONTROL o;
  QELReport_Init(&o, nullptr);
  EXPECT_EQ(QELReport_GetIndexedVariable(&o, "KADUREPORTTITLE"), nullptr);
  o.nID = 12;
  EXPECT_STREQ(QELReport_GetIndexedVariable(&o, "KADUREPORTTITLE"), "twelve");
  EXPECT_EQ(o.bPrintableCosmetics, 1u);
  EXPECT_EQ(o.bLongFieldsOK, 0u);
  QELREPORT_COLUMN c{};
  c.nFlags = QELREPORT_COLUMN_INTEGER | QELREPORT_COLUMN_RIGHT;
  // IsColumnFlagSet answers 1 only when every bit of the mask is set.
  EXPECT_EQ(QELReport_IsColumnFlagSet(&c, QELREPORT_COLUMN_INTEGER | QELREPORT_COLUMN_RIGHT), 1);
  EXPECT_EQ(QELReport_IsColumnFlagSet(&c, QELREPORT_COLUMN_INTEGER | QELREPORT_COLUMN_HIDDEN), 0);
  // Columns past QELREPORT_MAX_COLUMNS are not added, and headings are cut to 63 characters.
  for (int i = 0; i < 70; ++i) o.addcolumn(&o, 1, "A heading longer than sixty-three characters, which is cut at that length", 0);
  EXPECT_EQ(o.nColumnCount, QELREPORT_MAX_COLUMNS);
  EXPECT_EQ(std::string(o.oColumns[0].sHeading).size(), 63u);
  EXPECT_EQ(QELReport_Term(&o), 1);
  QELREPORT_CONTROL* p = QELReport_Init(nullptr, nullptr);  // allocated, freed by term
  EXPECT_EQ(p->bDynamic, 1u);
  EXPECT_EQ(QELReport_Term(p), 1);
}

// The library's flag for its first environment lookup. Resetting it in the child makes the
// KADUENVTRACE setting be read again.
extern uint32_t QELGetEnvInit;

namespace {

// A small report answered as a CGI program would.
int CGIReport() {
  // Two columns, one of them an integer, then one row and a footer. The child exits 0 only if
  // QELReport_Term succeeds.
  QELREPORT_CONTROL o;
  QELReport_Init(&o, nullptr);
  o.addcolumn(&o, 5, "A", 0);
  o.addcolumn(&o, 5, "N", QELREPORT_COLUMN_INTEGER);
  o.printheader(&o, nullptr, "Web", nullptr);
  o.print(&o, "x|12");
  o.printfooter(&o);
  return QELReport_Term(&o) ? 0 : 1;
}

}  // namespace

TEST(QELReportCGI, FormatFromQueryStringAndPostedForm) {
  {
    ReportEnvironment env;
    // REQUEST_URI puts the report in CGI mode. There the format comes from the form's rpt field,
    // written as rpt or RPT, and KADUREPORTFORMAT is ignored.
    env.set("REQUEST_URI", "/cgi-bin/report");
    env.set("QUERY_STRING", "x=1&rpt=csv");
    env.set("KADUREPORTFORMAT", "json");  // not read in CGI mode
    env.set("KADUENVTRACE", "1");         // traced to standard error, never into the answer
    const ChildOutput c = RunInChild([] {
      QELGetEnvInit = 0;  // the trace is decided at the first lookup of the process
      return CGIReport();
    });
    EXPECT_EQ(c.nExit, 0);
    // The header line ends in a newline followed by CRLF, then come the CSV rows, each cell
    // followed by a comma.
    EXPECT_EQ(c.sOut, "Content-Type: text/plain;\n\r\nA,N,\nx,12,\n\n");
    EXPECT_NE(c.sErr.find("KADUENVTRACE: Name[REQUEST_URI]"), std::string::npos);
  }
  {
    ReportEnvironment env;
    env.set("REQUEST_URI", "/cgi-bin/report");
    env.set("REQUEST_METHOD", "POST");
    const std::string sBody = "RPT=html&other=2";
    // CONTENT_LENGTH must match the body that RunInChild is given as its second argument.
    env.set("CONTENT_LENGTH", std::to_string(sBody.size()).c_str());
    const ChildOutput c = RunInChild(CGIReport, sBody);
    EXPECT_EQ(c.nExit, 0);
    EXPECT_EQ(c.sOut.rfind("Content-Type: text/html;\n\r\n<html><body><table", 0), 0u) << c.sOut;
  }
}

TEST(QELReportCGI, SpreadsheetAnswerCarriesItsLength) {
  ReportEnvironment env;
  env.set("REQUEST_URI", "/cgi-bin/report");
  env.set("QUERY_STRING", "RPT=excel");
  const ChildOutput c = RunInChild(CGIReport);
  EXPECT_EQ(c.nExit, 0);
  const std::string sHead =
      "Content-type: application/vnd.ms-excel\r\n"
      "Content-disposition: attachment; filename=\"Sheet-2023-11-14-22-13-20.xls\"\r\n"
      "Content-Length: ";
  ASSERT_EQ(c.sOut.rfind(sHead, 0), 0u) << c.sOut.substr(0, 200);
  // The header block ends with \n\r\n; the body starts three characters later and must be exactly
  // Content-Length bytes long.
  const size_t nEnd = c.sOut.find("\n\r\n", sHead.size());
  ASSERT_NE(nEnd, std::string::npos);
  const size_t nLength = std::stoul(c.sOut.substr(sHead.size(), nEnd - sHead.size()));
  const std::string sBody = c.sOut.substr(nEnd + 3);
  ASSERT_EQ(sBody.size(), nLength);
  TempFolder t;
  std::ofstream(t.file("a.xls"), std::ios::binary) << sBody;
  // xlrd reads the sheet back: the heading row, then the data row with the integer column as the
  // number 12.0.
  const PythonResult p = RunPython(
      "import sys, xlrd\n"
      "s = xlrd.open_workbook(sys.argv[1]).sheet_by_index(0)\n"
      "print(s.row_values(0), s.row_values(1))\n",
      t.file("a.xls"));
  ASSERT_EQ(p.nExit, 0) << p.sOutput;
  EXPECT_EQ(p.sOutput, "['A', 'N'] ['x', 12.0]\n");
}

TEST(QELReportCGI, PDFAnswerCarriesItsLength) {
  ReportEnvironment env;
  env.set("REQUEST_URI", "/cgi-bin/report");
  env.set("QUERY_STRING", "RPT=pdf");
  env.set("KADUPDFENCODING", "NoSuchEncoding");  // the library's error line stays out of the answer
  const ChildOutput c = RunInChild(CGIReport);
  unsetenv("KADUPDFENCODING");
  EXPECT_EQ(c.nExit, 0);
  const std::string sHead =
      "Content-type: application/pdf\r\n"
      "Content-disposition: attachment; filename=\"Report-2023-11-14-22-13-20.pdf\"\r\n"
      "Content-Length: ";
  ASSERT_EQ(c.sOut.rfind(sHead, 0), 0u) << c.sOut.substr(0, 200);
  const size_t nEnd = c.sOut.find("\n\r\n", sHead.size());
  ASSERT_NE(nEnd, std::string::npos);
  const size_t nLength = std::stoul(c.sOut.substr(sHead.size(), nEnd - sHead.size()));
  const std::string sBody = c.sOut.substr(nEnd + 3);
  // The matching length and the %PDF- signature show that nothing else was written into the body.
  EXPECT_EQ(sBody.size(), nLength);
  EXPECT_EQ(sBody.rfind("%PDF-", 0), 0u);
  EXPECT_NE(c.sErr.find("Error PDF Object: error_no="), std::string::npos) << c.sErr;
}

TEST(QELReportCGI, EmptyPDFAnswerStillEndsTheHeaderBlock) {
  ReportEnvironment env;
  env.set("REQUEST_URI", "/cgi-bin/report");
  env.set("QUERY_STRING", "RPT=pdf");
  env.set("KADUDROPREPORT001", "1");  // announced, then dropped: no document is sent
  const ChildOutput c = RunInChild([] {
    QELREPORT_CONTROL o;
    QELReport_Init(&o, nullptr);
    o.nID = 1;
    o.addcolumn(&o, 5, "A", 0);
    o.printheader(&o, nullptr, "Web", nullptr);
    o.print(&o, "x");
    return QELReport_Term(&o) ? 0 : 1;
  });
  EXPECT_EQ(c.nExit, 0);
  // With no document, the header still gives Content-Length 0 and ends with \n\r\n.
  EXPECT_EQ(c.sOut,
            "Content-type: application/pdf\r\n"
            "Content-disposition: attachment; filename=\"Report-2023-11-14-22-13-20.pdf\"\r\n"
            "Content-Length: 0\n\r\n");
}
