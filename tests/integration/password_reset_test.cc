// KADU10PasswordResetDB on a home made by the real server, with the server
// stopped and running: the record byte for byte (Debian's db5.3_dump), the
// logon that follows, the refusals, the prompt on a pseudo-terminal and a
// record held by another transaction.
#include <db.h>
#include <pty.h>
#include <poll.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "integration/batch_process.h"
#include "integration/logon_support.h"
#include "kadu10/KADUPasswordRecord.h"

namespace {

using itest::BatchProcess;
using itest::TempHome;

constexpr char kUser[] = "resetme";

// Reads each pair of hex digits as one byte and drops an odd last digit; for example "0a1F" gives
// {0x0A, 0x1F}. std::stoi throws if a pair is not hex.
std::vector<uint8_t> Hex(const std::string& s) {
  std::vector<uint8_t> a;
  for (size_t n = 0; n + 1 < s.size(); n += 2) a.push_back(static_cast<uint8_t>(std::stoi(s.substr(n, 2), nullptr, 16)));
  return a;
}

// The stored password record of a User-ID, read with db5.3_dump.
std::vector<uint8_t> DumpRecord(const std::string& sHome, const char* psUserID) {
  // Without -p, db5.3_dump writes its header, then "HEADER=END", then key and data lines in turn,
  // each as hex after a leading space; only those lines are kept. stderr is dropped, so a failed
  // dump just yields no lines.
  const std::string sCommand = "db5.3_dump -h '" + sHome + "' KADU10.password 2>/dev/null";
  FILE* p = popen(sCommand.c_str(), "r");
  if (p == nullptr) return {};
  std::vector<std::string> aLines;
  char sLine[4096];
  bool bData = false;
  while (std::fgets(sLine, sizeof(sLine), p) != nullptr) {
    std::string s(sLine);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    if (s == "HEADER=END") bData = true;
    else if (bData && !s.empty() && s[0] == ' ') aLines.push_back(s.substr(1));
  }
  pclose(p);
  // Keys are stored as the User-ID padded with zeros to KADUUSER_IDSIZE, so the lookup key is
  // built the same way and compared whole.
  std::vector<uint8_t> aKey(KADUUSER_IDSIZE, 0);
  std::memcpy(aKey.data(), psUserID, strnlen(psUserID, aKey.size()));
  // The kept lines run key, data, key, data, so the pairs are taken from the start. The result is
  // empty when the user is absent or the dump failed, and the callers' size checks catch that.
  for (size_t n = 0; n + 1 < aLines.size(); n += 2)
    if (Hex(aLines[n]) == aKey) return Hex(aLines[n + 1]);
  return {};
}

class PasswordReset : public ::testing::Test {
 protected:
  // The first start only makes the home. The user is then seeded while the server is stopped. A
  // second start takes two bad logons so the record holds failures. Every test begins with the
  // server stopped again.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartServer());
    ASSERT_TRUE(pServer_->Terminate());
    {
      itest::Seeder o(oHome_.Home());
      ASSERT_TRUE(o.Open());
      ASSERT_NO_FATAL_FAILURE(o.AddUser(kUser, itest::User("reset@example.org"), "oldpw"));
    }
    // two failed logons from loopback leave their marks in the record
    ASSERT_NO_FATAL_FAILURE(StartServer());
    for (int n = 0; n < 2; ++n) {
      itest::Client c(nPort_);
      ASSERT_TRUE(c.Connected());
      EXPECT_NE(c.Logon(itest::LogonRequest(kUser, "wrong")), KADU10_SRVREP_OK);
    }
    ASSERT_TRUE(pServer_->Terminate());
  }
  void StartServer() {
    bool bListening = false;
    pServer_ = itest::StartOnFreePort(oHome_, &nPort_, &bListening);
    ASSERT_TRUE(bListening) << pServer_->Err();
  }
  // -h and the home come first, then the test's own arguments.
  BatchProcess Reset(const std::vector<std::string>& aArgs) {
    std::vector<std::string> a{"-h", oHome_.Home()};
    a.insert(a.end(), aArgs.begin(), aArgs.end());
    return BatchProcess(KADU10_RESET_BINARY, oHome_.Path(), a);
  }
  uint8_t Logon(const char* psPassword) {
    itest::Client c(nPort_);
    // 255 stands for "no connection" so that a failed connect never passes as a logon result.
    return c.Connected() ? c.Logon(itest::LogonRequest(kUser, psPassword)) : 255;
  }
  // Only the digest and the consecutive failures may change.
  void ExpectResetOf(const std::vector<uint8_t>& aBefore, const std::vector<uint8_t>& aAfter,
                     const unsigned char* pDigest) {
    ASSERT_EQ(aBefore.size(), sizeof(KADUPASSWORD));
    ASSERT_EQ(aAfter.size(), sizeof(KADUPASSWORD));
    // Byte layout as this test reads the record: 0–15 digest, 16–55 unchanged, 56–59 consecutive
    // failures (zeroed), 60 to the end unchanged.
    EXPECT_EQ(std::vector<uint8_t>(aAfter.begin(), aAfter.begin() + 16), std::vector<uint8_t>(pDigest, pDigest + 16));
    EXPECT_EQ(std::vector<uint8_t>(aAfter.begin() + 56, aAfter.begin() + 60), std::vector<uint8_t>(4, 0));
    EXPECT_EQ(std::vector<uint8_t>(aAfter.begin() + 16, aAfter.begin() + 56),
              std::vector<uint8_t>(aBefore.begin() + 16, aBefore.begin() + 56));
    EXPECT_EQ(std::vector<uint8_t>(aAfter.begin() + 60, aAfter.end()),
              std::vector<uint8_t>(aBefore.begin() + 60, aBefore.end()));
  }

  TempHome oHome_;
  uint16_t nPort_ = 0;
  std::unique_ptr<itest::ServerProcess> pServer_;
};

TEST_F(PasswordReset, StoppedServerThenLogonWithTheNewPassword) {
  const std::vector<uint8_t> aBefore = DumpRecord(oHome_.Home(), kUser);
  ASSERT_EQ(aBefore.size(), sizeof(KADUPASSWORD));
  // Byte 56 begins the consecutive failures, which the two bad logons in SetUp made non-zero.
  ASSERT_NE(aBefore[56], 0) << "the failed logons were counted";
  BatchProcess o = Reset({"-u", kUser, "-p", "new secret"});
  ASSERT_EQ(o.Result(), 0) << o.All();
  const std::string sLog = o.All();
  EXPECT_NE(sLog.find("User password updated OK"), std::string::npos);
  // The report shows the record before the reset: the two failures from SetUp, made over loopback.
  EXPECT_NE(sLog.find("       Total Failed: 2"), std::string::npos) << sLog;
  EXPECT_NE(sLog.find("     Last Failed IP: 127.0.0.1"), std::string::npos) << sLog;
  EXPECT_NE(sLog.find("(p) New Password=<VALUE HIDDEN>"), std::string::npos) << sLog;
  // Neither the given password nor any trace of it may appear anywhere in stdout or stderr.
  EXPECT_EQ(sLog.find("new secret"), std::string::npos) << "the password is never shown";
  ExpectResetOf(aBefore, DumpRecord(oHome_.Home(), kUser), KADUEncryptPassword("new secret"));

  // The server is started only after the offline reset, so the logons read the new record.
  ASSERT_NO_FATAL_FAILURE(StartServer());
  EXPECT_EQ(Logon("new secret"), KADU10_SRVREP_OK);
  EXPECT_NE(Logon("oldpw"), KADU10_SRVREP_OK);
}

TEST_F(PasswordReset, RunningServerTakesAGivenDigest) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const std::vector<uint8_t> aBefore = DumpRecord(oHome_.Home(), kUser);
  std::string sDigest;
  // Builds the 32 uppercase hex digits of the digest. A buffer of 3 holds two digits plus the
  // terminator. The stored digest must equal the hash of "digest pw", so a 32-digit hex value is
  // taken as the digest itself and not hashed again.
  for (int n = 0; n < 16; ++n) {
    char s[3];
    std::snprintf(s, sizeof(s), "%02X", KADUEncryptPassword("digest pw")[n]);
    sDigest += s;
  }
  BatchProcess o = Reset({"-u", kUser, "-p", sDigest});
  ASSERT_EQ(o.Result(), 0) << o.All();
  ExpectResetOf(aBefore, DumpRecord(oHome_.Home(), kUser), KADUEncryptPassword("digest pw"));
  EXPECT_EQ(Logon("digest pw"), KADU10_SRVREP_OK);
}

TEST_F(PasswordReset, RefusalsEndWithResultOne) {
  const std::vector<uint8_t> aBefore = DumpRecord(oHome_.Home(), kUser);
  struct Case {
    std::vector<std::string> aArgs;
    const char* psMessage;
  };
  // Each case lacks the user or the password, or names a user that does not exist.
  const std::vector<Case> aCases = {
      {{"-u", "nosuchuser", "-p", "x"}, "User Lookup failed: "},
      {{"-p", "x"}, "No user value specified"},
      {{"-u", kUser}, "No password value specified"},
  };
  for (const Case& c : aCases) {
    BatchProcess o = Reset(c.aArgs);
    EXPECT_EQ(o.Result(), 1) << c.psMessage;
    EXPECT_NE(o.All().find(c.psMessage), std::string::npos) << o.All();
  }
  // No refusal may have touched the record.
  EXPECT_EQ(DumpRecord(oHome_.Home(), kUser), aBefore);
}

// Reads the pseudo-terminal until the text has appeared n times (or time runs out).
bool ReadUntil(int nMaster, std::string* ps, const std::string& sText, int nTimes) {
  // A 20 s limit. The 50 ms poll lets the limit be checked even when nothing arrives. The count
  // searches again from at + 1, so overlapping matches count too.
  const auto tEnd = itest::Clock::now() + std::chrono::seconds(20);
  auto count = [&] {
    int n = 0;
    for (size_t at = ps->find(sText); at != std::string::npos; at = ps->find(sText, at + 1)) ++n;
    return n;
  };
  while (count() < nTimes && itest::Clock::now() < tEnd) {
    pollfd o{nMaster, POLLIN, 0};
    if (poll(&o, 1, 50) <= 0) continue;
    char s[512];
    const ssize_t n = read(nMaster, s, sizeof(s));
    // read returns 0 or an error once the child has closed its side of the terminal, which ends
    // the wait.
    if (n <= 0) break;
    ps->append(s, static_cast<size_t>(n));
  }
  return count() >= nTimes;
}

TEST_F(PasswordReset, InteractivePasswordIsNotEchoed) {
  int nMaster = -1;
  const std::string sHome = oHome_.Home();
  // forkpty gives the child the pseudo-terminal as its controlling terminal, so the program sees a
  // terminal and asks for the password.
  const pid_t nPID = forkpty(&nMaster, nullptr, nullptr, nullptr);
  ASSERT_GE(nPID, 0);
  if (nPID == 0) {
    execl(KADU10_RESET_BINARY, KADU10_RESET_BINARY, "-h", sHome.c_str(), "-u", kUser, "-i", nullptr);
    // Reached only if execl failed. _exit skips the clean-up of the copied test process.
    _exit(127);
  }
  std::string sSeen;
  const std::string sPrompt = "Please enter a value for Password (or EXIT): ";
  ASSERT_TRUE(ReadUntil(nMaster, &sSeen, sPrompt, 1)) << sSeen;
  ASSERT_EQ(write(nMaster, "\n", 1), 1);
  ASSERT_TRUE(ReadUntil(nMaster, &sSeen, sPrompt, 2)) << "an empty answer asks again: " << sSeen;
  // This answer must not be echoed back. The program then ends with result 1 and no password.
  ASSERT_EQ(write(nMaster, "exit\n", 5), 5);
  // The result is ignored; this only gathers output until the child is done.
  ReadUntil(nMaster, &sSeen, "Program ended", 1);
  int nStatus = 0;
  // WNOHANG lets WaitFor poll until the child is reaped, which also fills nStatus.
  ASSERT_TRUE(itest::WaitFor([&] { return waitpid(nPID, &nStatus, WNOHANG) == nPID; }));
  close(nMaster);
  EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 1);
  EXPECT_NE(sSeen.find("No password value specified"), std::string::npos) << sSeen;
  EXPECT_EQ(sSeen.find("exit"), std::string::npos) << "the answer was echoed: " << sSeen;
}

TEST_F(PasswordReset, HeldRecordIsRetriedThenReset) {
  DB_ENV* pEnv = nullptr;
  ASSERT_EQ(db_env_create(&pEnv, 0), 0);
  pEnv->set_flags(pEnv, DB_CDB_ALLDB, 1);
  // No DB_INIT_* or DB_CREATE flag is given, so the open joins the environment that the server's
  // home already holds, with its transactions.
  ASSERT_EQ(pEnv->open(pEnv, oHome_.Home().c_str(), DB_THREAD, 0), 0);
  DB* pDB = nullptr;
  db_create(&pDB, pEnv, 0);
  ASSERT_EQ(pDB->open(pDB, nullptr, "KADU10.password", nullptr, DB_UNKNOWN, DB_AUTO_COMMIT, 0), 0);
  DB_TXN* pTxn = nullptr;
  ASSERT_EQ(pEnv->txn_begin(pEnv, nullptr, &pTxn, 0), 0);
  char sKey[KADUUSER_IDSIZE] = {};
  std::memcpy(sKey, kUser, sizeof(kUser) - 1);
  KADUPASSWORD oRecord{};
  DBT oKey{}, oData{};
  oKey.data = sKey;
  oKey.size = sizeof(sKey);
  oData.data = &oRecord;
  oData.ulen = sizeof(oRecord);
  oData.flags = DB_DBT_USERMEM;
  // DB_RMW takes a write lock on the user's record, held until pTxn ends, so the reset's own
  // update of that record cannot get its lock.
  ASSERT_EQ(pDB->get(pDB, pTxn, &oKey, &oData, DB_RMW), 0);

  BatchProcess o = Reset({"-u", kUser, "-p", "after the wait"});
  // The lock is held until the reset has logged its fifth retry.
  const bool bRetried = itest::WaitFor([&] { return o.Out().find("Retrying after deadlock. Iteration=5") != std::string::npos; });
  // Aborting frees the record so a later retry can succeed. The handles are closed before the
  // reset's result is awaited.
  pTxn->abort(pTxn);
  pDB->close(pDB, 0);
  pEnv->close(pEnv, 0);
  EXPECT_TRUE(bRetried) << o.All();
  ASSERT_EQ(o.Result(), 0) << o.All();
  const std::vector<uint8_t> aAfter = DumpRecord(oHome_.Home(), kUser);
  ASSERT_EQ(aAfter.size(), sizeof(KADUPASSWORD));
  const unsigned char* pDigest = KADUEncryptPassword("after the wait");
  // Only the digest is checked here.
  EXPECT_EQ(std::vector<uint8_t>(aAfter.begin(), aAfter.begin() + 16), std::vector<uint8_t>(pDigest, pDigest + 16));
}

}  // namespace
