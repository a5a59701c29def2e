// PDF reports read back by Debian's tools: pdfinfo for pages, pdftotext for
// texts, pdffonts for fonts, qpdf for the outline, pdftoppm for pixels.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "QEL/QELReport.h"
#include "libqel/fake_batch.h"
#include "libqel/report/report_pdf_support.h"

namespace {

// Folder of the URW base35 Type 1 fonts; the font test takes the NimbusSans-Regular metrics and
// data files from it.
constexpr const char* kURWFonts = "/usr/share/fonts/type1/urw-base35/";

// A PDF report writing to a temporary file, with a text, an integer, a
// bracketed-items and a typewriter column.
class PDFReport {
 public:
  // folder_ is declared before path_, so the temporary folder already exists when path_ is built
  // from it. Init runs before any setter, and nID is set before the report writes anything.
  explicit PDFReport(uint16_t nID = 0) : path_(folder_.file("report.pdf")) {
    QELReport_Init(&o, nullptr);
    o.nID = nID;
    o.setoutputfile(&o, path_.c_str());
    o.addcolumn(&o, 12, "Volume", 0);
    o.addcolumn(&o, 10, "Count", QELREPORT_COLUMN_INTEGER | QELREPORT_COLUMN_RIGHT);
    o.addcolumn(&o, 24, "Tags", QELREPORT_COLUMN_PDFBRACKETS);
    o.addcolumn(&o, 8, "Code", QELREPORT_COLUMN_PDFTYPEWRITER);
  }
  // Record i is VOL with i in three digits, then i times 1000, two bracketed tags and C with i.
  // For example, record 5 is VOL005|5000|[a5] [b]|C5.
  void records(int n) {
    for (int i = 1; i <= n; ++i) o.print(&o, "VOL%03d|%d|[a%d] [b]|C%d", i, i * 1000, i, i);
  }
  int finish() { return QELReport_Term(&o); }
  const std::string& path() const { return path_; }
  const TempFolder& folder() const { return folder_; }
  QELREPORT_CONTROL o{};

 private:
  TempFolder folder_;
  std::string path_;
};

// A finished report of one section with n records.
std::string OneSection(PDFReport& r, const char* psTitle, int nRecords) {
  // Passes an empty note through %s. The helper writes one heading, the records and the footer,
  // then terms the report and expects 1.
  r.o.printheader(&r.o, nullptr, psTitle, "%s", "");
  r.records(nRecords);
  r.o.printfooter(&r.o);
  EXPECT_EQ(r.finish(), 1);
  return r.path();
}

// Allows a difference of 2 per channel, so small rendering differences still match.
bool IsColor(Pixmap::RGB c, int r, int g, int b) {
  return std::abs(c.r - r) <= 2 && std::abs(c.g - g) <= 2 && std::abs(c.b - b) <= 2;
}

}  // namespace

// Size and orientation names match in any case. An unknown size gives letter, an unknown
// orientation gives portrait, landscape swaps width and height, and KADUPDFPAGESIZE overrides
// setpagesize.
TEST(QELReportPDF, PageSizeAndOrientation) {
  struct Case {
    const char* psWhat;
    const char* psSize;
    const char* psOrientation;
    int nSetSize;  // through setpagesize, -1 none
    const char* psExpected;
  } cases[] = {
      {"default letter", nullptr, nullptr, -1, "612 x 792 pts"},
      {"a4 in lower case", "a4", nullptr, -1, "595.276 x 841.89 pts"},
      {"unknown A0 gives letter", "A0", nullptr, -1, "612 x 792 pts"},
      {"landscape swaps the sides", nullptr, "LANDSCAPE", -1, "792 x 612 pts"},
      {"unknown orientation gives portrait", "legal", "sideways", -1, "612 x 1008 pts"},
      {"setter", nullptr, nullptr, HPDF_PAGE_SIZE_A5, "419.528 x 595.276 pts"},
      {"variable wins over the setter", "A3", nullptr, HPDF_PAGE_SIZE_A5, "841.89 x 1190.55 pts"},
  };
  for (const Case& c : cases) {
    PDFEnvironment env;
    if (c.psSize) env.set("KADUPDFPAGESIZE", c.psSize);
    if (c.psOrientation) env.set("KADUPDFORIENTATION", c.psOrientation);
    PDFReport r;
    if (c.nSetSize >= 0) r.o.setpagesize(&r.o, c.nSetSize);
    OneSection(r, "Sizes", 1);
    // A prefix test, since pdfinfo may follow the points with a paper name.
    EXPECT_EQ(PDFInfo(r.path(), "Page size").rfind(c.psExpected, 0), 0u) << c.psWhat;
  }
}

// Landscape letter holds 39 rows, so 39 records fit on one page and the 40th moves to page 2.
TEST(QELReportPDF, LandscapeLetterHoldsThirtyNineRows) {
  for (int nRecords : {39, 40}) {
    PDFEnvironment env;
    env.set("KADUPDFORIENTATION", "landscape");
    PDFReport r;
    r.o.printheader(&r.o, nullptr, "Rows", nullptr);
    r.records(nRecords);
    EXPECT_EQ(r.o.nRecordsPerPage, 39u);
    r.o.printfooter(&r.o);
    ASSERT_EQ(r.finish(), 1);
    EXPECT_EQ(PDFInfo(r.path(), "Pages"), nRecords == 39 ? "1" : "2");
    EXPECT_NE(PDFText(r.path(), nRecords == 39 ? 1 : 2).find(nRecords == 39 ? "VOL039" : "VOL040"), std::string::npos);
  }
}

// The bottom margin, changed after printheader and before the first record, leaves no room for
// rows. nRecordsPerPage is still kept at 1, so three records give three pages.
TEST(QELReportPDF, PageTooSmallForOneRowStillTakesOne) {
  PDFEnvironment env;
  PDFReport r;
  r.o.printheader(&r.o, nullptr, "Tiny", nullptr);
  r.o.pPDF->fMarginBottom = 2000;  // nothing fits between the headings and the footer
  r.records(3);
  EXPECT_EQ(r.o.nRecordsPerPage, 1u);
  r.o.printfooter(&r.o);
  ASSERT_EQ(r.finish(), 1);
  EXPECT_EQ(PDFInfo(r.path(), "Pages"), "3");
}

// Page 1 must show the title, the formatted note, the column names, the production time and the
// page number. It must also show 1234567 grouped as 1,234,567, ?UNKNOWN unchanged, the tags
// without their brackets, the marker, and Report-ID 001 from nID 1 in three digits.
TEST(QELReportPDF, TextsOfThePage) {
  PDFEnvironment env;
  PDFReport r(1);
  r.o.printheader(&r.o, nullptr, "Volume Inventory", "Customer %s", "ACME");
  r.o.print(&r.o, "VOL001|1234567|[scratch] [ offsite ]|X1");
  r.o.print(&r.o, "VOL002|?UNKNOWN|[]|X2");
  r.o.printmarker(&r.o, "Section Two");
  r.records(60);  // on to page 2
  r.o.printfooter(&r.o);
  ASSERT_EQ(r.finish(), 1);
  ASSERT_EQ(PDFInfo(r.path(), "Pages"), "2");
  const std::string s1 = PDFText(r.path(), 1), s2 = PDFText(r.path(), 2);
  for (const char* psWant : {"Volume Inventory", "Customer ACME", "Volume", "Count", "Tags", "Code",
                             "Production Time: Tuesday, November 14, 2023 - 22:13:20 (UTC)", "Page 1", "1,234,567",
                             "?UNKNOWN", "scratch", "offsite", "Section Two", "Report-ID 001", "X1"})
    EXPECT_NE(s1.find(psWant), std::string::npos) << psWant << "\n" << s1;
  EXPECT_EQ(s1.find("[scratch"), std::string::npos);  // brackets are not drawn
  EXPECT_NE(s2.find("Page 2"), std::string::npos);
  EXPECT_EQ(s2.find("Report-ID"), std::string::npos);
}

// With nID 0, no Report-ID is drawn on any page.
TEST(QELReportPDF, ReportIDOnlyWithANumber) {
  PDFEnvironment env;
  PDFReport r;
  OneSection(r, "No number", 2);
  EXPECT_EQ(PDFText(r.path()).find("Report-ID"), std::string::npos);
}

// An empty report gets one page carrying KADUPDFBLANKPAGETEXT when that variable is set, and no
// page at all when it is not.
TEST(QELReportPDF, EmptyReportDrawsTheBlankPageTextOrNothing) {
  {
    PDFEnvironment env;
    env.set("KADUPDFBLANKPAGETEXT", "Nothing to report");
    PDFReport r;
    OneSection(r, "Empty", 0);
    EXPECT_EQ(PDFInfo(r.path(), "Pages"), "1");
    EXPECT_NE(PDFText(r.path()).find("Nothing to report"), std::string::npos);
  }
  {
    PDFEnvironment env;
    PDFReport r;
    OneSection(r, "Empty", 0);
    // No page at all; poppler refuses such a file, qpdf counts its pages.
    EXPECT_EQ(RunCommand("qpdf --show-npages " + Quoted(r.path())).sOutput, "0\n");
  }
}

// A marker that would land on a page's last row moves to the next page, so a marker is never the
// last row of a page.
TEST(QELReportPDF, MarkerNeverTakesThePageLastRow) {
  PDFEnvironment env;
  env.set("KADUPDFORIENTATION", "landscape");  // 39 rows
  PDFReport r;
  r.o.printheader(&r.o, nullptr, "Markers", nullptr);
  r.o.printmarker(&r.o, "First");  // no page yet: a new page, second row
  EXPECT_EQ(r.o.nPageNumber, 1u);
  EXPECT_EQ(r.o.nRecordCount, 2u);
  r.records(36);  // rows 3 to 38
  r.o.printmarker(&r.o, "Second");  // would be row 39: next page, first row
  EXPECT_EQ(r.o.nPageNumber, 2u);
  EXPECT_EQ(r.o.nPageRecord, 1u);
  r.o.printfooter(&r.o);
  ASSERT_EQ(r.finish(), 1);
  EXPECT_NE(PDFText(r.path(), 1).find("First"), std::string::npos);
  EXPECT_NE(PDFText(r.path(), 2).find("Second"), std::string::npos);
}

// The bar colour takes six hexadecimal digits in either case. Five characters or a non-hex digit
// keep the default 0,0,128, and for nID 1 KADUPDFCOLORHDR001 beats KADUPDFCOLORHDR; setting the
// page size does not change the colour.
TEST(QELReportPDF, TitleBarColourAndPlace) {
  struct Case {
    const char* psWhat;
    std::vector<std::pair<const char*, const char*>> oVariables;
    int r, g, b;
  } cases[] = {
      {"default dark blue", {}, 0, 0, 128},
      {"red", {{"KADUPDFCOLORHDR", "FF0000"}}, 255, 0, 0},
      {"red with a page size", {{"KADUPDFCOLORHDR", "ff0000"}, {"KADUPDFPAGESIZE", "letter"}}, 255, 0, 0},
      {"five characters keep the default", {{"KADUPDFCOLORHDR", "FF000"}}, 0, 0, 128},
      {"not hexadecimal", {{"KADUPDFCOLORHDR", "GG0000"}}, 0, 0, 128},
      {"numbered colour wins", {{"KADUPDFCOLORHDR", "FF0000"}, {"KADUPDFCOLORHDR001", "00FF00"}}, 0, 255, 0},
  };
  for (const Case& c : cases) {
    PDFEnvironment env;
    for (const auto& [psName, psValue] : c.oVariables) env.set(psName, psValue);
    // nID 1 makes the numbered colour variable apply.
    PDFReport r(1);
    OneSection(r, "", 1);  // no title text over the bar
    const Pixmap pm = RenderPage(r.path(), 1, 72, r.folder());
    // At 72 dpi one pixel is one point, so a letter page is 612 pixels wide and atPoint maps
    // points straight to pixels.
    ASSERT_EQ(pm.nWidth, 612) << c.psWhat;
    // The bar lies 30 to 60 points below the top, from the left margin (10).
    EXPECT_TRUE(IsColor(pm.atPoint(14, 792 - 45, 72, 792), c.r, c.g, c.b)) << c.psWhat;
    // x 300 lies inside the bar, while x 5, left of the 10-point margin, stays white.
    EXPECT_TRUE(IsColor(pm.atPoint(300, 792 - 45, 72, 792), c.r, c.g, c.b)) << c.psWhat;
    EXPECT_TRUE(IsColor(pm.atPoint(5, 792 - 45, 72, 792), 255, 255, 255)) << c.psWhat;
  }
}

// A JPEG logo moves the bar to its right, whether the logo is set by KADUPDFLOGOPATH or by
// setlogofile. setlogofile rejects a folder with 0, and a missing file named in the variable
// leaves the bar at the margin.
TEST(QELReportPDF, LogoMovesTheTitleBar) {
  PDFEnvironment env;
  TempFolder t;
  // A JPEG logo made from a rendered page: a green title bar.
  {
    env.set("KADUPDFCOLORHDR", "00FF00");
    PDFReport r;
    OneSection(r, "", 1);
    // Rendering a green-barred page at 20 dpi gives a small JPEG, which pdftoppm writes as
    // logo.jpg.
    RunCommand("pdftoppm -jpeg -singlefile -r 20 -f 1 -l 1 " + Quoted(r.path()) + " " + Quoted(t.file("logo")));
    // Unset so the green does not carry into the reports below, which expect the default dark blue
    // bar.
    unsetenv("KADUPDFCOLORHDR");
  }
  const std::string sLogo = t.file("logo.jpg");
  ASSERT_TRUE(std::filesystem::exists(sLogo));
  for (bool bByVariable : {true, false}) {
    PDFReport r;
    if (bByVariable)
      env.set("KADUPDFLOGOPATH", sLogo.c_str());
    else
      EXPECT_EQ(r.o.setlogofile(&r.o, sLogo.c_str()), 1);
    OneSection(r, "", 1);
    // Unset after each pass, so the setlogofile pass runs without the variable.
    unsetenv("KADUPDFLOGOPATH");
    const Pixmap pm = RenderPage(r.path(), 1, 72, r.folder());
    ASSERT_EQ(pm.nWidth, 612);
    // The bar starts at 10 + 158 + 20 = 188; the logo lies left of it.
    EXPECT_FALSE(IsColor(pm.atPoint(100, 792 - 45, 72, 792), 0, 0, 128));
    EXPECT_FALSE(IsColor(pm.atPoint(180, 792 - 45, 72, 792), 0, 0, 128));
    EXPECT_TRUE(IsColor(pm.atPoint(192, 792 - 45, 72, 792), 0, 0, 128));
  }
  PDFReport r;
  EXPECT_EQ(r.o.setlogofile(&r.o, t.path().c_str()), 0);  // a folder is no logo
  env.set("KADUPDFLOGOPATH", t.file("missing.jpg").c_str());
  OneSection(r, "", 1);
  const Pixmap pm = RenderPage(r.path(), 1, 72, r.folder());
  // x 14 is dark blue again: with no usable logo, the bar starts at the left margin.
  EXPECT_TRUE(IsColor(pm.atPoint(14, 792 - 45, 72, 792), 0, 0, 128));
}

// Rows alternate white and grey 250, starting with white, under a heading band of grey 204.
TEST(QELReportPDF, AlternateRowsAreShaded) {
  PDFEnvironment env;
  PDFReport r;
  OneSection(r, "Bands", 4);
  const Pixmap pm = RenderPage(r.path(), 1, 72, r.folder());
  ASSERT_EQ(pm.nWidth, 612);
  // Letter portrait: first row at 792 - 30 - 45 - 15 - 24 = 678, 12 high.
  const double fRow1 = 678, fRow2 = 666;
  const double x = 600;  // right of every text
  // Each sample is taken 6 points into a 12-point row. y grows upward, so fRow2 - 12 is the third
  // row and fRow2 - 24 the fourth.
  EXPECT_TRUE(IsColor(pm.atPoint(x, fRow1 + 6, 72, 792), 255, 255, 255));
  EXPECT_TRUE(IsColor(pm.atPoint(x, fRow2 + 6, 72, 792), 250, 250, 250));
  EXPECT_TRUE(IsColor(pm.atPoint(x, fRow2 - 12 + 6, 72, 792), 255, 255, 255));
  EXPECT_TRUE(IsColor(pm.atPoint(x, fRow2 - 24 + 6, 72, 792), 250, 250, 250));
  // The heading band above the first row is grey 0.8.
  EXPECT_TRUE(IsColor(pm.atPoint(x, fRow1 + 12 + 6, 72, 792), 204, 204, 204));
}

// The title and typewriter fonts stay Helvetica-Bold and Courier. KADUPDFFONTBODY names either a
// built-in font or an AFM file whose data file comes from the variable named after it plus .PFM. A
// missing or unset data file falls back to Helvetica.
TEST(QELReportPDF, DefaultAndType1Fonts) {
  const std::string sAFM = std::string(kURWFonts) + "NimbusSans-Regular.afm";
  const std::string sData = std::string(kURWFonts) + "NimbusSans-Regular.t1";
  ASSERT_TRUE(std::filesystem::exists(sData));
  struct Case {
    const char* psWhat;
    std::string sBody, sData;
    std::vector<std::string> oFonts;
  } cases[] = {
      {"defaults", "", "", {"Helvetica-Bold", "Helvetica", "Courier"}},
      {"built-in by name", "Times-Roman", "", {"Helvetica-Bold", "Times-Roman", "Courier"}},
      {"Type 1 from its files", sAFM, sData, {"Helvetica-Bold", "NimbusSans-Regular", "Courier"}},
      {"data file missing", sAFM, "/nonexistent/NimbusSans-Regular.t1", {"Helvetica-Bold", "Helvetica", "Courier"}},
      {"data variable unset", sAFM, "", {"Helvetica-Bold", "Helvetica", "Courier"}},
  };
  for (const Case& c : cases) {
    PDFEnvironment env;
    if (!c.sBody.empty()) env.set("KADUPDFFONTBODY", c.sBody.c_str());
    // In the AFM case, the variable's name is the full AFM path followed by .PFM. It is unset
    // after the report because PDFEnvironment does not clear it.
    const std::string sDataVariable = c.sBody + ".PFM";
    if (!c.sData.empty()) env.set(sDataVariable.c_str(), c.sData.c_str());
    PDFReport r;
    OneSection(r, "Fonts", 1);
    if (!c.sData.empty()) unsetenv(sDataVariable.c_str());
    const std::string sFonts = RunCommand("pdffonts " + Quoted(r.path())).sOutput;
    for (const std::string& sFont : c.oFonts)
      EXPECT_NE(sFonts.find("\n" + sFont + " "), std::string::npos) << c.psWhat << ": " << sFont << "\n" << sFonts;
    // pdffonts prints two heading lines and then one line per font, so the newline count less 2 is
    // the number of fonts, here always three.
    EXPECT_EQ(CountOf(sFonts, "\n") - 2, c.oFonts.size()) << c.psWhat << "\n" << sFonts;
  }
}

// Here each printheader starts a new page, so three sections give three pages. Sections with the
// same title share one outline entry whose kids are their notes, and an empty note adds no kid;
// destpageposfrom1 is the entry's page, Alpha 1 and Beta 3.
TEST(QELReportPDF, OutlineHasOneEntryPerTitleWithTheNotesBeneath) {
  PDFEnvironment env;
  PDFReport r;
  const char* psSections[][2] = {{"Alpha", "first"}, {"Alpha", "second"}, {"Beta", ""}};
  for (const auto& s : psSections) {
    r.o.printheader(&r.o, nullptr, s[0], "%s", s[1]);
    r.records(2);
    r.o.printfooter(&r.o);
  }
  ASSERT_EQ(r.finish(), 1);
  EXPECT_EQ(PDFInfo(r.path(), "Pages"), "3");
  const PythonResult p = RunPython(
      "import sys, json, subprocess\n"
      "j = json.loads(subprocess.run(['qpdf', '--json', sys.argv[1]], capture_output=True).stdout)\n"
      "for o in j['outlines']:\n"
      "  print(o['title'], [k['title'] for k in o['kids']], o['destpageposfrom1'])\n",
      Quoted(r.path()));
  ASSERT_EQ(p.nExit, 0) << p.sOutput;
  EXPECT_EQ(p.sOutput, "Alpha ['first', 'second'] 1\nBeta [] 3\n");
}

// KADUPDFOUTPUTPATH overrides the path given to setoutputfile, which is never created, and
// nPDFSaveRC is 0 after a good save. With no path at all, the report lands in the working
// directory under a name built from the production time.
TEST(QELReportPDF, OutputPathAndDefaultName) {
  {
    PDFEnvironment env;
    TempFolder t;
    env.set("KADUPDFOUTPUTPATH", t.file("from-env.pdf").c_str());
    PDFReport r;  // its own path is overridden
    OneSection(r, "Path", 1);
    EXPECT_TRUE(std::filesystem::exists(t.file("from-env.pdf")));
    EXPECT_FALSE(std::filesystem::exists(r.path()));
    EXPECT_EQ(r.o.nPDFSaveRC, 0);
  }
  PDFEnvironment env;
  TempFolder t;
  // Runs in a child process because chdir changes the working directory of the whole process. The
  // child returns 2 if chdir failed and 1 if term failed.
  const ChildOutput c = RunInChild([&] {
    if (chdir(t.path().c_str()) != 0) return 2;
    QELREPORT_CONTROL o;
    QELReport_Init(&o, nullptr);
    o.addcolumn(&o, 5, "A", 0);
    o.printheader(&o, nullptr, "Default", nullptr);
    o.print(&o, "x");
    return QELReport_Term(&o) ? 0 : 1;
  });
  EXPECT_EQ(c.nExit, 0) << c.sErr;
  EXPECT_EQ(PDFInfo(t.file("Report-2023-11-14-22-13-20.pdf"), "Pages"), "1");
}

// A saved report sends its opening text, with the path, first and its closing text last. Saving
// into a missing folder makes finish return 0, prints the library error on standard output, leaves
// nPDFSaveRC nonzero and ends with an error message naming the path.
TEST(QELReportPDF, SavedFileIsReportedAndSaveFailureFailsTerm) {
  PDFEnvironment env;
  {
    FakeBatch batch;
    PDFReport r;
    r.o.oProgress.pBatch = batch.get();
    OneSection(r, "Saved", 1);
    const auto texts = batch.texts();
    ASSERT_GE(texts.size(), 2u);
    EXPECT_EQ(texts[0], "Opening PDF Report file: " + r.path());
    EXPECT_EQ(texts.back(), "Closing file: PDF Report");
  }
  FakeBatch batch;
  PDFReport r;
  r.o.oProgress.pBatch = batch.get();
  r.o.setoutputfile(&r.o, "/nonexistent-folder/report.pdf");
  r.o.printheader(&r.o, nullptr, "Lost", nullptr);
  r.records(1);
  testing::internal::CaptureStdout();
  EXPECT_EQ(r.finish(), 0);
  const std::string sOut = testing::internal::GetCapturedStdout();
  EXPECT_NE(sOut.find("Error PDF Object: error_no="), std::string::npos);
  EXPECT_NE(r.o.nPDFSaveRC, 0);
  ASSERT_FALSE(batch.messages().empty());
  EXPECT_EQ(batch.messages().back().nType, QELBATCH_PRINT_ERROR);
  EXPECT_EQ(batch.texts().back(), "PDF Report /nonexistent-folder/report.pdf could not be saved");
}

// An unknown encoding name raises one library error, printed once on standard output. The report
// still finishes with 1 and draws both pages, up to VOL060.
TEST(QELReportPDF, LibraryErrorsArePrintedAndPagesGoOn) {
  PDFEnvironment env;
  env.set("KADUPDFENCODING", "NoSuchEncoding");
  PDFReport r;
  testing::internal::CaptureStdout();
  r.o.printheader(&r.o, nullptr, "Errors", nullptr);
  r.records(60);
  r.o.printfooter(&r.o);
  const int nResult = r.finish();
  const std::string sOut = testing::internal::GetCapturedStdout();
  EXPECT_EQ(nResult, 1);
  EXPECT_EQ(CountOf(sOut, "Error PDF Object: error_no="), 1u) << sOut;
  EXPECT_NE(sOut.find("error_no=102B, detail_no=0\n"), std::string::npos) << sOut;  // invalid encoding name
  EXPECT_EQ(PDFInfo(r.path(), "Pages"), "2");
  EXPECT_NE(PDFText(r.path(), 2).find("VOL060"), std::string::npos);
}

// A report with pMaster set draws its pages into the master's document and creates no file of its
// own. Its nPageNumber stays 1 while the page shows Page 3, and its Report-ID 002 appears there,
// giving two Report-IDs in all; it is finished before its master.
TEST(QELReportPDF, LinkedReportWritesIntoItsMastersDocument) {
  PDFEnvironment env;
  PDFReport master(1);
  PDFReport linked(2);
  linked.o.pMaster = &master.o;
  master.o.printheader(&master.o, nullptr, "Master", nullptr);
  master.records(60);  // pages 1 and 2
  master.o.printfooter(&master.o);
  linked.o.printheader(&linked.o, nullptr, "Linked", nullptr);
  linked.records(3);  // page 3
  linked.o.printfooter(&linked.o);
  EXPECT_EQ(linked.o.nPageNumber, 1u);
  EXPECT_EQ(linked.finish(), 1);
  EXPECT_EQ(master.finish(), 1);
  EXPECT_FALSE(std::filesystem::exists(linked.path()));
  ASSERT_EQ(PDFInfo(master.path(), "Pages"), "3");
  const std::string s3 = PDFText(master.path(), 3);
  EXPECT_NE(s3.find("Page 3"), std::string::npos) << s3;
  EXPECT_NE(s3.find("Linked"), std::string::npos);
  EXPECT_NE(s3.find("Report-ID 002"), std::string::npos);  // the linked report's own page 1
  EXPECT_EQ(CountOf(PDFText(master.path()), "Report-ID"), 2u);
}

// Without the PDF format, printmarker still returns 1 but counts no record and writes no text.
TEST(QELReportPDF, OtherFormatsIgnoreMarkers) {
  ReportEnvironment env;
  CapturedReport r;
  r.o.addcolumn(&r.o, 5, "A", 0);
  r.o.printheader(&r.o, nullptr, "Text", nullptr);
  const std::string sBefore = r.text();
  EXPECT_EQ(r.o.printmarker(&r.o, "ignored"), 1);
  EXPECT_EQ(r.o.nRecordCount, 0u);
  r.finish();
  EXPECT_EQ(r.text().find("ignored"), std::string::npos);
}
