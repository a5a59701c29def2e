// LOGON from outside: users seeded into a fresh home, the built KADU10 on a
// free loopback port, the project's TCP client, and the journal and mail
// spool files read back with db5.3_dump once the server has stopped.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "QEL/QELByteOrder.h"
#include "QEL/QELOTP.h"
#include "integration/logon_support.h"
#include "integration/server_process.h"
#include "kadu10/KADU10Codes.h"

namespace {

using Bytes = std::vector<uint8_t>;
using itest::Client;
using itest::kAdminPassword;
using itest::LogonRequest;
using itest::ReplyPtr;
using itest::Seeder;
using itest::ServerProcess;
using itest::TempHome;
using itest::User;

// db5.3_dump -p of one database: each record's key and data, as bytes.
std::vector<std::pair<Bytes, Bytes>> Dump(const std::string& sHome, const std::string& sFile) {
  // The dump file is written into the home itself, so each call overwrites the previous dump of
  // the same database.
  const std::string sOut = sHome + "/" + sFile + ".dump";
  const std::string sCommand = "db5.3_dump -h '" + sHome + "' -f '" + sOut + "' " + sFile + " >/dev/null 2>&1";
  std::vector<std::pair<Bytes, Bytes>> a;
  // A dump that fails (no such database, tool missing) yields an empty list rather than a failure,
  // so callers that expect records must check the size themselves.
  if (std::system(sCommand.c_str()) != 0) return a;
  std::istringstream oLines(itest::ReadFile(sOut));
  std::vector<Bytes> aLines;
  bool bData = false;
  bool bRecno = false;
  // Only lines after "HEADER=END" that begin with a space are record lines; each is one key or one
  // data item written as hex pairs after that space.
  for (std::string s; std::getline(oLines, s);) {
    // Recno and queue databases are dumped with no key lines, one data line per record, so the
    // pairing below must differ for them.
    if (s == "type=recno" || s == "type=queue") bRecno = true;
    if (s == "HEADER=END") bData = true;
    if (!bData || s.empty() || s[0] != ' ') continue;
    Bytes b;
    // Parsing starts at index 1 to skip the leading space; for example " 616e6e61" gives the four
    // bytes 0x61 0x6e 0x6e 0x61. The i + 1 bound drops an odd trailing character.
    for (size_t i = 1; i + 1 < s.size(); i += 2)
      b.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
    aLines.push_back(b);
  }
  // Every line is a data record here, given an empty key.
  if (bRecno) {
    for (Bytes& b : aLines) a.emplace_back(Bytes{}, b);
  } else {
    // Btree and hash lines alternate key then data; an odd last line has no partner and is
    // ignored.
    for (size_t i = 0; i + 1 < aLines.size(); i += 2) a.emplace_back(aLines[i], aLines[i + 1]);
  }
  return a;
}

class Logon : public ::testing::Test {
 protected:
  void SetUp() override {
    // The Seeder lives only inside SetUp, so its destructor closes the databases before any test
    // starts the server on the same home.
    Seeder o(oHome_.Home());
    ASSERT_TRUE(o.Open());
    // anna gets the inherit flag (seen again as KADULOGONSTAT_ALLOWINHERIT), group OPS and one
    // READ access entry.
    KADUUSER oAnna = User("anna@example.com", 0, KADUUSER_F2_INHERIT);
    std::memcpy(oAnna.groupID, "OPS", 3);
    oAnna.accesscount = 1;
    oAnna.access[0] = KADUACCESSENTRY{{'A', '*', 0, 0}, KADU_ACCESS_READ};
    ASSERT_NO_FATAL_FAILURE(o.AddUser("anna", oAnna, "secret"));
    ASSERT_NO_FATAL_FAILURE(o.AddGroup("OPS", {KADUACCESSENTRY{{'*', 0, 0, 0}, 15}}));
    // The revoked flag makes this user's logon answer ACCESS_REVOKED.
    ASSERT_NO_FATAL_FAILURE(o.AddUser("revoked", User("", KADUUSER_F0_REVOKED), "pw"));
    KADUUSER oFenced = User();
    for (KADUALLOWIP& a : oFenced.allow) a = {inet_addr("10.9.9.0"), inet_addr("255.255.255.0")};
    ASSERT_NO_FATAL_FAILURE(o.AddUser("fenced", oFenced, "pw"));
    ASSERT_NO_FATAL_FAILURE(o.AddUser("otpuser", User("", 0, KADUUSER_F2_OTP), "pw"));
    // The key of the confirmed one-time password is kept for the code that
    // TimeBasedCodeLogsOnAConfirmedUser computes.
    sOTPKey_ = o.ConfirmedOTP("otpuser");
  }
  void TearDown() override {
    // A test that already called Stop leaves nothing to end; otherwise the server is terminated
    // here, and a termination that fails still fails the test.
    if (p_ && !p_->Ended()) {
      EXPECT_TRUE(p_->Terminate());
    }
  }
  // aExtra carries extra server arguments, such as "-r" in
  // BlankPasswordOptionServesOneLoopbackLogon.
  void Start(std::vector<std::string> aExtra = {}) {
    bool bListening = false;
    p_ = itest::StartOnFreePort(oHome_, &nPort_, &bListening, aExtra);
    // FAIL returns only from Start, so callers wrap it in ASSERT_NO_FATAL_FAILURE to end the test;
    // the server's output and error streams explain the failed start.
    if (!bListening) FAIL() << "the server did not start\n" << p_->Out() << p_->Err();
  }
  // Tests that read databases with db5.3_dump call this first, so the dump sees what the server
  // wrote.
  void Stop() { ASSERT_TRUE(p_->Terminate()); }

  // Declared before p_, so the server process is destroyed before its home.
  TempHome oHome_;
  std::string sOTPKey_;
  uint16_t nPort_ = 0;
  std::unique_ptr<ServerProcess> p_;
};

// The spool records of one User-ID (the key is 16 bytes).
std::vector<std::string> SpoolTexts(const std::string& sHome, const std::string& sUserID) {
  std::vector<std::string> a;
  // The key is the User-ID padded with NULs to 16 bytes.
  Bytes aKey(16, 0);
  std::copy(sUserID.begin(), sUserID.end(), aKey.begin());
  for (const auto& [k, d] : Dump(sHome, "KADU10.emailspool")) {
    // Records of other users are skipped, and so is any data of under 9 bytes, since the text
    // starts at offset 8.
    if (k != aKey || d.size() < 9) continue;
    uint32_t nType;
    std::memcpy(&nType, d.data() + 4, 4);
    a.push_back(std::to_string(letoh32(nType)) + ":" + std::string(reinterpret_cast<const char*>(d.data() + 8)));
  }
  return a;
}

}  // namespace

TEST_F(Logon, ByUserIDByEmailAndInTheShortForm) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Client c(nPort_);
  ASSERT_TRUE(c.Connected());
  KADULOGONSTAT oStat{};
  // The server's error stream is printed with a failure, so its log explains a refusal.
  EXPECT_EQ(c.Logon(LogonRequest("anna", "secret"), &oStat), 0) << p_->Err();
  // Both values come back from the seeded user and the request: the inherit flag of anna and the
  // os value 1 that LogonRequest sets.
  EXPECT_EQ(oStat.bits17 & KADULOGONSTAT_ALLOWINHERIT, KADULOGONSTAT_ALLOWINHERIT);
  EXPECT_EQ(oStat.os, 1);

  // User-ID and encrypted password stay empty; the PASSWORDTEXT flag makes the server check the
  // clear password field, and the e-mail finds the user.
  KADULOGON oByEmail = LogonRequest("", "", "anna@example.com");
  oByEmail.flags = KADULOGON_FLAG_PASSWORDTEXT;
  std::memset(oByEmail.passwd, 0, sizeof(oByEmail.passwd));
  std::memcpy(oByEmail.password, "secret", 6);
  // A temporary client on a new connection, closed at the end of the statement.
  EXPECT_EQ(Client(nPort_).Logon(oByEmail), 0);
  // The e-mail logon must resolve to User-ID anna in the server's log.
  EXPECT_TRUE(p_->WaitLog("Logon OK: User-ID(anna) IP(127.0.0.1)"));
  EXPECT_TRUE(p_->WaitLog("Authenticating Program: Client(Velmorand Brindlecot) User(anna) OS(Linux)"));
  EXPECT_TRUE(p_->WaitLog("Permitting User(anna) Name(Test User)"));

  Client oShort(nPort_);
  // A 44-byte argument still logs on while 43 bytes answers INVALID_ARG_LENGTH, so 44 is the
  // shortest length the server accepts.
  EXPECT_EQ(oShort.Logon(LogonRequest("anna", "secret"), nullptr, 0, 44), 0);
  EXPECT_EQ(oShort.Logon(LogonRequest("anna", "secret"), nullptr, 0, 43), KADU10_SRVREP_INVALID_ARG_LENGTH);
}

TEST_F(Logon, RefusalsAndWhatTheyLeaveBehind) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Client c(nPort_);
  // All four refusals use one connection; a refused logon does not end it.
  EXPECT_EQ(c.Logon(LogonRequest("nobody", "x")), KADU10_SRVREP_USER_UNDEFINED);
  EXPECT_EQ(c.Logon(LogonRequest("anna", "wrong")), KADU10_SRVREP_AUTH_FAILED);
  EXPECT_EQ(c.Logon(LogonRequest("revoked", "pw")), KADU10_SRVREP_ACCESS_REVOKED);
  EXPECT_EQ(c.Logon(LogonRequest("fenced", "pw")), KADU10_SRVREP_IP_DISALLOWED);
  EXPECT_TRUE(p_->WaitLog("Logon failed: Unknown User-ID(nobody) IP(127.0.0.1)"));
  EXPECT_TRUE(p_->WaitLog("Logon failed: User-ID(anna) IP(127.0.0.1): Authorization failure"));
  // The spool is read only after the server has stopped.
  ASSERT_NO_FATAL_FAILURE(Stop());
  // An unknown User-ID leaves no spool record; each known user gets one of type 1 whose text
  // starts with the client address.
  EXPECT_TRUE(SpoolTexts(oHome_.Home(), "nobody").empty());
  EXPECT_EQ(SpoolTexts(oHome_.Home(), "anna"), std::vector<std::string>{"1:127.0.0.1;Authorization failure"});
  ASSERT_EQ(SpoolTexts(oHome_.Home(), "revoked").size(), 1u);
  EXPECT_EQ(SpoolTexts(oHome_.Home(), "revoked")[0].rfind("1:127.0.0.1;", 0), 0u);
  EXPECT_EQ(SpoolTexts(oHome_.Home(), "fenced").size(), 1u);
}

TEST_F(Logon, StatisticsDescribeThePreviousLogons) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Client c(nPort_);
  KADULOGONSTAT oFirst{};
  // Taken before the first logon, so the date of that logon, reported by the next one, can be
  // bounded below.
  const uint32_t tStart = static_cast<uint32_t>(time(nullptr));
  ASSERT_EQ(c.Logon(LogonRequest("anna", "secret"), &oFirst), 0);
  // The first logon on a fresh home reports no previous logon: ldate is 0 and no failures are
  // counted.
  EXPECT_EQ(oFirst.ldate, 0u);
  EXPECT_EQ(oFirst.bits16 & KADULOGONSTAT_FAILEDMASK, 0);
  // Three failed logons in between; the next good logon reports them in the FAILEDMASK bits, with
  // fdate at or after ldate.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(c.Logon(LogonRequest("anna", "wrong")), KADU10_SRVREP_AUTH_FAILED);
  KADULOGONSTAT oAfter{};
  ASSERT_EQ(c.Logon(LogonRequest("anna", "secret"), &oAfter), 0);
  EXPECT_EQ(oAfter.bits16 & KADULOGONSTAT_FAILEDMASK, 3);
  EXPECT_GE(letoh32(oAfter.ldate), tStart);
  EXPECT_GE(letoh32(oAfter.fdate), letoh32(oAfter.ldate));
  EXPECT_EQ(oAfter.lastip, inet_addr("127.0.0.1"));
  EXPECT_EQ(oAfter.failip, inet_addr("127.0.0.1"));
  // An ordinary user has neither privilege bit set.
  EXPECT_EQ(oAfter.bits16 & (KADULOGONSTAT_BRINDLECOT | KADULOGONSTAT_ADMINISTRATOR), 0);
}

TEST_F(Logon, LoginJournalRecordByteForByte) {
  ASSERT_NO_FATAL_FAILURE(Start());
  {
    Client c(nPort_);
    KADULOGON o = LogonRequest("anna", "secret");
    // Distinct values for function and utcoffset, so their bytes can be found at offsets 20..27 of
    // the journal record.
    o.program.function = htole16(7);
    o.program.utcoffset = 6;
    // The braces close the client before Stop, so the connection has ended before the server
    // stops.
    ASSERT_EQ(c.Logon(o), 0);
  }
  ASSERT_NO_FATAL_FAILURE(Stop());
  std::vector<Bytes> aLogins, aStarts;
  for (const auto& [k, d] : Dump(oHome_.Home(), "KADU10.journal")) {
    // Records are told apart by bytes 4..5: value 2 for the logon record, 5 for the server start.
    if (d.size() >= 12 && d[4] == 2 && d[5] == 0) aLogins.push_back(d);
    if (d.size() >= 12 && d[4] == 5 && d[5] == 0) aStarts.push_back(d);
  }
  ASSERT_EQ(aLogins.size(), 1u);
  ASSERT_EQ(aStarts.size(), 1u);
  const Bytes& a = aLogins[0];
  // The expectations below trace the record: bytes 6..7 hold 40, 8..11 the start counter shared
  // with the START record, 12..15 the connection number, 20..27 function 7, productID 1, os 1 and
  // utcoffset 6, 28..43 the User-ID padded to 16 bytes, and 44..47 the client address.
  ASSERT_EQ(a.size(), 48u);
  EXPECT_EQ(Bytes(a.begin() + 6, a.begin() + 8), (Bytes{40, 0}));
  EXPECT_EQ(Bytes(a.begin() + 8, a.begin() + 12), Bytes(aStarts[0].begin() + 8, aStarts[0].begin() + 12))
      << "the server-start counter of this run";
  EXPECT_EQ(Bytes(a.begin() + 12, a.begin() + 16), (Bytes{0, 0, 0, 0}));  // the first connection
  EXPECT_EQ(Bytes(a.begin() + 20, a.begin() + 28), (Bytes{7, 0, 0, 0, 1, 0, 1, 6}));
  Bytes aUser(16, 0);
  std::memcpy(aUser.data(), "anna", 4);
  EXPECT_EQ(Bytes(a.begin() + 28, a.begin() + 44), aUser);
  EXPECT_EQ(Bytes(a.begin() + 44, a.end()), (Bytes{127, 0, 0, 1}));
}

TEST_F(Logon, FailedSecondLogonLeavesTheSessionLoggedOff) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Client c(nPort_);
  ASSERT_EQ(c.Logon(LogonRequest("anna", "secret")), 0);
  // While logged on, INHERITACCESS and GETOPTIONS succeed and GETADGROUP is refused for lack of
  // privilege.
  EXPECT_EQ(c.Inherit("anna"), 0);
  EXPECT_EQ(c.Send(KADU10_SRVREQ_GETOPTIONS, nullptr, 0)->rc, KADU10_SRVREP_OK);
  EXPECT_EQ(c.Send(KADU10_SRVREQ_GETADGROUP, nullptr, 0)->rc, KADU10_SRVREP_SECURITY_VIOLATION) << "not privileged";
  // A failed logon on the same connection drops the earlier session: each request after it is
  // answered NOLOGON_DENIAL.
  EXPECT_EQ(c.Logon(LogonRequest("brindlecot", "wrong")), KADU10_SRVREP_AUTH_FAILED);
  EXPECT_EQ(c.Inherit("anna"), KADU10_SRVREP_NOLOGON_DENIAL);
  EXPECT_EQ(c.Send(KADU10_SRVREQ_GETOPTIONS, nullptr, 0)->rc, KADU10_SRVREP_NOLOGON_DENIAL);
  EXPECT_EQ(c.Send(KADU10_SRVREQ_LISTUSER, nullptr, 0)->rc, KADU10_SRVREP_NOLOGON_DENIAL);
}

TEST_F(Logon, BlankPasswordOptionServesOneLoopbackLogon) {
  ASSERT_NO_FATAL_FAILURE(Start({"-r"}));
  KADULOGONSTAT oStat{};
  Client oAdmin(nPort_);
  // With "-r" the administrator logs on from loopback with an empty password, and the stat item
  // carries the BRINDLECOT bit.
  EXPECT_EQ(oAdmin.Logon(LogonRequest("brindlecot", ""), &oStat), 0);
  EXPECT_EQ(oStat.bits16 & KADULOGONSTAT_BRINDLECOT, KADULOGONSTAT_BRINDLECOT);
  // Access bit 64 passes validation only for a privileged session.
  const uint8_t nRC = oAdmin.Send(KADU10_SRVREQ_GETADGROUP, nullptr, 0)->rc;
  // The request need only pass the privilege and logon checks; its own result code is not pinned.
  EXPECT_NE(nRC, KADU10_SRVREP_SECURITY_VIOLATION);
  EXPECT_NE(nRC, KADU10_SRVREP_NOLOGON_DENIAL);
  // The blank password serves one logon only: a second blank attempt and a wrong one fail, while
  // the password the Seeder set through KADUADMINPASSWORD still logs on.
  EXPECT_EQ(Client(nPort_).Logon(LogonRequest("brindlecot", "")), KADU10_SRVREP_AUTH_FAILED);
  EXPECT_EQ(Client(nPort_).Logon(LogonRequest("brindlecot", "wrong")), KADU10_SRVREP_AUTH_FAILED);
  EXPECT_EQ(Client(nPort_).Logon(LogonRequest("brindlecot", kAdminPassword)), 0);
}

TEST_F(Logon, TimeBasedCodeLogsOnAConfirmedUser) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // Without a code in optargs the correct password alone is refused.
  EXPECT_EQ(Client(nPort_).Logon(LogonRequest("otpuser", "pw")), KADU10_SRVREP_AUTH_FAILED) << "code required";
  // Away from the end of a 30-second step, so that the server sees the same one.
  while (time(nullptr) % 30 > 27) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The copy keeps sOTPKey_ intact; a length of 0 or less from decode_b32key fails the test.
  std::string sKey = sOTPKey_;
  uint8_t* pKey = reinterpret_cast<uint8_t*>(sKey.data());
  const int nBytes = decode_b32key(&pKey, sKey.size());
  ASSERT_GT(nBytes, 0);
  // The counter is the number of 30-second steps since the epoch, so at time 90 it is 3; the
  // 6-digit code travels in optargs through Logon's nOTP.
  const uint32_t nCode = TOTP(pKey, static_cast<size_t>(nBytes), static_cast<uint64_t>(time(nullptr) / 30), 6);
  EXPECT_EQ(Client(nPort_).Logon(LogonRequest("otpuser", "pw"), nullptr, nCode), 0);
}

TEST_F(Logon, HeartbeatWithinSecondsOfStart) {
  // Taken before Start, so the first heartbeat, 10 seconds after start, is at least tStart + 9
  // with a second of slack.
  const uint32_t tStart = static_cast<uint32_t>(time(nullptr));
  ASSERT_NO_FATAL_FAILURE(Start());
  // The first heartbeat comes 10 seconds after start; the dump joins the
  // running server's environment.
  std::vector<std::pair<Bytes, Bytes>> aBeats;
  // The predicate is polled until it returns true or 20 seconds pass.
  EXPECT_TRUE(itest::WaitFor(
      [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));  // one dump process at a time, not a storm
        aBeats = Dump(oHome_.Home(), "KADU10.heartbeat");
        return !aBeats.empty();
      },
      std::chrono::seconds(20)));
  ASSERT_FALSE(aBeats.empty());
  uint32_t tBeat;
  // The heartbeat data begins with a 4-byte little-endian time, which must fall between tStart + 9
  // and now.
  std::memcpy(&tBeat, aBeats.front().second.data(), 4);
  EXPECT_GE(letoh32(tBeat), tStart + 9);
  EXPECT_LE(letoh32(tBeat), static_cast<uint32_t>(time(nullptr)));
}
