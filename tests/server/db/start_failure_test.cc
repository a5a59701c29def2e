// What the start's one rule reads: the first database that did not open or
// associate while the start ran, a deadlocked associate only until the same
// index associates, nothing once the server is ready; and whether the home
// held data when the environment opened.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "server/db_home.h"

namespace {

constexpr uint32_t kCustomerRow = 17;
constexpr uint32_t kUserEmailRow = 20;
constexpr uint32_t kStockIDRow = 16;

std::string Failure(KADU10DB_CONTROL* p) {
  const char* ps = KADU10DBControl_StartFailure(p);
  return ps != nullptr ? ps : "";
}

TEST(StartFailure, TheFirstFileThatDidNotOpenIsKeptWithBerkeleyDBsReason) {
  OpenHome oHome;
  ASSERT_EQ(oHome.Open(), 1);
  EXPECT_EQ(Failure(oHome.db()), "");
  std::ofstream(oHome.home().path() + "/KADU10.customer") << std::string(8192, 'Z');
  std::ofstream(oHome.home().path() + "/KADU10.zone") << std::string(8192, 'Z');
  EXPECT_EQ(oHome.db()->open(oHome.db(), nullptr, kCustomerRow), nullptr);
  const std::string s = Failure(oHome.db());
  EXPECT_EQ(s.rfind("KADU10.customer: Invalid argument (BDB", 0), 0u) << s;
  KADU10DBControl_NoteStartFailure(oHome.db(), "KADU10.zone", "later");
  EXPECT_EQ(Failure(oHome.db()), s);
}

TEST(StartFailure, ADeadlockedAssociateCountsUntilTheSameIndexAssociates) {
  OpenHome oHome;
  ASSERT_EQ(oHome.Open(), 1);
  KADU10DB_CONTROL* p = oHome.db();
  KADU10DBControl_NoteAssociate(p, "KADU10.user-email", kUserEmailRow, DB_LOCK_DEADLOCK);
  KADU10DBControl_NoteAssociate(p, "KADU10.stock-id", kStockIDRow, 0);
  KADU10DBControl_NoteAssociate(p, "KADU10.user-email", kUserEmailRow, 0);
  EXPECT_EQ(Failure(p), "");
  KADU10DBControl_NoteAssociate(p, "KADU10.stock-id", kStockIDRow, DB_LOCK_DEADLOCK);
  EXPECT_EQ(Failure(p), "KADU10.stock-id: associate: " + std::string(db_strerror(DB_LOCK_DEADLOCK)));
}

TEST(StartFailure, NothingIsNotedOnceTheServerIsReady) {
  OpenHome oHome;
  ASSERT_EQ(oHome.Open(), 1);
  KADU10DB_CONTROL* p = oHome.db();
  __atomic_fetch_or(&p->nFlags, KADU10DB_FLAG_READY, __ATOMIC_SEQ_CST);
  KADU10DBControl_NoteAssociate(p, "KADU10.stock-id", kStockIDRow, ENOMEM);
  KADU10DBControl_NoteStartFailure(p, "KADU10.zone", "Invalid argument");
  __atomic_fetch_and(&p->nFlags, static_cast<uint8_t>(~KADU10DB_FLAG_READY), __ATOMIC_SEQ_CST);
  EXPECT_EQ(Failure(p), "");
  KADU10DBControl_NoteAssociate(p, "KADU10.stock-id", kStockIDRow, ENOMEM);
  EXPECT_EQ(Failure(p), "KADU10.stock-id: associate: " + std::string(db_strerror(ENOMEM)));
}

TEST(HeldData, ANewHomeHoldsNoneAFileOrALogRecordMakesItHeld) {
  OpenHome oHome;
  ASSERT_EQ(oHome.Open(), 1);
  EXPECT_EQ(oHome.db()->bHeldData, 0) << "the environment's own first open";
  oHome.Close();
  ASSERT_EQ(oHome.Open(), 1);
  EXPECT_EQ(oHome.db()->bHeldData, 1) << "the heartbeat file";
  // Past the files' making, which recovery would redo otherwise.
  ASSERT_EQ(oHome.env()->txn_checkpoint(oHome.env(), 0, 0, DB_FORCE), 0);
  oHome.Close();
  // Every file of the table gone: the log still holds records.
  std::vector<std::filesystem::path> aFiles;
  for (const auto& o : std::filesystem::directory_iterator(oHome.home().path()))
    if (o.path().filename().string().rfind("KADU10.", 0) == 0 && o.path().filename() != "KADU10.lock")
      aFiles.push_back(o.path());
  for (const auto& o : aFiles) std::filesystem::remove(o);
  ASSERT_EQ(oHome.Open(), 1);
  EXPECT_EQ(oHome.db()->bHeldData, 1);
  EXPECT_EQ(oHome.db()->pHeartbeat, nullptr) << "a lost heartbeat file is not made anew";
}

}  // namespace
