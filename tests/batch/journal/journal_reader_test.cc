// The journal reader walking real journal files: the fast-forward, days and
// ranges, dispatch, and the faults a walk can meet.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "journal_home.h"

namespace {

using jtest::At;
using jtest::JournalHome;
using jtest::RunWalk;

// All records below use the SNAP type.
constexpr uint16_t kSnap = KADU10_STATTYPE_SNAP;

// Two records a day, 1 to 5 March 2025; seeds 11,12, 21,22, ... 51,52.
void FiveDays(JournalHome& o) {
  // Seeds are day*10+1 at 10:00 and day*10+2 at 14:00, so a seed's tens digit names its day.
  for (int nDay = 1; nDay <= 5; ++nDay) {
    o.Put(At(2025, 3, nDay, 10), kSnap, static_cast<uint8_t>(nDay * 10 + 1));
    o.Put(At(2025, 3, nDay, 14), kSnap, static_cast<uint8_t>(nDay * 10 + 2));
  }
  // Closed, so the walked process can open the files.
  o.Close();
}

TEST(JournalReader, EmptyJournal) {
  JournalHome oHome;
  oHome.Close();
  // An empty journal still ends with status 0: no records, no days, nothing handled.
  const auto w = RunWalk(oHome.path(), "2025-03-04");
  EXPECT_EQ(w.r.nStatus, 0) << w.r.sErr;
  EXPECT_EQ(w.Result(), "result=-30988 count=0");
  EXPECT_EQ(w.End(), "end eof=1 inscope=0 mday=0 days=0 scope=0 handled=0");
}

// Each case gives a range, the seeds expected in order, the start of the end line and an optional
// warning. For example, 2025-02-27:2025-03-02 starts before the first record, so it warns, starts
// there and takes days 1 and 2: scope=2, handled=4.
TEST(JournalReader, RangesAgainstTheJournal) {
  JournalHome oHome;
  FiveDays(oHome);
  struct Case {
    const char* psRange;
    const char* psSeeds;
    const char* psEnd;
    const char* psWarning;
  } aCases[] = {
      {"2025-04-01", "", "end eof=1 inscope=0 mday=0 days=0 scope=0 handled=0",
       "Last record is before the requested start date so there is no valid start date"},
      {"2025-02-01", "", "end eof=1 inscope=0 mday=0 days=0 scope=0 handled=0",
       "First record is after the requested end date so there is no valid start date"},
      {"2025-02-27:2025-03-02", "11,12,21,22,", "end eof=1 inscope=0 mday=5 days=5 scope=2 handled=4",
       "First record date is after the requested start date so let's start here"},
      {"2025-03-03", "31,32,", "end eof=1 inscope=0 mday=5 days=", nullptr},
      {"2025-03-04:2025-03-10", "41,42,51,52,", "end eof=1 inscope=1 mday=5 days=", nullptr},
      {"P:F", "", "end eof=1 inscope=0 mday=5 days=5 scope=0 handled=0", nullptr},
      {"P:2025-03-01", "11,12,", "end eof=1 inscope=0 mday=5 days=5 scope=1 handled=2", nullptr},
      {"", "11,12,21,22,31,32,41,42,51,52,", "end eof=1 inscope=1 mday=5 days=5 scope=4 handled=10", nullptr},
  };
  // Every case walks the same home, since a walk only reads it.
  for (const Case& c : aCases) {
    const auto w = RunWalk(oHome.path(), c.psRange);
    EXPECT_EQ(w.r.nStatus, 0) << c.psRange << "\n" << w.r.sErr;
    EXPECT_EQ(w.Seeds(), c.psSeeds) << c.psRange;
    // Matched as a prefix, so cases whose day count is open stop at "days=".
    EXPECT_TRUE(w.End().starts_with(c.psEnd)) << c.psRange << ": " << w.End();
    if (c.psWarning != nullptr) {
      // HasLine checks the JRQ000W head as well as the text.
      EXPECT_TRUE(w.HasLine("JRQ000W", c.psWarning)) << c.psRange << "\n" << w.r.sErr;
    }
  }
}

TEST(JournalReader, NewDayLinesAtTheEndOfEveryDayInRange) {
  JournalHome oHome;
  FiveDays(oHome);
  // Days 2 and 3 are in range. Day lines are expected at the end of each, and day 4 ends with
  // none.
  const auto w = RunWalk(oHome.path(), "2025-03-02:2025-03-03");
  const std::vector<std::string> aNewDay = {
      "New Day 2025-03-03 Encountered at end of: 2025-03-02 (3 day in journal/1 in scope)",
      "newday ended=2025-03-02 new=2025-03-03",
      "New Day 2025-03-04 Encountered at end of: 2025-03-03 (4 day in journal/2 in scope)",
      "newday ended=2025-03-03 new=2025-03-04",
  };
  std::vector<std::string> aGot;
  // Keeps only the day-change lines: the reader's own and the routine's.
  for (const auto& s : w.Texts())
    if (s.starts_with("New Day") || s.starts_with("newday")) aGot.push_back(s);
  EXPECT_EQ(aGot, aNewDay) << w.r.sErr;
  EXPECT_EQ(w.Seeds(), "21,22,31,32,");
  // Day 4 was not in range: it ended without a call, and the walk read on to the end.
  EXPECT_EQ(w.End(), "end eof=1 inscope=0 mday=5 days=5 scope=2 handled=4");
}

// One, two and three records, one a day from 1 March; every start from the
// day before the first to the day after the last.
TEST(JournalReader, SmallJournalsFinishFromEveryStart) {
  // nStart 0 asks from 28 February, before the first record. nStart nRecords+1 asks from the day
  // after the last, where no seeds are expected; with 2 records and nStart 3 the seed loop is
  // empty.
  for (int nRecords = 1; nRecords <= 3; ++nRecords) {
    JournalHome oHome;
    for (int i = 1; i <= nRecords; ++i) oHome.Put(At(2025, 3, i), kSnap, static_cast<uint8_t>(i));
    oHome.Close();
    for (int nStart = 0; nStart <= nRecords + 1; ++nStart) {
      char sDated[32];
      if (nStart == 0)
        std::snprintf(sDated, sizeof(sDated), "2025-02-28:2025-12-31");
      else
        std::snprintf(sDated, sizeof(sDated), "2025-03-%02d:2025-12-31", nStart);
      std::string sSeeds;
      for (int i = std::max(nStart, 1); i <= nRecords; ++i) sSeeds += std::to_string(i) + ",";
      const auto w = RunWalk(oHome.path(), sDated);
      EXPECT_EQ(w.r.nStatus, 0) << nRecords << " records from " << sDated << "\n" << w.r.sErr;
      EXPECT_EQ(w.Seeds(), sSeeds) << nRecords << " records from " << sDated;
      // Each walk, even one with no records in range, must finish with an end line.
      EXPECT_EQ(w.End().substr(0, 6), "end eo") << nRecords << " records from " << sDated;
    }
  }
}

TEST(JournalReader, LongJournalStartsNearTheRange) {
  JournalHome oHome;
  // 200 days, five records a day.
  for (int nDay = 0; nDay < 200; ++nDay)
    for (int k = 0; k < 5; ++k)
      oHome.Put(At(2025, 1, 1 + nDay, 8 + k), kSnap, static_cast<uint8_t>(nDay % 200));
  oHome.Close();
  // Day 150: 30 May 2025 (day 0 is 1 January).
  const auto w = RunWalk(oHome.path(), "2025-05-31");
  EXPECT_EQ(w.Seeds(), "150,150,150,150,150,");
  const auto aProbes = w.Starting("Current Record[");
  // The count of "Current Record[" lines caps the search at 5 to 12 steps over 1000 records, not a
  // record-by-record pass.
  EXPECT_GE(aProbes.size(), 5u);
  EXPECT_LE(aProbes.size(), 12u);
  // The walk begins at most a day and a second's worth of records before the range.
  const auto aStart = w.Starting("Processing to start at record[");
  ASSERT_EQ(aStart.size(), 1u) << w.r.sErr;
  // The prefix "Processing to start at record[" is 30 characters; stoul stops at "]".
  const unsigned nStart = static_cast<unsigned>(std::stoul(aStart[0].substr(30)));
  // Days 0 to 149 hold 150 × 5 = 750 records, so the start may fall at most ten records before
  // 750.
  EXPECT_GE(nStart, 149u * 5u - 5u);
  EXPECT_LE(nStart, 150u * 5u);
}

TEST(JournalReader, RecordsASecondOutOfOrderAcrossAMonthEnd) {
  JournalHome oHome;
  // The third record steps back a second into 31 March after an April record, and the fifth is on
  // 2 April, out of range.
  oHome.Put(At(2025, 3, 31, 23, 59, 59), kSnap, 1);
  oHome.Put(At(2025, 4, 1, 0, 0, 0), kSnap, 2);
  oHome.Put(At(2025, 3, 31, 23, 59, 59), kSnap, 3);
  oHome.Put(At(2025, 4, 1, 0, 0, 1), kSnap, 4);
  oHome.Put(At(2025, 4, 2, 9, 0, 0), kSnap, 5);
  oHome.Close();
  const auto w = RunWalk(oHome.path(), "2025-03-31:2025-04-01");
  EXPECT_EQ(w.Seeds(), "1,2,3,4,");
  EXPECT_EQ(w.Starting("newday ").size(), 2u) << w.r.sErr;
  EXPECT_TRUE(w.Has("newday ended=2025-03-31 new=2025-04-01"));
  EXPECT_TRUE(w.Has("newday ended=2025-04-01 new=2025-04-02"));
  // Records stay in journal order, and the step back makes no extra day change: two newday calls,
  // three days seen.
  EXPECT_EQ(w.End(), "end eof=1 inscope=0 mday=2 days=3 scope=2 handled=4");
}

TEST(JournalReader, LengthMismatchAndDefaultRoutine) {
  JournalHome oHome;
  // The server's write stamps each record with the current time and fills KADU10_STATDATA_MAX
  // bytes with the seed.
  oHome.Write(KADU10_STATTYPE_START, 7);
  oHome.Write(KADU10_STATTYPE_SNAP, 8);
  oHome.Write(KADU10_STATTYPE_STOP, 9);
  oHome.Close();
  // PROBE_REGISTER lists type:length pairs to register in order. The second 5 registration is
  // refused, so type 5 keeps length 99 against a record of 104.
  const auto w = RunWalk(oHome.path(), "", {{"PROBE_REGISTER", "5:99,1:20,65535:0,5:104"}});
  EXPECT_EQ(w.r.nStatus, 0) << w.r.sErr;
  EXPECT_TRUE(w.Has("register 5:99=1"));
  EXPECT_TRUE(w.Has("register 5:104=0"));  // the first registration stays
  EXPECT_TRUE(w.HasLine("JRQ000W", "Mismatch in item lengths: type(5) length(104) structure(99)")) << w.r.sErr;
  EXPECT_EQ(w.Seeds(), "8,9,");
  ASSERT_EQ(w.Starting("rec type=6 len=32 ").size(), 1u);
  EXPECT_TRUE(w.End().ends_with("handled=3"));
}

TEST(JournalReader, ExitRequestEndsTheWalk) {
  JournalHome oHome;
  FiveDays(oHome);
  // PROBE_STOPAT 3 makes the third record's routine ask to exit: three seeds, result 2, count 3.
  const auto w = RunWalk(oHome.path(), "", {{"PROBE_STOPAT", "3"}});
  EXPECT_EQ(w.r.nStatus, 0);
  EXPECT_EQ(w.Seeds(), "11,12,21,");
  EXPECT_TRUE(w.HasLine("JRQ000W", "Terminated on Exit request"));
  EXPECT_EQ(w.Result(), "result=2 count=3");
  EXPECT_EQ(w.End(), "end eof=1 inscope=1 mday=2 days=2 scope=1 handled=3");
}

TEST(JournalReader, StoredLengthBeyondTheBytes) {
  JournalHome oHome;
  oHome.Put(At(2025, 3, 1), kSnap, 1, 1000, 20);  // says 1000, holds 20
  oHome.Put(At(2025, 3, 1), kSnap, 2, 60000, 3000);  // larger than any record
  oHome.Put(At(2025, 3, 1), kSnap, 3, 20, 4);  // shorter than it says
  oHome.Put(At(2025, 3, 1), kSnap, 4, 20, 20);
  oHome.Close();
  // A routine registered with length 0 gets each record as it is read. The record saying 1000 with
  // 20 bytes comes through as 20, the one saying 60000 as 1024, and the short one as its 4 bytes.
  const auto w = RunWalk(oHome.path(), "", {{"PROBE_REGISTER", "65535:0"}});
  EXPECT_EQ(w.r.nStatus, 0) << w.r.sErr;
  const auto aRecords = w.Starting("rec ");
  ASSERT_EQ(aRecords.size(), 4u) << w.r.sErr;
  EXPECT_TRUE(aRecords[0].starts_with("rec type=1 len=20 ")) << aRecords[0];
  EXPECT_TRUE(aRecords[1].starts_with("rec type=1 len=1024 ")) << aRecords[1];
  EXPECT_TRUE(aRecords[2].starts_with("rec type=1 len=4 ")) << aRecords[2];
  // A routine registered with the type's length never sees a short record.
  const auto w2 = RunWalk(oHome.path(), "", {{"PROBE_REGISTER", "1:20"}});
  // Only the two 20-byte records reach the routine, and the 4-byte one draws a warning.
  EXPECT_EQ(w2.Seeds(), "1,4,");
  EXPECT_TRUE(w2.Has("Mismatch in item lengths: type(1) length(4) structure(20)"));
}

TEST(JournalReader, ReadFailureIsAnErrorAndAFailedResult) {
  JournalHome oHome;
  FiveDays(oHome);
  // The fast-forward of an open range reads the first record; the walk then
  // reads four and fails on the fifth.
  const auto w = RunWalk(oHome.path(), "", {{"PROBE_FAILAFTER", "5"}});
  EXPECT_EQ(w.r.nStatus, 1);
  EXPECT_EQ(w.Seeds(), "11,12,21,22,");
  EXPECT_TRUE(w.HasLine("JRQ000E", "Database Get Failed: Input/output error")) << w.r.sErr;
  // The count of 5 includes the read that failed.
  EXPECT_EQ(w.Result(), "result=-1 count=5");
  EXPECT_TRUE(w.End().starts_with("end eof=1"));

  // A failure in the fast-forward: the walk from the first record meets it too.
  const auto w2 = RunWalk(oHome.path(), "2025-03-03", {{"PROBE_FAILAFTER", "0"}});
  EXPECT_EQ(w2.r.nStatus, 1);
  EXPECT_TRUE(w2.HasLine("JRQ000E", "Database Get Failed: Input/output error")) << w2.r.sErr;
  EXPECT_EQ(w2.Seeds(), "");

  // The fast-forward reads the first, the last and three probes; the start record then cannot be read.
  const auto w3 = RunWalk(oHome.path(), "2025-03-03", {{"PROBE_FAILAFTER", "5"}});
  EXPECT_EQ(w3.r.nStatus, 1);
  EXPECT_TRUE(w3.HasLine("JRQ000E", "Unable to position on start record[2]: Input/output error")) << w3.r.sErr;
  EXPECT_TRUE(w3.End().starts_with("end eof=1"));
}

TEST(JournalReader, DeadlocksUntilTheRetriesRunOut) {
  JournalHome oHome;
  FiveDays(oHome);
  // PROBE_DEADLOCK makes the reads after the first deadlock until the retries run out: one seed,
  // result -1, count 2.
  const auto w = RunWalk(oHome.path(), "", {{"PROBE_DEADLOCK", "1"}});
  EXPECT_EQ(w.r.nStatus, 1);
  EXPECT_EQ(w.Seeds(), "11,");
  EXPECT_EQ(w.Result(), "result=-1 count=2");
  EXPECT_TRUE(w.HasLine("JRQ000E", "Database Get Failed: " + std::string(db_strerror(DB_LOCK_DEADLOCK))));
  // Berkeley DB's own lines go to standard error, never into a report on standard output.
  EXPECT_NE(w.r.sErr.find("Retrying after deadlock. Iteration=99"), std::string::npos);
  EXPECT_EQ(w.r.sErr.find("Iteration=100"), std::string::npos);
  EXPECT_EQ(w.r.sOut.find("Retrying"), std::string::npos);
}

TEST(JournalReader, OpenFailures) {
  probe::TempDir oDir;
  // An empty directory is not a database home, so opening the environment fails with an error.
  const auto w = RunWalk(oDir.Path(), "");
  EXPECT_EQ(w.r.nStatus, 1);
  bool bError = false;
  for (const auto& s : w.r.ErrLines())
    if (probe::Head(s) == "JRQ000E" && probe::Text(s).starts_with("Database Environment Open Status: ")) bError = true;
  EXPECT_TRUE(bError) << w.r.sErr;

  JournalHome oHome;
  oHome.Close();
  probe::Options o;
  // A map file that does not exist makes the open fail, with status 1.
  o.oArgs = {"-h", oHome.path(), "-m", oDir.File("nomap")};
  const auto r = probe::Run(o);
  EXPECT_EQ(r.nStatus, 1);
}

}  // namespace
