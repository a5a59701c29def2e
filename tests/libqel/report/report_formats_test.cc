// CSV, HTML, JSON and spreadsheet output, each read back by its real reader.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "QEL/QELReport.h"
#include "libqel/fake_batch.h"
#include "libqel/report/report_support.h"

namespace {

// Declares Date, Time, Type and Data in that order, with nColumnOffset set before any column is
// added.
void JournalColumns(QELREPORT_CONTROL* p) {
  p->nColumnOffset = 1;
  p->addcolumn(p, 10, "Date", 0);
  p->addcolumn(p, 8, "Time", 0);
  p->addcolumn(p, 10, "Type", 0);
  p->addcolumn(p, 100, "Data", 0);
}

}  // namespace

// Every written line ends with a comma, so Python's csv reader counts five fields for four
// columns. Fields holding commas, quotes or a newline must still read as one field, and the empty
// line that closes the output reads as a row with no fields.
TEST(QELReportCSV, AwkwardDataStaysOneFieldAndLinesKeepTheirFields) {
  ReportEnvironment env;
  // Format names match in any case: csv here, CSV and Json further down.
  env.set("KADUREPORTFORMAT", "csv");
  CapturedReport r;
  JournalColumns(&r.o);
  r.o.printheader(&r.o, nullptr, "Journal", nullptr);
  r.o.print(&r.o, "2023-11-14|22:13:20|VOLMOVE|Session=1:2:3,Type=Official,Volume=A,From=X.1,To=Y.2");
  r.o.print(&r.o, "2023-11-14|22:13:21|JOURNALARGS|Argument=say \"hi\"\nnext, line");
  r.o.print(&r.o, "2023-11-14|22:13:22|START");  // fewer tokens: empty fields
  r.o.printfooter(&r.o);
  ASSERT_EQ(r.finish(), 1);
  // The 21 characters are the four column names, each followed by a comma, and then the newline.
  EXPECT_EQ(r.text().substr(0, 21), "Date,Time,Type,Data,\n");
  const PythonResult p = RunPython(
      "import csv, sys\n"
      "rows = list(csv.reader(open(sys.argv[1], newline='')))\n"
      "for row in rows: print(len(row), repr(row[3]) if len(row) > 3 else '')\n",
      r.path());
  ASSERT_EQ(p.nExit, 0) << p.sOutput;
  // The VOLMOVE payload keeps its commas in one field. The JOURNALARGS payload keeps its quote and
  // its newline, which repr shows as \n. START has no fourth token, so it gives an empty string.
  EXPECT_EQ(p.sOutput,
            "5 'Data'\n"
            "5 'Session=1:2:3,Type=Official,Volume=A,From=X.1,To=Y.2'\n"
            "5 'Argument=say \"hi\"\\nnext, line'\n"
            "5 ''\n"
            "0 \n");
}

// KADUCSVNOHEADER set to an empty value still drops the heading line.
TEST(QELReportCSV, NoHeadingAndSeparator) {
  ReportEnvironment env;
  env.set("KADUREPORTFORMAT", "CSV");
  env.set("KADUCSVNOHEADER", "");
  CapturedReport r;
  r.o.addcolumn(&r.o, 3, "A", 0);
  r.o.addcolumn(&r.o, 3, "B", QELREPORT_COLUMN_INTEGER);
  r.o.printheader(&r.o, nullptr, "T", nullptr);
  // Tokens are trimmed and CSV leaves integers ungrouped, so " x | 1234 " becomes x,1234, and the
  // separator below becomes an empty line.
  r.o.print(&r.o, " x | 1234 ");
  r.o.printseparator(&r.o);
  r.o.print(&r.o, "y|2");
  ASSERT_EQ(r.finish(), 1);
  EXPECT_EQ(r.text(), "x,1234,\n\ny,2,\n");
}

TEST(QELReportHTML, ParserSeesEscapedTextAndTheTable) {
  ReportEnvironment env;
  env.set("KADUREPORTFORMAT", "html");
  env.set("KADUREPORTHTMLLOGO", "/logo.png");
  CapturedReport r;
  r.o.addcolumn(&r.o, 20, "Name", 0);
  r.o.addcolumn(&r.o, 20, "Value", QELREPORT_COLUMN_RIGHT);
  r.o.printheader(&r.o, nullptr, "Escapes", "%s", "a note");
  // The spaces around the first field are trimmed, and & < > " ' each become an entity; the comma
  // in the second field stays inside its cell.
  r.o.print(&r.o, "%s|%s", " a&b<c>d\"e'f ", "x > y, still here");
  r.o.printfooter(&r.o);
  ASSERT_EQ(r.finish(), 1);
  const std::string sText = r.text();
  EXPECT_NE(sText.find("<tt>a&amp;b&lt;c&gt;d&quot;e&apos;f</tt>"), std::string::npos) << sText;
  EXPECT_NE(sText.find("<td align=\"right\"><tt>x &gt; y, still here</tt></td>"), std::string::npos);
  EXPECT_EQ(sText.substr(0, 12), "<html><body>");
  EXPECT_EQ(sText.substr(sText.size() - 29), "</table><p></p></body></html>");
  // With convert_charrefs the parser turns entities back into characters, so the text inside tt
  // and th must match what was printed.
  const PythonResult p = RunPython(
      "import sys\n"
      "from html.parser import HTMLParser\n"
      "class P(HTMLParser):\n"
      "    def __init__(self):\n"
      "        super().__init__(convert_charrefs=True); self.tag = None\n"
      "    def handle_starttag(self, tag, attrs):\n"
      "        self.tag = tag\n"
      "        if tag == 'img': print('img', dict(attrs)['src'])\n"
      "    def handle_data(self, data):\n"
      "        if self.tag in ('tt', 'th'): print(self.tag, repr(data))\n"
      "P().feed(open(sys.argv[1], encoding='latin-1').read())\n",
      r.path());
  ASSERT_EQ(p.nExit, 0) << p.sOutput;
  EXPECT_EQ(p.sOutput,
            "img /logo.png\n"
            "th 'Name'\n"
            "th 'Value'\n"
            "tt 'a&b<c>d\"e\\'f'\n"
            "tt 'x > y, still here'\n");
}

// Written as &amp; entities, 300 ampersands would need 1500 bytes, but the output stops at 505
// bytes.
TEST(QELReportHTML, EscapeStopsAfter505Bytes) {
  const std::string sAmps(300, '&');
  const std::string sEscaped = QELReport_HTMLEscape(sAmps.c_str());
  EXPECT_EQ(sEscaped.size(), 505u);  // 101 entities of 5 bytes
  EXPECT_STREQ(QELReport_HTMLEscape("a>b"), "a&gt;b");
}

// Runs once with nID 0 and once with 3. Each printheader opens a new object in one JSON array;
// report_id appears only for a nonzero nID, so o.get yields None for 0.
TEST(QELReportJSON, TwoHeadingsGiveTwoObjects) {
  for (uint16_t nID : {0, 3}) {
    ReportEnvironment env;
    env.set("KADUREPORTFORMAT", "Json");
    CapturedReport r;
    r.o.nID = nID;
    r.o.addcolumn(&r.o, 10, "Volume ID", 0);
    r.o.addcolumn(&r.o, 10, "Count", QELREPORT_COLUMN_INTEGER);
    r.o.printheader(&r.o, nullptr, "First", nullptr);
    // Keys are the column names in lower case with spaces turned into hyphens, so Volume ID
    // becomes volume-id. Values stay strings, the padded V1 is trimmed, and V2's missing Count is
    // an empty string.
    r.o.print(&r.o, " V1 |1");
    r.o.print(&r.o, "V2");
    r.o.printheader(&r.o, nullptr, "Second", nullptr);
    r.o.print(&r.o, "V3|3");
    ASSERT_EQ(r.finish(), 1);
    const std::string sText = r.text();
    EXPECT_NE(sText.back(), '\n');
    const PythonResult p = RunPython(
        "import json, sys\n"
        "for o in json.load(open(sys.argv[1])):\n"
        "    print(o['title'], o['creation_time'], o.get('report_id'), o['records'])\n",
        r.path());
    ASSERT_EQ(p.nExit, 0) << p.sOutput;
    const std::string sId = nID ? "3" : "None";
    EXPECT_EQ(p.sOutput,
              "First Tuesday, November 14, 2023 - 22:13:20 (UTC) " + sId +
                  " [{'volume-id': 'V1', 'count': '1'}, {'volume-id': 'V2', 'count': ''}]\n"
                  "Second Tuesday, November 14, 2023 - 22:13:20 (UTC) " + sId +
                  " [{'volume-id': 'V3', 'count': '3'}]\n");
  }
}

namespace {

// Prints each sheet's name and row count, then the values of at most its first six rows.
constexpr const char* kDumpBook = R"(
import sys, xlrd
book = xlrd.open_workbook(sys.argv[1])
for s in book.sheets():
    print(s.name, s.nrows)
    for r in range(min(s.nrows, 6)):
        print([c.value for c in s.row(r)])
)";

}  // namespace

// The book goes to KADUEXCELOUTPUTPATH, and nothing goes to the captured text. Each printheader
// opens a sheet named Report, the nID and a number. Integer cells become numbers while ?UNKNOWN
// stays text, and the separator adds no row, so sheet One holds the heading and three records.
TEST(QELReportExcel, SheetsRowsAndNumbers) {
  ReportEnvironment env;
  env.set("KADUREPORTFORMAT", "excel");
  TempFolder t;
  env.set("KADUEXCELOUTPUTPATH", t.file("r.xls").c_str());
  FakeBatch batch;
  CapturedReport r;
  r.o.nID = 4;
  r.o.oProgress.pBatch = batch.get();
  r.o.addcolumn(&r.o, 10, "Name", 0);
  r.o.addcolumn(&r.o, 10, "Hidden", 0);
  r.o.addcolumn(&r.o, 10, "Count", QELREPORT_COLUMN_INTEGER);
  // Set before printheader: the suffix 004 matches nID 4, and the value 2 drops the second column,
  // Hidden, from both sheets.
  env.set("KADUREPORTCOLUMNDELETE004", "2");
  r.o.printheader(&r.o, nullptr, "One", nullptr);
  r.o.print(&r.o, " Z\xfcrich |h|-12");
  r.o.print(&r.o, "b|h|?UNKNOWN");
  r.o.printseparator(&r.o);
  r.o.print(&r.o, "c|h|3");
  r.o.printfooter(&r.o);
  r.o.printheader(&r.o, nullptr, "Two", nullptr);
  r.o.print(&r.o, "d|h|4");
  ASSERT_EQ(r.finish(), 1);
  EXPECT_EQ(r.text(), "");
  const PythonResult p = RunPython(kDumpBook, t.file("r.xls"));
  ASSERT_EQ(p.nExit, 0) << p.sOutput;
  EXPECT_TRUE(std::regex_match(p.sOutput, std::regex("Report 4 [0-9]+ 4\n"
                                                     "\\['Name', 'Count'\\]\n"
                                                     "\\['Zürich', -12.0\\]\n"
                                                     "\\['b', '\\?UNKNOWN'\\]\n"
                                                     "\\['c', 3.0\\]\n"
                                                     "Report 4 [0-9]+ 2\n"
                                                     "\\['Name', 'Count'\\]\n"
                                                     "\\['d', 4.0\\]\n")))
      << p.sOutput;
  ASSERT_FALSE(batch.texts().empty());
  EXPECT_NE(batch.texts().back().find("Excel File"), std::string::npos);
}

// With pMaster set, the child's sheet goes into the master's book at m.xls. The child prints
// first, so its sheet comes first, and the child is finished before its master.
TEST(QELReportExcel, LinkedReportWritesIntoItsMastersBook) {
  ReportEnvironment env;
  env.set("KADUREPORTFORMAT", "excel");
  TempFolder t;
  env.set("KADUEXCELOUTPUTPATH", t.file("m.xls").c_str());
  CapturedReport master, child;
  child.o.pMaster = &master.o;
  child.o.nID = 2;
  master.o.nID = 1;
  for (auto* p : {&master.o, &child.o}) p->addcolumn(p, 5, "A", 0);
  child.o.printheader(&child.o, nullptr, "Child", nullptr);
  child.o.print(&child.o, "c");
  master.o.printheader(&master.o, nullptr, "Master", nullptr);
  master.o.print(&master.o, "m");
  ASSERT_EQ(child.finish(), 1);
  ASSERT_EQ(master.finish(), 1);
  const PythonResult p = RunPython(kDumpBook, t.file("m.xls"));
  ASSERT_EQ(p.nExit, 0) << p.sOutput;
  EXPECT_TRUE(std::regex_match(p.sOutput, std::regex("Report 2 [0-9]+ 2\n\\['A'\\]\n\\['c'\\]\n"
                                                     "Report 1 [0-9]+ 2\n\\['A'\\]\n\\['m'\\]\n")))
      << p.sOutput;
}

// A sheet holds 65536 rows: the heading and records 1 to 65535. Records 65536 and 65537 are
// dropped, with one line on standard error that names 65535.
TEST(QELReportExcel, RowsPastTheLastAreLeftOutWithOneLine) {
  ReportEnvironment env;
  env.set("KADUREPORTFORMAT", "excel");
  TempFolder t;
  env.set("KADUEXCELOUTPUTPATH", t.file("full.xls").c_str());
  CapturedReport r;
  r.o.addcolumn(&r.o, 8, "N", QELREPORT_COLUMN_INTEGER);
  r.o.printheader(&r.o, nullptr, "Full", nullptr);
  // Standard error is captured only around the prints, so the line appears while printing, not at
  // finish.
  testing::internal::CaptureStderr();
  for (int i = 1; i <= 65537; ++i) r.o.print(&r.o, "%d", i);
  const std::string sErr = testing::internal::GetCapturedStderr();
  ASSERT_EQ(r.finish(), 1);
  EXPECT_EQ(std::count(sErr.begin(), sErr.end(), '\n'), 1) << sErr;
  EXPECT_NE(sErr.find("65535"), std::string::npos);
  const PythonResult p = RunPython(
      "import sys, xlrd\n"
      "s = xlrd.open_workbook(sys.argv[1]).sheet_by_index(0)\n"
      "print(s.nrows, s.cell_value(0, 0), s.cell_value(1, 0), s.cell_value(65535, 0))\n",
      t.file("full.xls"));
  ASSERT_EQ(p.nExit, 0) << p.sOutput;
  EXPECT_EQ(p.sOutput, "65536 N 1.0 65535.0\n");
}

// A failed save makes finish return 0. With a batch record there is exactly one error message
// naming the path; without one, a line beginning ERROR: goes to standard error.
TEST(QELReportExcel, UnsavableBookGivesAnErrorAndTermZero) {
  ReportEnvironment env;
  env.set("KADUREPORTFORMAT", "excel");
  env.set("KADUEXCELOUTPUTPATH", "/nonexistent-folder/r.xls");
  {
    FakeBatch batch;
    CapturedReport r;
    r.o.oProgress.pBatch = batch.get();
    r.o.addcolumn(&r.o, 5, "A", 0);
    r.o.printheader(&r.o, nullptr, "T", nullptr);
    EXPECT_EQ(r.finish(), 0);
    ASSERT_EQ(batch.messages().size(), 1u);
    EXPECT_EQ(batch.messages()[0].nType, QELBATCH_PRINT_ERROR);
    EXPECT_NE(batch.messages()[0].sText.find("/nonexistent-folder/r.xls"), std::string::npos);
  }
  CapturedReport r;  // without a batch record the line goes to standard error
  r.o.addcolumn(&r.o, 5, "A", 0);
  r.o.printheader(&r.o, nullptr, "T", nullptr);
  testing::internal::CaptureStderr();
  EXPECT_EQ(r.finish(), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("ERROR: ", 0), 0u);
}

// Writes to /dev/full fail for lack of space, so the term call sees the write error, returns 0 and
// reports Report output on standard error.
TEST(QELReportOutput, WriteErrorGivesTermZero) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  ReportEnvironment env;
  QELREPORT_CONTROL o;
  QELReport_Init(&o, nullptr);
  o.pFile = std::fopen("/dev/full", "w");
  ASSERT_NE(o.pFile, nullptr);
  o.addcolumn(&o, 5, "A", 0);
  o.printheader(&o, nullptr, "T", nullptr);
  testing::internal::CaptureStderr();
  // The test closes the stream itself after the term call.
  FILE* f = o.pFile;
  EXPECT_EQ(QELReport_Term(&o), 0);
  std::fclose(f);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("ERROR: Report output"), std::string::npos);
}
