// The start as one road of results: the first area whose step fails ends
// the start at once, whatever the areas after it would do, and the areas
// opened so far end with it; the same home, mended, starts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "KADU10Core.h"
#include "harness/own_syslog.h"
#include "process/KADU10Server.h"
#include "server/db_home.h"

namespace {

class StartRoad : public ::testing::Test {
 protected:
  void SetUp() override { setenv("KADUADMINPASSWORD", "admin-start", 1); }
  void TearDown() override { unsetenv("KADUADMINPASSWORD"); }

  // KADU10Init as main runs it; a start that succeeded is stopped again.
  int Start() {
    p_ = std::make_unique<KADU10CORE_CONTROL>();
    KADU10Core_Reset(p_.get());
    p_->psHome = strdup(home_.path().c_str());
    p_->nFlags |= KADU10CORE_FLAG_NOREPLICATION;
    const int n = KADU10Init(p_.get());
    if (n == 1) KADU10Stop(p_.get());
    KADU10Term(p_.get());
    return n;
  }

  TempHome home_{"set_cachesize 0 16777216 1\n"};
  std::unique_ptr<KADU10CORE_CONTROL> p_;
};

// The stock area comes early; every area after it opens its files. An
// index that is not a database fails the stock area's form check, and the
// start ends there: no later area runs (their blocks keep no Term), the
// environment is closed, and no later success can make the start whole.
TEST_F(StartRoad, AnAreaThatFailsEndsTheStartThoughEveryAreaAfterItWouldOpen) {
  ASSERT_EQ(Start(), 1) << "a new home";
  std::ofstream(home_.File("KADU10.stock-id"), std::ios::trunc) << std::string(16384, 'Z');
  EXPECT_EQ(Start(), 0);
  EXPECT_NE(p_->oStock.term, nullptr) << "the stock area ran";
  EXPECT_EQ(p_->oZone.term, nullptr) << "an area after the failed one ran";
  EXPECT_EQ(p_->oUser.term, nullptr) << "an area after the failed one ran";
  EXPECT_EQ(p_->oDB.pEnv, nullptr) << "the environment was left open";
  EXPECT_TRUE(KADU10DBControl_ClosedCleanly(&p_->oDB));
  if (harness::OwnSyslog()) {
    const std::string sLines = harness::OwnSyslogLines();
    const size_t nAt = sLines.find("The database KADU10.stock-id: form check: Invalid argument");
    ASSERT_NE(nAt, std::string::npos) << sLines;
    const std::string sLine = sLines.substr(nAt, sLines.find('\n', nAt) - nAt);
    EXPECT_NE(sLine.find(": the server cannot start; remove that index file and start again: the start builds it "
                         "anew from its database"),
              std::string::npos)
        << sLine;
  }
  // As the line says: an index the start makes again from its database.
  std::filesystem::remove(home_.File("KADU10.stock-id"));
  EXPECT_EQ(Start(), 1);
}

// A stop asked before the start's first step after the environment opened
// ends it there with nothing left open: main says it was abandoned.
TEST_F(StartRoad, AStopAskedDuringTheStartEndsItAtTheNextStep) {
  ASSERT_EQ(Start(), 1) << "a new home";
  p_ = std::make_unique<KADU10CORE_CONTROL>();
  KADU10Core_Reset(p_.get());
  p_->psHome = strdup(home_.path().c_str());
  p_->nFlags |= KADU10CORE_FLAG_NOREPLICATION;
  __atomic_store_n(&p_->oTCPServer.bStopInitiated, 1u, __ATOMIC_SEQ_CST);
  EXPECT_EQ(KADU10Init(p_.get()), 0);
  EXPECT_EQ(p_->oJournal.term, nullptr) << "an area opened after the stop";
  EXPECT_EQ(p_->oDB.pEnv, nullptr) << "the environment was left open";
  EXPECT_EQ(KADU10Term(p_.get()), 1) << "not a clean stop";
  EXPECT_EQ(Start(), 1);
}

}  // namespace
