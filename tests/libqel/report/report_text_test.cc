// Text output: the journal-print layout against golden files, record
// syntax, integer columns and the work area.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "QEL/QELReport.h"
#include "libqel/report/report_support.h"

namespace {

// Resolves golden/<name> beside this source file through __FILE__, so the expected text does not
// depend on the working directory.
std::string Golden(const char* psName) {
  const std::string sHere = __FILE__;
  return ReadWhole(sHere.substr(0, sHere.rfind('/')) + "/golden/" + psName);
}

// The offset is set before any column is added; the four widths 10, 8, 10 and 100 are the layout
// the golden files were made with.
void JournalLayout(QELREPORT_CONTROL* p) {
  p->nColumnOffset = 1;
  p->addcolumn(p, 10, "Date", 0);
  p->addcolumn(p, 8, "Time", 0);
  p->addcolumn(p, 10, "Type", 0);
  p->addcolumn(p, 100, "Data", 0);
}

// The third record's argument holds a bar; makesafe turns it into the 0x02 byte (see
// MakeSafeRoundTrip) so it stays inside the Data token instead of starting a fifth one. sizeof - 1
// leaves out the terminator.
void JournalRecords(QELREPORT_CONTROL* p) {
  p->printheader(p, nullptr, "Velmorand Journal Print", "%s", "");
  p->print(p, "%s|%s|%s|%s", "2023-11-14", "22:13:20 ", "START", "Session=12");
  p->print(p, "%s|%s|%s|%s", "2023-11-14", "22:13:21 ", "LOGIN",
           "Session=12.1,UserID=brindlecot,Client=Web,IP=127.0.0.1");
  char sArgs[] = "-h /var/db -R 2023|2024";
  p->print(p, "%s|%s|%s|Argument=%s", "2023-11-14", "22:13:22 ", "JOURNALARGS",
           p->makesafe(sArgs, sizeof(sArgs) - 1));
  p->printfooter(p);
}

}  // namespace

TEST(QELReportText, JournalPrintMatchesGoldenFiles) {
  struct Case {
    const char* psColumnDelete;
    const char* psGolden;
  } cases[] = {{nullptr, "report_journal.txt"}, {"2,32", "report_journal_hidden.txt"}};
  // Each case gets its own environment and report, so the column-delete variable of the second
  // case cannot reach the first.
  for (const auto& c : cases) {
    ReportEnvironment env;
    if (c.psColumnDelete) env.set("KADUREPORTCOLUMNDELETE", c.psColumnDelete);
    CapturedReport r;
    JournalLayout(&r.o);
    JournalRecords(&r.o);
    ASSERT_EQ(r.finish(), 1);
    EXPECT_EQ(r.text(), Golden(c.psGolden)) << c.psGolden;
  }
}

TEST(QELReportText, NotesReportIdAndPrecolumns) {
  ReportEnvironment env;
  CapturedReport r;
  r.o.nID = 7;
  r.o.addcolumn(&r.o, 4, "A", 0);
  // The callback writes straight to the file, and the expected text shows where it lands: after
  // the header block and before the column headings. The width of 5 bytes is the 4-wide column
  // plus the one space that follows each column.
  r.o.printheader(&r.o, [](QELREPORT_CONTROL* p) { std::fputs("pre\n", p->pFile); }, "Title", "%d notes", 3);
  ASSERT_EQ(r.finish(), 1);
  EXPECT_EQ(r.text(),
            "\n"
            "             System: Velmorand\n"
            "          Report ID: 7\n"
            " Report Description: Title\n"
            "       Report Notes: 3 notes\n"
            "    Production Time: Tuesday, November 14, 2023 - 22:13:20 (UTC)\n"
            "       Report Width: 5 bytes\n"
            "\n"
            "pre\n"
            "\n"
            "A    \n"
            "---- \n");
}

// One line per case: the record text and what the line shows.
TEST(QELReportText, RecordSyntaxAndColumnKinds) {
  // Each column is 5 wide and followed by one space, so every line is 18 bytes before its newline;
  // for "abcdefgh|12|x|extra" that is "abcde" plus a space, "   12" plus a space, and "x    " plus
  // a space.
  struct Case {
    const char* psRecord;
    const char* psLine;
  } cases[] = {
      {"a||b|c", "a         b c     \n"},              // two bars count as one
      {"a| |b", "a           b     \n"},               // a blank keeps the columns aligned
      {"|a|", "a                 \n"},                 // leading and trailing bars are ignored
      {"abcdefgh|12|x|extra", "abcde    12 x     \n"},  // cut to the width; right-aligned; extra token ignored
      {"  a |1", "  a       1       \n"},              // text tokens are not trimmed
  };
  for (const auto& c : cases) {
    ReportEnvironment env;
    CapturedReport r;
    r.o.addcolumn(&r.o, 5, "T", 0);
    r.o.addcolumn(&r.o, 5, "R", QELREPORT_COLUMN_RIGHT);
    r.o.addcolumn(&r.o, 5, "U", 0);
    r.o.print(&r.o, "%s", c.psRecord);
    ASSERT_EQ(r.finish(), 1);
    EXPECT_EQ(r.text(), c.psLine) << c.psRecord;
  }
}

TEST(QELReportText, IntegerTokens) {
  struct Case {
    const char* psToken;
    uint32_t nFlags;
    const char* psText;
  } cases[] = {
      {"?UNKNOWN", 0, "?UNKNOWN"},
      {"1234567", 0, "1,234,567"},
      {"1234567", QELREPORT_COLUMN_NOTHOUSANDS, "1234567"},
      {"-1", 0, "-1"},
      {"-1234567", 0, "-1,234,567"},
      {"-9223372036854775808", 0, "-9,223,372,036,854,775,808"},
      {"0", 0, "0"},
      {"0", QELREPORT_COLUMN_NOTHOUSANDS, " "},
      {"12abc", 0, "12"},
      {"abc", 0, "0"},
  };
  // The length FormatInt returns through nLength must match the text it returns. A zero in a
  // NOTHOUSANDS column becomes a single blank, and "12abc" keeps only its leading digits.
  for (const auto& c : cases) {
    QELREPORT_COLUMN oColumn{};
    oColumn.nFlags = QELREPORT_COLUMN_INTEGER | c.nFlags;
    size_t nLength = 0;
    EXPECT_STREQ(QELReport_FormatInt(c.psToken, &nLength, &oColumn), c.psText) << c.psToken;
    EXPECT_EQ(nLength, std::strlen(c.psText));
  }
  ReportEnvironment env;
  CapturedReport r;
  // The same -1 goes through print: it is right-aligned in 12 places (ten blanks, then "-1") and
  // followed by the column's space.
  r.o.addcolumn(&r.o, 12, "N", QELREPORT_COLUMN_INTEGER | QELREPORT_COLUMN_RIGHT);
  r.o.print(&r.o, "%d", -1);
  ASSERT_EQ(r.finish(), 1);
  EXPECT_EQ(r.text(), "          -1 \n");
}

TEST(QELReportText, LineStaysInItsWorkArea) {
  ReportEnvironment env;
  CapturedReport r;
  // Forty columns of 100 plus a 1000-byte token ask for more than the line buffer holds. Both the
  // record line and the separator line are cut to QELREPORT_BUFFER_SIZE bytes with their newline,
  // which gives twice that size in all.
  for (int i = 0; i < 40; ++i) r.o.addcolumn(&r.o, 100, "Wide", 0);
  const std::string sLong(1000, 'x');
  r.o.print(&r.o, "a|%s", sLong.c_str());
  r.o.printseparator(&r.o);
  ASSERT_EQ(r.finish(), 1);
  const std::string sText = r.text();
  const size_t nFirst = sText.find('\n');
  ASSERT_NE(nFirst, std::string::npos);
  EXPECT_EQ(nFirst, QELREPORT_BUFFER_SIZE - 1);
  EXPECT_EQ(sText.size(), 2 * QELREPORT_BUFFER_SIZE);
}

TEST(QELReportText, MakeSafeRoundTrip) {
  char sText[] = "a|b|c";
  // Only the first 3 bytes are made safe, so the first bar becomes 0x02 and the second one stays.
  // The literal is split so that \x02 is not read together with the following b as one hex escape.
  QELReport_MakeStringSafe(sText, 3);
  EXPECT_STREQ(sText, "a\x02" "b|c");
  QELReport_MakeStringUnSafe(sText, sizeof(sText));
  EXPECT_STREQ(sText, "a|b|c");
}
