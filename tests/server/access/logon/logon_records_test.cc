// The LOGIN journal record and the logon-failure notification, as the batch
// programs read them from the database files.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QEL/QELByteOrder.h"
#include "access/logon/KADU10LogonRecords.h"
#include "db/spool/KADU10EMail.h"
#include "db/spool/KADU10Journal.h"
#include "kadu10/KADU10MailSpool.h"
#include "server/db_home.h"

namespace {

// Every record of a database in key order: key bytes and data bytes.
std::vector<std::pair<std::string, std::string>> ReadAll(DB* pDB) {
  std::vector<std::pair<std::string, std::string>> o;
  DBC* pCursor = nullptr;
  // A null database or a failed cursor open yields an empty list.
  if (pDB == nullptr || pDB->cursor(pDB, nullptr, &pCursor, 0) != 0) return o;
  DBT oKey = {}, oData = {};
  // The key and data point into memory the database owns, so each record is copied into strings
  // before the next get.
  while (pCursor->get(pCursor, &oKey, &oData, DB_NEXT) == 0) {
    o.emplace_back(std::string(static_cast<char*>(oKey.data), oKey.size),
                   std::string(static_cast<char*>(oData.data), oData.size));
  }
  pCursor->close(pCursor);
  return o;
}

class LogonRecords : public testing::Test {
 protected:
  // The journal and e-mail spool controls open on the home's database; TearDown terminates them in
  // reverse order.
  void SetUp() override {
    ASSERT_EQ(oHome_.Open(), 1);
    ASSERT_EQ(KADU10JournalControl_Init(oHome_.core(), journal(), oHome_.db()), 1);
    ASSERT_EQ(KADU10EMailControl_Init(spool(), oHome_.db()), 1);
  }
  void TearDown() override {
    spool()->term(spool());
    journal()->term(journal());
  }
  KADU10JOURNAL_CONTROL* journal() { return &oHome_.core()->oJournal; }
  KADU10EMAIL_CONTROL* spool() { return &oHome_.core()->oEMail; }

  OpenHome oHome_;
};

}  // namespace

TEST_F(LogonRecords, LoginRecordByteForByte) {
  const KADUSESSIONID oSession{htole32(7), htole32(0x0102), htole32(3)};
  // The last field is stored as one byte, so -6 appears as 0xFA.
  const KADUPGMID oProgram{htole16(33), htole16(0), htole16(1), 1, -6};
  const std::string sFull(16, 'U');  // a full User-ID has no NUL
  const uint32_t tStart = static_cast<uint32_t>(time(nullptr));
  ASSERT_EQ(KADU10LogonJournal(journal(),
                               KADU10LogonJournalPayload(oSession, oProgram, sFull.c_str(), inet_addr("127.0.0.1"))),
            0);
  const auto oRecords = ReadAll(journal()->pJournal);
  ASSERT_EQ(oRecords.size(), 1u);
  const std::string& s = oRecords[0].second;
  // The record is a four-byte time, then a four-byte header and a 40-byte payload.
  ASSERT_EQ(s.size(), 8u + 40u);
  uint32_t tTime;
  std::memcpy(&tTime, s.data(), 4);
  // The time is only checked not to precede the test's start.
  EXPECT_GE(letoh32(tTime), tStart);
  // After the time: type and length, session, program, the 16-byte User-ID, then the address in
  // network order; 4 + 12 + 8 + 16 + 4 = 44 bytes.
  const uint8_t aExpected[44] = {2,   0,   40,  0,  // type LOGIN, payload length
                                 7,   0,   0,   0,   2,   1,   0,   0,    3,   0,   0,   0,  // session
                                 33,  0,   0,   0,   1,   0,   1,   0xFA,                    // program
                                 'U', 'U', 'U', 'U', 'U', 'U', 'U', 'U',  'U', 'U', 'U', 'U',
                                 'U', 'U', 'U', 'U', 127, 0,   0,   1};
  EXPECT_EQ(std::memcmp(s.data() + 4, aExpected, sizeof(aExpected)), 0);
}

TEST_F(LogonRecords, FailureNotificationUnderTheUserWhoTried) {
  // Reply codes 23 and 52 choose the two reason texts.
  ASSERT_EQ(KADU10LogonSpoolFailure(spool(), "jdoe", inet_addr("10.1.2.3"), 23), 1);
  ASSERT_EQ(KADU10LogonSpoolFailure(spool(), "ABCDEFGHIJKLMNOPQRST", inet_addr("10.1.2.4"), 52), 1);
  const auto oRecords = ReadAll(spool()->pSpool);
  ASSERT_EQ(oRecords.size(), 2u);
  // The key is the User-ID cut to 16 bytes, zero-padded when shorter; bytewise order puts "ABC…"
  // before "jdoe".
  EXPECT_EQ(oRecords[0].first, "ABCDEFGHIJKLMNOP");  // 16 bytes, no NUL
  EXPECT_EQ(oRecords[1].first, std::string("jdoe", 4) + std::string(12, '\0'));
  KADU10EMAILSPOOL o;
  ASSERT_EQ(oRecords[1].second.size(), sizeof(o));
  std::memcpy(&o, oRecords[1].second.data(), sizeof(o));
  // Type is stored little-endian; the text is "address;reason".
  EXPECT_EQ(letoh32(static_cast<uint32_t>(o.type)), 1u);
  EXPECT_STREQ(o.text, "10.1.2.3;Authorization failure");
  std::memcpy(&o, oRecords[0].second.data(), sizeof(o));
  EXPECT_STREQ(o.text, "10.1.2.4;Logon failed as access has been revoked. Administrator must now reset your account.");
}
