// The client request API against the built KADU10 on a free loopback port:
// logon in its forms, inheritance, the server identity, a password reset
// and the LOGIN journal record, a payload key that is malformed or not the
// server's, directly and through a CONNECT proxy.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "QEL/QELByteOrder.h"
#include "QEL/QELOTP.h"
#include "integration/logon_support.h"
#include "integration/server_process.h"
#include "kadu10/KADU10API.h"
#include "kadu10/KADU10Codes.h"
#include "libqel/fake_batch.h"
#include "libqel/tcp_proxy.h"

namespace {

using itest::Seeder;
using itest::ServerProcess;
using itest::TempHome;
using itest::User;

void SetEnv(const char* psName, const char* psValue) {
  if (psValue != nullptr)
    setenv(psName, psValue, 1);
  else
    unsetenv(psName);
}

bool Printed(const FakeBatch& o, const std::string& s) {
  for (const std::string& t : o.texts())
    if (t == s) return true;
  return false;
}

// Each case runs directly and once more through a one-tunnel proxy.
class ClientApi : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    {
      Seeder o(oHome_.Home());
      ASSERT_TRUE(o.Open());
      KADUUSER oAnna = User("anna@example.com", 0, KADUUSER_F2_INHERIT);
      std::memcpy(oAnna.groupID, "OPS", 3);
      ASSERT_NO_FATAL_FAILURE(o.AddUser("anna", oAnna, "secret"));
      ASSERT_NO_FATAL_FAILURE(o.AddGroup("OPS", {KADUACCESSENTRY{{'*', 0, 0, 0}, 15}}));
      ASSERT_NO_FATAL_FAILURE(o.AddUser("bert", User("bert@example.com"), "bertpw"));
      ASSERT_NO_FATAL_FAILURE(o.AddUser("otpuser", User("", 0, KADUUSER_F2_OTP), "pw"));
      sOTPKey_ = o.ConfirmedOTP("otpuser");
    }
    bool bListening = false;
    p_ = itest::StartOnFreePort(oHome_, &nPort_, &bListening);
    if (!bListening) FAIL() << "the server did not start\n" << p_->Out() << p_->Err();
    for (const char* ps : {"KADUSERVERPROXY", "KADUNOMD5", "KADUUSERINHERIT", "KADUAPILOGDIR", "KADUPAYLOADKEY"})
      unsetenv(ps);
  }
  void TearDown() override {
    for (const char* ps : {"KADUSERVERPROXY", "KADUNOMD5", "KADUUSERINHERIT", "KADUPAYLOADKEY"}) unsetenv(ps);
    if (p_ && !p_->Ended()) {
      EXPECT_TRUE(p_->Terminate());
    }
  }

  // Logs on with a fresh control, through a new proxy when the case says so;
  // the control is ended before the result returns.
  int Logon(const char* psUser, const char* psPassword, uint32_t nOTP = 0, FakeBatch* pBatch = nullptr,
            uint32_t nPGMID = 1, const std::function<void(KADU10API_CONTROL*)>& fThen = {}) {
    std::unique_ptr<tcptest::Proxy> pProxy;
    if (GetParam()) {
      pProxy = std::make_unique<tcptest::Proxy>("HTTP/1.1 200 Connection established\r\n\r\n", nPort_);
      SetEnv("KADUSERVERPROXY", ("127.0.0.1:" + std::to_string(pProxy->pListener->Port())).c_str());
    }
    FakeBatch oOwnBatch;
    if (pBatch == nullptr && GetParam()) pBatch = &oOwnBatch;  // the proxy is read only with a print target
    KADU10API_CONTROL* p = KADU10API_Init(nullptr);
    p->pBatch = pBatch != nullptr ? pBatch->get() : nullptr;
    p->nOTP = nOTP;
    int nRC = p->connect(p, "127.0.0.1", std::to_string(nPort_).c_str());
    if (nRC == 0) nRC = p->logon(p, psUser, psPassword, nPGMID, nullptr);
    if (nRC == 0 && fThen) fThen(p);
    p->term(p);
    unsetenv("KADUSERVERPROXY");
    if (pProxy) {
      pProxy->pListener.reset();  // the relay has ended
      EXPECT_NE(pProxy->sRequest.find("CONNECT 127.0.0.1:" + std::to_string(nPort_)), std::string::npos);
    }
    return nRC;
  }

  TempHome oHome_;
  std::string sOTPKey_;
  uint16_t nPort_ = 0;
  std::unique_ptr<ServerProcess> p_;
};

}  // namespace

TEST_P(ClientApi, LogonByUserIDEmailCodeAndPlainPassword) {
  EXPECT_EQ(Logon("anna", "secret"), 0);
  EXPECT_EQ(Logon("anna@example.com", "secret"), 0);
  EXPECT_EQ(Logon("anna", "wrong"), KADU10_SRVREP_AUTH_FAILED);
  EXPECT_EQ(Logon("otpuser", "pw"), KADU10_SRVREP_AUTH_FAILED) << "code required";
  while (time(nullptr) % 30 > 25) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::string sKey = sOTPKey_;
  uint8_t* pKey = reinterpret_cast<uint8_t*>(sKey.data());
  const int nBytes = decode_b32key(&pKey, sKey.size());
  ASSERT_GT(nBytes, 0);
  const uint32_t nCode = TOTP(pKey, static_cast<size_t>(nBytes), static_cast<uint64_t>(time(nullptr) / 30), 6);
  EXPECT_EQ(Logon("otpuser", "pw", nCode), 0);
  // The password as typed needs a print target to be read.
  SetEnv("KADUNOMD5", "1");
  FakeBatch oBatch;
  EXPECT_EQ(Logon("bert", "bertpw", 0, &oBatch), 0);
  EXPECT_TRUE(Printed(oBatch, "Logging on to Velmorand Server"));
  EXPECT_TRUE(Printed(oBatch, "Welcome to Server: "));
}

TEST_P(ClientApi, InheritanceAllowedAndRefused) {
  SetEnv("KADUUSERINHERIT", "bert");
  FakeBatch oBatch;
  EXPECT_EQ(Logon("anna", "secret", 0, &oBatch), 0);
  EXPECT_TRUE(Printed(oBatch, "This User has now inheritted the access of User-ID: bert"));
  FakeBatch oRefused;
  EXPECT_EQ(Logon("bert", "bertpw", 0, &oRefused), 0) << "a refused inheritance still logs on";
  EXPECT_TRUE(Printed(oRefused, "This user does not allow access inheretence"));
}

TEST_P(ClientApi, ServerIdentityPasswordResetAndLoginRecord) {
  int nReset = -1;
  std::string sVersion;
  EXPECT_EQ(Logon("anna", "secret", 0, nullptr, 7,
                  [&](KADU10API_CONTROL* p) {
                    ASSERT_NE(p->pServerDetails, nullptr);
                    sVersion.assign(p->pServerDetails->version, strnlen(p->pServerDetails->version, 100));
                    EXPECT_EQ(KADU10API_GetServerID(p), 1);
                    nReset = KADU10API_ResetPassword(p, "", "secret", "newsecret");
                  }),
            0);
  EXPECT_FALSE(sVersion.empty());
  EXPECT_EQ(nReset, 0);
  EXPECT_EQ(Logon("anna", "newsecret"), 0);
  EXPECT_EQ(Logon("anna", "secret"), KADU10_SRVREP_AUTH_FAILED);
  ASSERT_TRUE(p_->Terminate());
  // The LOGIN records (type 2) carry the program identity at 20: function
  // and productID both name the client program.
  const std::string sDump = oHome_.Path() + "/journal.dump";
  ASSERT_EQ(std::system(("db5.3_dump -h '" + oHome_.Home() + "' -f '" + sDump + "' KADU10.journal").c_str()), 0);
  std::istringstream oLines(itest::ReadFile(sDump));
  int nLogins = 0;
  for (std::string s; std::getline(oLines, s);) {
    if (s.size() < 2 * 48 + 1 || s[0] != ' ') continue;
    std::vector<uint8_t> a;
    for (size_t i = 1; i + 1 < s.size(); i += 2) a.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
    if (a.size() != 48 || a[4] != 2 || a[5] != 0) continue;
    ++nLogins;
    if (nLogins == 1) {
      EXPECT_EQ(std::vector<uint8_t>(a.begin() + 20, a.begin() + 26), (std::vector<uint8_t>{7, 0, 0, 0, 7, 0}));
    }
  }
  EXPECT_EQ(nLogins, 2) << "the two good logons";
}

// A malformed key would send requests plain and leave every encrypted reply
// unreadable: connect refuses before any socket is opened, and says why.
TEST_P(ClientApi, AMalformedPayloadKeyFailsConnectBeforeAnythingIsSent) {
  const std::string sHex(64, 'a');
  for (const std::string& sKey : {std::string("abc"), sHex.substr(1), sHex + "a", sHex.substr(1) + "g"}) {
    SCOPED_TRACE(sKey);
    SetEnv("KADUPAYLOADKEY", sKey.c_str());
    tcptest::Proxy oProxy("HTTP/1.1 200 Connection established\r\n\r\n", nPort_);
    const std::string sProxyPort = std::to_string(oProxy.pListener->Port());
    if (GetParam()) SetEnv("KADUSERVERPROXY", ("127.0.0.1:" + sProxyPort).c_str());
    FakeBatch oBatch;
    KADU10API_CONTROL* p = KADU10API_Init(nullptr);
    p->pBatch = oBatch.get();
    const std::string sPort = std::to_string(nPort_);
    EXPECT_EQ(p->connect(p, "127.0.0.1", sPort.c_str()), KADU10_SRVREP_API_CONNECT_FAILED);
    if (GetParam()) {
      EXPECT_EQ(p->connectviaproxy(p, "127.0.0.1", sPort.c_str(), "127.0.0.1", sProxyPort.c_str(), "", ""),
                KADU10_SRVREP_API_CONNECT_FAILED);
    }
    p->term(p);
    unsetenv("KADUSERVERPROXY");
    int nReasons = 0;
    for (const CapturedMessage& m : oBatch.messages())
      if (m.nType == QELBATCH_PRINT_ERROR && m.sText.find("KADUPAYLOADKEY must be exactly 64 hexadecimal digits") !=
                                                 std::string::npos)
        ++nReasons;
    EXPECT_EQ(nReasons, GetParam() ? 2 : 1);
    oProxy.pListener.reset();
    EXPECT_TRUE(oProxy.sRequest.empty()) << oProxy.sRequest;
  }
  // Without a print target the reason still reaches the terminal.
  testing::internal::CaptureStderr();
  KADU10API_CONTROL* p = KADU10API_Init(nullptr);
  EXPECT_EQ(p->connect(p, "127.0.0.1", std::to_string(nPort_).c_str()), KADU10_SRVREP_API_CONNECT_FAILED);
  p->term(p);
  const std::string sErr = testing::internal::GetCapturedStderr();
  EXPECT_NE(sErr.find("KADUPAYLOADKEY must be exactly 64 hexadecimal digits"), std::string::npos) << sErr;
  ASSERT_TRUE(p_->Terminate());
  EXPECT_EQ(p_->Err().find("Authenticating Program"), std::string::npos) << "a request reached the server";
}

// A well-formed key that is not the server's goes unnoticed until a payload
// crosses: the logon travels before any encryption and PING carries none,
// but a reply with data cannot be read.
TEST_P(ClientApi, AnotherWellFormedKeyLogsOnButCannotReadReplies) {
  SetEnv("KADUPAYLOADKEY", std::string(64, 'b').c_str());  // the server runs on the built-in key
  int nPing = -1, nIdentity = -1;
  EXPECT_EQ(Logon("anna", "secret", 0, nullptr, 1,
                  [&](KADU10API_CONTROL* p) {
                    KADU10REQ o{};
                    o.function = KADU10_SRVREQ_PING;
                    nPing = p->freereply(p->send(p, &o));
                    o = KADU10REQ{};
                    o.function = KADU10_SRVREQ_ID_SERVER;
                    nIdentity = p->freereply(p->send(p, &o));
                  }),
            0);
  EXPECT_EQ(nPing, 0);
  EXPECT_EQ(nIdentity, KADU10_SRVREP_RECEIVE_INCOMPLETE);
}

INSTANTIATE_TEST_SUITE_P(DirectAndThroughProxy, ClientApi, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& o) { return o.param ? "Proxy" : "Direct"; });
