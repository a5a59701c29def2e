// The reader's control in process: the routine table, the login database,
// the customer map and the progress message.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "batch/journal/KADU10JournalAPI.h"
#include "journal_home.h"

namespace {

// Every line passed to Capture, in order, each prefixed by its message type and a space. SetUp
// clears it.
std::vector<std::string> aLines;

// Formats the message into 512 bytes, cutting longer text, records it and returns 1.
int Capture(QELBATCH_CONTROL*, int nType, int, const char* psFormat, ...) {
  char s[512];
  va_list args;
  va_start(args, psFormat);
  std::vsnprintf(s, sizeof(s), psFormat, args);
  va_end(args);
  aLines.push_back(std::to_string(nType) + " " + s);
  return 1;
}

class JournalControl : public ::testing::Test {
 protected:
  void SetUp() override {
    aLines.clear();
    // make_unique value-initializes the batch control, so every member except print stays zero.
    oBatch_ = std::make_unique<QELBATCH_CONTROL>();
    oBatch_->print = Capture;
    p_ = std::make_unique<KADU10JOURNALAPI_CONTROL>();
    KADU10JournalAPI_Init(p_.get());
    // The batch pointer is set after Init, so Init does not overwrite it.
    p_->pBatch = oBatch_.get();
  }
  // Runs after every test, including those that never call open.
  void TearDown() override { p_->term(p_.get()); }
  bool Said(const std::string& sLine) const { return std::find(aLines.begin(), aLines.end(), sLine) != aLines.end(); }

  std::unique_ptr<QELBATCH_CONTROL> oBatch_;
  std::unique_ptr<KADU10JOURNALAPI_CONTROL> p_;
};

int One(KADU10JOURNALAPI_CONTROL*) { return 1; }
int Two(KADU10JOURNALAPI_CONTROL*) { return 2; }

TEST_F(JournalControl, RoutineTableIsSortedAndKeepsTheFirst) {
  // No session-database add routine exists until initsessiondb is called.
  EXPECT_EQ(p_->addsessiondb, nullptr);
  EXPECT_EQ(p_->registercallback(p_.get(), 9, One, 40), 1);
  EXPECT_EQ(p_->registercallback(p_.get(), KADU10JOURNALAPI_ANYTYPE, One, 0), 1);
  EXPECT_EQ(p_->registercallback(p_.get(), 0, One, 64), 1);
  // A second routine for type 9 is refused with 0, and the first (One, length 40) stays.
  EXPECT_EQ(p_->registercallback(p_.get(), 9, Two, 12), 0);
  // The table holds three entries sorted by type, with ANYTYPE after type 9.
  ASSERT_EQ(p_->nCallbacks, 3);
  EXPECT_EQ(p_->pCallbacks[0].nType, 0);
  EXPECT_EQ(p_->pCallbacks[1].nType, 9);
  EXPECT_EQ(p_->pCallbacks[1].exit, One);
  EXPECT_EQ(p_->pCallbacks[1].nItemLength, 40u);
  EXPECT_EQ(p_->pCallbacks[2].nType, KADU10JOURNALAPI_ANYTYPE);
}

TEST_F(JournalControl, ProgressMessage) {
  // tm_year 125 is 2025 and tm_mon 2 is March. Minutes and seconds stay 0 from
  // value-initialization.
  p_->oTimeProgress.tm_year = 125;
  p_->oTimeProgress.tm_mon = 2;
  p_->oTimeProgress.tm_mday = 1;
  p_->oTimeProgress.tm_hour = 10;
  p_->nDaysProcessed = 3;
  EXPECT_EQ(p_->progress(p_.get()), 1);
  EXPECT_TRUE(Said("2 Progress Point: 2025-03-01 10:00:00 (3 days processed)"));
}

// The session key is server, client and request count 1. A user id that fills the field is copied
// without a terminator.
KADU10STATLOGIN Login(uint32_t nServer, uint32_t nClient, const char* psUser, uint32_t nIP) {
  KADU10STATLOGIN o = {};
  o.session = {nServer, nClient, 1};
  o.program.productID = 7;
  std::memcpy(o.userid, psUser, strnlen(psUser, sizeof(o.userid)));
  o.ip = nIP;
  return o;
}

// LOGIN records without a routine of their own fill the login database.
TEST_F(JournalControl, LoginDatabaseFromTheWalk) {
  // The second user id is exactly sixteen characters, so it fills userid with no NUL. The check
  // below reads sizeof(userid) bytes for that reason.
  const KADU10STATLOGIN aLogins[] = {Login(4, 1, "anna", 0x0100007F), Login(4, 2, "a-sixteen-chars!", 0x0200007F)};
  jtest::JournalHome oHome;
  oHome.PutPayload(1700000000u, KADU10_STATTYPE_LOGIN, &aLogins[0], sizeof(KADU10STATLOGIN));
  oHome.PutPayload(1700000005u, KADU10_STATTYPE_LOGIN, &aLogins[1], sizeof(KADU10STATLOGIN));
  oHome.PutPayload(1700000006u, KADU10_STATTYPE_LOGIN, &aLogins[1], 20);  // too short to be taken
  oHome.Close();
  ASSERT_EQ(p_->open(p_.get(), oHome.path().c_str(), ""), 1);
  // Before initsessiondb, a lookup finds nothing and returns 0.
  EXPECT_EQ(p_->lookupsessiondb(p_.get(), &aLogins[0].session, nullptr), 0);  // no login database yet
  ASSERT_EQ(p_->initsessiondb(p_.get()), 0);
  ASSERT_EQ(p_->addsessiondb, KADUJournalAPI_AddSessionDB);
  // Only SNAP gets a routine, so the walk feeds the LOGIN records to the login database.
  ASSERT_EQ(p_->registercallback(p_.get(), KADU10_STATTYPE_SNAP, One, 0), 1);
  EXPECT_EQ(p_->read(p_.get(), nullptr, nullptr), KADU10JOURNALAPI_END);

  KADUUPDATEID oFound = {};
  const KADUSESSIONID oLater = {4, 2, 99};  // the request count is not part of the key
  ASSERT_EQ(p_->lookupsessiondb(p_.get(), &oLater, &oFound), 1);
  EXPECT_EQ(std::string(oFound.userid, sizeof(oFound.userid)), "a-sixteen-chars!");
  EXPECT_EQ(oFound.program.productID, 7);
  // The found time is the record's stamped second, with no microseconds.
  EXPECT_EQ(oFound.time.tv_sec, 1700000005u);
  EXPECT_EQ(oFound.time.tv_usec, 0u);
  EXPECT_EQ(oFound.ip, 0x0200007Fu);
  // The first login is found too. Its userid ends in zero bytes, so STREQ can read it.
  ASSERT_EQ(p_->lookupsessiondb(p_.get(), &aLogins[0].session, &oFound), 1);
  EXPECT_STREQ(oFound.userid, "anna");
  const KADUSESSIONID oOther = {5, 2, 1};
  // A different server number finds no entry.
  EXPECT_EQ(p_->lookupsessiondb(p_.get(), &oOther, &oFound), 0);
}

TEST_F(JournalControl, OpenWithACustomerMapAndWalkLogins) {
  jtest::JournalHome oHome;
  oHome.Put(jtest::At(2025, 3, 1), KADU10_STATTYPE_SNAP, 1);
  oHome.Close();
  probe::TempDir oDir;
  // The comment line is skipped, and a key is split from its value by "=" or a space. A null key
  // ends the table.
  probe::WriteFile(oDir.File("map"), "# customers\nC001=X001\nC002 X002\n");
  ASSERT_EQ(p_->open(p_.get(), oHome.path().c_str(), oDir.File("map").c_str()), 1);
  EXPECT_STREQ(p_->oCustomerMap[0].psKey, "C001");
  EXPECT_STREQ(p_->oCustomerMap[1].psValue, "X002");
  EXPECT_EQ(p_->oCustomerMap[2].psKey, nullptr);
  EXPECT_TRUE(Said(std::string("3 Journal Database Database Open Status: ") + db_strerror(0)));
  EXPECT_EQ(p_->read(p_.get(), nullptr, nullptr), KADU10JOURNALAPI_END);
  EXPECT_EQ(p_->nCount, 2u);  // the record and the read that found the end
  // After the walk, the end-of-file flag is set and pindex is released.
  EXPECT_EQ(p_->bEndOfFile, 1u);
  EXPECT_EQ(p_->pindex, nullptr);
}

}  // namespace
