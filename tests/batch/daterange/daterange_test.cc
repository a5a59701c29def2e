// Date ranges through a real batch program's -R option, on a fixed clock,
// in UTC and in a zone with daylight saving; integer ranges in process.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "batch/framework/QELDateRange.h"
#include "batch/framework/probe_runner.h"

namespace {

constexpr const char* kBerlin = "Europe/Berlin";

// Seconds since the epoch of a local time in zone psZone.
time_t LocalTime(const char* psZone, int nYear, int nMonth, int nDay, int nHour, int nMinute) {
  // The caller's zone is restored afterwards so that later tests are unaffected; the text is
  // copied because setenv may overwrite the storage that getenv's pointer refers to.
  const char* psOld = std::getenv("TZ");
  const std::string sOld = psOld != nullptr ? psOld : "";
  setenv("TZ", psZone, 1);
  tzset();
  tm o{};
  o.tm_year = nYear - 1900;
  o.tm_mon = nMonth - 1;
  o.tm_mday = nDay;
  o.tm_hour = nHour;
  o.tm_min = nMinute;
  // With -1, mktime decides whether daylight saving applies, so local hours in Berlin's summer
  // convert correctly.
  o.tm_isdst = -1;
  const time_t t = mktime(&o);
  if (psOld != nullptr)
    setenv("TZ", sOld.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
  return t;
}

// Wraps one probe run. Texts keeps only the stderr lines tagged DRQ, stripped by probe::Text, and
// the lookups below search those lines.
struct RangeRun {
  probe::Result r;
  std::vector<std::string> Texts() const {
    std::vector<std::string> v;
    for (const auto& s : r.ErrLines())
      if (s.starts_with("DRQ")) v.push_back(probe::Text(s));
    return v;
  }
  bool Has(const std::string& sText) const {
    const auto v = Texts();
    return std::find(v.begin(), v.end(), sText) != v.end();
  }
  // "FROM TO flags=F/T ..." of the probe's range line.
  std::string Range() const {
    for (const auto& s : Texts())
      if (s.starts_with("range ")) return s.substr(6, s.find(" ignore=") - 6);
    return "(no range line)";
  }
};

// The extra variables go in first, so TZ, the colour switch and PROBE_NOW (the probe's fixed
// clock) always override any entry of the same name in oEnv.
RangeRun RunProbe(const std::string& sRange, const char* psZone, time_t tNow, std::map<std::string, std::string> oEnv = {}) {
  probe::Options o;
  o.oArgs = {"-R", sRange};
  o.oEnv = std::move(oEnv);
  o.oEnv["TZ"] = psZone;
  o.oEnv["KADUSTDERRNOCOLOR"] = "1";
  o.oEnv["PROBE_NOW"] = std::to_string(static_cast<long long>(tNow));
  return RangeRun{probe::Run(o)};
}

struct Case {
  const char* psRange;
  const char* psExpected;  // "FROM TO flags=F/T"
};

// Saturday 15 March 2025, noon.
const time_t kNoonUTC = LocalTime("UTC", 2025, 3, 15, 12, 0);

TEST(DateRange, TermsInUTC) {
  // Notable cases: a bare year as the To end gives January 1 of that year with flag 4. 2024-02-30
  // rolls over to 2024-03-01. W+0 on Saturday 15 March gives Sunday 9 March. The fraction in M+1.9
  // is dropped, giving the same as M+1. A From later than the To, as in Y+1:y+0, is accepted.
  const Case aCases[] = {
      {"2024", "2024-01-01 2024-12-31 flags=4/4"},
      {"2023:2024", "2023-01-01 2024-12-31 flags=4/4"},
      {"2023:2024-06-30", "2023-01-01 2024-06-30 flags=4/0"},
      {"2024-03-01:2025", "2024-03-01 2025-01-01 flags=0/4"},
      {"2025-03-04+7", "2025-03-11 2025-03-11 flags=0/0"},
      {"2025-03-04-1", "2025-03-03 2025-03-03 flags=0/0"},
      {":2025-03-04", "2025-03-04 2025-03-04 flags=0/0"},
      {"2025-03-04:", "2025-03-04 2025-03-04 flags=0/0"},
      {"2024-02-30", "2024-03-01 2024-03-01 flags=0/0"},
      {"2025-01-01+366", "2026-01-02 2026-01-02 flags=0/0"},
      {"::", "2025-03-15 2025-03-15 flags=0/0"},
      {"M+1:m+1", "2025-04-01 2025-04-30 flags=0/0"},
      {"M-1:m-1", "2025-02-01 2025-02-28 flags=0/0"},
      {"M-14:m+0", "2024-01-01 2025-03-31 flags=0/0"},
      {"Y-1:y-1", "2024-01-01 2024-12-31 flags=0/0"},
      {"Y+1:y+0", "2026-01-01 2025-12-31 flags=0/0"},
      {"W+0:W+1", "2025-03-09 2025-03-16 flags=0/0"},
      {"W-1", "2025-03-02 2025-03-02 flags=0/0"},
      {"M+1+5:Y+1-1", "2025-04-06 2025-12-31 flags=0/0"},
      {"m+0-3", "2025-03-28 2025-03-28 flags=0/0"},
      {"*", "2025-03-15 2025-03-15 flags=0/0"},
      {"*-1:*+2", "2025-03-14 2025-03-17 flags=0/0"},
      {"P:*", "none 2025-03-15 flags=1/0"},
      {"P:P", "none none flags=1/1"},
      {"F:F", "none none flags=2/2"},
      {"M+1.9", "2025-04-01 2025-04-01 flags=0/0"},
  };
  for (const Case& c : aCases) {
    // Each case must exit 0 and produce exactly the expected range text.
    const RangeRun o = RunProbe(c.psRange, "UTC", kNoonUTC);
    EXPECT_EQ(o.r.nStatus, 0) << c.psRange << "\n" << o.r.sErr;
    EXPECT_EQ(o.Range(), c.psExpected) << c.psRange;
  }
}

TEST(DateRange, MessagesOfAParse) {
  const RangeRun o = RunProbe("2025-01-01:2025-01-31", "UTC", kNoonUTC);
  const std::vector<std::string> aExpected = {
      "Explicit date range requested as: 2025-01-01:2025-01-31",
      "Start date interpreted as: Wednesday, January 01, 2025",
      "End date interpreted as: Friday, January 31, 2025",
      "Days apart: 31",
      "Checking for Environment Variable 'QELDATERANGEOFFSETFILE'",
  };
  const auto v = o.Texts();
  // The five lines must appear in order, directly following the first one.
  auto it = std::find(v.begin(), v.end(), aExpected[0]);
  ASSERT_NE(it, v.end()) << o.r.sErr;
  for (const auto& s : aExpected) EXPECT_EQ(*it++, s);

  // Days apart only when both ends are ordinary dates.
  for (const char* ps : {"2024", "P:*", "F:F", "2024-03-01:2025"}) {
    const RangeRun oNo = RunProbe(ps, "UTC", kNoonUTC);
    for (const auto& s : oNo.Texts()) EXPECT_FALSE(s.starts_with("Days apart")) << ps << ": " << s;
  }
  const RangeRun oPast = RunProbe("P:F", "UTC", kNoonUTC);
  EXPECT_TRUE(oPast.Has("Start date interpreted as: PAST"));
  EXPECT_TRUE(oPast.Has("End date interpreted as: FUTURE"));
}

TEST(DateRange, RefusedTermsEndWithOne) {
  // Each refused term exits 1 and names the end that failed; the second case shows a bad To
  // reported as the To Date.
  const Case aCases[] = {
      {"M+1e12", "Unable to parse From Date: M+1e12"},
      {"2025-01-01:M+1e12", "Unable to parse To Date: M+1e12"},
      {"bad", "Unable to parse From Date: bad"},
      {"M", "Unable to parse From Date: M"},
      {"M+", "Unable to parse From Date: M+"},
      {"M+inf", "Unable to parse From Date: M+inf"},
      {"Y+nan", "Unable to parse From Date: Y+nan"},
      {"M+1x", "Unable to parse From Date: M+1x"},
      {"*x", "Unable to parse From Date: *x"},
      {"W+100001", "Unable to parse From Date: W+100001"},
      {"2025-03-04+1e9", "Unable to parse From Date: 2025-03-04+1e9"},
      {"0999-12-31", "Unable to parse From Date: 0999-12-31"},
      {"Y+8000", "Unable to parse From Date: Y+8000"},
      {"2025-0a-01", "Unable to parse From Date: 2025-0a-01"},
      {"3000", "Unable to parse From Date: 3000"},
  };
  for (const Case& c : aCases) {
    const RangeRun o = RunProbe(c.psRange, "UTC", kNoonUTC);
    EXPECT_EQ(o.r.nStatus, 1) << c.psRange;
    EXPECT_TRUE(o.Has(c.psExpected)) << c.psRange << "\n" << o.r.sErr;
  }
}

TEST(DateRange, MembershipOfTheEnds) {
  // Four dates around the fixed day; the result string has one character per date, in this order.
  const std::string sDates = "2025-03-13,2025-03-14,2025-03-15,2025-03-16";
  struct Member {
    const char* psRange;
    const char* psExpected;
  } aCases[] = {
      {"2025-03-14:2025-03-15", "0110"},
      // Today's 01:00:01 lies before noon: in the past.
      {"P:*", "1110"},
      {"P:P", "1110"},
      {"F:F", "0001"},
      {"F:2025-03-16", "0001"},
      {"2025-03-14:F", "0001"},
  };
  for (const auto& c : aCases) {
    const RangeRun o = RunProbe(c.psRange, "UTC", kNoonUTC, {{"PROBE_TEST", sDates}});
    std::string sGot;
    for (const auto& s : o.Texts())
      if (s.starts_with("test ")) sGot += s.back();
    EXPECT_EQ(sGot, c.psExpected) << c.psRange;
  }
}

TEST(DateRange, StarBeforeOneInTheMorningIsYesterday) {
  // Both zones are checked, so the one o'clock cut follows local time, not UTC.
  for (const char* psZone : {"UTC", kBerlin}) {
    const RangeRun oEarly = RunProbe("*", psZone, LocalTime(psZone, 2025, 3, 15, 0, 30));
    EXPECT_EQ(oEarly.Range(), "2025-03-14 2025-03-14 flags=0/0") << psZone;
    const RangeRun oLate = RunProbe("*", psZone, LocalTime(psZone, 2025, 3, 15, 1, 30));
    EXPECT_EQ(oLate.Range(), "2025-03-15 2025-03-15 flags=0/0") << psZone;
  }
}

// Berlin: summer time from 30 March 2025 02:00 to 26 October 2025 03:00.
TEST(DateRange, DaysAcrossDaylightSaving) {
  // This is the day summer time starts, a 23-hour day; day steps across it and across 26 October,
  // a 25-hour day, must still land on calendar days.
  const time_t tNow = LocalTime(kBerlin, 2025, 3, 30, 12, 0);  // a Sunday
  const Case aCases[] = {
      {"2025-03-29+1", "2025-03-30 2025-03-30 flags=0/0"},
      {"2025-03-31-1", "2025-03-30 2025-03-30 flags=0/0"},
      {"2025-03-29+2", "2025-03-31 2025-03-31 flags=0/0"},
      {"2025-10-25+1", "2025-10-26 2025-10-26 flags=0/0"},
      {"2025-10-27-1", "2025-10-26 2025-10-26 flags=0/0"},
      {"2025-01-01+200", "2025-07-20 2025-07-20 flags=0/0"},
      {"2025-07-20-200", "2025-01-01 2025-01-01 flags=0/0"},
      {"W+0", "2025-03-30 2025-03-30 flags=0/0"},
      {"*-1:*+1", "2025-03-29 2025-03-31 flags=0/0"},
      {"M+7:m+7", "2025-10-01 2025-10-31 flags=0/0"},
  };
  for (const Case& c : aCases) {
    const RangeRun o = RunProbe(c.psRange, kBerlin, tNow);
    EXPECT_EQ(o.Range(), c.psExpected) << c.psRange;
  }
  // Both months count 31 days even though one loses an hour and the other gains one.
  EXPECT_TRUE(RunProbe("2025-03-01:2025-03-31", kBerlin, tNow).Has("Days apart: 31"));
  EXPECT_TRUE(RunProbe("2025-10-01:2025-10-31", kBerlin, tNow).Has("Days apart: 31"));
}

TEST(DateRange, OffsetFile) {
  probe::TempDir oDir;
  struct OffsetCase {
    const char* psZone;
    const char* psFileText;
    const char* psRange;
    const char* psExpected;
    const char* psLine;
  } aCases[] = {
      {"UTC", "-1:1\n", "2025-03-04", "2025-03-03 2025-03-05 flags=0/0", "Offset values set to: Low(-1) High(1)"},
      {"UTC", " 2 \n", "2025-03-04:2025-03-10", "2025-03-06 2025-03-10 flags=0/0",
       "Offset values set to: Low(2) High(0)"},
      {"UTC", ":3", "2025-03-04", "2025-03-04 2025-03-07 flags=0/0", "Offset values set to: Low(0) High(3)"},
      {kBerlin, "-1:1", "2025-03-30:2025-10-26", "2025-03-29 2025-10-27 flags=0/0",
       "Offset values set to: Low(-1) High(1)"},
      {"UTC", "-1:1", "P:2025-03-04", "none 2025-03-05 flags=1/0", "Offset values set to: Low(-1) High(1)"},
  };
  for (const auto& c : aCases) {
    // The same file is rewritten for each case.
    probe::WriteFile(oDir.File("offsets"), c.psFileText);
    const RangeRun o = RunProbe(c.psRange, c.psZone, kNoonUTC, {{"QELDATERANGEOFFSETFILE", oDir.File("offsets")}});
    EXPECT_EQ(o.r.nStatus, 0);
    EXPECT_EQ(o.Range(), c.psExpected) << c.psRange << " " << c.psFileText;
    EXPECT_TRUE(o.Has(c.psLine)) << o.r.sErr;
  }
  // The shifted dates are announced after the offsets.
  probe::WriteFile(oDir.File("offsets"), "-1:1");
  const RangeRun o = RunProbe("2025-03-04", "UTC", kNoonUTC, {{"QELDATERANGEOFFSETFILE", oDir.File("offsets")}});
  const auto v = o.Texts();
  const auto it = std::find(v.begin(), v.end(), "Offset values set to: Low(-1) High(1)");
  ASSERT_NE(it, v.end());
  // This guards the two dereferences below, so a short output fails instead of reading past the
  // end.
  ASSERT_LT(it + 2, v.end());
  EXPECT_EQ(*(it + 1), "Start date interpreted as: Monday, March 03, 2025");
  EXPECT_EQ(*(it + 2), "End date interpreted as: Wednesday, March 05, 2025");

  // Offset-file problems are errors; the range keeps its dates and the run goes on.
  probe::WriteFile(oDir.File("empty"), "\t \n");
  const struct {
    std::string sFile;
    std::string sLine;
  } aBad[] = {
      {oDir.File("missing"), "Failed to open date offset file(" + oDir.File("missing") + "): No such file or directory"},
      {oDir.File("empty"), "Length of data in date offset file is 0"},
  };
  // Neither a missing nor an empty file changes the range; only the error line shows.
  for (const auto& b : aBad) {
    const RangeRun oBad = RunProbe("2025-03-04", "UTC", kNoonUTC, {{"QELDATERANGEOFFSETFILE", b.sFile}});
    EXPECT_EQ(oBad.Range(), "2025-03-04 2025-03-04 flags=0/0");
    EXPECT_TRUE(oBad.Has(b.sLine)) << oBad.r.sErr;
  }
}

TEST(DateRange, EmptyValueIgnoresTheRange) {
  // An empty -R value makes the range ignored, so even a 1999 date is a member.
  const RangeRun o = RunProbe("", "UTC", kNoonUTC, {{"PROBE_TEST", "1999-01-01"}});
  EXPECT_EQ(o.r.nStatus, 0);
  EXPECT_TRUE(o.Has("test 1999-01-01=1")) << o.r.sErr;
}

TEST(DateRangeInProcess, EmptyTextIsAnErrorAndInitIgnoresTheRange) {
  QELDATERANGE_CONTROL o;
  // After Init with no text, every date and time passes. Setting "" fails with 0 and leaves
  // bIgnoreRange clear, and loading an offset file named "" also fails.
  QELDateRange_Init(&o, nullptr);
  QEL_DATE oDate{};
  QELDateMake(&oDate, 1999, 1, 1);
  EXPECT_EQ(o.testdate(&o, &oDate), 1);
  EXPECT_EQ(o.testtime(&o, 0), 1);
  EXPECT_EQ(o.set(&o, ""), 0);
  EXPECT_EQ(o.bIgnoreRange, 0u);
  EXPECT_EQ(o.loadoffsetfile(&o, ""), 0);
  // For 1999-01-01, PAST holds, FUTURE does not, and YEAR is not a special that can be tested,
  // hence -1.
  EXPECT_EQ(QELDateRange_TestSpecial(&oDate, QELDATERANGE_PAST), 1);
  EXPECT_EQ(QELDateRange_TestSpecial(&oDate, QELDATERANGE_FUTURE), 0);
  EXPECT_EQ(QELDateRange_TestSpecial(&oDate, QELDATERANGE_YEAR), -1);
  QEL_DATE oNoDate{};
  // A zeroed date is refused even when the range accepts everything.
  EXPECT_EQ(o.testdate(&o, &oNoDate), 0);
}

TEST(IntegerRange, Forms) {
  struct {
    const char* psText;
    int nLow, nHigh;
  } aCases[] = {
      {"3", 3, -7}, {"3:5", 3, 5}, {":5", -9, 5}, {"", -9, -7}, {"-1:1", -1, 1},
      {"x:y", 0, 0}, {"3::5", 3, 5}, {"99999999999:2", 2147483647, 2}, {":", -9, -7},
  };
  for (const auto& c : aCases) {
    int nLow = -9, nHigh = -7;
    EXPECT_EQ(QELParseRange(c.psText, &nLow, &nHigh), 1);
    EXPECT_EQ(nLow, c.nLow) << c.psText;
    EXPECT_EQ(nHigh, c.nHigh) << c.psText;
  }
}

}  // namespace
