// KADU10LogStatsExtractDB on journals of chosen records: the lines of every
// customer's extract file under each option, and the failures and limits.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "journal_fixture.h"
#include "program_runner.h"

namespace {

using jtest::At;
using Lines = std::vector<std::string>;

// The output directory and journal home always come first, then the test's own options; nFileLimit
// 0 leaves the child's descriptor limit unchanged.
probe::Result Extract(const std::string& sHome, const std::string& sDirectory, std::vector<std::string> oArgs,
                      rlim_t nFileLimit = 0) {
  jprog::Run o;
  o.sBinary = KADU10_EXTRACT_BINARY;
  o.oArgs = {"-h", sHome, "-o", sDirectory};
  o.oArgs.insert(o.oArgs.end(), oArgs.begin(), oArgs.end());
  o.nFileLimit = nFileLimit;
  return jprog::Start(o);
}

// Read through Lines, so a trailing newline adds no line.
Lines FileLines(const std::string& sPath) { return jprog::Lines(probe::ReadFile(sPath)); }

// Only the entry names are kept, and they are sorted so comparisons do not depend on directory
// order; an empty directory gives an empty vector.
std::vector<std::string> Files(const std::string& sDirectory) {
  std::vector<std::string> v;
  for (const auto& e : std::filesystem::directory_iterator(sDirectory)) v.push_back(e.path().filename());
  std::sort(v.begin(), v.end());
  return v;
}

// Two days of one customer with media and one without.
class StatsExtract : public ::testing::Test {
 protected:
  // Records from 2027-01-30 to 2027-02-01, with hours that order them within a day; k is the one
  // key shared by the Move and Note records of AAA1.
  void SetUp() override {
    const KADUVOLSKey k = jprog::Key("AAA1", "MED1", "VOL1");
    j_.Snap(At(2027, 1, 30), "AAA1", "MED1", "REP9", 99, 99);  // a day before the range
    j_.Snap(At(2027, 1, 31, 1), "AAA1", "MED1", "REP1", 10, 40);
    j_.Snap(At(2027, 1, 31, 2), "AAA1", "MED1", "REP1", 7, 30);
    j_.Snap(At(2027, 1, 31, 2), "A B", "MED1", "REP1", 5, 5);  // not an ID
    j_.Snap(At(2027, 1, 31, 2), "AAA1", "MED1", "REP0", 5, 5, 16);  // short: left out
    j_.Move(At(2027, 1, 31, 3), k, 1, "REP1", "REP2");
    j_.Move(At(2027, 1, 31, 3), k, 0, "REP1", "REP4");  // official location: not a move
    j_.Note(At(2027, 1, 31, 4), k, 3, 2, "line\nSMED1REP1 forged|100%");
    // BBB2 has Consign and Note records but no Snap, which makes it the customer without media.
    j_.Consign(At(2027, 1, 31, 5), "BBB2", 4, 200);
    j_.Consign(At(2027, 1, 31, 5), "BBB2", 3, 5);
    j_.Inventory(At(2027, 1, 31, 6), "AAA1", "MED1", 55);
    j_.Move(At(2027, 2, 1, 1), k, 1, "REP3", "REP2");
    j_.Note(At(2027, 2, 1, 2), jprog::Key("BBB2", "MEDX", "V2"), 1, 1, "x");
    // Closed at the end of SetUp, before any test runs the program on j_.path().
    j_.Close();
  }
  // Every fixture run writes into out_; a test that needs several runs gives each its own
  // directory.
  probe::Result Run(std::vector<std::string> oArgs) { return Extract(j_.path(), out_.Path(), std::move(oArgs)); }

  jprog::Journal j_;
  probe::TempDir out_;
};

TEST_F(StatsExtract, DailyAndFinalSets) {
  const probe::Result r = Run({"-R", "2027-01-31:2027-02-01"});
  ASSERT_EQ(r.nStatus, 0) << r.sErr;
  // Only two files: the "A B" record gives none, and no expected line names REP9, REP0 or REP4.
  EXPECT_EQ(Files(out_.Path()), (Lines{"AAA1.vlstats", "BBB2.vlstats"}));
  // The note's embedded newline appears as a space in the J line, so its text stays inside that
  // line rather than becoming an S line of its own.
  const Lines oWant = {
      "CAAA1",
      "JMED1VOL1      000003000002line SMED1REP1 forged|100%",
      "IMED120270131000055000000",
      "SMED1REP120270131000006000000",
      "HMED1REP120270131000040000000",
      "MMED1REP2REP120270131000001000000",
      "SMED1REP220270131000001000000",
      "HMED1REP220270131000000000000",
      "IMED120270201000055000001",
      "SMED1REP120270201000000000001",
      "HMED1REP120270201000040000001",
      "MMED1REP2REP120270201000000000001",
      "SMED1REP220270201000001000001",
      "HMED1REP220270201000000000001",
      "SMED1REP320270201000000000000",
      "HMED1REP320270201000000000000",
      "MMED1REP2REP320270201000001000000",
      "IMED100000000000055000002",
      "SMED1REP100000000000006000002",
      "HMED1REP100000000000040000002",
      "MMED1REP2REP100000000000001000002",
      "SMED1REP200000000000002000002",
      "HMED1REP200000000000000000002",
      "SMED1REP300000000000000000001",
      "HMED1REP300000000000000000001",
      "MMED1REP2REP300000000000001000001",
  };
  EXPECT_EQ(FileLines(out_.File("AAA1.vlstats")), oWant);
  // No media: C, R and J lines only, and no closing message.
  EXPECT_EQ(FileLines(out_.File("BBB2.vlstats")),
            (Lines{"CBBB2", "RC820270131000001", "JMEDXV2        20270131000001000001x"}));
  // records=26 matches the 26 lines of oWant; the byte count is not checked.
  EXPECT_NE(r.sErr.find("Closing output file: " + out_.File("AAA1.vlstats") + " (records=26,bytes="),
            std::string::npos)
      << r.sErr;
  // The file of the customer without media gets no closing message.
  EXPECT_EQ(r.sErr.find("Closing output file: " + out_.File("BBB2.vlstats")), std::string::npos);
}

// The first day's S line of REP1 and the option that changes it.
TEST_F(StatsExtract, OptionsChangeTheDayCounts) {
  // Each case has the extra options, the expected fourth line of AAA1's file and whether the
  // verbose snapshot line is expected on standard error.
  struct Case {
    std::vector<std::string> oArgs;
    std::string sREP1;
    bool bVerbose;
  };
  const Case aCases[] = {
      {{"-H"}, "SMED1REP120270131000009000000", false},  // high water 10, less the move out
      {{"-m"}, "SMED1REP120270131000007000000", false},  // the move out is not taken off
      {{"-H", "-m", "-v"}, "SMED1REP120270131000010000000", true},
  };
  for (const Case& c : aCases) {
    // A fresh directory per case, so one case's file never hides another's.
    probe::TempDir oOut;
    std::vector<std::string> oArgs = {"-R", "2027-01-31:2027-02-01"};
    oArgs.insert(oArgs.end(), c.oArgs.begin(), c.oArgs.end());
    const probe::Result r = Extract(j_.path(), oOut.Path(), oArgs);
    ASSERT_EQ(r.nStatus, 0) << r.sErr;
    const Lines v = FileLines(oOut.File("AAA1.vlstats"));
    ASSERT_GT(v.size(), 3u);
    // The fourth line is REP1's first S line, which a run with no options writes as
    // SMED1REP120270131000006000000; the message names the case by its last option.
    EXPECT_EQ(v[3], c.sREP1) << c.oArgs.back();
    // Expected only with -v; the figures 10 and 40 come from the REP1 snapshot at hour 1 of
    // 2027-01-31.
    EXPECT_EQ(r.sErr.find("Processing Snap: AAA1.MED1 repository REP1 (Total=10)(HighestSlot=40)") !=
                  std::string::npos,
              c.bVerbose);
  }
}

TEST_F(StatsExtract, FilterAndMapChooseTheFiles) {
  // -c B* keeps only customers whose ID matches, here BBB2.
  const probe::Result r = Run({"-R", "2027-01-31:2027-02-01", "-c", "B*"});
  ASSERT_EQ(r.nStatus, 0) << r.sErr;
  EXPECT_EQ(Files(out_.Path()), (Lines{"BBB2.vlstats"}));

  probe::TempDir oOut, oMap;
  // The map line "A* ZZ" sends AAA1 to the name ZZ, while BBB2 keeps its own.
  probe::WriteFile(oMap.File("map"), "A* ZZ\n");
  const probe::Result rMap = Extract(j_.path(), oOut.Path(), {"-R", "2027-01-31:2027-02-01", "-C", oMap.File("map")});
  ASSERT_EQ(rMap.nStatus, 0) << rMap.sErr;
  EXPECT_EQ(Files(oOut.Path()), (Lines{"BBB2.vlstats", "ZZ.vlstats"}));
  const Lines v = FileLines(oOut.File("ZZ.vlstats"));
  ASSERT_GT(v.size(), 3u);
  // The mapped ID is padded with spaces to four characters, the width of AAA1.
  EXPECT_EQ(v[0], "CZZ  ");
  // Same counts as AAA1's unmapped line: the map changes only the name.
  EXPECT_EQ(v[3], "SMED1REP120270131000006000000");
}

TEST_F(StatsExtract, RangeWithoutADayWritesNothing) {
  // The range lies before every journal record: the exit is 0 and no file is created.
  const probe::Result r = Run({"-R", "2026-01-01:2026-01-31"});
  EXPECT_EQ(r.nStatus, 0) << r.sErr;
  EXPECT_TRUE(Files(out_.Path()).empty());
}

// The day before the range is only read: its records count nowhere.
TEST_F(StatsExtract, OneDayRange) {
  // Only AAA1's move of 2027-02-01 counts, so REP2 and REP3 appear and REP1 does not, though
  // 2027-01-31 has REP1 records.
  const probe::Result r = Run({"-R", "2027-02-01:2027-02-01"});
  ASSERT_EQ(r.nStatus, 0) << r.sErr;
  EXPECT_EQ(FileLines(out_.File("AAA1.vlstats")),
            (Lines{"CAAA1", "IMED120270201000000000000", "SMED1REP220270201000001000000",
                   "HMED1REP220270201000000000000", "SMED1REP320270201000000000000",
                   "HMED1REP320270201000000000000", "MMED1REP2REP320270201000001000000",
                   "IMED100000000000000000001", "SMED1REP200000000000001000001", "HMED1REP200000000000000000001",
                   "SMED1REP300000000000000000001", "HMED1REP300000000000000000001",
                   "MMED1REP2REP300000000000001000001"}));
}

TEST_F(StatsExtract, UnwritableDirectoryEndsWithOne) {
  // Two missing levels below out_: exit 1, with one error line per customer carrying the text of
  // ENOENT.
  const probe::Result r = Extract(j_.path(), out_.File("missing/deeper"), {"-R", "2027-01-31:2027-02-01"});
  EXPECT_EQ(r.nStatus, 1) << r.sErr;
  // Each customer's file is named with the system's reason.
  for (const char* psCustomer : {"AAA1", "BBB2"}) {
    const std::string sLine =
        "Error opening file: " + out_.File("missing/deeper") + "/" + psCustomer + ".vlstats: No such file or directory";
    EXPECT_NE(r.sErr.find(sLine), std::string::npos) << r.sErr;
  }
}

TEST_F(StatsExtract, RefusesCGI) {
  // No -o option and no arguments; the request comes only from the CGI variables, and the working
  // directory is out_.
  jprog::Run o;
  o.sBinary = KADU10_EXTRACT_BINARY;
  o.sDirectory = out_.Path();
  o.oEnv = {{"REQUEST_URI", "/cgi-bin/extract"},
            {"REQUEST_METHOD", "GET"},
            {"QUERY_STRING", "R=2027-01-31:2027-02-01"},
            {"KADUCGIHOME", j_.path()}};
  const probe::Result r = jprog::Start(o);
  EXPECT_EQ(r.nStatus, 1);
  EXPECT_NE(r.sOut.find("403"), std::string::npos) << r.sOut;
  // out_ is also the working directory, so this shows no file was written there either.
  EXPECT_TRUE(Files(out_.Path()).empty());
}

// More customers than descriptors: every file is still written whole.
TEST(StatsExtractLimits, ThousandsOfCustomersUnderADescriptorLimit) {
  jprog::Journal j;
  constexpr int kCustomers = 1100;
  // "K" and three uppercase hex digits, K000 to K44B for i up to 1099, which fits in s[8].
  auto Name = [](int i) {
    char s[8];
    std::snprintf(s, sizeof(s), "K%03X", i);
    return std::string(s);
  };
  // One snapshot per customer, so every file has the same lines apart from its C line.
  for (int i = 0; i < kCustomers; ++i) j.Snap(At(2027, 1, 31, 1), Name(i), "MED1", "REP1", 3, 9);
  j.Close();
  probe::TempDir oOut;
  // 256 descriptors against 1100 output files.
  const probe::Result r = Extract(j.path(), oOut.Path(), {"-R", "2027-01-31:2027-01-31"}, 256);
  // On failure only the last 4000 characters of standard error are shown.
  ASSERT_EQ(r.nStatus, 0) << r.sErr.substr(r.sErr.size() > 4000 ? r.sErr.size() - 4000 : 0);
  // Every customer has a file, none lost to the descriptor limit.
  ASSERT_EQ(Files(oOut.Path()).size(), static_cast<size_t>(kCustomers));
  for (int i = 0; i < kCustomers; i += 1) {
    const Lines v = FileLines(oOut.File(Name(i) + ".vlstats"));
    ASSERT_EQ(v, (Lines{"C" + Name(i), "IMED120270131000000000000", "SMED1REP120270131000003000000",
                        "HMED1REP120270131000009000000", "IMED100000000000000000001",
                        "SMED1REP100000000000003000001", "HMED1REP100000000000009000001"}))
        << Name(i);
  }
}

}  // namespace
