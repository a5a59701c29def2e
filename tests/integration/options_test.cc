// The options database through the real server: the start counter across
// restarts, the default port, the length check of the option requests, and
// a stored "Options" record that a start cannot read.
#include <db.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <map>
#include <memory>
#include <regex>
#include <sstream>

#include "integration/server_process.h"
#include "kadu10/KADU10Codes.h"
#include "libqel/tcp_test_support.h"

namespace {

using itest::ServerProcess;
using itest::TempHome;
using tcptest::Bytes;
using tcptest::Raw;
using tcptest::ReadReply;
using tcptest::Request;

// The records of KADU10.options as db5.3_dump prints them (hex, key line
// then data line).
std::map<std::string, Bytes> OptionRecords(const std::string& sHome) {
  const std::string sDump = sHome + "/options.dump";
  const std::string sCommand = "db5.3_dump -h '" + sHome + "' -f '" + sDump + "' KADU10.options >/dev/null 2>&1";
  std::map<std::string, Bytes> oRecords;
  if (std::system(sCommand.c_str()) != 0) return oRecords;
  std::istringstream oLines(itest::ReadFile(sDump));
  std::vector<Bytes> aLines;
  bool bData = false;
  for (std::string sLine; std::getline(oLines, sLine);) {
    if (sLine == "HEADER=END") bData = true;
    if (!bData || sLine.empty() || sLine[0] != ' ') continue;
    Bytes a;
    for (size_t i = 1; i + 1 < sLine.size(); i += 2)
      a.push_back(static_cast<uint8_t>(std::stoi(sLine.substr(i, 2), nullptr, 16)));
    aLines.push_back(a);
  }
  for (size_t i = 0; i + 1 < aLines.size(); i += 2)
    oRecords[std::string(aLines[i].begin(), aLines[i].end())] = aLines[i + 1];
  return oRecords;
}

uint32_t Word(const Bytes& a) {
  return a.size() == 4 ? uint32_t{a[0]} | (uint32_t{a[1]} << 8) | (uint32_t{a[2]} << 16) | (uint32_t{a[3]} << 24)
                       : 0xFFFFFFFF;
}

// Replaces one record of KADU10.options while no server runs.
bool StoreOption(const std::string& sHome, const std::string& sName, const Bytes& aValue) {
  DB_ENV* pEnv = nullptr;
  if (db_env_create(&pEnv, 0) != 0) return false;
  std::unique_ptr<DB_ENV, void (*)(DB_ENV*)> oEnv(pEnv, [](DB_ENV* p) { p->close(p, 0); });
  if (pEnv->open(pEnv, sHome.c_str(), DB_CREATE | DB_INIT_LOCK | DB_INIT_LOG | DB_INIT_MPOOL | DB_INIT_TXN, 0) != 0)
    return false;
  DB* pDB = nullptr;
  if (db_create(&pDB, pEnv, 0) != 0) return false;
  std::unique_ptr<DB, void (*)(DB*)> oDB(pDB, [](DB* p) { p->close(p, 0); });
  if (pDB->open(pDB, nullptr, "KADU10.options", nullptr, DB_BTREE, DB_AUTO_COMMIT, 0) != 0) return false;
  DBT oKey{};
  oKey.data = const_cast<char*>(sName.data());
  oKey.size = static_cast<uint32_t>(sName.size());
  DBT oData{};
  oData.data = const_cast<uint8_t*>(aValue.data());
  oData.size = static_cast<uint32_t>(aValue.size());
  return pDB->put(pDB, nullptr, &oKey, &oData, DB_AUTO_COMMIT) == 0;
}

class OptionServer : public ::testing::Test {
 protected:
  // Starts on a free port (tried again on another when the port was taken
  // before the server bound it); false when the server ended instead.
  bool Start() {
    for (int nAttempt = 0; nAttempt < 3; ++nAttempt) {
      nPort_ = itest::FreePort();
      p_ = std::make_unique<ServerProcess>(
          oHome_.Path(), std::vector<std::string>{"-h", oHome_.Home(), "-p", std::to_string(nPort_), "-X"});
      if (p_->WaitListening(nPort_)) return true;
      if (p_->Err().find("Server failed to to bind to socket") == std::string::npos) return false;
      p_->Wait();
    }
    return false;
  }
  void Stop() {
    ASSERT_TRUE(p_->Terminate());
    EXPECT_TRUE(p_->ExitedWith(0)) << p_->Status();
  }
  void TearDown() override {
    if (p_ && !p_->Ended()) {
      EXPECT_TRUE(p_->Terminate());
    }
  }
  tcptest::Reply Call(Raw& o, uint8_t nCode, const Bytes& aArg = {}) {
    EXPECT_TRUE(o.Send(Request(nCode, 3, 0x6000, aArg)));
    return ReadReply(o);
  }

  TempHome oHome_;
  uint16_t nPort_ = 0;
  std::unique_ptr<ServerProcess> p_;
};

}  // namespace

TEST_F(OptionServer, AFreshHomeCountsOneStartAndARestartTwo) {
  ASSERT_TRUE(Start()) << p_->Out() << p_->Err();
  EXPECT_TRUE(p_->WaitLog("Unable to find a run-time options so will set defaults"));
  EXPECT_TRUE(p_->WaitLog("Program Options are now established"));
  ASSERT_NO_FATAL_FAILURE(Stop());
  auto oRecords = OptionRecords(oHome_.Home());
  EXPECT_EQ(Word(oRecords["SessionID"]), 1u);
  EXPECT_EQ(oRecords["SessionTime"].size(), 4u);
  ASSERT_EQ(oRecords["Options"].size(), 1088u);
  EXPECT_EQ(oRecords["Options"][36], '@');
  EXPECT_EQ(oRecords["Options"][37], '_');
  EXPECT_EQ(oRecords["Options"][38], 0);

  ASSERT_TRUE(Start()) << p_->Err();
  EXPECT_TRUE(p_->WaitLog("Run-Time Options Loaded OK"));
  EXPECT_TRUE(p_->WaitLog(" (2 times)")) << p_->Err();  // "Server last started: ..."
  ASSERT_NO_FATAL_FAILURE(Stop());
  EXPECT_EQ(Word(OptionRecords(oHome_.Home())["SessionID"]), 2u);
}

TEST_F(OptionServer, AWrongArgumentLengthAnswers14WithTheExpectedLength) {
  ASSERT_TRUE(Start()) << p_->Err();
  Raw o(nPort_);
  struct Case {
    uint8_t nCode;
    uint32_t nLength;
  };
  const Case aCases[] = {{KADU10_SRVREQ_PUTOPTIONS, 1088},
                         {KADU10_SRVREQ_PUTJOURNALLIST, 4852},
                         {KADU10_SRVREQ_PUTADGROUP, 20744},
                         {KADU10_SRVREQ_PUTATTRIBUTELIST, 16424},
                         {KADU10_SRVREQ_GETOPTIONS, 0}};
  for (const Case& c : aCases) {
    const tcptest::Reply r = Call(o, c.nCode, Bytes(c.nLength + 1, 0));
    EXPECT_EQ(r.oHead.rc, KADU10_SRVREP_INVALID_ARG_LENGTH) << int{c.nCode};
    EXPECT_EQ(r.oHead.misc, c.nLength) << int{c.nCode};
  }
  // The right length reaches the handler, which wants a logon.
  EXPECT_EQ(Call(o, KADU10_SRVREQ_GETOPTIONS).oHead.rc, KADU10_SRVREP_NOLOGON_DENIAL);
  EXPECT_EQ(Call(o, KADU10_SRVREQ_PUTADGROUP, Bytes(20744, 0)).oHead.rc, KADU10_SRVREP_NOLOGON_DENIAL);
}

TEST_F(OptionServer, WithoutPortArgumentOrServicesEntryItListensOn5000) {
  if (getservbyname("velmorand", "tcp") != nullptr) GTEST_SKIP() << "this host has a services entry for velmorand/tcp";
  {
    const int n = socket(AF_INET, SOCK_STREAM, 0);
    const int nOn = 1;
    setsockopt(n, SOL_SOCKET, SO_REUSEADDR, &nOn, sizeof(nOn));
    sockaddr_in oAddr{};
    oAddr.sin_family = AF_INET;
    oAddr.sin_port = htons(5000);
    const bool bFree = bind(n, reinterpret_cast<sockaddr*>(&oAddr), sizeof(oAddr)) == 0;
    close(n);
    if (!bFree) GTEST_SKIP() << "port 5000 is in use on this host";
  }
  p_ = std::make_unique<ServerProcess>(oHome_.Path(), std::vector<std::string>{"-h", oHome_.Home(), "-X"});
  ASSERT_TRUE(p_->WaitListening(5000)) << p_->Err();
  EXPECT_TRUE(p_->WaitLog("Using getservbyname() to establish server port (velmorand/tcp)"));
  EXPECT_TRUE(p_->WaitLog("No service entry available, using default of 5000"));
  EXPECT_TRUE(p_->WaitLog("OK, it's decieded we are going to use port 5000"));
  Raw o(5000);
  EXPECT_EQ(Call(o, KADU10_SRVREQ_PING).oHead.rc, KADU10_SRVREP_OK);
  ASSERT_NO_FATAL_FAILURE(Stop());
}

// A stored "Options" record that cannot be read (here: longer than the
// record) must not be replaced by defaults: the start fails and the record,
// the start counter and the start time stay as they were.
TEST_F(OptionServer, AStoredOptionsRecordSurvivesAStartThatCannotReadIt) {
  ASSERT_TRUE(Start()) << p_->Err();
  ASSERT_NO_FATAL_FAILURE(Stop());
  const Bytes aStored(2000, 'S');
  ASSERT_TRUE(StoreOption(oHome_.Home(), "Options", aStored));
  const auto oBefore = OptionRecords(oHome_.Home());
  ASSERT_EQ(oBefore.at("Options"), aStored);

  const std::string sPort = std::to_string(itest::FreePort());
  ServerProcess oFailing(oHome_.Path(), {"-h", oHome_.Home(), "-p", sPort, "-X"});
  ASSERT_TRUE(oFailing.Wait());
  EXPECT_TRUE(oFailing.ExitedWith(1)) << oFailing.Status();
  EXPECT_EQ(oFailing.Err().find("Server Starting TCP/IP Phase"), std::string::npos);
  EXPECT_TRUE(
      std::regex_search(oFailing.Err(), std::regex("Unable to read the run-time options \\(.*DB_BUFFER_SMALL.*\\), "
                                                   "server cannot start")))
      << oFailing.Err();
  EXPECT_NE(oFailing.Out().find("Error while initializing options subsystem. See syslog for details.\n"),
            std::string::npos)
      << oFailing.Out();
  EXPECT_EQ(oFailing.Err().find("Unable to find a run-time options"), std::string::npos);
  EXPECT_EQ(OptionRecords(oHome_.Home()), oBefore);
}
