/*
 * Checks how QELServerArgs parses user:password@server:port text against the defaults given to
 * QELServerArgs_Init, and the line it prints through a batch. RecordPrint takes the place of the
 * batch print hook, so each printed message lands in gPrinted, which SetUp clears before every
 * test. Parse returns 1 on success and 0 on refusal, and each parse starts again from the
 * defaults.
 */
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "QEL/QELBatch.h"
#include "QEL/QELServerArgs.h"

namespace {

struct Printed {
  int nType;
  int nID;
  std::string sText;
};

std::vector<Printed> gPrinted;

// Stands in for the batch print hook. It formats the message, cut to 1023 characters, and keeps
// its type, ID and text in gPrinted for the tests to check.
int RecordPrint(QELBATCH_CONTROL*, int nType, int nID, const char* psFormat, ...) {
  va_list args;
  va_start(args, psFormat);
  char sText[1024];
  std::vsnprintf(sText, sizeof(sText), psFormat, args);
  va_end(args);
  gPrinted.push_back({nType, nID, sText});
  return 1;
}

class ServerArgs : public ::testing::Test {
 protected:
  // Runs before every test, clearing the record and giving parse fixed defaults that each table
  // row can be told apart from.
  void SetUp() override {
    gPrinted.clear();
    oBatch.print = RecordPrint;
    QELServerArgs_Init(&o, "duser", "dpass", "dserver", "dport");
  }
  QELSERVERARGS_CONTROL o;
  // Zero-initialised, so print is its only set member.
  QELBATCH_CONTROL oBatch{};
};

struct ParseCase {
  const char* psText;
  const char* psUser;
  const char* psPassword;
  const char* psServer;
  const char* psPort;
};

TEST_F(ServerArgs, ParseTable) {
  // A colon before the @ starts the password, which runs on to the @; without an @, everything
  // after the first colon is the port. Empty fields keep their defaults. After the @, a further
  // non-empty port replaces the last one, and a further @ replaces the server while keeping any
  // port already read.
  const ParseCase cases[] = {
      {"u:p@s:1", "u", "p", "s", "1"},
      {"u@s", "u", "dpass", "s", "dport"},
      {"s:1", "duser", "dpass", "s", "1"},
      {"s", "duser", "dpass", "s", "dport"},
      {"", "duser", "dpass", "dserver", "dport"},
      {"u:pa:ss@s:1", "u", "pa:ss", "s", "1"},  // password keeps its colons
      {"u::p@s", "u", ":p", "s", "dport"},      // colon right after the user's
      {"u:@s:1", "u", "dpass", "s", "1"},       // empty password keeps the default
      {"@s:1", "duser", "dpass", "s", "1"},
      {"u:p@", "u", "p", "dserver", "dport"},
      {"u:p@:1", "u", "p", "dserver", "1"},
      {":1", "duser", "dpass", "dserver", "1"},
      {"s:", "duser", "dpass", "s", "dport"},
      {":", "duser", "dpass", "dserver", "dport"},
      {"u:p@s:1:2", "u", "p", "s", "2"},       // a further port replaces the last
      {"u:p@s:1:", "u", "p", "s", "1"},        // an empty one does not
      {"u@s1@s2:9", "u", "dpass", "s2", "9"},  // a further @ starts a new server
      {"u@s1:8@s2", "u", "dpass", "s2", "8"},
      {"s:1:2", "duser", "dpass", "s", "1:2"},  // without @ the rest is the port
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.psText);
    ASSERT_EQ(o.parse(&o, c.psText, nullptr), 1);
    EXPECT_STREQ(o.psUser, c.psUser);
    EXPECT_STREQ(o.psPassword, c.psPassword);
    EXPECT_STREQ(o.psServer, c.psServer);
    EXPECT_STREQ(o.psPort, c.psPort);
    EXPECT_EQ(o.nFlags, 0);
  }
}

TEST_F(ServerArgs, NullTextKeepsDefaults) {
  EXPECT_EQ(o.parse(&o, nullptr, nullptr), 1);
  EXPECT_STREQ(o.psServer, "dserver");
  EXPECT_STREQ(o.psUser, "duser");
}

TEST_F(ServerArgs, EachParseStartsFromTheDefaults) {
  ASSERT_EQ(o.parse(&o, "first:secret@host1:1111", nullptr), 1);
  ASSERT_EQ(o.parse(&o, "host2", nullptr), 1);
  EXPECT_STREQ(o.psUser, "duser");
  EXPECT_STREQ(o.psPassword, "dpass");
  EXPECT_STREQ(o.psServer, "host2");
  EXPECT_STREQ(o.psPort, "dport");
}

TEST_F(ServerArgs, OverLongTextIsRefusedWithoutChange) {
  // 511 characters is the longest text accepted. 512 is refused with one error line and leaves
  // every field at its default.
  const std::string sLongest(511, 'h');
  ASSERT_EQ(o.parse(&o, sLongest.c_str(), nullptr), 1);
  EXPECT_EQ(o.psServer, sLongest);

  QELServerArgs_Init(&o, "duser", "dpass", "dserver", "dport");
  const std::string sTooLong = "u:p@" + std::string(508, 'h');  // 512 characters
  EXPECT_EQ(o.parse(&o, sTooLong.c_str(), &oBatch), 0);
  EXPECT_STREQ(o.psUser, "duser");
  EXPECT_STREQ(o.psPassword, "dpass");
  EXPECT_STREQ(o.psServer, "dserver");
  EXPECT_STREQ(o.psPort, "dport");
  ASSERT_EQ(gPrinted.size(), 1u);
  EXPECT_EQ(gPrinted[0].nType, QELBATCH_PRINT_ERROR);

  const std::string sHuge(100000, 'x');
  EXPECT_EQ(o.parse(&o, sHuge.c_str(), nullptr), 0);
  EXPECT_STREQ(o.psServer, "dserver");
}

// A password starting with '-' prints as ******, and nFlags 1 then stays set, so later plain
// passwords are masked too. Each parse with a batch prints one INFO line with ID 1.
TEST_F(ServerArgs, PrintMasksLiteralPassword) {
  ASSERT_EQ(o.parse(&o, "u:plain@s:1", &oBatch), 1);
  ASSERT_EQ(o.parse(&o, "u:-literal@s:1", &oBatch), 1);
  EXPECT_EQ(o.nFlags, 1);
  EXPECT_STREQ(o.psPassword, "-literal");
  ASSERT_EQ(o.parse(&o, "u:plain@s:1", &oBatch), 1);  // the flag stays set
  ASSERT_EQ(gPrinted.size(), 3u);
  for (const Printed& p : gPrinted) {
    EXPECT_EQ(p.nType, QELBATCH_PRINT_INFO);
    EXPECT_EQ(p.nID, 1);
  }
  EXPECT_EQ(gPrinted[0].sText, "Server Interpreted as: Server(s) Port(1) User(u) Password(plain)");
  EXPECT_EQ(gPrinted[1].sText, "Server Interpreted as: Server(s) Port(1) User(u) Password(******)");
  EXPECT_EQ(gPrinted[2].sText, "Server Interpreted as: Server(s) Port(1) User(u) Password(******)");
}

TEST_F(ServerArgs, LiteralDefaultPasswordIsMaskedToo) {
  QELServerArgs_Init(&o, "duser", "-dpass", "dserver", "dport");
  ASSERT_EQ(o.parse(&o, "s", &oBatch), 1);
  ASSERT_EQ(gPrinted.size(), 1u);
  EXPECT_EQ(gPrinted[0].sText, "Server Interpreted as: Server(s) Port(dport) User(duser) Password(******)");
}

}  // namespace
