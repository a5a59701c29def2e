// The built-in administrator survives DELETEUSER and restarts: were it
// deleted, the next start would make it again with the empty password (the
// first-start password variable is normally unset by then).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "integration/logon_support.h"
#include "integration/server_process.h"
#include "kadu10/KADU10Codes.h"

namespace {

using itest::Client;
using itest::LogonRequest;
using itest::ServerProcess;
using itest::TempHome;

constexpr char kFirstPassword[] = "first start secret";
constexpr char kRefusalLine[] = "aborting transaction on request from exit (Security does not allow this operation)";

class BuiltInAdmin : public ::testing::Test {
 protected:
  void TearDown() override {
    if (p_ && !p_->Ended()) {
      EXPECT_TRUE(p_->Terminate());
    }
  }
  void Start() {
    bool bListening = false;
    p_ = itest::StartOnFreePort(oHome_, &nPort_, &bListening);
    if (!bListening) FAIL() << "the server did not start\n" << p_->Out() << p_->Err();
  }
  void Stop() { ASSERT_TRUE(p_->Terminate()); }
  // Logs on as psUserID on a new connection, then asks to delete "brindlecot".
  uint8_t DeleteAdminAs(const char* psUserID, const char* psPassword) {
    Client c(nPort_);
    EXPECT_TRUE(c.Connected());
    EXPECT_EQ(c.Logon(LogonRequest(psUserID, psPassword)), 0) << psUserID;
    char sID[KADUUSER_IDSIZE] = "brindlecot";
    itest::ReplyPtr p = c.Send(KADU10_SRVREQ_DELETEUSER, sID, sizeof(sID));
    return p ? p->rc : 255;
  }
  uint8_t LogonCode(const char* psUserID, const char* psPassword) {
    Client c(nPort_);
    EXPECT_TRUE(c.Connected());
    return c.Logon(LogonRequest(psUserID, psPassword));
  }
  // Everything the server wrote: syslog copies and the database error channel.
  std::string Output() const { return p_->Out() + p_->Err() + itest::ReadFile(oHome_.Home() + "/$DB_Err.txt"); }

  TempHome oHome_;
  uint16_t nPort_ = 0;
  std::unique_ptr<ServerProcess> p_;
};

}  // namespace

TEST_F(BuiltInAdmin, NoOneDeletesItAndItKeepsItsPasswordAcrossRestarts) {
  // First start: the server creates "brindlecot" with the variable's password.
  setenv("KADUADMINPASSWORD", kFirstPassword, 1);
  Start();
  unsetenv("KADUADMINPASSWORD");
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(DeleteAdminAs("brindlecot", kFirstPassword), KADU10_SRVREP_SECURITY_VIOLATION);
  EXPECT_TRUE(itest::WaitFor([&] { return Output().find(kRefusalLine) != std::string::npos; })) << Output();
  ASSERT_NO_FATAL_FAILURE(Stop());

  {
    itest::Seeder o(oHome_.Home());
    ASSERT_TRUE(o.Open());
    KADUUSER oDeputy = itest::User();
    oDeputy.flags3 = KADUUSER_F3_PRIVILEGE;
    ASSERT_NO_FATAL_FAILURE(o.AddUser("deputy", oDeputy, "deputy pw"));
  }
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_EQ(DeleteAdminAs("deputy", "deputy pw"), KADU10_SRVREP_SECURITY_VIOLATION);
  ASSERT_NO_FATAL_FAILURE(Stop());

  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_EQ(LogonCode("brindlecot", ""), KADU10_SRVREP_AUTH_FAILED);
  EXPECT_EQ(LogonCode("brindlecot", kFirstPassword), 0);
  EXPECT_EQ(Output().find("No brindlecot user defined"), std::string::npos) << Output();
}
