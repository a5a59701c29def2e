// The database environment on a temporary home: its checks, channels,
// replication role, heartbeat and close.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <string>

#include "QEL/QELByteOrder.h"
#include "server/db_home.h"

namespace {

// Opening a prepared home must give an environment, the row table, a writable control block and an
// open heartbeat database. Each start step must show exactly once in the error channel, so a
// second Init or a repeated file open would fail the counts here.
TEST(DBEnvironment, OpensOnAHomeWithDBConfig) {
  OpenHome oHome;
  ASSERT_EQ(oHome.Open(), 1);
  KADU10DB_CONTROL* p = oHome.db();
  ASSERT_NE(p->pEnv, nullptr);
  EXPECT_EQ(p->nRows, 70u);
  EXPECT_EQ(p->pTable, KADU10DBControl_DBTable);
  // In a writable start the associate flags are DB_CREATE alone.
  EXPECT_EQ(p->nAssociateFlags, static_cast<uint32_t>(DB_CREATE));
  EXPECT_EQ(p->nFlags & KADU10DB_FLAG_READONLY, 0);
  ASSERT_NE(p->pHeartbeat, nullptr);
  // The heartbeat handle in the control block and the one in the row's attribute entry must be the
  // same pointer, so code that finds the row by number reaches the open handle.
  EXPECT_EQ(KADU10DBGetAttribute(KADU10DB_ROW_HEARTBEAT)->pDB, p->pHeartbeat);
  EXPECT_TRUE(oHome.home().Exists("KADU10.heartbeat"));

  const std::string sErrors = oHome.ErrorFile();
  EXPECT_EQ(CountLines(sErrors, "KADU10DBControl_Init: version=Berkeley DB 5.3.28: (September  9, 2013)"), 1u);
  EXPECT_EQ(CountLines(sErrors, "KADU10DBControl_Init: db_create"), 1u);
  EXPECT_EQ(CountLines(sErrors, "KADU10DBControl_Init: DBENV->open"), 1u);
  EXPECT_EQ(CountLines(sErrors, "File Open KADU10.heartbeat (Server Heartbeat Database)"), 1u);
  // The error file is read again after Close because the shutdown lines are only written during
  // the close.
  oHome.Close();
  const std::string sClosed = oHome.ErrorFile();
  EXPECT_EQ(CountLines(sClosed, "Closing File: KADU10.heartbeat"), 1u);
  EXPECT_EQ(CountLines(sClosed, "Terminating Database Environment"), 1u);
  // Close leaves the heartbeat row's attribute handle null, as KADU10DBClose does for rows closed
  // one at a time in OpenSetsTheRowsRules.
  EXPECT_EQ(KADU10DBGetAttribute(KADU10DB_ROW_HEARTBEAT)->pDB, nullptr);
}

// TZ and tzset fix the zone the local time is formatted in. Every line of the error file must then
// begin with a "YYYY-MM-DD HH:MM:SS " prefix, including lines written later through the
// environment's own errx.
TEST(DBEnvironment, EveryErrorLineCarriesTheLocalTime) {
  setenv("TZ", "UTC0", 1);
  tzset();
  OpenHome oHome;
  ASSERT_EQ(oHome.Open(), 1);
  // errx takes a printf format, so "marker %d" with 42 must reach the file as "marker 42" right
  // after a time stamp, as the search at the end checks.
  oHome.env()->errx(oHome.env(), "marker %d", 42);
  const std::string sErrors = oHome.ErrorFile();
  const std::regex oLine(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d .+$)");
  std::istringstream oLines(sErrors);
  size_t nLines = 0;
  for (std::string sLine; std::getline(oLines, sLine); ++nLines) EXPECT_TRUE(std::regex_match(sLine, oLine)) << sLine;
  // The start alone writes several lines, so requiring at least four shows that the loop matched
  // real lines and not an empty file.
  EXPECT_GE(nLines, 4u);
  EXPECT_TRUE(std::regex_search(sErrors, std::regex(R"(\d\d:\d\d:\d\d marker 42\n)")));
}

// Each case spoils DB_CONFIG before Open. Open must then return 0, leave pEnv null and create no
// $DB_Err.txt, so the home is checked before the error channel file is opened.
TEST(DBEnvironment, StartFailsOnABadHome) {
  struct Case {
    const char* psWhat;
    // A plain function pointer is enough because the case lambdas capture nothing.
    void (*prepare)(TempHome&);
  };
  const Case kCases[] = {
      {"no DB_CONFIG", [](TempHome& o) { std::filesystem::remove(o.File("DB_CONFIG")); }},
      {"DB_CONFIG a directory",
       [](TempHome& o) {
         std::filesystem::remove(o.File("DB_CONFIG"));
         std::filesystem::create_directory(o.File("DB_CONFIG"));
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.psWhat);
    OpenHome oHome;
    // home() hands out a const reference; the cast lets a case change the files before Open reads
    // them.
    c.prepare(const_cast<TempHome&>(oHome.home()));
    EXPECT_EQ(oHome.Open(), 0);
    EXPECT_EQ(oHome.db()->pEnv, nullptr);
    EXPECT_FALSE(oHome.home().Exists("$DB_Err.txt"));
  }
}

// Init is called directly on a bare core control with three unusable homes: a regular file, a
// missing path and a path longer than the home buffer. Each must return 0 with no environment.
TEST(DBEnvironment, StartFailsWhenTheHomeIsNoDirectory) {
  TempHome oFolder;
  oFolder.Write("plain", "x");
  const std::string kHomes[] = {oFolder.File("plain"), oFolder.File("missing"),
                                // Too long for the home buffer: refused, never cut to another folder.
                                oFolder.path() + "/" + std::string(300, 'a')};
  for (const std::string& sHome : kHomes) {
    SCOPED_TRACE(sHome.substr(0, 80));
    auto pCore = std::make_unique<KADU10CORE_CONTROL>();
    // Zero-filling leaves every field except the two set below at zero. NOREPLICATION keeps the
    // replication start out of these cases.
    std::memset(pCore.get(), 0, sizeof(*pCore));
    // The home is heap memory released with free, since Init may swap it for another heap string,
    // as EmptyHomeTakesTheDefault shows.
    pCore->psHome = strdup(sHome.c_str());
    pCore->nFlags = KADU10CORE_FLAG_NOREPLICATION;
    EXPECT_EQ(KADU10DBControl_Init(&pCore->oDB, pCore.get()), 0);
    EXPECT_EQ(pCore->oDB.pEnv, nullptr);
    free(pCore->psHome);
  }
}

// An empty home is replaced by KADU10DB_DEFAULT_HOME before the start is tried. The test skips
// when that folder exists so it never opens a real environment; the failed start still leaves the
// chosen default in psHome.
TEST(DBEnvironment, EmptyHomeTakesTheDefault) {
  auto pCore = std::make_unique<KADU10CORE_CONTROL>();
  std::memset(pCore.get(), 0, sizeof(*pCore));
  pCore->psHome = strdup("");
  pCore->nFlags = KADU10CORE_FLAG_NOREPLICATION;
  // The default home does not exist here: the start fails after choosing it.
  if (std::filesystem::exists(KADU10DB_DEFAULT_HOME)) GTEST_SKIP() << "a real default home exists";
  EXPECT_EQ(KADU10DBControl_Init(&pCore->oDB, pCore.get()), 0);
  ASSERT_NE(pCore->psHome, nullptr);
  EXPECT_STREQ(pCore->psHome, "/var/velmorand/db");
  free(pCore->psHome);
}

// LogPath joins the home, the channel name and ".txt" and picks the fopen mode. Mode 0, and an
// unlisted value such as 7, appends with "a+"; 1 truncates with "w"; 2 adds a
// "-YYYY-MM-DD-HH-MM-SS" time and uses "w"; 3 returns -1.
TEST(DBEnvironment, ChannelFilesByMode) {
  char sPath[256];
  const char* psMode = nullptr;
  ASSERT_EQ(KADU10DBControl_LogPath("/h", "$DB_Err", 0, sPath, sizeof(sPath), &psMode), 1);
  EXPECT_STREQ(sPath, "/h/$DB_Err.txt");
  EXPECT_STREQ(psMode, "a+");
  ASSERT_EQ(KADU10DBControl_LogPath("/h", "$DB_Msg", 7, sPath, sizeof(sPath), &psMode), 1);
  EXPECT_STREQ(sPath, "/h/$DB_Msg.txt");
  EXPECT_STREQ(psMode, "a+");
  ASSERT_EQ(KADU10DBControl_LogPath("/h", "$DB_Err", 1, sPath, sizeof(sPath), &psMode), 1);
  EXPECT_STREQ(sPath, "/h/$DB_Err.txt");
  EXPECT_STREQ(psMode, "w");
  ASSERT_EQ(KADU10DBControl_LogPath("/h", "$DB_Err", 2, sPath, sizeof(sPath), &psMode), 1);
  EXPECT_TRUE(std::regex_match(sPath, std::regex(R"(/h/\$DB_Err-\d{4}-\d\d-\d\d-\d\d-\d\d-\d\d\.txt)"))) << sPath;
  EXPECT_STREQ(psMode, "w");
  // Mode 3 yields no path at all, matching ModeThreeWritesNoFile, where the channel output goes to
  // standard output.
  EXPECT_EQ(KADU10DBControl_LogPath("/h", "$DB_Err", 3, sPath, sizeof(sPath), &psMode), -1);
  char sShort[12];
  // "/home/x/$DB_Err.txt" is 19 characters plus the terminator, so a 12-byte buffer makes LogPath
  // return 0 instead of a cut path.
  EXPECT_EQ(KADU10DBControl_LogPath("/home/x", "$DB_Err", 0, sShort, sizeof(sShort), &psMode), 0);
}

// Opens and closes the environment twice with one -l mode.
std::vector<std::string> ChannelFilesAfterTwoStarts(int32_t nMode, std::string* psErrors) {
  OpenHome oHome;
  // The mode is set before the first Open so both starts use it.
  oHome.core()->nErrorFileMode = nMode;
  for (int i = 0; i < 2; ++i) {
    const time_t tStart = time(nullptr);
    EXPECT_EQ(oHome.Open(), 1);
    oHome.Close();
    // Time-stamped names differ only from one second to the next.
    if (nMode == 2 && i == 0) {
      // In mode 2 the names carry the time to the second, so without this wait both starts could
      // write the same two files and the count of four would fail.
      EXPECT_TRUE(WaitFor([&] { return time(nullptr) != tStart; }));
    }
  }
  std::vector<std::string> oFiles;
  for (const auto& oEntry : std::filesystem::directory_iterator(oHome.home().path())) {
    std::string sName = oEntry.path().filename().string();
    // Only names beginning with '$' are the channel files; the database files in the home are left
    // out.
    if (sName[0] == '$') oFiles.push_back(sName);
  }
  std::sort(oFiles.begin(), oFiles.end());
  // After sorting, "$DB_Err..." comes before "$DB_Msg..." ('E' < 'M'), so the front file is the
  // error channel.
  if (psErrors != nullptr && !oFiles.empty()) *psErrors = oHome.home().Read(oFiles.front());
  return oFiles;
}

// In mode 0 both starts append to one error file, so it holds two shutdown lines. In mode 1 each
// start truncates it, so only the second run's line is left.
TEST(DBEnvironment, ModeZeroAppendsModeOneTruncates) {
  std::string sErrors;
  EXPECT_EQ(ChannelFilesAfterTwoStarts(0, &sErrors), (std::vector<std::string>{"$DB_Err.txt", "$DB_Msg.txt"}));
  EXPECT_EQ(CountLines(sErrors, "Terminating Database Environment"), 2u);
  EXPECT_EQ(ChannelFilesAfterTwoStarts(1, &sErrors), (std::vector<std::string>{"$DB_Err.txt", "$DB_Msg.txt"}));
  EXPECT_EQ(CountLines(sErrors, "Terminating Database Environment"), 1u);
}

// Two channels times two starts, each with its own time, give four distinct files.
TEST(DBEnvironment, ModeTwoMakesNewFilesAtEveryStart) {
  std::vector<std::string> oFiles = ChannelFilesAfterTwoStarts(2, nullptr);
  ASSERT_EQ(oFiles.size(), 4u);
  const std::regex oName(R"(\$DB_(Err|Msg)-\d{4}-\d\d-\d\d-\d\d-\d\d-\d\d\.txt)");
  for (const std::string& s : oFiles) EXPECT_TRUE(std::regex_match(s, oName)) << s;
}

TEST(DBEnvironment, ModeThreeWritesNoFile) {
  testing::internal::CaptureStdout();
  // In mode 3 the channel output goes to standard output, captured here, so no '$' file appears
  // and both shutdown lines are found in the captured text.
  std::vector<std::string> oFiles = ChannelFilesAfterTwoStarts(3, nullptr);
  std::string sOut = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(oFiles.empty());
  EXPECT_EQ(CountLines(sOut, "Terminating Database Environment"), 2u);
}

TEST(DBEnvironment, RecoveryFeedbackOncePerStep) {
  OpenHome oHome;
  ASSERT_EQ(oHome.Open(), 1);
  // Lines containing "Recover" are counted first, so any the start itself logged are excluded from
  // the four expected below.
  const size_t nBefore = CountLines(oHome.ErrorFile(), "Recover");
  // Of these eight calls only four add a line: one start line, 10%, 30% and one completion line.
  // The repeated 10 and 100, the drop back to 20, and the upgrade call's 40 add none.
  for (int nPercent : {0, 5, 10, 10, 30, 20, 100, 100}) KADU10DBControl_Feedback(oHome.env(), DB_RECOVER, nPercent);
  KADU10DBControl_Feedback(oHome.env(), DB_UPGRADE, 40);
  const std::string sErrors = oHome.ErrorFile();
  EXPECT_EQ(CountLines(sErrors, "Recover") - nBefore, 4u);
  EXPECT_EQ(CountLines(sErrors, "Starting Recovery"), 1u);
  EXPECT_EQ(CountLines(sErrors, "Recovery: 10% complete"), 1u);
  EXPECT_EQ(CountLines(sErrors, "Recovery: 30% complete"), 1u);
  EXPECT_EQ(CountLines(sErrors, "Recovery: 20% complete"), 0u);
  EXPECT_EQ(CountLines(sErrors, "Recovery: 40% complete"), 0u);
  EXPECT_EQ(CountLines(sErrors, "Recovery Complete"), 1u);
}

// Reads every heartbeat record: u32 seconds each.
std::vector<uint32_t> Heartbeats(DB* pDB) {
  std::vector<uint32_t> oTimes;
  DBC* pCursor = nullptr;
  // If no cursor can be opened the result is empty, and the caller's size assertion then fails.
  if (pDB->cursor(pDB, nullptr, &pCursor, 0) != 0) return oTimes;
  db_recno_t nRecord = 0;
  uint32_t nTime = 0;
  // DB_DBT_USERMEM with ulen makes Berkeley DB copy each key and value into these local variables.
  // A value longer than 4 bytes would make get fail with DB_BUFFER_SMALL, ending the loop early.
  DBT oKey = {}, oData = {};
  oKey.data = &nRecord;
  oKey.ulen = sizeof(nRecord);
  oKey.flags = DB_DBT_USERMEM;
  oData.data = &nTime;
  oData.ulen = sizeof(nTime);
  oData.flags = DB_DBT_USERMEM;
  while (pCursor->get(pCursor, &oKey, &oData, DB_NEXT) == 0) oTimes.push_back(letoh32(nTime));
  // Each stored time is little-endian, hence letoh32 in the loop above.
  pCursor->close(pCursor);
  return oTimes;
}

// Each heartbeat call returns 1 and appends one record holding the current time in seconds. Two
// calls must give two records, each between the test's start time and now, and KADU10DBCount must
// agree.
TEST(DBEnvironment, HeartbeatAppendsTheTime) {
  OpenHome oHome;
  ASSERT_EQ(oHome.Open(), 1);
  const uint32_t nStart = static_cast<uint32_t>(time(nullptr));
  EXPECT_EQ(oHome.db()->heartbeat(oHome.db()), 1);
  EXPECT_EQ(oHome.db()->heartbeat(oHome.db()), 1);
  const std::vector<uint32_t> oTimes = Heartbeats(oHome.db()->pHeartbeat);
  ASSERT_EQ(oTimes.size(), 2u);
  for (uint32_t n : oTimes) {
    EXPECT_GE(n, nStart);
    EXPECT_LE(n, static_cast<uint32_t>(time(nullptr)));
  }
  EXPECT_EQ(KADU10DBCount(oHome.db()->pHeartbeat), 2u);
}

TEST(DBEnvironment, ReadOnlyOpensReadOnlyAndWritesNoHeartbeat) {
  OpenHome oHome;
  ASSERT_EQ(oHome.Open(), 1);
  KADU10DB_CONTROL* p = oHome.db();
  ASSERT_EQ(p->heartbeat(p), 1);
  // The read-only flag is set on the live control block without a restart. The second heartbeat
  // still returns 1 but adds no record, so the count stays at 1.
  p->nFlags |= KADU10DB_FLAG_READONLY;
  EXPECT_EQ(p->heartbeat(p), 1);
  EXPECT_EQ(KADU10DBCount(p->pHeartbeat), 1u);
  // Existing files open read-only; missing ones are not created.
  DB* pDB = p->open(p, nullptr, KADU10DB_ROW_HEARTBEAT);
  ASSERT_NE(pDB, nullptr);
  uint32_t nOpenFlags = 0;
  pDB->get_open_flags(pDB, &nOpenFlags);
  EXPECT_EQ(nOpenFlags & (DB_RDONLY | DB_CREATE), static_cast<uint32_t>(DB_RDONLY));
  KADU10DBClose(pDB);
  // Row 17's file has not been created yet, so the open returns null and no KADU10.customer
  // appears, as the next check confirms.
  EXPECT_EQ(p->open(p, nullptr, 17), nullptr);
  EXPECT_FALSE(oHome.home().Exists("KADU10.customer"));
}

TEST(DBEnvironment, DatabaseFilesAreNotWorldReadable) {
  OpenHome oHome;
  ASSERT_EQ(oHome.Open(), 1);
  // With the mask at 0, the file mode shows exactly what the open asks for. The old mask is
  // restored straight after, so the rest of the process is unaffected.
  const mode_t nOld = umask(0);
  DB* pDB = oHome.db()->open(oHome.db(), nullptr, 14);
  umask(nOld);
  ASSERT_NE(pDB, nullptr);
  struct stat oStat;
  ASSERT_EQ(stat(oHome.home().File("KADU10.password").c_str(), &oStat), 0);
  // The permission bits of row 14's file must be 0660: owner and group may read and write, others
  // get nothing.
  EXPECT_EQ(oStat.st_mode & 0777, 0660u);
  KADU10DBClose(pDB);
}

// For each row in the table, open must apply the expected access method, duplicate flags and cache
// priority, and the page size unless it is 0 there. The queue row must also get a record length of
// 5428. Opening registers the handle in the row's attribute entry, and closing clears it.
TEST(DBEnvironment, OpenSetsTheRowsRules) {
  OpenHome oHome;
  ASSERT_EQ(oHome.Open(), 1);
  KADU10DB_CONTROL* p = oHome.db();
  struct Case {
    uint32_t nRow;
    DBTYPE nType;
    uint32_t nFlags;
    uint32_t nPage;
    DB_CACHE_PRIORITY nPriority;
  };
  const Case kCases[] = {
      {4, DB_QUEUE, 0, 65536, DB_PRIORITY_VERY_LOW},
      {24, DB_BTREE, DB_DUP, 0, DB_PRIORITY_VERY_LOW},
      {34, DB_BTREE, DB_DUP | DB_DUPSORT, 0, DB_PRIORITY_HIGH},
      {39, DB_BTREE, 0, 4096, DB_PRIORITY_VERY_HIGH},
      {2, DB_RECNO, 0, 0, DB_PRIORITY_HIGH},
      {26, DB_HASH, 0, 0, DB_PRIORITY_VERY_HIGH},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.nRow);
    DB* pDB = p->open(p, nullptr, c.nRow);
    ASSERT_NE(pDB, nullptr);
    EXPECT_EQ(KADU10DBGetAttribute(c.nRow)->pDB, pDB);
    DBTYPE nType;
    pDB->get_type(pDB, &nType);
    EXPECT_EQ(nType, c.nType);
    uint32_t nFlags = 0;
    pDB->get_flags(pDB, &nFlags);
    EXPECT_EQ(nFlags & (DB_DUP | DB_DUPSORT), c.nFlags);
    if (c.nPage != 0) {
      uint32_t nPage = 0;
      pDB->get_pagesize(pDB, &nPage);
      EXPECT_EQ(nPage, c.nPage);
    }
    DB_CACHE_PRIORITY nPriority;
    pDB->get_priority(pDB, &nPriority);
    EXPECT_EQ(nPriority, c.nPriority);
    if (c.nType == DB_QUEUE) {
      uint32_t nLength = 0;
      pDB->get_re_len(pDB, &nLength);
      EXPECT_EQ(nLength, 5428u);
    }
    KADU10DBClose(pDB);
    EXPECT_EQ(KADU10DBGetAttribute(c.nRow)->pDB, nullptr);
  }
  EXPECT_EQ(p->open(p, nullptr, 8), nullptr);  // reserved
  // Exactly one open line for the message database after the loop shows that no row in the table
  // opened that file twice.
  EXPECT_EQ(CountLines(oHome.ErrorFile(), "File Open KADU10.message (Server Message Database)"), 1u);
}

TEST(DBEnvironment, CountsDataItemsWithDuplicates) {
  OpenHome oHome;
  ASSERT_EQ(oHome.Open(), 1);
  // KADU10DBCount counts data items, not keys, so three values put under one key in this duplicate
  // row must count 3.
  DB* pDB = oHome.db()->open(oHome.db(), nullptr, 24);  // notes: B-tree with duplicates
  ASSERT_NE(pDB, nullptr);
  EXPECT_EQ(KADU10DBCount(pDB), 0u);
  char sKey[18] = "CUSTMEDIVOL001";
  char sData[8] = "note";
  for (int i = 0; i < 3; ++i) {
    DBT oKey = {}, oData = {};
    oKey.data = sKey;
    oKey.size = sizeof(sKey);
    oData.data = sData;
    oData.size = sizeof(sData);
    // Byte 5 lies past "note" and its terminator, so each pass stores a different value under the
    // same key.
    sData[5] = static_cast<char>('0' + i);
    ASSERT_EQ(pDB->put(pDB, nullptr, &oKey, &oData, 0), 0);
  }
  EXPECT_EQ(KADU10DBCount(pDB), 3u);
  // Count of a null handle is 0, and the Close of null below must return without effect.
  EXPECT_EQ(KADU10DBCount(nullptr), 0u);
  KADU10DBClose(pDB);
  KADU10DBClose(nullptr);
}

TEST(DBEnvironment, ReplicationClientThatCannotStartFailsTheStart) {
  // Priority 0 makes a client; without a local site its manager cannot start.
  OpenHome oHome("rep_set_priority 0\n", 0);
  EXPECT_EQ(oHome.Open(), 0);
  EXPECT_EQ(oHome.db()->pEnv, nullptr);
  const std::string sErrors = oHome.ErrorFile();
  // The repmgr_start failure is logged once, and no "Waiting 5 seconds" line appears, so the start
  // gives up at once.
  EXPECT_EQ(CountLines(sErrors, "KADU10DBControl_Init: DBENV->repmgr_start"), 1u);
  EXPECT_EQ(CountLines(sErrors, "Waiting 5 seconds"), 0u);
}

TEST(DBEnvironment, StandAloneWithReplicationCompiledIn) {
  // Without -X, priority 100 (Berkeley DB's default) keeps the server alone
  // and writable, and without the replication subsystem, which would hold
  // back every log file from removal.
  OpenHome oHome("", 0);
  ASSERT_EQ(oHome.Open(), 1);
  uint32_t nOpenFlags = 0;
  oHome.env()->get_open_flags(oHome.env(), &nOpenFlags);
  // DB_INIT_REP stays out of the open flags even with replication compiled in. The control block
  // stays writable, and the heartbeat really stores a record.
  EXPECT_EQ(nOpenFlags & DB_INIT_REP, 0u);
  EXPECT_EQ(oHome.db()->nFlags & KADU10DB_FLAG_READONLY, 0);
  EXPECT_EQ(oHome.db()->heartbeat(oHome.db()), 1);
  EXPECT_EQ(KADU10DBCount(oHome.db()->pHeartbeat), 1u);
}

TEST(DBEnvironment, NoReplicationLeavesItOut) {
  OpenHome oHome;
  ASSERT_EQ(oHome.Open(), 1);
  uint32_t nOpenFlags = 0;
  oHome.env()->get_open_flags(oHome.env(), &nOpenFlags);
  EXPECT_EQ(nOpenFlags & DB_INIT_REP, 0u);
  const uint32_t nSubsystems = DB_INIT_LOCK | DB_INIT_LOG | DB_INIT_MPOOL | DB_INIT_TXN | DB_THREAD;
  // Every one of the five flags in nSubsystems must be set, not just any of them.
  EXPECT_EQ(nOpenFlags & nSubsystems, nSubsystems);
}

}  // namespace
