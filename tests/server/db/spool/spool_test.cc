// The mail spool: records under one User-ID in the order written, text
// bounds, and no writes where it must not write.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QEL/QELByteOrder.h"
#include "db/spool/KADU10EMail.h"
#include "kadu10/KADU10MailSpool.h"
#include "server/db_home.h"

namespace {

// Every record stored under one key, in the order the spool keeps them.
std::vector<KADU10EMAILSPOOL> ReadSpool(DB* pDB, const char (&sKey)[16]) {
  // Places the cursor on the key with DB_SET and steps with DB_NEXT_DUP, so the records come back
  // in stored order and the walk stops at the first record under another key.
  std::vector<KADU10EMAILSPOOL> oRecords;
  DBC* pCursor = nullptr;
  if (pDB->cursor(pDB, nullptr, &pCursor, 0) != 0) return oRecords;
  char sFound[16];
  // The cursor writes the found key back into its buffer, so a copy is used rather than the
  // caller's const array.
  std::memcpy(sFound, sKey, sizeof(sFound));
  KADU10EMAILSPOOL oRecord;
  DBT oKey = {}, oData = {};
  oKey.data = sFound;
  oKey.size = sizeof(sFound);
  oKey.ulen = sizeof(sFound);
  oKey.flags = DB_DBT_USERMEM;
  oData.data = &oRecord;
  oData.ulen = sizeof(oRecord);
  oData.flags = DB_DBT_USERMEM;
  for (int nResult = pCursor->get(pCursor, &oKey, &oData, DB_SET); nResult == 0;
       nResult = pCursor->get(pCursor, &oKey, &oData, DB_NEXT_DUP)) {
    // The data buffer is exactly one KADU10EMAILSPOOL. A stored record of any other size shows up
    // as a failure here.
    EXPECT_EQ(oData.size, sizeof(KADU10EMAILSPOOL));
    oRecords.push_back(oRecord);
  }
  pCursor->close(pCursor);
  return oRecords;
}

class SpoolTest : public testing::Test {
 protected:
  // Each test starts with an open spool handle; the read-only and failed-open tests replace it.
  void SetUp() override {
    ASSERT_EQ(oHome_.Open(), 1);
    ASSERT_EQ(KADU10EMailControl_Init(spool(), oHome_.db()), 1);
    ASSERT_NE(spool()->pSpool, nullptr);
  }
  // Runs even when a test has left pSpool null.
  void TearDown() override { spool()->term(spool()); }
  KADU10EMAIL_CONTROL* spool() { return &oHome_.core()->oEMail; }

  OpenHome oHome_;
};

TEST_F(SpoolTest, RecordsOfOneUserStayInOrder) {
  const uint32_t nStart = static_cast<uint32_t>(time(nullptr));
  EXPECT_EQ(spool()->spool(spool(), "jdoe", KADU10_EMAIL_LOGONFAILURE, "%s;%s", "10.0.0.1", "Unknown User-ID"), 1);
  // Each %.*s field is bounded by its precision, and the fields are joined with semicolons into
  // the record's text.
  EXPECT_EQ(spool()->spool(spool(), "brindlecot", KADU10_EMAIL_USERADDED, "%.*s;%.*s;%s;%.*s", 16, "newuser", 10,
                           "GROUP1", "Operator", 16, "admin"),
            1);
  EXPECT_EQ(spool()->spool(spool(), "jdoe", KADU10_EMAIL_LOGONFAILURE, "%s;%s", "10.0.0.2", "Authorization failure"),
            1);
  const char sKey[16] = "jdoe";
  const std::vector<KADU10EMAILSPOOL> oRecords = ReadSpool(spool()->pSpool, sKey);
  ASSERT_EQ(oRecords.size(), 2u);
  EXPECT_STREQ(oRecords[0].text, "10.0.0.1;Unknown User-ID");
  EXPECT_STREQ(oRecords[1].text, "10.0.0.2;Authorization failure");
  for (const KADU10EMAILSPOOL& r : oRecords) {
    // The type and time are stored little-endian; the logon-failure type reads back as 1.
    EXPECT_EQ(letoh32(static_cast<uint32_t>(r.type)), 1u);
    EXPECT_GE(letoh32(r.time), nStart);
    const size_t nText = strlen(r.text);
    for (size_t i = nText; i < sizeof(r.text); ++i) ASSERT_EQ(r.text[i], 0) << i;  // zero after the text
  }
  const char sAdmin[16] = "brindlecot";
  const std::vector<KADU10EMAILSPOOL> oAdmin = ReadSpool(spool()->pSpool, sAdmin);
  ASSERT_EQ(oAdmin.size(), 1u);
  EXPECT_STREQ(oAdmin[0].text, "newuser;GROUP1;Operator;admin");
  // Three records in all, two of them under one key.
  EXPECT_EQ(KADU10DBCount(spool()->pSpool), 3u);
}

TEST_F(SpoolTest, KeyIsSixteenBytesAndTextIsCut) {
  const std::string sLong(2000, 'z');
  // The 20-character User-ID is cut to its first 16 bytes, with no terminator in the key.
  EXPECT_EQ(spool()->spool(spool(), "ABCDEFGHIJKLMNOPQRST", KADU10_EMAIL_CONSIGNSTATUS, "%s", sLong.c_str()), 1);
  const char sKey[16] = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L', 'M', 'N', 'O', 'P'};
  const std::vector<KADU10EMAILSPOOL> oRecords = ReadSpool(spool()->pSpool, sKey);
  ASSERT_EQ(oRecords.size(), 1u);
  // The 2000-character text is cut to 1023 characters, leaving byte 1023 as the terminator.
  EXPECT_EQ(strnlen(oRecords[0].text, sizeof(oRecords[0].text)), 1023u);
  EXPECT_EQ(oRecords[0].text[1023], 0);
}

TEST_F(SpoolTest, ReadOnlySpoolsNothing) {
  KADU10DBClose(spool()->pSpool);
  oHome_.db()->nFlags |= KADU10DB_FLAG_READONLY;
  // The handle is reopened after the flag is set, so the spool sees a read-only database.
  spool()->pSpool = oHome_.db()->open(oHome_.db(), nullptr, KADU10DB_ROW_EMAILSPOOL);
  ASSERT_NE(spool()->pSpool, nullptr);
  // The call returns 0, and the count shows that nothing was stored.
  EXPECT_EQ(spool()->spool(spool(), "jdoe", KADU10_EMAIL_LOGONFAILURE, "%s;%s", "10.0.0.1", "x"), 0);
  EXPECT_EQ(KADU10DBCount(spool()->pSpool), 0u);
}

TEST_F(SpoolTest, FailedOpenSpoolsNothing) {
  KADU10DBClose(spool()->pSpool);
  spool()->pSpool = nullptr;
  // With no handle the call returns 0 and does not touch the database.
  EXPECT_EQ(spool()->spool(spool(), "jdoe", KADU10_EMAIL_LOGONFAILURE, "%s;%s", "10.0.0.1", "x"), 0);
}

}  // namespace
