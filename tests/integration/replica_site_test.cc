// A replication master and a read-only client site, two built KADU10
// processes with their own homes on the loopback: what is changed on the
// master arrives on the client, people log on to the client and read, and
// the client refuses every write without trying it.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "QEL/QELByteOrder.h"
#include "integration/logon_support.h"
#include "integration/server_process.h"
#include "kadu10/KADU10Codes.h"
#include "kadu10/KADULogonStat.h"
#include "kadu10/KADUOptions.h"
#include "kadu10/KADUServerInfo.h"
#include "kadu10/KADUUser.h"

namespace {

using itest::Client;
using itest::LogonRequest;
using itest::ReplyPtr;
using itest::ServerProcess;
using itest::TempHome;

constexpr char kAdmin[] = "brindlecot";
constexpr char kReader[] = "fresh";  // added on the master while the client runs
constexpr char kReaderPassword[] = "freshpw";
constexpr char kFilter[] = "R*";  // the options field the master changes
constexpr auto kStartLimit = std::chrono::seconds(60);
constexpr auto kArrivalLimit = std::chrono::seconds(30);

// A master's checkpoint otherwise waits 30 seconds for its clients' own,
// and the master takes one when it stops.
std::string SiteConfig(uint16_t nLocal, uint16_t nPeer, int nPriority) {
  return "set_cachesize 0 16777216 1\nrep_set_timeout DB_REP_CHECKPOINT_DELAY 0\nrepmgr_site 127.0.0.1 " +
         std::to_string(nLocal) + " db_local_site on\nrepmgr_site 127.0.0.1 " + std::to_string(nPeer) +
         " db_bootstrap_helper on\n" + "rep_set_priority " + std::to_string(nPriority) + "\n";
}

KADUUSEREx NewUser(const char* psUserID) {
  KADUUSEREx o{};
  std::memcpy(o.userID, psUserID, strnlen(psUserID, sizeof(o.userID)));
  o.user = itest::User();
  return o;
}

KADURESETPASSWORD Reset(const char* psUserID, const char* psPassword) {
  KADURESETPASSWORD o{};
  std::memcpy(o.userid, psUserID, strnlen(psUserID, sizeof(o.userid)));
  std::memcpy(o.newpassword, psPassword, strnlen(psPassword, sizeof(o.newpassword)));
  return o;
}

std::string FilterOf(const KADUOPTIONS& o) { return std::string(o.customerfilter, strnlen(o.customerfilter, 128)); }

// A logged-on session of one site.
class Session {
 public:
  Session(uint16_t nPort, const char* psUserID, const char* psPassword) : o_(nPort) {
    nLogon_ = o_.Logon(LogonRequest(psUserID, psPassword), &oStat_);
  }
  uint8_t Logon() const { return nLogon_; }
  const KADULOGONSTAT& Stat() const { return oStat_; }
  ReplyPtr Send(uint8_t nCode, const void* p = nullptr, size_t n = 0) { return o_.Send(nCode, p, n); }
  // The stored options; false when they cannot be read.
  bool Options(KADUOPTIONS* p) {
    ReplyPtr r = Send(KADU10_SRVREQ_GETOPTIONS);
    if (!r || r->rc != 0 || r->var.length != sizeof(*p)) return false;
    std::memcpy(p, r->var.address, sizeof(*p));
    return true;
  }
  uint8_t GetUser(const char* psUserID) {
    KADUUSEREx o = NewUser(psUserID);
    ReplyPtr r = Send(KADU10_SRVREQ_GETUSER, o.userID, sizeof(o.userID));
    return r ? r->rc : 255;
  }

 private:
  Client o_;
  KADULOGONSTAT oStat_{};
  uint8_t nLogon_ = 255;
};

class ReplicaSite : public ::testing::Test {
 protected:
  void SetUp() override {
    const uint16_t nMasterSite = itest::FreePort();
    const uint16_t nClientSite = itest::FreePort();
    nMasterPort_ = itest::FreePort();
    nClientPort_ = itest::FreePort();
    std::ofstream(oMaster_.Home() + "/DB_CONFIG", std::ios::trunc) << SiteConfig(nMasterSite, nClientSite, 50);
    std::ofstream(oClient_.Home() + "/DB_CONFIG", std::ios::trunc) << SiteConfig(nClientSite, nMasterSite, 0);
    pMaster_ = Start(oMaster_, nMasterPort_);
    ASSERT_TRUE(Listening(*pMaster_, nMasterPort_)) << pMaster_->Err();
    pClient_ = Start(oClient_, nClientPort_);
    ASSERT_TRUE(Listening(*pClient_, nClientPort_)) << pClient_->Err();
  }
  void TearDown() override {
    for (auto* p : {pClient_.get(), pMaster_.get()}) {
      if (p != nullptr && !p->Ended()) {
        EXPECT_TRUE(p->Terminate()) << p->Err().substr(p->Err().size() > 3000 ? p->Err().size() - 3000 : 0);
      }
    }
  }

  static std::unique_ptr<ServerProcess> Start(const TempHome& oHome, uint16_t nPort) {
    return std::make_unique<ServerProcess>(
        oHome.Path(), std::vector<std::string>{"-h", oHome.Home(), "-p", std::to_string(nPort)},
        std::vector<std::string>{"KADUSYSLOGSTDERR=1", std::string("KADUADMINPASSWORD=") + itest::kAdminPassword});
  }
  static bool Listening(ServerProcess& o, uint16_t nPort) {
    return itest::WaitFor([&] { return o.Ended() || itest::ListensOn(o.PID(), nPort); },
                          std::chrono::duration_cast<std::chrono::milliseconds>(kStartLimit)) &&
           !o.Ended();
  }
  std::string ClientErrorChannel() const { return itest::ReadFile(oClient_.Home() + "/$DB_Err.txt"); }

  // Polls the client until cond(session) holds, one new session a round.
  template <class Cond>
  bool ArrivesOnClient(Cond cond) {
    const auto tEnd = itest::Clock::now() + kArrivalLimit;
    for (;;) {
      Session s(nClientPort_, kAdmin, itest::kAdminPassword);
      if (s.Logon() == 0 && cond(s)) return true;
      if (itest::Clock::now() >= tEnd) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  }

  TempHome oMaster_;
  TempHome oClient_;
  uint16_t nMasterPort_ = 0;
  uint16_t nClientPort_ = 0;
  std::unique_ptr<ServerProcess> pMaster_;
  std::unique_ptr<ServerProcess> pClient_;
};

TEST_F(ReplicaSite, ClientServesReadsAndRefusesWrites) {
  // The master changes an options field and adds a user.
  {
    Session m(nMasterPort_, kAdmin, itest::kAdminPassword);
    ASSERT_EQ(m.Logon(), 0) << pMaster_->Err();
    EXPECT_EQ(m.Stat().bits17 & KADULOGONSTAT_READONLY, 0) << "the master is writable";
    KADUOPTIONS oOptions{};
    ASSERT_TRUE(m.Options(&oOptions));
    std::memcpy(oOptions.customerfilter, kFilter, sizeof(kFilter));
    ASSERT_EQ(m.Send(KADU10_SRVREQ_PUTOPTIONS, &oOptions, sizeof(oOptions))->rc, 0);
    const KADUUSEREx oFresh = NewUser(kReader);
    ASSERT_EQ(m.Send(KADU10_SRVREQ_ADDUSER, &oFresh, sizeof(oFresh))->rc, 0);
    const KADURESETPASSWORD oReset = Reset(kReader, kReaderPassword);
    ASSERT_EQ(m.Send(KADU10_SRVREQ_RESETPASSWORD, &oReset, sizeof(oReset))->rc, 0);
  }
  ASSERT_TRUE(ArrivesOnClient([this](Session& s) {
    KADUOPTIONS o{};
    return s.Options(&o) && FilterOf(o) == kFilter && s.GetUser(kReader) == 0 &&
           Session(nClientPort_, kReader, kReaderPassword).Logon() == 0;
  })) << pClient_->Err();

  // People log on to the client: the verdict comes from the stored record,
  // which the client never rewrites.
  Session oFirst(nClientPort_, kReader, kReaderPassword);
  ASSERT_EQ(oFirst.Logon(), 0) << pClient_->Err();
  EXPECT_EQ(oFirst.Stat().bits17 & KADULOGONSTAT_READONLY, KADULOGONSTAT_READONLY);
  KADUOPTIONS oSeen{};
  ASSERT_TRUE(oFirst.Options(&oSeen));
  EXPECT_EQ(FilterOf(oSeen), kFilter);
  EXPECT_EQ(Session(nClientPort_, kReader, "wrong").Logon(), KADU10_SRVREP_AUTH_FAILED);
  Session oSecond(nClientPort_, kReader, kReaderPassword);
  ASSERT_EQ(oSecond.Logon(), 0) << "the client keeps serving";
  EXPECT_EQ(oSecond.Stat().ldate, oFirst.Stat().ldate) << "no statistics are stored on the client";
  EXPECT_EQ(oSecond.Stat().fdate, oFirst.Stat().fdate);
  EXPECT_EQ(oSecond.Stat().bits16 & KADULOGONSTAT_FAILEDMASK, oFirst.Stat().bits16 & KADULOGONSTAT_FAILEDMASK)
      << "the failure is not counted towards the lock-out";

  // Writes are refused as failed writes, with the database's error.
  Session a(nClientPort_, kAdmin, itest::kAdminPassword);
  ASSERT_EQ(a.Logon(), 0);
  KADUOPTIONS oChanged = oSeen;
  std::memcpy(oChanged.customerfilter, "Z*", 3);
  ReplyPtr r = a.Send(KADU10_SRVREQ_PUTOPTIONS, &oChanged, sizeof(oChanged));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->rc, KADU10_SRVREP_DB_WRITE_FAILED);
  EXPECT_EQ(r->feedback, EACCES);
  const KADUUSEREx oOther = NewUser("other");
  r = a.Send(KADU10_SRVREQ_ADDUSER, &oOther, sizeof(oOther));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->rc, KADU10_SRVREP_DB_WRITE_FAILED);
  EXPECT_EQ(r->feedback, EACCES);
  const KADURESETPASSWORD oReset = Reset(kReader, "other");
  r = a.Send(KADU10_SRVREQ_RESETPASSWORD, &oReset, sizeof(oReset));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->rc, KADU10_SRVREP_DB_WRITE_FAILED);
  EXPECT_EQ(r->feedback, EACCES);
  EXPECT_EQ(Session(nClientPort_, kReader, kReaderPassword).Logon(), 0) << "the password stays";
  ASSERT_TRUE(a.Options(&oSeen));
  EXPECT_EQ(FilterOf(oSeen), kFilter) << "neither the stored nor the live options changed";
  EXPECT_EQ(a.GetUser("other"), KADU10_SRVREP_UNKNOWN_USERID);
  Session m(nMasterPort_, kAdmin, itest::kAdminPassword);
  ASSERT_EQ(m.Logon(), 0);
  EXPECT_EQ(m.GetUser("other"), KADU10_SRVREP_UNKNOWN_USERID);
  EXPECT_EQ(a.Send(KADU10_SRVREQ_PING)->rc, 0);

  ASSERT_TRUE(pClient_->Terminate());
  EXPECT_TRUE(pClient_->ExitedWith(0)) << pClient_->Status();
  const std::string sChannel = ClientErrorChannel();
  EXPECT_NE(sChannel.find("Server started in read-only mode"), std::string::npos);
  EXPECT_EQ(sChannel.find("dirty flag"), std::string::npos) << sChannel;
  EXPECT_EQ(sChannel.find("read-only database"), std::string::npos) << sChannel;
}

}  // namespace
