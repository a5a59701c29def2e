// A replication master and a read-only client site, two built KADU10
// processes with their own homes on the loopback: what is changed on the
// master arrives on the client, people log on to the client and read, and
// the client refuses every write without trying it. A client waits aloud
// for an absent master, or for its own site that cannot be bound, says why
// and stops in order; a master stops in seconds. A
// stand-alone home as `make run` makes it lets its old log files go, and the
// README's backup and log-removal commands run on it as written.
#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "QEL/QELByteOrder.h"
#include "harness/own_syslog.h"
#include "integration/logon_support.h"
#include "integration/server_process.h"
#include "integration/volume_support.h"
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
using itest::TempDir;
using itest::TempHome;

constexpr char kAdmin[] = "brindlecot";
constexpr char kReader[] = "fresh";  // added on the master while the client runs
constexpr char kReaderPassword[] = "freshpw";
constexpr char kFilter[] = "R*";  // the options field the master changes
// A client listens once its master's first synchronisation is done.
constexpr auto kStartLimit = std::chrono::seconds(120);
constexpr auto kArrivalLimit = std::chrono::seconds(30);

// A master's checkpoint otherwise waits 30 seconds for its clients' own;
// the tests of the stop keep Berkeley DB's default.
std::string SiteConfig(uint16_t nLocal, uint16_t nPeer, int nPriority, bool bNoDelay = true) {
  return std::string("set_cachesize 0 16777216 1\n") +
         (bNoDelay ? "rep_set_timeout DB_REP_CHECKPOINT_DELAY 0\n" : "") + "repmgr_site 127.0.0.1 " +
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
  // The four ports are free when picked, not when bound: on a busy machine
  // another program's connection may take one first, and the site that
  // meets it ends at its start, or, a client whose replication port it is,
  // waits for it. Both sites then start again on new ports, in new homes:
  // a home keeps the group its site joined at the old ports, and a master
  // started there again cannot take that group over; a site still starting
  // is waited for.
  void SetUp() override {
    for (int nRound = 0; nRound < 3; ++nRound) {
      if (nRound > 0) {
        for (const TempHome* p : {&oMaster_, &oClient_}) {
          std::filesystem::remove_all(p->Home());
          std::filesystem::create_directory(p->Home());
        }
      }
      Configure(true);
      pMaster_ = Start(oMaster_, nMasterPort_);
      const bool bMaster = Listening(*pMaster_, nMasterPort_);
      if (bMaster) pClient_ = Start(oClient_, nClientPort_);
      if (bMaster && Listening(*pClient_, nClientPort_)) return;
      ASSERT_TRUE(pMaster_->Ended() || (pClient_ && (pClient_->Ended() || CannotBind(*pClient_))))
          << "a site never listened\n"
          << pMaster_->Err() << (pClient_ ? pClient_->Err() : "") << "\n"
          << ClientErrorChannel();
      for (auto* p : {pClient_.get(), pMaster_.get()})
        if (p != nullptr && !p->Ended()) p->Terminate();
      pClient_.reset();
      pMaster_.reset();
    }
    FAIL() << "the sites did not start on three sets of ports\n" << ClientErrorChannel();
  }
  void Configure(bool bNoDelay) {
    const uint16_t nMasterSite = itest::FreePort();
    const uint16_t nClientSite = itest::FreePort();
    nMasterPort_ = itest::FreePort();
    nClientPort_ = itest::FreePort();
    std::ofstream(oMaster_.Home() + "/DB_CONFIG", std::ios::trunc)
        << SiteConfig(nMasterSite, nClientSite, 50, bNoDelay);
    std::ofstream(oClient_.Home() + "/DB_CONFIG", std::ios::trunc)
        << SiteConfig(nClientSite, nMasterSite, 0, bNoDelay);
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
  static bool CannotBind(ServerProcess& o) { return o.Err().find(" cannot be bound: ") != std::string::npos; }
  static bool Listening(ServerProcess& o, uint16_t nPort) {
    return itest::WaitFor([&] { return o.Ended() || CannotBind(o) || itest::ListensOn(o.PID(), nPort); },
                          std::chrono::duration_cast<std::chrono::milliseconds>(kStartLimit)) &&
           !o.Ended() && itest::ListensOn(o.PID(), nPort);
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

// Seconds from the signal to the process's end; -1 when it did not end
// within the limit.
double StopSeconds(ServerProcess& o, int nSignal, std::chrono::seconds nLimit) {
  const auto tSent = itest::Clock::now();
  kill(o.PID(), nSignal);
  if (!o.Wait(std::chrono::duration_cast<std::chrono::milliseconds>(nLimit))) return -1;
  return std::chrono::duration<double>(itest::Clock::now() - tSent).count();
}

// The last run's error channel reached the environment's close.
bool ClosedInOrder(const TempHome& oHome) {
  const std::string s = itest::ReadFile(oHome.Home() + "/$DB_Err.txt");
  const size_t nClose = s.rfind("Terminating Database Environment");
  return nClose != std::string::npos && nClose > s.rfind("DBENV->open");
}

constexpr auto kStopLimit = std::chrono::seconds(10);  // a stop takes about 3 s
constexpr char kPassLine[] = "Waiting 5 seconds for Replication Initialization to complete. Pass(";

// Sites with Berkeley DB's default checkpoint delay, each test starting
// what it needs.
class ReplicaStop : public ReplicaSite {
 protected:
  void SetUp() override { Configure(false); }
  void StartMaster() {
    pMaster_ = Start(oMaster_, nMasterPort_);
    ASSERT_TRUE(Listening(*pMaster_, nMasterPort_))
        << pMaster_->Err() << itest::ReadFile(oMaster_.Home() + "/$DB_Err.txt");
  }
  void StartClient() {
    pClient_ = Start(oClient_, nClientPort_);
    ASSERT_TRUE(Listening(*pClient_, nClientPort_)) << pClient_->Err() << ClientErrorChannel();
  }
};

TEST_F(ReplicaStop, MasterStopsInSecondsWhileItsCheckpointWaitsForTheClient) {
  ASSERT_NO_FATAL_FAILURE(StartMaster());
  const auto tMasterUp = itest::Clock::now();
  ASSERT_NO_FATAL_FAILURE(StartClient());
  // The master's first checkpoint comes 10 s after its start and then waits
  // for the client: the stop arrives during that wait.
  std::this_thread::sleep_until(tMasterUp + std::chrono::milliseconds(12500));
  const double nSeconds = StopSeconds(*pMaster_, SIGTERM, kStopLimit);
  EXPECT_GE(nSeconds, 0) << "the master was still stopping after " << kStopLimit.count() << " s";
  EXPECT_TRUE(pMaster_->ExitedWith(0)) << pMaster_->Status();
  EXPECT_TRUE(ClosedInOrder(oMaster_)) << itest::ReadFile(oMaster_.Home() + "/$DB_Err.txt");
}

TEST_F(ReplicaStop, MasterStopsInSecondsWhenItsClientIsGone) {
  ASSERT_NO_FATAL_FAILURE(StartMaster());
  ASSERT_NO_FATAL_FAILURE(StartClient());
  ASSERT_TRUE(pClient_->Terminate());
  EXPECT_TRUE(pClient_->ExitedWith(0)) << pClient_->Status();
  const double nSeconds = StopSeconds(*pMaster_, SIGTERM, kStopLimit);
  EXPECT_GE(nSeconds, 0) << "the master was still stopping after " << kStopLimit.count() << " s";
  EXPECT_TRUE(pMaster_->ExitedWith(0)) << pMaster_->Status();
  EXPECT_TRUE(ClosedInOrder(oMaster_)) << itest::ReadFile(oMaster_.Home() + "/$DB_Err.txt");
}

// How often sLine appears in sText.
size_t Count(const std::string& sText, const std::string& sLine) {
  size_t n = 0;
  for (size_t nAt = sText.find(sLine); nAt != std::string::npos; nAt = sText.find(sLine, nAt + 1)) ++n;
  return n;
}

TEST_F(ReplicaStop, NewClientWaitsAloudForItsMasterAndJoinsWhenItComes) {
  pClient_ = Start(oClient_, nClientPort_);
  ASSERT_TRUE(pClient_->WaitLog(std::string(kPassLine) + "2)", std::chrono::milliseconds(20000))) << pClient_->Err();
  EXPECT_FALSE(pClient_->Ended()) << pClient_->Err();
  // Why, once, though each pass asked the master again.
  EXPECT_EQ(Count(pClient_->Err(), "Replication waits: no master answers at 127.0.0.1 "), 1u) << pClient_->Err();
  EXPECT_EQ(Count(ClientErrorChannel(), "Replication waits: no master answers at 127.0.0.1 "), 1u)
      << ClientErrorChannel();
  ASSERT_NO_FATAL_FAILURE(StartMaster());
  ASSERT_TRUE(Listening(*pClient_, nClientPort_)) << pClient_->Err();
  Session s(nClientPort_, kAdmin, itest::kAdminPassword);
  ASSERT_EQ(s.Logon(), 0) << pClient_->Err();
  EXPECT_EQ(s.Stat().bits17 & KADULOGONSTAT_READONLY, KADULOGONSTAT_READONLY);
}

TEST_F(ReplicaStop, ClientWaitingForItsMasterStopsInOrderOnEitherSignal) {
  ASSERT_NO_FATAL_FAILURE(StartMaster());
  ASSERT_NO_FATAL_FAILURE(StartClient());
  ASSERT_TRUE(pClient_->Terminate());
  ASSERT_TRUE(pMaster_->Terminate());
  // The client synchronised once; its master is gone now.
  for (int nSignal : {SIGTERM, SIGINT}) {
    pClient_ = Start(oClient_, nClientPort_);
    ASSERT_TRUE(pClient_->WaitLog(std::string(kPassLine) + "1)")) << pClient_->Err();
    if (nSignal == SIGTERM) {
      // Its manager runs and finds no master of the group it knows: said
      // after the first pass, once.
      ASSERT_TRUE(pClient_->WaitLog(std::string(kPassLine) + "3)")) << pClient_->Err();
      EXPECT_EQ(Count(pClient_->Err(), "Replication waits: no master answers at 127.0.0.1 "), 1u) << pClient_->Err();
    }
    const double nSeconds = StopSeconds(*pClient_, nSignal, kStopLimit);
    EXPECT_GE(nSeconds, 0) << strsignal(nSignal);
    EXPECT_TRUE(pClient_->ExitedWith(0)) << strsignal(nSignal) << ": " << pClient_->Status() << "\n" << pClient_->Err();
    EXPECT_TRUE(ClosedInOrder(oClient_)) << itest::ReadFile(oClient_.Home() + "/$DB_Err.txt");
    EXPECT_EQ(pClient_->Err().find("Error while initializing"), std::string::npos) << pClient_->Err();
  }
}

// The README's lines of the client's DB_CONFIG, as written there.
std::string ReadmeClientConfig() {
  std::istringstream o(itest::ReadFile(KADU10_README));
  std::string sLines;
  bool bIn = false;
  for (std::string s; std::getline(o, s);) {
    if (s == "    # the client's DB_CONFIG") {
      bIn = true;
    } else if (bIn && s.rfind("    ", 0) == 0) {
      sLines += s.substr(4) + "\n";
    } else if (bIn) {
      break;
    }
  }
  return sLines;
}

// The README's client lines as written (its own site 192.0.2.2 5100, its
// master 192.0.2.1 5100) on a host without that address: a network
// namespace of the server's own, whose loopback is all there is, so nothing
// it could send would leave the host. It says at once why it waits, once
// over the passes (on standard error whether syslog copies its lines there
// or not, in the log and in its error channel), tries nothing while its
// own site cannot be bound, and stops in order.
TEST(ReplicaClient, WhoseOwnSiteCannotBeBoundSaysWhyItWaits) {
  const std::string sLines = ReadmeClientConfig();
  ASSERT_NE(sLines.find("repmgr_site 192.0.2.2 5100 db_local_site on\n"), std::string::npos) << sLines;
  constexpr char kLine[] =
      "Replication did not start: its local site 192.0.2.2 5100 cannot be bound: Cannot assign requested address; "
      "the client waits until it can";
  for (const bool bCopy : {false, true}) {
    SCOPED_TRACE(bCopy ? "KADUSYSLOGSTDERR" : "no KADUSYSLOGSTDERR");
    TempHome oHome(false);
    std::ofstream(oHome.Home() + "/DB_CONFIG") << "set_cachesize 0 16777216 1\n" << sLines;
    std::vector<std::string> aEnv{std::string("KADUADMINPASSWORD=") + itest::kAdminPassword};
    if (bCopy) aEnv.push_back("KADUSYSLOGSTDERR=1");
    itest::ChildStart oStart = itest::ServerStart();
    oStart.bOwnNetwork = true;
    ServerProcess o(oHome.Path(), {"-h", oHome.Home(), "-p", std::to_string(itest::FreePort())}, aEnv, oStart);
    const std::string sChannel = oHome.Home() + "/$DB_Err.txt";
    // The second pass comes after the wait asked again.
    const std::string sSecond = std::string(kPassLine) + "2)";
    itest::WaitFor([&] { return o.Ended() || itest::ReadFile(sChannel).find(sSecond) != std::string::npos; },
                   std::chrono::milliseconds(60000));
    if (o.Ended() && o.ExitedWith(itest::kNoNetwork)) GTEST_SKIP() << "no network namespace of its own here";
    const std::string sLog = itest::ReadFile(sChannel);
    ASSERT_NE(sLog.find(sSecond), std::string::npos) << sLog << o.Err();
    // At once: before the first pass; and not again.
    EXPECT_LT(sLog.find(kLine), sLog.find(std::string(kPassLine) + "1)")) << sLog;
    EXPECT_EQ(Count(sLog, kLine), 1u) << sLog;
    EXPECT_EQ(sLog.find("DBENV->repmgr_start"), std::string::npos) << "the manager was started:\n" << sLog;
    EXPECT_FALSE(o.Ended()) << o.Err();
    EXPECT_EQ(Count(o.Err(), kLine), 1u) << o.Err();
    if (harness::OwnSyslog()) {
      EXPECT_NE(harness::OwnSyslogLines().find(kLine), std::string::npos);
    }
    ASSERT_TRUE(o.Terminate());
    EXPECT_TRUE(o.ExitedWith(0)) << o.Status() << "\n" << o.Err();
    EXPECT_EQ(Count(o.Err(), kLine), 1u) << o.Err();
  }
}

// A home as `make run` makes it (stand-alone, priority 100), named as the
// README names it; a smaller cache and log files, so that a test fills one
// in seconds.
constexpr char kRunConfig[] =
    "set_cachesize 0 16777216 1\nset_mp_pagesize 2048\nmutex_set_increment 10000\nrep_set_priority 100\n"
    "set_lk_max_lockers 2000\nset_lk_max_locks 50000\nset_lk_max_objects 50000\nset_lg_max 262144\n";
constexpr char kFirstLog[] = "log.0000000001";

// What a command run by the shell in sDir wrote on standard output, and its status.
struct Ran {
  int nStatus = -1;
  std::string sOut;
};
Ran RunIn(const std::string& sDir, const std::string& sCommand) {
  Ran o;
  FILE* p = popen(("cd '" + sDir + "' && " + sCommand + " 2>&1").c_str(), "r");
  if (p == nullptr) return o;
  char sBuffer[4096];
  for (size_t n; (n = fread(sBuffer, 1, sizeof(sBuffer), p)) > 0;) o.sOut.append(sBuffer, n);
  o.nStatus = pclose(p);
  return o;
}

class StandAloneHome : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(Home());
    std::ofstream(Home() + "/DB_CONFIG") << kRunConfig;
  }
  void TearDown() override {
    if (pServer_ && !pServer_->Ended()) {
      EXPECT_TRUE(pServer_->Terminate());
    }
  }
  std::string Home() const { return oDir_.Path() + "/kadu-home"; }
  bool Exists(const std::string& sFile) const { return std::filesystem::exists(Home() + "/" + sFile); }

  // The server on a home, its output in sDir; the port in *pPort.
  static std::unique_ptr<ServerProcess> Start(const std::string& sDir, const std::string& sHome, uint16_t* pPort) {
    std::unique_ptr<ServerProcess> p;
    for (int nAttempt = 0; nAttempt < 3; ++nAttempt) {
      *pPort = itest::FreePort();
      p = std::make_unique<ServerProcess>(
          sDir, std::vector<std::string>{"-h", sHome, "-p", std::to_string(*pPort)},
          std::vector<std::string>{"KADUSYSLOGSTDERR=1", "KADUSYSLOGUPTO=info",
                                   std::string("KADUADMINPASSWORD=") + itest::kAdminPassword});
      if (p->WaitListening(*pPort) || p->Err().find("Server failed to to bind to socket") == std::string::npos) break;
      p->Wait();
    }
    return p;
  }
  void StartServer() {
    pServer_ = Start(oDir_.Path(), Home(), &nPort_);
    ASSERT_TRUE(itest::ListensOn(pServer_->PID(), nPort_)) << pServer_->Err();
  }
  static std::unique_ptr<Client> Admin(uint16_t nPort) {
    auto p = std::make_unique<Client>(nPort);
    EXPECT_EQ(p->Logon(LogonRequest(kAdmin, itest::kAdminPassword)), 0);
    return p;
  }
  static std::string Serial(int n) { return "V" + std::to_string(n); }
  // Volumes of one customer, until the home's second log file is begun.
  void FillFirstLog(Client& c) {
    KADUCUSTOMERITEM oCustomer{};
    vtest::CopyText(oCustomer.customerID, "CUST", 4);
    ASSERT_EQ(vtest::RC(c.Send(KADU10_SRVREQ_ADDCUSTOMER, &oCustomer, sizeof(oCustomer))), 0);
    KADUMEDIAITEM oMedia{};
    vtest::CopyText(oMedia.key.customerID, "CUST", 4);
    vtest::CopyText(oMedia.key.mediaID, "LTO", 4);
    ASSERT_EQ(vtest::RC(c.Send(KADU10_SRVREQ_ADDMEDIA, &oMedia, sizeof(oMedia))), 0);
    for (nVolumes_ = 0; nVolumes_ < 5000 && (nVolumes_ < 20 || !Exists("log.0000000002")); ++nVolumes_) {
      const vtest::Vol v("CUST", "LTO", Serial(nVolumes_).c_str());
      ASSERT_EQ(vtest::RC(c.Send(KADU10_SRVREQ_ADDVOLUME, &v.x, sizeof(v.x))), 0) << nVolumes_;
    }
    ASSERT_TRUE(Exists("log.0000000002")) << nVolumes_ << " volumes";
  }
  // Whether every volume FillFirstLog added reads back.
  bool ReadsBack(Client& c) const {
    for (int n = 0; n < nVolumes_; n += std::max(1, nVolumes_ / 20)) {
      const KADUVOLSKey k = vtest::Key("CUST", "LTO", Serial(n).c_str());
      if (vtest::RC(c.Send(KADU10_SRVREQ_GETVOLUME, &k, sizeof(k))) != 0) return false;
    }
    return nVolumes_ > 0;
  }

  TempDir oDir_;
  std::unique_ptr<ServerProcess> pServer_;
  uint16_t nPort_ = 0;
  int nVolumes_ = 0;
};

TEST_F(StandAloneHome, LogFilesBehindACheckpointAreListedAndRemovedWhileItRuns) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_NO_FATAL_FAILURE(FillFirstLog(*Admin(nPort_)));
  ASSERT_TRUE(pServer_->Terminate());
  ASSERT_TRUE(pServer_->ExitedWith(0)) << pServer_->Status();
  // The stop's checkpoint lies in the second file: the start names the first.
  ASSERT_NO_FATAL_FAILURE(StartServer());
  EXPECT_NE(itest::ReadFile(Home() + "/$DB_Err.txt").find(std::string("Lame_Log: ") + kFirstLog), std::string::npos)
      << itest::ReadFile(Home() + "/$DB_Err.txt");
  const Ran oList = RunIn(oDir_.Path(), "db5.3_archive -h kadu-home");
  EXPECT_EQ(oList.nStatus, 0) << oList.sOut;
  EXPECT_EQ(oList.sOut.rfind(std::string(kFirstLog) + "\n", 0), 0u) << oList.sOut;
  const Ran oRemove = RunIn(oDir_.Path(), "db5.3_archive -h kadu-home -d");
  EXPECT_EQ(oRemove.nStatus, 0) << oRemove.sOut;
  EXPECT_FALSE(Exists(kFirstLog));
  EXPECT_TRUE(ReadsBack(*Admin(nPort_)));
}


// A master whose replication address is not the host's (a documentation
// address: the manager only tries to bind it, and with no other site named
// nothing is ever sent) serves without replication, and says so on
// standard error, once, whether syslog copies its lines there or not, and
// in the log.
TEST(ReplicaMaster, WhoseReplicationCannotStartSaysSoAndServes) {
  constexpr char kLine[] = "Replication did not start: repmgr_start: Cannot assign requested address";
  for (const bool bCopy : {false, true}) {
    SCOPED_TRACE(bCopy ? "KADUSYSLOGSTDERR" : "no KADUSYSLOGSTDERR");
    TempHome oHome(false);
    std::ofstream(oHome.Home() + "/DB_CONFIG")
        << "set_cachesize 0 16777216 1\nrepmgr_site 192.0.2.1 " << itest::FreePort()
        << " db_local_site on\nrep_set_priority 50\n";
    std::vector<std::string> aEnv{std::string("KADUADMINPASSWORD=") + itest::kAdminPassword};
    if (bCopy) aEnv.push_back("KADUSYSLOGSTDERR=1");
    const uint16_t nPort = itest::FreePort();
    ServerProcess o(oHome.Path(), {"-h", oHome.Home(), "-p", std::to_string(nPort)}, aEnv);
    ASSERT_TRUE(o.WaitListening(nPort)) << o.Err();
    {
      Session s(nPort, kAdmin, itest::kAdminPassword);
      ASSERT_EQ(s.Logon(), 0) << o.Err();
      EXPECT_EQ(s.Stat().bits17 & KADULOGONSTAT_READONLY, 0);
      EXPECT_EQ(s.GetUser("nobody"), KADU10_SRVREP_UNKNOWN_USERID);
    }
    ASSERT_TRUE(o.Terminate());
    EXPECT_TRUE(o.ExitedWith(0)) << o.Status();
    const std::string sErr = o.Err();
    const size_t nAt = sErr.find(kLine);
    EXPECT_NE(nAt, std::string::npos) << sErr;
    EXPECT_EQ(sErr.find(kLine, nAt + 1), std::string::npos) << "twice:\n" << sErr;
    if (harness::OwnSyslog()) {
      EXPECT_NE(harness::OwnSyslogLines().find(kLine), std::string::npos);
    }
  }
}

}  // namespace
