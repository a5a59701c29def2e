// KADU10LogStatsPrintDB on journals of every record type: the text report,
// the other formats read by Debian's readers, the odd records, CGI mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "journal_fixture.h"
#include "kadu10/KADU10Codes.h"
#include "program_runner.h"

namespace {

using jtest::At;

// SetUp writes sixteen records over two days. Nine fall on 31 January 2027, the last of them an
// INVENTORY at 23:59:59. Seven fall on 1 February, starting with a CONSIGN at midnight. Each test
// runs the print program on this journal and checks its output against Expected, which lists the
// fifteen records other than the INVENTORY.
class JournalPrint : public ::testing::Test {
 protected:
  void SetUp() override {
    // The '|' in this argument text, like the one in the note below, must come through each output
    // format in one piece.
    j_.Args(At(2027, 1, 31, 8), KADU10_STATTYPE_JOURNALARGS, "-J x|y");
    KADU10STATSTART oStart{};
    oStart.server = htole32(3);
    j_.Add(At(2027, 1, 31, 8, 0, 1), KADU10_STATTYPE_START, oStart);
    j_.Login(At(2027, 1, 31, 9), KADU10_STATTYPE_LOGIN, "brindlecot", 1);
    KADU10STATVOLUME oAdd{};
    oAdd.session = jprog::Session(3, 2, 3);
    oAdd.key = jprog::Key("CUST", "MED1", "VOL001");
    oAdd.actual = jprog::Coord("REP1", 5);
    j_.Add(At(2027, 1, 31, 9, 1), KADU10_STATTYPE_VOLADD, oAdd);
    // Location codes 1 and 7 are the ones Expected shows as Type=Actual and Type=System-Error.
    j_.Move(At(2027, 1, 31, 9, 2), jprog::Key("CUST", "MED1", "VOL001"), 1, "REP1", "REP2");
    j_.Move(At(2027, 1, 31, 9, 3), jprog::Key("CUST", "MED1", "VOL001"), 7, "REP1", "REP2");
    KADU10STATVOLRENAME oRename{};
    oRename.session = jprog::Session(3, 2, 4);
    oRename.oldkey = jprog::Key("CUST", "MED1", "VOL001");
    oRename.newkey = jprog::Key("CUST", "MED1", "VOL999");
    j_.Add(At(2027, 1, 31, 9, 4), KADU10_STATTYPE_VOLRENAME, oRename);
    j_.Note(At(2027, 1, 31, 9, 5), jprog::Key("CUST", "MED1", "VOL999"), 3, 2, "left|right");
    // The report leaves INVENTORY records out, so this one is among the day's nine records but not
    // among its eight printed lines.
    j_.Inventory(At(2027, 1, 31, 23, 59, 59), "CUST", "MED1", 12);
    // At exactly midnight this record falls on 1 February. It is the first line a range of that
    // day shows, Expected()[8].
    j_.Consign(At(2027, 2, 1, 0, 0, 0), "CUST", 4, 200);
    j_.Snap(At(2027, 2, 1, 1), "CUST", "MED1", "REP2", 10, 44);
    // This 16-byte SNAP is shorter than the full record, and Expected shows it without Max Slot.
    j_.Snap(At(2027, 2, 1, 2), "CUST", "MED1", "REP2", 11, 45, 16);
    // oAdd is reused for VOLDEL. Session, key and place are all set again, so nothing of the
    // VOLADD record carries over.
    oAdd.session = jprog::Session(3, 2, 5);
    oAdd.key = jprog::Key("CUST", "MED1", "VOL999");
    oAdd.actual = jprog::Coord("REP2", 9);
    j_.Add(At(2027, 2, 1, 3), KADU10_STATTYPE_VOLDEL, oAdd);
    // Written with the login layout under the PWCHANGE type; the report names it PWRESET.
    j_.Login(At(2027, 2, 1, 4), KADU10_STATTYPE_PWCHANGE, "kestrel", 1);
    KADU10STATLOGOUT oOut{};
    oOut.session = jprog::Session(3, 2, 6);
    oOut.requests = htole32(6);
    oOut.received = htole32(700);
    oOut.sent = htole32(800);
    j_.Add(At(2027, 2, 1, 5), KADU10_STATTYPE_LOGOUT, oOut);
    KADU10STATSTOP oStop{};
    oStop.server = htole32(3);
    // 90061 seconds is 86400 + 3600 + 60 + 1, that is one day, hour, minute and second, printed as
    // "1:1:01:01".
    oStop.uptime = htole32(90061);
    j_.Add(At(2027, 2, 1, 6), KADU10_STATTYPE_STOP, oStop);
    // The journal is closed before any test runs the print program on its path.
    j_.Close();
  }

  // Runs the print binary on this journal with -R sRange and the given environment, and returns
  // its status, standard output and standard error.
  probe::Result Print(const std::string& sRange, std::map<std::string, std::string> oEnv = {}) {
    jprog::Run o;
    o.sBinary = KADU10_PRINT_BINARY;
    o.oArgs = {"-h", j_.path(), "-R", sRange};
    o.oEnv = std::move(oEnv);
    return jprog::Start(o);
  }

  // The product text for program 1, as the LOGIN and PWRESET data show it.
  static std::string Program() {
    char s[128];
    return KADU10StrProgram(1, s, sizeof(s));
  }

  // Date, time, type and data of every record the report must show, in order.
  static std::vector<std::vector<std::string>> Expected() {
    // The two login records differ only in the user. The session written as three parts shows as
    // "3.2".
    const std::string sLogin = "Session=3.2,UserID=brindlecot,Client=" + Program() + ",IP=127.0.0.1";
    const std::string sReset = "Session=3.2,UserID=kestrel,Client=" + Program() + ",IP=127.0.0.1";
    return {
        {"2027-01-31", "08:00:00", "JOURNALARGS", "Argument=-J x|y"},
        {"2027-01-31", "08:00:01", "START", "Session=3"},
        {"2027-01-31", "09:00:00", "LOGIN", sLogin},
        {"2027-01-31", "09:01:00", "VOLADD", "Session=3:2:3,Volume=CUST.MED1.VOL001,From=REP1.5"},
        {"2027-01-31", "09:02:00", "VOLMOVE",
         "Session=3:2:7,Type=Actual,Volume=CUST.MED1.VOL001,From=REP1.5,To=REP2.9"},
        {"2027-01-31", "09:03:00", "VOLMOVE",
         "Session=3:2:7,Type=System-Error,Volume=CUST.MED1.VOL001,From=REP1.5,To=REP2.9"},
        {"2027-01-31", "09:04:00", "VOLRENAME",
         "Session=3:2:4,Old_Volume=CUST.MED1.VOL001,New_Volume=CUST.MED1.VOL999"},
        {"2027-01-31", "09:05:00", "NOTE",
         "Session=3.2.9,Item=CUST:MED1:VOL999,Category=3,Quantity=2,Note=left|right"},
        {"2027-02-01", "00:00:00", "CONSIGN", "Session=3.2.8,Item=CUST:42,Status=4"},
        {"2027-02-01", "01:00:00", "SNAP", "Customer=CUST,Media=MED1,Repository=REP2,Total=10,Max Slot=44"},
        {"2027-02-01", "02:00:00", "SNAP", "Customer=CUST,Media=MED1,Repository=REP2,Total=11"},
        {"2027-02-01", "03:00:00", "VOLDEL", "Session=3:2:5,Volume=CUST.MED1.VOL999,From=REP2.9"},
        {"2027-02-01", "04:00:00", "PWRESET", sReset},
        {"2027-02-01", "05:00:00", "LOGOUT", "Session=3.2.6,Queries=6,Received=700,Sent=800"},
        {"2027-02-01", "06:00:00", "STOP", "Session=3,Uptime=1:1:01:01"},
    };
  }

  jprog::Journal j_;
};

// The fixed-width line of a record: one blank, then the columns.
std::string TextLine(const std::vector<std::string>& o) {
  char s[512];
  // %-10.10s pads the type to ten characters and also cuts it there, so "JOURNALARGS" prints as
  // "JOURNALARG".
  std::snprintf(s, sizeof(s), " %-10s %-8s %-10.10s %s", o[0].c_str(), o[1].c_str(), o[2].c_str(), o[3].c_str());
  return s;
}

std::vector<std::string> DataLines(const std::string& sOut) {
  std::vector<std::string> v;
  // Keeps only lines that begin with a blank and a 2027 date, and drops their trailing blanks so
  // padding does not affect the comparison.
  for (const auto& s : jprog::Lines(sOut))
    if (s.starts_with(" 2027-")) v.push_back(s.substr(0, s.find_last_not_of(' ') + 1));
  return v;
}

// The whole year covers both days, so all fifteen printed records must appear in order.
TEST_F(JournalPrint, TextReportShowsEveryRecordButInventory) {
  const probe::Result r = Print("2027-01-01:2027-12-31");
  ASSERT_EQ(r.nStatus, 0) << r.sErr;
  std::vector<std::string> oWant;
  for (const auto& o : Expected()) oWant.push_back(TextLine(o));
  EXPECT_EQ(DataLines(r.sOut), oWant) << r.sOut;
  EXPECT_EQ(r.sOut.find("INVENTORY"), std::string::npos);
  EXPECT_NE(r.sOut.find("Velmorand Journal Print"), std::string::npos);
}

TEST_F(JournalPrint, RangeSelectsDays) {
  // Only 1 February: its seven records, starting with the CONSIGN written at midnight.
  const probe::Result r = Print("2027-02-01:2027-02-01");
  ASSERT_EQ(r.nStatus, 0) << r.sErr;
  const auto v = DataLines(r.sOut);
  ASSERT_EQ(v.size(), 7u) << r.sOut;
  EXPECT_EQ(v.front(), TextLine(Expected()[8]));
}

TEST_F(JournalPrint, EmptyRangeGivesHeadingAndFooterOnly) {
  // A month of 2026, before the journal's first record, prints no records but still prints the
  // heading and its column titles.
  const probe::Result rEmpty = Print("2026-01-01:2026-01-31");
  ASSERT_EQ(rEmpty.nStatus, 0) << rEmpty.sErr;
  EXPECT_TRUE(DataLines(rEmpty.sOut).empty()) << rEmpty.sOut;
  EXPECT_NE(rEmpty.sOut.find("Velmorand Journal Print"), std::string::npos);
  EXPECT_NE(rEmpty.sOut.find("Date"), std::string::npos);
}

// What the print says it did, for ranges before, across, inside and after
// the journal's two days: the records it printed, and only true lines on
// where the range lies (a first record on the start date, or on the day
// before it, is not after that date).
TEST_F(JournalPrint, SaysHowManyRecordsItPrintedAndWhereTheRangeLies) {
  constexpr char kFirstAfter[] = "First record date is after the requested start date so let's start here";
  constexpr char kFirstAfterEnd[] = "First record is after the requested end date so there is no valid start date";
  constexpr char kLastBefore[] = "Last record is before the requested start date so there is no valid start date";
  struct Case {
    const char* psRange;
    size_t nPrinted;
    std::vector<std::string> aSaid;
  } aCases[] = {
      {"2027-01-01:2027-01-30", 0, {kFirstAfterEnd}},
      {"2027-01-01:2027-12-31", 15, {kFirstAfter}},
      {"2027-01-31", 8, {"Processing to start at record[1]"}},
      {"2027-02-01", 7, {}},
      {"2027-02-01:2027-02-28", 7, {}},
      {"2027-02-02", 0, {}},
      {"2027-03-01:2027-03-31", 0, {kLastBefore}},
      {"P:2027-12-31", 15, {"Processing to start at record[1]"}},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.psRange);
    const probe::Result r = Print(c.psRange);
    ASSERT_EQ(r.nStatus, 0) << r.sErr;
    EXPECT_EQ(DataLines(r.sOut).size(), c.nPrinted) << r.sOut;
    // Each run must report its count on standard error as a line of its own, ending in a newline.
    EXPECT_NE(r.sErr.find("Journal records printed: " + std::to_string(c.nPrinted) + "\n"), std::string::npos)
        << r.sErr;
    for (const char* psLine : {kFirstAfter, kFirstAfterEnd, kLastBefore}) {
      const bool bSaid = std::find(c.aSaid.begin(), c.aSaid.end(), psLine) != c.aSaid.end();
      EXPECT_EQ(r.sErr.find(psLine) != std::string::npos, bSaid) << psLine << "\n" << r.sErr;
    }
    for (const std::string& s : c.aSaid) EXPECT_NE(r.sErr.find(s), std::string::npos) << s << "\n" << r.sErr;
    // No run may say that the first record is after the start date and also that there is no valid
    // start date.
    EXPECT_EQ(r.sErr.find("after the requested start date so there is no valid start date"), std::string::npos)
        << r.sErr;
    // The framework's own count is of its messages, and says so.
    EXPECT_NE(r.sErr.find(" (messages of this log)\n"), std::string::npos) << r.sErr;
  }
  // A journal home with no records gives a count of 0, and neither a first-record nor a
  // last-record line.
  jtest::JournalHome oEmpty;
  oEmpty.Close();
  jprog::Run o;
  o.sBinary = KADU10_PRINT_BINARY;
  o.oArgs = {"-h", oEmpty.path(), "-R", "2027-01-31"};
  const probe::Result r = jprog::Start(o);
  ASSERT_EQ(r.nStatus, 0) << r.sErr;
  EXPECT_TRUE(DataLines(r.sOut).empty()) << r.sOut;
  EXPECT_NE(r.sErr.find("Journal records printed: 0\n"), std::string::npos) << r.sErr;
  for (const char* psLine : {"First record", "Last record"})
    EXPECT_EQ(r.sErr.find(psLine), std::string::npos) << r.sErr;
}

// Each case must exit with 1: a range that is not a date, an empty range, a directory holding no
// journal, and a path that does not exist.
TEST_F(JournalPrint, BadRangeOrMissingJournalEndsWithOne) {
  EXPECT_EQ(Print("not-a-date").nStatus, 1);
  EXPECT_EQ(Print("").nStatus, 1);
  probe::TempDir oEmpty;
  jprog::Run o;
  o.sBinary = KADU10_PRINT_BINARY;
  o.oArgs = {"-h", oEmpty.Path(), "-R", "P:F"};
  const probe::Result r = jprog::Start(o);
  EXPECT_EQ(r.nStatus, 1) << r.sErr;
  o.oArgs = {"-h", oEmpty.File("nothing-here"), "-R", "P:F"};
  EXPECT_EQ(jprog::Start(o).nStatus, 1);
}

// Each format read by Debian's own reader: every record with Data whole.
TEST_F(JournalPrint, CSVAndJSONAndHTMLParse) {
  probe::TempDir oTemp;
  const probe::Result rCSV = Print("2027-01-01:2027-12-31", {{"KADUREPORTFORMAT", "csv"}});
  ASSERT_EQ(rCSV.nStatus, 0) << rCSV.sErr;
  probe::WriteFile(oTemp.File("r.csv"), rCSV.sOut);
  int nStatus = -1;
  // Python's csv reader checks each data row. It must have five fields with an empty fifth, and
  // its first four, joined by tabs, must equal Expected.
  std::string sOut = jprog::Python(
      "import csv, sys\n"
      "for row in csv.reader(open(sys.argv[1], newline='')):\n"
      "    if row and row[0].startswith('2027-'):\n"
      "        assert len(row) == 5 and row[4] == '', row\n"
      "        print('\\t'.join(row[:4]))\n",
      oTemp.File("r.csv"), &nStatus);
  ASSERT_EQ(nStatus, 0) << sOut << rCSV.sOut;
  std::string sWant;
  for (const auto& o : Expected()) sWant += o[0] + "\t" + o[1] + "\t" + o[2] + "\t" + o[3] + "\n";
  EXPECT_EQ(sOut, sWant) << rCSV.sOut;

  const probe::Result rJSON = Print("2027-01-01:2027-12-31", {{"KADUREPORTFORMAT", "json"}});
  ASSERT_EQ(rJSON.nStatus, 0) << rJSON.sErr;
  probe::WriteFile(oTemp.File("r.json"), rJSON.sOut);
  // The JSON is walked to any depth. Each object with a data key prints its type and data,
  // trimmed, in document order.
  sOut = jprog::Python(
      "import json, sys\n"
      "def walk(o):\n"
      "    if isinstance(o, dict):\n"
      "        if 'data' in o: print(o['type'].strip() + '\\t' + o['data'].strip())\n"
      "        for v in o.values(): walk(v)\n"
      "    elif isinstance(o, list):\n"
      "        for v in o: walk(v)\n"
      "walk(json.load(open(sys.argv[1])))\n",
      oTemp.File("r.json"), &nStatus);
  ASSERT_EQ(nStatus, 0) << sOut << rJSON.sOut;
  sWant.clear();
  for (const auto& o : Expected()) sWant += o[2] + "\t" + o[3] + "\n";
  EXPECT_EQ(sOut, sWant) << rJSON.sOut;

  const probe::Result rHTML = Print("2027-01-01:2027-12-31", {{"KADUREPORTFORMAT", "html"}});
  ASSERT_EQ(rHTML.nStatus, 0) << rHTML.sErr;
  probe::WriteFile(oTemp.File("r.html"), rHTML.sOut);
  // The HTML check looks only for the two data texts holding '|', and each must come out as one
  // piece.
  sOut = jprog::Python(
      "import sys\n"
      "from html.parser import HTMLParser\n"
      "class P(HTMLParser):\n"
      "    def __init__(self):\n"
      "        super().__init__(); self.cells = []\n"
      "    def handle_data(self, d):\n"
      "        if 'left|right' in d or 'x|y' in d: print(d.strip())\n"
      "P().feed(open(sys.argv[1]).read())\n",
      oTemp.File("r.html"), &nStatus);
  ASSERT_EQ(nStatus, 0) << sOut;
  EXPECT_NE(sOut.find("Note=left|right"), std::string::npos) << rHTML.sOut;
  EXPECT_NE(sOut.find("Argument=-J x|y"), std::string::npos) << rHTML.sOut;
}

TEST_F(JournalPrint, SpreadsheetIsReadByXlrd) {
  probe::TempDir oTemp;
  const std::string sBook = oTemp.File("r.xls");
  // The excel format writes its book to KADUEXCELOUTPUTPATH, not to standard output. xlrd then
  // reads columns 2 and 3 of each 2027 row on the first sheet.
  const probe::Result r =
      Print("2027-01-01:2027-12-31", {{"KADUREPORTFORMAT", "excel"}, {"KADUEXCELOUTPUTPATH", sBook}});
  ASSERT_EQ(r.nStatus, 0) << r.sErr;
  int nStatus = -1;
  const std::string sOut = jprog::Python(
      "import sys, xlrd, glob\n"
      "b = xlrd.open_workbook(sys.argv[1])\n"
      "s = b.sheet_by_index(0)\n"
      "for i in range(s.nrows):\n"
      "    v = [str(c.value) for c in s.row(i)]\n"
      "    if v and v[0].startswith('2027-'): print(v[2].strip() + '\\t' + v[3].strip())\n",
      sBook, &nStatus);
  ASSERT_EQ(nStatus, 0) << sOut << r.sErr;
  std::string sWant;
  for (const auto& o : Expected()) sWant += o[2] + "\t" + o[3] + "\n";
  EXPECT_EQ(sOut, sWant);
}

TEST_F(JournalPrint, CGIAnswersJSONAndRefusesAnotherHome) {
  probe::TempDir oTemp;
  // In CGI mode the arguments come from QUERY_STRING, and KADUCGIHOME names this journal's home.
  std::map<std::string, std::string> oEnv = {{"REQUEST_URI", "/cgi-bin/print"},
                                             {"REQUEST_METHOD", "GET"},
                                             {"QUERY_STRING", "R=2027-01-01:2027-12-31&RPT=json"},
                                             {"KADUCGIHOME", j_.path()}};
  jprog::Run o;
  o.sBinary = KADU10_PRINT_BINARY;
  o.oEnv = oEnv;
  const probe::Result r = jprog::Start(o);
  ASSERT_EQ(r.nStatus, 0) << r.sErr;
  // The body starts at the first newline followed by '[', the opening of the JSON array. What
  // comes before it is the header, which must name application/json.
  const size_t nBody = r.sOut.find("\n[");
  ASSERT_NE(nBody, std::string::npos) << r.sOut;
  EXPECT_NE(r.sOut.substr(0, nBody).find("application/json"), std::string::npos) << r.sOut;
  probe::WriteFile(oTemp.File("body"), r.sOut.substr(nBody + 1));
  int nStatus = -1;
  const std::string sOut =
      jprog::Python("import json, sys\njson.load(open(sys.argv[1]))\nprint('ok')\n", oTemp.File("body"), &nStatus);
  EXPECT_EQ(nStatus, 0) << sOut << r.sOut;
  EXPECT_NE(r.sOut.find("left|right"), std::string::npos);

  // Naming another home through h= must end with status 1 and a 403 in the output, with none of
  // the journal's data.
  o.oEnv["QUERY_STRING"] = "R=2027-01-01:2027-12-31&RPT=json&h=" + oTemp.Path();
  const probe::Result rOther = jprog::Start(o);
  EXPECT_EQ(rOther.nStatus, 1);
  EXPECT_NE(rOther.sOut.find("403"), std::string::npos) << rOther.sOut;
  EXPECT_EQ(rOther.sOut.find("left|right"), std::string::npos);
}

}  // namespace
