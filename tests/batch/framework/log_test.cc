// The message log, the option listing and the exit report of a real run.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "probe_runner.h"

namespace {

using probe::Head;
using probe::Text;

// True when some line has exactly this seven-character head and this text.
bool Has(const std::vector<std::string>& v, const std::string& sHead, const std::string& sText) {
  return std::any_of(v.begin(), v.end(), [&](const std::string& s) { return Head(s) == sHead && Text(s) == sText; });
}

class BatchLog : public ::testing::Test {
 protected:
  probe::TempDir oDir;
  // The "input" file exists so that -f passes its file check.
  probe::Options Base() {
    probe::Options o;
    o.oEnv["KADUSTDERRNOCOLOR"] = "1";
    probe::WriteFile(oDir.File("input"), "x");
    return o;
  }
};

TEST_F(BatchLog, BannerListingAndExitReport) {
  auto o = Base();
  // -r gets two spaces, which pass the required check that an empty value fails, and -Z is an
  // option the probe does not know.
  o.oArgs = {"-x",   "-v", "hello", "-p", "secret", "-r", "  ", "-f", oDir.File("input"), "-d", oDir.Path(), "-R",
             "2024", "-w", "ok",    "-c", "low",    "-C", "UP", "-Z"};
  const auto r = probe::Run(o);
  ASSERT_EQ(r.nStatus, 0) << r.sErr;
  // getopt's own complaint about -Z is no log line.
  std::vector<std::string> v;
  for (const auto& s : r.ErrLines())
    if (s.starts_with("WOQ")) v.push_back(s);
  // Exactly one standard error line is not a log line.
  EXPECT_EQ(v.size() + 1, r.ErrLines().size());
  EXPECT_TRUE(Has(v, "WOQ001N", "batch_probe (c) Probe makers"));
  EXPECT_TRUE(Has(v, "WOQ002N", "Compiled Jan  1 2030 at 12:00:00"));
  EXPECT_TRUE(Has(v, "WOQ010I", "Exercises the batch framework"));
  EXPECT_TRUE(Has(v, "WOQ000N", "Host is Little Endian"));
  EXPECT_TRUE(Has(v, "WOQ000N", "Binary is 64 bit"));
  EXPECT_TRUE(Has(v, "WOQ000N", "Parsing and validating command arguments"));
  // The listing follows the letters' byte order: upper case first.
  const auto it = std::find_if(v.begin(), v.end(), [](const auto& s) { return Text(s) == "Program Options:"; });
  ASSERT_NE(it, v.end());
  std::vector<std::string> oListing;
  // The listing runs while the text starts with "\t("; head and text are joined with nothing
  // between them, so each entry reads like the expected strings.
  for (auto i = it + 1; i != v.end() && Text(*i).starts_with("\t("); ++i) oListing.push_back(Head(*i) + Text(*i));
  const std::vector<std::string> oExpected = {
      "WOQ000N\t(C) Upper C=UP",
      "WOQ000N\t(R) A date range=2024",
      "WOQ000N\t(S) Server=",
      "WOQ000N\t(a) Value a=",
      "WOQ000N\t(b) Value b=",
      "WOQ000N\t(c) Lower c=low",
      "WOQ000N\t(d) An output directory=" + oDir.Path(),
      "WOQ000N\t(f) An input file=" + oDir.File("input"),
      "WOQ000N\t(h) Database home=",
      "WOQ000N\t(p) A password=<VALUE HIDDEN>",
      "WOQ000N\t(q) Another flag=false",
      "WOQ000N\t(r) A required value=  ",
      "WOQ000N\t(v) A value=hello",
      "WOQ000N\t(w) A checked word=ok",
      "WOQ000N\t(x) A flag=true",
  };
  EXPECT_EQ(oListing, oExpected);
  EXPECT_TRUE(Has(v, "WOQ000N", "Arguments parsed and validated with 0 errors"));
  // -x set the flag; -h was not given, so home is empty.
  EXPECT_TRUE(Has(v, "WOQ082N", "flag=1 home="));
  EXPECT_TRUE(std::any_of(v.begin(), v.end(),
                          [](const auto& s) { return Text(s).starts_with("The Directory in argument -d has "); }));
  // The exit report, with 991 to 993 recomputed from the lines before them.
  const auto i991 = std::find_if(v.begin(), v.end(), [](const auto& s) { return Head(s) == "WOQ991N"; });
  ASSERT_NE(i991, v.end());
  // Exactly four lines from 991 on: the CRC, the record count, the byte count and the 999 line.
  ASSERT_EQ(v.end() - i991, 4);
  EXPECT_EQ(Head(*(i991 - 2)), "WOQ900N");
  EXPECT_EQ(Text(*(i991 - 2)), "Program Complete");
  // A loaded machine may take a second or two over the run.
  EXPECT_TRUE(std::regex_match(Text(*(i991 - 1)), std::regex("Elapsed time 0 minutes and [0-9]+ seconds")))
      << Text(*(i991 - 1));
  // The CRC covers every log line before 991 with its newline; the value in brackets continues
  // that CRC over the three bytes "DOF".
  uLong nCRC = crc32(0, nullptr, 0);
  size_t nBytes = 0;
  for (auto i = v.begin(); i != i991; ++i) {
    const std::string sLine = *i + "\n";
    nCRC = crc32(nCRC, reinterpret_cast<const Bytef*>(sLine.data()), static_cast<uInt>(sLine.size()));
    nBytes += sLine.size();
  }
  const uLong nDOF = crc32(nCRC, reinterpret_cast<const Bytef*>("DOF"), 3);
  char sCRC[128];
  std::snprintf(sCRC, sizeof(sCRC), "CRC values for this session: %#lx (%#lx)", nCRC, nDOF);
  EXPECT_EQ(Text(*i991), sCRC);
  EXPECT_EQ(Text(*(i991 + 1)),
            "Number of records written: " + std::to_string(i991 - v.begin()) + " (messages of this log)");
  std::string sBytes = std::to_string(nBytes);
  // Commas go in from the right every three digits: "12345" has n = 2 and becomes "12,345", while
  // a length of three or fewer gets none.
  for (int n = static_cast<int>(sBytes.size()) - 3; n > 0; n -= 3) sBytes.insert(static_cast<size_t>(n), ",");
  EXPECT_EQ(Text(*(i991 + 2)), "Number of bytes written: " + sBytes);
  EXPECT_EQ(Head(*(i991 + 3)), "WOQ999N");
  EXPECT_EQ(Text(*(i991 + 3)), "Program ended with RC=0 (Success)");
}

TEST_F(BatchLog, ArgumentErrorsAreErrorLinesAndEndWithOne) {
  auto o = Base();
  o.oArgs = {"-f", oDir.File("missing"), "-d", oDir.File("nodir"), "-w", "bad", "-R", "bad", "-r", ""};
  const auto r = probe::Run(o);
  EXPECT_EQ(r.nStatus, 1);
  const auto v = r.ErrLines();
  EXPECT_TRUE(Has(v, "WOQ000E", "Argument -f is not a valid file"));
  EXPECT_TRUE(Has(v, "WOQ000E", "Argument -d is not a valid directory"));
  EXPECT_TRUE(Has(v, "WOQ000E", "Argument -w must be ok"));
  EXPECT_TRUE(Has(v, "WOQ000E", "Value for argument -r is blank and a value is required"));
  EXPECT_TRUE(Has(v, "WOQ000E", "\t(f) An input file=" + oDir.File("missing")));
  EXPECT_TRUE(Has(v, "WOQ000E", "\t(R) A date range=bad"));
  EXPECT_TRUE(Has(v, "WOQ000E", "\t(r) A required value="));
  EXPECT_TRUE(Has(v, "WOQ000E", "Arguments parsed and validated with 5 errors"));
  EXPECT_TRUE(Has(v, "WOQ999N", "Program ended with RC=1 (Failure)"));
}

TEST_F(BatchLog, OddTypesPrintAsDebugAndEmptyMessagesCountUnwritten) {
  auto o = Base();
  o.oArgs = {"-r", "x"};
  o.oEnv["PROBE_ODDTYPES"] = "1";
  const auto r = probe::Run(o);
  ASSERT_EQ(r.nStatus, 0);
  const auto v = r.ErrLines();
  // Types 7 and -1 are written as debug lines with head ending "D".
  EXPECT_TRUE(Has(v, "WOQ007D", "type seven"));
  EXPECT_TRUE(Has(v, "WOQ008D", "type minus one"));
  // The empty message 9 produces no line.
  EXPECT_TRUE(std::none_of(v.begin(), v.end(), [](const auto& s) { return Head(s) == "WOQ009N"; }));
  const auto i991 = std::find_if(v.begin(), v.end(), [](const auto& s) { return Head(s) == "WOQ991N"; });
  ASSERT_NE(i991, v.end());
  // The empty message counts as a record though nothing was written.
  EXPECT_EQ(Text(*(i991 + 1)),
            "Number of records written: " + std::to_string(i991 - v.begin() + 1) + " (messages of this log)");
}

}  // namespace
