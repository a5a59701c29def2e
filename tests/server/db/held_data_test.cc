// Whether the home held data when the environment opened.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "db/KADU10DBHome.h"
#include "server/db_home.h"

namespace {

TEST(HeldData, ANewHomeHoldsNoneAFileOrALogRecordMakesItHeld) {
  OpenHome oHome;
  ASSERT_EQ(oHome.Open(), 1);
  EXPECT_EQ(oHome.db()->bHeldData, 0) << "the environment's own first open";
  oHome.Close();
  // Until the home's files are all made, its first start is under way.
  ASSERT_EQ(oHome.Open(), 1);
  EXPECT_EQ(oHome.db()->bHeldData, 0) << "a first start cut short";
  ASSERT_EQ(KADU10HomeMaking_End(oHome.home().path().c_str()), 0);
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
