// Batch database access on real Berkeley DB homes: the retry rule's counts,
// the opens that fail and leave nothing open, and a redone transaction.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "batch/db/KADU10BatchDB.h"
#include "libqel/fake_batch.h"

namespace {

using kadubatch::DBITEMS;

// Counts calls through the DBRetryPause hook, so the retry test measures pauses without waiting.
int g_nPauses = 0;
void CountPause() { ++g_nPauses; }

std::vector<std::string> g_aErrors;
// Error callback for the environment; it keeps each message text so the test can check their count
// and the first and last.
void CaptureError(const DB_ENV*, const char*, const char* psMessage) { g_aErrors.emplace_back(psMessage); }

// A transactional environment like the server's, with the given B-trees.
class Home {
 public:
  // Creates a transactional environment in a fresh directory, creates each file as an empty B-tree
  // and closes everything, so the code under test opens the home from scratch.
  explicit Home(const std::vector<std::string>& aFiles) {
    char s[] = "/tmp/kadu-batchdb-XXXXXX";
    sPath_ = mkdtemp(s);
    DB_ENV* pEnv = nullptr;
    db_env_create(&pEnv, 0);
    pEnv->set_flags(pEnv, DB_CDB_ALLDB, 1);  // as the server's environment
    pEnv->open(pEnv, sPath_.c_str(),
               DB_CREATE | DB_INIT_LOCK | DB_INIT_LOG | DB_INIT_MPOOL | DB_INIT_TXN | DB_THREAD, 0);
    for (const std::string& sFile : aFiles) {
      DB* pDB = nullptr;
      db_create(&pDB, pEnv, 0);
      pDB->open(pDB, nullptr, sFile.c_str(), nullptr, DB_BTREE, DB_CREATE | DB_AUTO_COMMIT, 0664);
      pDB->close(pDB, 0);
    }
    pEnv->close(pEnv, 0);
  }
  // Removes the directory with every file and region in it.
  ~Home() { std::filesystem::remove_all(sPath_); }
  const char* Path() const { return sPath_.c_str(); }

 private:
  std::string sPath_;
};

// A row with no handle yet; DB_UNKNOWN makes Berkeley DB take the type from an existing file, and
// it does not create a missing one.
DBITEMS Row(const char* psFile, const char* psDescription) {
  return {nullptr, psFile, psDescription, 0, DB_UNKNOWN, DB_AUTO_COMMIT | DB_THREAD, 0, 0, 0, 0};
}

// True only when one captured message matches both the type and the whole text.
bool Printed(const FakeBatch& o, int nType, const std::string& sText) {
  for (const CapturedMessage& m : o.messages())
    if (m.nType == nType && m.sText == sText) return true;
  return false;
}

// The counts pin the retry rule: 100 attempts, one message before each of the 99 retries, but only
// 96 pauses, so three retries go without a pause.
TEST(BatchDBRetry, DeadlockOnEveryAttempt) {
  DB_ENV* pEnv = nullptr;
  ASSERT_EQ(db_env_create(&pEnv, 0), 0);
  pEnv->set_errcall(pEnv, CaptureError);
  g_aErrors.clear();
  g_nPauses = 0;
  auto pSaved = kadubatch::DBRetryPause;
  kadubatch::DBRetryPause = CountPause;
  int nCalls = 0;
  const int nRC = kadubatch::DBRetry(pEnv, [&] {
    ++nCalls;
    return DB_LOCK_DEADLOCK;
  });
  // The hook is restored before any check, so a failing check cannot leave CountPause in place for
  // later tests.
  kadubatch::DBRetryPause = pSaved;
  pEnv->close(pEnv, 0);
  EXPECT_EQ(nRC, DB_LOCK_DEADLOCK);
  EXPECT_EQ(nCalls, 100);
  EXPECT_EQ(g_nPauses, 96);
  ASSERT_EQ(g_aErrors.size(), 99u);
  EXPECT_EQ(g_aErrors.front(), "Retrying after deadlock. Iteration=1");
  EXPECT_EQ(g_aErrors.back(), "Retrying after deadlock. Iteration=99");
}

TEST(BatchDBRetry, OtherResultsStopAtOnce) {
  // DBDLCheck gives 0, meaning stop, for success and for every other error, DB_LOCK_NOTGRANTED
  // included; only a deadlock is retried.
  for (int nRC : {0, DB_NOTFOUND, DB_LOCK_NOTGRANTED, EINVAL}) EXPECT_EQ(kadubatch::DBDLCheck(nullptr, nRC, 1), 0);
  int nCalls = 0;
  // The lambda deadlocks on calls 1 and 2 and succeeds on call 3, so DBRetry returns 0 after three
  // calls.
  EXPECT_EQ(kadubatch::DBRetry(nullptr, [&] { return ++nCalls < 3 ? DB_LOCK_DEADLOCK : 0; }), 0);
  EXPECT_EQ(nCalls, 3);
}

TEST(BatchDBOpen, OpensAndClosesTheRows) {
  Home oHome({"KADU10.user", "KADU10.emailspool"});
  FakeBatch oBatch;
  DBITEMS aItems[] = {Row("KADU10.user", "User Database"), Row("KADU10.emailspool", "Email Spool Database")};
  // DBOpen stores each row's handle in pDB and returns the environment, which DBClose later needs
  // along with the same rows.
  DB_ENV* pEnv = kadubatch::DBOpen(oBatch.get(), oHome.Path(), aItems, 2, DB_THREAD);
  ASSERT_NE(pEnv, nullptr);
  EXPECT_NE(aItems[0].pDB, nullptr);
  EXPECT_NE(aItems[1].pDB, nullptr);
  // db_strerror(0) is the success text, which each status line ends with.
  const std::string sOK = db_strerror(0);
  EXPECT_TRUE(Printed(oBatch, QELBATCH_PRINT_INFO, "Database Environment Open Status: " + sOK));
  EXPECT_TRUE(Printed(oBatch, QELBATCH_PRINT_INFO,
                      "Database(Email Spool Database) File(KADU10.emailspool) Open Status: " + sOK));
  kadubatch::DBClose(oBatch.get(), pEnv, aItems, 2);
  // DBClose sets each row's pDB back to null.
  EXPECT_EQ(aItems[0].pDB, nullptr);
}

TEST(BatchDBOpen, MissingSecondRowClosesEverything) {
  Home oHome({"KADU10.user"});
  FakeBatch oBatch;
  DBITEMS aItems[] = {Row("KADU10.user", "User Database"), Row("KADU10.emailspool", "Email Spool Database")};
  // The second file is missing, so DBOpen fails as a whole; the row it had already opened is
  // closed again and both handles stay null.
  EXPECT_EQ(kadubatch::DBOpen(oBatch.get(), oHome.Path(), aItems, 2, DB_THREAD), nullptr);
  EXPECT_EQ(aItems[0].pDB, nullptr);
  EXPECT_EQ(aItems[1].pDB, nullptr);
  EXPECT_FALSE(std::filesystem::exists(std::string(oHome.Path()) + "/KADU10.emailspool")) << "nothing is created";
  // the first row was closed: a new environment can remove the home's region
  DB_ENV* pEnv = nullptr;
  db_env_create(&pEnv, 0);
  EXPECT_EQ(pEnv->remove(pEnv, oHome.Path(), 0), 0);
}

TEST(BatchDBOpen, HomeWithoutEnvironmentIsRefused) {
  // An empty directory with no environment region in it.
  char s[] = "/tmp/kadu-batchdb-XXXXXX";
  const std::string sHome = mkdtemp(s);
  FakeBatch oBatch;
  DBITEMS aItems[] = {Row("KADU10.user", "User Database")};
  EXPECT_EQ(kadubatch::DBOpen(oBatch.get(), sHome.c_str(), aItems, 1, DB_THREAD), nullptr);
  EXPECT_TRUE(std::filesystem::is_empty(sHome)) << "nothing is touched";
  bool bStatus = false;
  for (const CapturedMessage& m : oBatch.messages())
    bStatus |= m.sText.rfind("Database Environment Open Status: ", 0) == 0 && m.sText.find(db_strerror(0)) == std::string::npos;
  EXPECT_TRUE(bStatus);
  std::filesystem::remove_all(sHome);
}

// Only the second attempt's write may survive: the first attempt puts "first" and then reports a
// deadlock, so DBRedo must abort that transaction and run the body again in a new one.
TEST(BatchDBRedo, DeadlockRedoesTheWholeTransaction) {
  Home oHome({"KADU10.user"});
  DBITEMS aItems[] = {Row("KADU10.user", "User Database")};
  DB_ENV* pEnv = kadubatch::DBOpen(nullptr, oHome.Path(), aItems, 1, DB_THREAD);
  ASSERT_NE(pEnv, nullptr);
  DB* pDB = aItems[0].pDB;
  int nAttempt = 0;
  const int nRC = kadubatch::DBRedo(pEnv, [&](DB_TXN* pTxn) {
    char sKey[] = "first";
    // "redo" is four characters and fits in the six bytes that "first" sized.
    if (++nAttempt == 2) std::strcpy(sKey, "redo");
    DBT oKey = {}, oData = {};
    oKey.data = sKey;
    // The size counts the terminating NUL, so the stored key and the later lookup key are the same
    // bytes.
    oKey.size = static_cast<uint32_t>(std::strlen(sKey) + 1);
    oData.data = sKey;
    oData.size = oKey.size;
    if (int n = pDB->put(pDB, pTxn, &oKey, &oData, 0); n != 0) return n;
    return nAttempt == 1 ? DB_LOCK_DEADLOCK : 0;
  });
  EXPECT_EQ(nRC, 0);
  EXPECT_EQ(nAttempt, 2);
  for (auto [psKey, nWant] : {std::pair{"first", DB_NOTFOUND}, std::pair{"redo", 0}}) {
    char sKey[8] = {};
    std::strcpy(sKey, psKey);
    DBT oKey = {}, oData = {};
    oKey.data = sKey;
    oKey.size = static_cast<uint32_t>(std::strlen(sKey) + 1);
    // With DB_DBT_MALLOC Berkeley DB allocates the returned data, which free releases; oData
    // starts zeroed, so its data is null when nothing is found.
    oData.flags = DB_DBT_MALLOC;
    EXPECT_EQ(pDB->get(pDB, nullptr, &oKey, &oData, 0), nWant) << psKey;
    free(oData.data);
  }
  kadubatch::DBClose(nullptr, pEnv, aItems, 1);
}

}  // namespace
