// KADU10ProcessMailDB against Debian's aiosmtpd on loopback, on spool
// records written by the real server (failed logons over TCP) and by the
// server's own spool and user-notice code; what arrived is read back as
// the peer's e-mail parser saw it.
#include <cjson/cJSON.h>
#include <db.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "KADU10Core.h"
#include "integration/batch_process.h"
#include "integration/logon_support.h"
#include "kadu10/KADU10MailSpool.h"

namespace {

using itest::BatchProcess;
using itest::TempHome;

// The server's areas on a stopped home: users, and the spool they write.
class SpoolSeeder {
 public:
  // Zeroes the whole control block so that every member the test doesn't set starts as zero. The
  // home path is copied with strdup because the destructor frees it. The DB is opened only if
  // MakeHome succeeds, and it counts as open only when Init returns 1. The password, group, user
  // and e-mail controls are set up only after that, in this order, because the user control takes
  // both the password control and the DB.
  explicit SpoolSeeder(const std::string& sHome) : p_(std::make_unique<KADU10CORE_CONTROL>()) {
    std::memset(p_.get(), 0, sizeof(KADU10CORE_CONTROL));
    p_->psHome = strdup(sHome.c_str());
    p_->nFlags = KADU10CORE_FLAG_NOREPLICATION;
    bOpen_ = itest::MakeHome(sHome) && KADU10DBControl_Init(&p_->oDB, p_.get()) == 1;
    if (!bOpen_) return;
    KADU10PasswordControl_Init(&p_->oPassword, &p_->oDB);
    KADU10GroupControl_Init(&p_->oGroup, &p_->oDB);
    KADU10UserControl_Init(&p_->oUser, &p_->oPassword, &p_->oDB);
    KADU10EMailControl_Init(&p_->oEMail, &p_->oDB);
  }
  // Terminates the controls in the reverse of their set-up order, with the DB last, and only if
  // the constructor opened them. psHome was always strdup'd in the constructor, so it is freed in
  // every case.
  ~SpoolSeeder() {
    if (bOpen_) {
      p_->oEMail.term(&p_->oEMail);
      p_->oUser.term(&p_->oUser);
      p_->oGroup.term(&p_->oGroup);
      p_->oPassword.term(&p_->oPassword);
      KADU10DBControl_Term(&p_->oDB);
    }
    free(p_->psHome);
  }
  bool Open() const { return bOpen_; }
  KADU10CORE_CONTROL* Core() { return p_.get(); }

  // The name is copied with at most sizeof(name) bytes into a zeroed field, so a name that fills
  // the field is left with no terminator. ASSERT here returns only from this method, which is why
  // callers wrap it in ASSERT_NO_FATAL_FAILURE. Every added user gets the password "pw".
  void AddUser(const char* psUserID, const char* psName, const char* psEmail) {
    KADUUSER o = itest::User(psEmail);
    std::memset(o.name, 0, sizeof(o.name));
    std::memcpy(o.name, psName, strnlen(psName, sizeof(o.name)));
    ASSERT_EQ(KADU10UserControl_Add(&p_->oUser, psUserID, &o), 0u) << psUserID;
    KADU10PasswordControl_Reset(&p_->oPassword, nullptr, nullptr, psUserID, KADUEncryptPassword("pw"), nullptr, 1);
  }
  // Gives an existing user (the built-in administrator) an address.
  void SetEmail(const char* psUserID, const char* psEmail) {
    // Reads and rewrites the user record straight in the user DB. The key is the whole
    // KADUUSER_IDSIZE buffer, zero-padded after the ID, so it must match the key layout that
    // records were stored under.
    DB* pDB = p_->oUser.pUser;
    char sKey[KADUUSER_IDSIZE] = {};
    std::memcpy(sKey, psUserID, strnlen(psUserID, sizeof(sKey)));
    KADUUSER o{};
    DBT oKey{}, oData{};
    oKey.data = sKey;
    oKey.size = sizeof(sKey);
    oData.data = &o;
    oData.ulen = sizeof(o);
    // DB_DBT_USERMEM makes get copy the record into o. get fails if the stored record is longer
    // than ulen.
    oData.flags = DB_DBT_USERMEM;
    ASSERT_EQ(pDB->get(pDB, nullptr, &oKey, &oData, 0), 0);
    std::memset(o.email, 0, sizeof(o.email));
    std::memcpy(o.email, psEmail, std::strlen(psEmail));
    // After get, size holds the stored length, so it is set to the full struct before put writes
    // the whole record back.
    oData.size = sizeof(o);
    ASSERT_EQ(pDB->put(pDB, nullptr, &oKey, &oData, 0), 0);
  }
  // A record laid out by hand, as another writer could store it.
  void PutRaw(const char* psUserID, const KADU10EMAILSPOOL& oRecord) {
    // Stores the record bytes as given under a zero-padded key of KADU10_EMAILSPOOL_KEY bytes.
    // This skips spool()'s formatting, so a text field with no terminator can be written. The
    // spool holds several records per key (seven are counted under one ID later), so each put adds
    // a record.
    DB* pDB = p_->oEMail.pSpool;
    char sKey[KADU10_EMAILSPOOL_KEY] = {};
    std::memcpy(sKey, psUserID, strnlen(psUserID, sizeof(sKey)));
    DBT oKey{}, oData{};
    oKey.data = sKey;
    oKey.size = sizeof(sKey);
    oData.data = const_cast<KADU10EMAILSPOOL*>(&oRecord);
    oData.size = sizeof(oRecord);
    ASSERT_EQ(pDB->put(pDB, nullptr, &oKey, &oData, 0), 0);
  }
  KADU10EMAIL_CONTROL* Spool() { return &p_->oEMail; }

 private:
  std::unique_ptr<KADU10CORE_CONTROL> p_;
  bool bOpen_ = false;
};

// Records per User-ID in the spool, read with db5.3_dump.
std::map<std::string, int> SpoolCounts(const std::string& sHome) {
  // db5.3_dump -p prints one key line and one data line per record after HEADER=END, each line
  // starting with a space. The zero padding of a key shows up as "\00" runs. stderr is dropped, so
  // a failed dump and an empty spool both give an empty map.
  const std::string sCommand = "db5.3_dump -p -h '" + sHome + "' KADU10.emailspool 2>/dev/null";
  FILE* p = popen(sCommand.c_str(), "r");
  std::map<std::string, int> a;
  if (p == nullptr) return a;
  std::vector<std::string> aLines;
  char sLine[8192];
  bool bData = false;
  while (std::fgets(sLine, sizeof(sLine), p) != nullptr) {
    std::string s(sLine);
    while (!s.empty() && s.back() == '\n') s.pop_back();
    if (s == "HEADER=END") bData = true;
    else if (bData && !s.empty() && s[0] == ' ') aLines.push_back(s.substr(1));
  }
  pclose(p);
  // Lines are taken in pairs, a key and then its data, and a final unpaired line is ignored.
  // Trailing "\00" groups are removed, so " ann\00\00\00" counts under "ann".
  for (size_t n = 0; n + 1 < aLines.size(); n += 2) {
    std::string sKey = aLines[n];
    while (sKey.size() >= 3 && sKey.compare(sKey.size() - 3, 3, "\\00") == 0) sKey.resize(sKey.size() - 3);
    ++a[sKey];
  }
  return a;
}

// One message as the peer's parser read it.
struct Mail {
  std::vector<std::string> aRecipients;
  std::vector<std::pair<std::string, std::string>> aHeaders;
  std::string sBody;
  // Returns every value whose name matches exactly, case included, so a duplicated header shows up
  // as two entries.
  std::vector<std::string> Header(const std::string& sName) const {
    std::vector<std::string> a;
    for (const auto& [k, v] : aHeaders)
      if (k == sName) a.push_back(v);
    return a;
  }
  // Splits on LF, drops one trailing CR and skips empty lines. For example, "a\r\n\r\nb" gives
  // {"a", "b"}. A folded line therefore counts as two entries.
  std::vector<std::string> Lines() const {
    std::vector<std::string> a;
    size_t n = 0;
    while (n < sBody.size()) {
      size_t e = sBody.find('\n', n);
      if (e == std::string::npos) e = sBody.size();
      std::string s = sBody.substr(n, e - n);
      if (!s.empty() && s.back() == '\r') s.pop_back();
      if (!s.empty()) a.push_back(s);
      n = e + 1;
    }
    return a;
  }
};

// Gives "" for a missing or non-string item, so absent header pairs or an absent body read as
// empty.
std::string Text(const cJSON* p) { return cJSON_IsString(p) ? p->valuestring : ""; }

// The SMTP peer as a child process; its messages land in a folder.
class SMTPPeer {
 public:
  // Tries up to three free ports. The child sends stdout and stderr to the two files and runs the
  // peer script with the port, the mail folder and the delay; if exec fails it exits with 127. The
  // parent's O_CLOEXEC descriptors close at exec, while the dup2 copies stay open.
  SMTPPeer(const std::string& sDir, double nDelay = 0)
      : sMail_(sDir + "/mail"), sOut_(sDir + "/peer-out.txt"), sErr_(sDir + "/peer-err.txt") {
    std::filesystem::create_directory(sMail_);
    for (int nAttempt = 0; nAttempt < 3 && !bReady_; ++nAttempt) {
      nPort_ = itest::FreePort();
      const std::string sPort = std::to_string(nPort_), sDelay = std::to_string(nDelay);
      const int nOut = open(sOut_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      const int nErr = open(sErr_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      nPID_ = fork();
      if (nPID_ == 0) {
        dup2(nOut, STDOUT_FILENO);
        dup2(nErr, STDERR_FILENO);
        execl("/usr/bin/python3", "/usr/bin/python3", SMTP_PEER_SCRIPT, sPort.c_str(), sMail_.c_str(), sDelay.c_str(),
              nullptr);
        _exit(127);
      }
      close(nOut);
      close(nErr);
      // Ready means the script printed READY and has not exited. A child that dies, for example
      // because the port was taken meanwhile, is reaped and the next attempt follows.
      bReady_ = itest::WaitFor([&] { return itest::ReadFile(sOut_).find("READY") != std::string::npos || Ended(); });
      bReady_ = bReady_ && !Ended();
      if (!bReady_) Stop();
    }
  }
  ~SMTPPeer() { Stop(); }
  bool Ready() const { return bReady_; }
  std::string Port() const { return std::to_string(nPort_); }
  std::string Log() const { return itest::ReadFile(sErr_); }
  // Files are read in name order. Each one holds rcpt_tos, headers given as [name, value] pairs,
  // and body.
  std::vector<Mail> Messages() const {
    std::vector<std::string> aFiles;
    for (const auto& o : std::filesystem::directory_iterator(sMail_))
      if (o.path().extension() == ".json") aFiles.push_back(o.path());
    std::sort(aFiles.begin(), aFiles.end());
    std::vector<Mail> a;
    for (const std::string& sFile : aFiles) {
      cJSON* p = cJSON_Parse(itest::ReadFile(sFile).c_str());
      Mail m;
      const cJSON* pItem = nullptr;
      cJSON_ArrayForEach(pItem, cJSON_GetObjectItem(p, "rcpt_tos")) m.aRecipients.push_back(Text(pItem));
      cJSON_ArrayForEach(pItem, cJSON_GetObjectItem(p, "headers"))
          m.aHeaders.emplace_back(Text(cJSON_GetArrayItem(pItem, 0)), Text(cJSON_GetArrayItem(pItem, 1)));
      m.sBody = Text(cJSON_GetObjectItem(p, "body"));
      cJSON_Delete(p);
      a.push_back(m);
    }
    return a;
  }
  // The message sent to the address, or NULL.
  static const Mail* To(const std::vector<Mail>& a, const std::string& sAddress) {
    for (const Mail& m : a)
      if (m.aRecipients.size() == 1 && m.aRecipients[0] == sAddress) return &m;
    return nullptr;
  }

 private:
  // Non-blocking reap. The comma expression sets nPID_ to -1 once the child is reaped, so the
  // child is never waited on twice and Stop then does nothing.
  bool Ended() {
    int nStatus = 0;
    return nPID_ > 0 && waitpid(nPID_, &nStatus, WNOHANG) == nPID_ && (nPID_ = -1, true);
  }
  // SIGTERM first, with five seconds to exit, and then SIGKILL followed by a blocking wait.
  void Stop() {
    if (nPID_ <= 0) return;
    kill(nPID_, SIGTERM);
    if (!itest::WaitFor([&] { return Ended(); }, std::chrono::milliseconds(5000))) {
      kill(nPID_, SIGKILL);
      waitpid(nPID_, nullptr, 0);
    }
    nPID_ = -1;
  }

  std::string sMail_, sOut_, sErr_;
  uint16_t nPort_ = 0;
  pid_t nPID_ = -1;
  bool bReady_ = false;
};

class ProcessMail : public ::testing::Test {
 protected:
  // Runs the server once so that the home exists, then stops it so each test can seed the DB
  // directly while no server holds it. Tests that need a live server call StartServer later.
  void SetUp() override {
    bool bListening = false;
    pServer_ = itest::StartOnFreePort(oHome_, &nPort_, &bListening);
    ASSERT_TRUE(bListening) << pServer_->Err();
    ASSERT_TRUE(pServer_->Terminate());
  }
  void StartServer() {
    bool bListening = false;
    pServer_ = itest::StartOnFreePort(oHome_, &nPort_, &bListening);
    ASSERT_TRUE(bListening) << pServer_->Err();
  }
  // The fixed options point the mailer at the home and the peer's loopback port. Extra options
  // such as "-m 5" go after them.
  std::unique_ptr<BatchProcess> Mailer(const SMTPPeer& oPeer, const std::vector<std::string>& aExtra) {
    std::vector<std::string> a{"-h", oHome_.Home(), "-M", "127.0.0.1", "-P", oPeer.Port()};
    a.insert(a.end(), aExtra.begin(), aExtra.end());
    return std::make_unique<BatchProcess>(KADU10_MAIL_BINARY, oHome_.Path(), a);
  }
  // The administrator adds "newbie" and "mover", gives "mover" role 3 and
  // deletes "newbie": the server spools types 5, 5, 6 and 4.
  void ChangeUsers() {
    itest::Client c(nPort_);
    ASSERT_TRUE(c.Connected());
    ASSERT_EQ(c.Logon(itest::LogonRequest("brindlecot", "adminpw")), KADU10_SRVREP_OK);
    for (const char* psID : {"newbie", "mover"}) {
      KADUUSEREx o{};
      std::memcpy(o.userID, psID, std::strlen(psID));
      KADUUserSetRole(o.user, 5);
      ASSERT_EQ(c.Send(KADU10_SRVREQ_ADDUSER, &o, sizeof(o))->rc, KADU10_SRVREP_OK) << psID;
    }
    char sID[KADUUSER_IDSIZE] = "mover";
    itest::ReplyPtr pGot = c.Send(KADU10_SRVREQ_GETUSER, sID, sizeof(sID));
    ASSERT_EQ(pGot->rc, KADU10_SRVREP_OK);
    // The reply must hold at least a whole KADUUSER before it is copied into the update request.
    ASSERT_GE(pGot->var.length, sizeof(KADUUSER));
    KADUUSEREx o{};
    std::memcpy(o.userID, sID, sizeof(sID));
    std::memcpy(&o.user, pGot->var.address, sizeof(KADUUSER));
    o.user.flags3 = static_cast<uint8_t>(o.user.flags3 & ~KADUUSER_F3_MAYUPDATE);
    KADUUserSetRole(o.user, 3);
    ASSERT_EQ(c.Send(KADU10_SRVREQ_UPDATEUSER, &o, sizeof(o))->rc, KADU10_SRVREP_OK);
    char sDelete[KADUUSER_IDSIZE] = "newbie";
    ASSERT_EQ(c.Send(KADU10_SRVREQ_DELETEUSER, sDelete, sizeof(sDelete))->rc, KADU10_SRVREP_OK);
  }
  // EXPECT rather than ASSERT, so the test goes on. The rejected logon is what puts a failed-logon
  // record in this user's spool.
  void FailedLogon(const char* psUserID) {
    itest::Client c(nPort_);
    ASSERT_TRUE(c.Connected());
    EXPECT_NE(c.Logon(itest::LogonRequest(psUserID, "wrong password")), KADU10_SRVREP_OK);
  }

  TempHome oHome_;
  uint16_t nPort_ = 0;
  std::unique_ptr<itest::ServerProcess> pServer_;
};

// Seven users each get one status record, so the seven runs of mail can be counted.
TEST_F(ProcessMail, AtMostMaximumUsersARun) {
  {
    SpoolSeeder o(oHome_.Home());
    ASSERT_TRUE(o.Open());
    for (int n = 1; n <= 7; ++n) {
      const std::string sUser = "user" + std::to_string(n);
      ASSERT_NO_FATAL_FAILURE(o.AddUser(sUser.c_str(), "Some User", (sUser + "@example.org").c_str()));
      o.Spool()->spool(o.Spool(), sUser.c_str(), KADU10_EMAIL_CONSIGNSTATUS, "%6.6d;%s", n, "Shipped");
    }
  }
  SMTPPeer oPeer(oHome_.Path());
  ASSERT_TRUE(oPeer.Ready()) << oPeer.Log();
  auto p = Mailer(oPeer, {"-m", "5"});
  ASSERT_EQ(p->Result(), 0) << p->All();
  EXPECT_EQ(oPeer.Messages().size(), 5u) << oPeer.Log();
  // With -m 5, five messages go out and the records of user6 and user7 stay, so the test expects
  // users to be taken in key order.
  EXPECT_EQ(SpoolCounts(oHome_.Home()), (std::map<std::string, int>{{"user6", 1}, {"user7", 1}}));

  // -m 0 is accepted and sends nothing, so the count stays at five.
  p = Mailer(oPeer, {"-m", "0"});
  ASSERT_EQ(p->Result(), 0) << p->All();
  EXPECT_EQ(oPeer.Messages().size(), 5u) << "-m 0 sends nothing";

  // A negative value, a non-number, trailing characters and an empty value must each end with
  // status 1.
  for (const char* psBad : {"-1", "x", "5x", ""}) {
    p = Mailer(oPeer, {"-m", psBad});
    EXPECT_EQ(p->Result(), 1) << psBad << p->All();
  }
  // With no -m, the two remaining users are mailed, making seven in all, and the spool is emptied.
  p = Mailer(oPeer, {});
  ASSERT_EQ(p->Result(), 0) << p->All();
  EXPECT_EQ(oPeer.Messages().size(), 7u);
  EXPECT_TRUE(SpoolCounts(oHome_.Home()).empty());
}

TEST_F(ProcessMail, DeliversEachUsersLinesAndKeepsWhatWasRefused) {
  {
    SpoolSeeder o(oHome_.Home());
    ASSERT_TRUE(o.Open());
    ASSERT_NO_FATAL_FAILURE(o.AddUser("ann", "Ann Example", "ann@example.org"));
    // Each seeded user hits one path: a CR/LF in the address, a CR/LF in the name, no address, two
    // addresses the peer refuses, and a user who is mailed after the refusals. "aaa-late" gets a
    // record only during the run.
    ASSERT_NO_FATAL_FAILURE(o.AddUser("crlfmail", "Mal", "crlf@example.org\r\nRCPT TO:<evil@example.org>"));
    ASSERT_NO_FATAL_FAILURE(o.AddUser("crlfname", "Evil\r\nBcc: evil@example.org", "crlfname@example.org"));
    ASSERT_NO_FATAL_FAILURE(o.AddUser("noemail", "Nobody", ""));
    ASSERT_NO_FATAL_FAILURE(o.AddUser("refuser", "Refused", "refuse@example.org"));
    ASSERT_NO_FATAL_FAILURE(o.AddUser("rejecter", "Rejected", "reject@example.org"));
    ASSERT_NO_FATAL_FAILURE(o.AddUser("zed", "Zed Last", "zed@example.org"));
    ASSERT_NO_FATAL_FAILURE(o.AddUser("aaa-late", "Comes Late", "late@example.org"));
    ASSERT_NO_FATAL_FAILURE(o.SetEmail("brindlecot", "admin@example.org"));
    KADU10PasswordControl_Reset(&o.Core()->oPassword, nullptr, nullptr, "brindlecot", KADUEncryptPassword("adminpw"),
                                nullptr, 1);
    KADU10EMAIL_CONTROL* s = o.Spool();
    // Type 9 gives no mail line but stays in the spool count.
    s->spool(s, "ann", 9, "%s", "unknown;type");
    // CR/LF "." CR/LF in the text must not end the DATA. The expected line shows each CR and LF
    // turned into a space.
    s->spool(s, "ann", KADU10_EMAIL_CONSIGNSTATUS, "%6.6d;%s", 42, "Shipped\r\n.\r\nafter");
    s->spool(s, "brindlecot", KADU10_EMAIL_CONSIGNCAST, "%s;%6.6d;%s", "CUST", 8, "opener");
    // A fourth field adds the Due(...) part to the line.
    s->spool(s, "brindlecot", KADU10_EMAIL_CONSIGNCAST, "%s;%6.6d;%s;%s", "CUST", 7, "opener", "2026-01-02 03:04:05");
    KADU10EMAILSPOOL oFull{};
    oFull.time = 1700000000;
    oFull.type = KADU10_EMAIL_CONSIGNSTATUS;
    // The text is filled with 'A' with no terminator after the "000123;" prefix. The 1017 'A's
    // expected below show the line takes the whole field.
    std::memset(oFull.text, 'A', sizeof(oFull.text));
    std::memcpy(oFull.text, "000123;", 7);
    ASSERT_NO_FATAL_FAILURE(o.PutRaw("brindlecot", oFull));
    // "ghost" is never added, so its record gives a failed user lookup.
    for (const char* psUser : {"crlfmail", "crlfname", "noemail", "refuser", "rejecter", "zed", "ghost"})
      s->spool(s, psUser, KADU10_EMAIL_CONSIGNSTATUS, "%6.6d;%s", 1, "Received");
  }
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_NO_FATAL_FAILURE(FailedLogon("ann"));
  ASSERT_NO_FATAL_FAILURE(ChangeUsers());
  const std::map<std::string, int> aBefore = SpoolCounts(oHome_.Home());
  // ann has three records: type 9, the status record and the failed logon. brindlecot has seven:
  // two CONSIGNCAST records, the raw record and the four from ChangeUsers.
  ASSERT_EQ(aBefore.at("ann"), 3);
  ASSERT_EQ(aBefore.at("brindlecot"), 7);

  SMTPPeer oPeer(oHome_.Path(), 0.7);  // answers every end of data slowly
  ASSERT_TRUE(oPeer.Ready()) << oPeer.Log();
  auto p = Mailer(oPeer, {"-m", "20"});
  // a failed logon while the run waits on SMTP is spooled at once
  ASSERT_TRUE(itest::WaitFor([&] { return p->Err().find("Sending Email to: ann@example.org") != std::string::npos; }));
  const auto tLogon = itest::Clock::now();
  ASSERT_NO_FATAL_FAILURE(FailedLogon("aaa-late"));
  // The record is counted as soon as the logon returns, while the run still holds the spool open.
  EXPECT_EQ(SpoolCounts(oHome_.Home())["aaa-late"], 1);
  // generous for a loaded machine; a logon that waited on the run would also see it ended
  EXPECT_LT(itest::Clock::now() - tLogon, std::chrono::milliseconds(2000));
  EXPECT_FALSE(p->Ended()) << "the run was still waiting on SMTP";
  ASSERT_EQ(p->Result(), 0) << p->All();
  const std::string sLog = p->All();

  const std::vector<Mail> aMail = oPeer.Messages();
  const Mail* pAnn = SMTPPeer::To(aMail, "ann@example.org");
  ASSERT_NE(pAnn, nullptr) << sLog;
  EXPECT_EQ(pAnn->Header("From"), std::vector<std::string>{"\"Velmorand Server\" <velmorand@localhost>"});
  EXPECT_EQ(pAnn->Header("To"), std::vector<std::string>{"\"Ann Example\" <ann@example.org>"});
  EXPECT_EQ(pAnn->Header("Subject"), std::vector<std::string>{"Important Information from your Velmorand Server"});
  EXPECT_EQ(pAnn->Header("User-Agent"), std::vector<std::string>{"Velmorand"});
  const std::vector<std::string> aAnn = pAnn->Lines();
  // Two lines, because the type 9 record gives none.
  ASSERT_EQ(aAnn.size(), 2u) << pAnn->sBody;
  // in the order spooled: type 9 gives no line, the failed logon came last
  EXPECT_NE(aAnn[0].find(": Consignment #000042 has changed status to Shipped  .  after."), std::string::npos) << aAnn[0];
  EXPECT_NE(aAnn[1].find(": Failed logon to your Velmorand account from 127.0.0.1: "), std::string::npos) << aAnn[1];

  const Mail* pAdmin = SMTPPeer::To(aMail, "admin@example.org");
  ASSERT_NE(pAdmin, nullptr) << sLog;
  const std::vector<std::string> aAdmin = pAdmin->Lines();
  // the line of the full record is folded where servers want it
  ASSERT_EQ(aAdmin.size(), 8u) << pAdmin->sBody;
  for (const std::string& sLine : aAdmin) EXPECT_LE(sLine.size(), 998u);
  EXPECT_NE(aAdmin[0].find(": Consignment #000008 has been created for customer CUST by opener."), std::string::npos);
  EXPECT_NE(aAdmin[1].find(": Consignment #000007 has been created for customer CUST by opener. Due(2026-01-02 03:04:05)"),
            std::string::npos);
  // The two lines are joined with no separator, so the fold may not add any character inside the
  // searched span.
  EXPECT_NE((aAdmin[2] + aAdmin[3]).find(": Consignment #000123 has changed status to " + std::string(1017, 'A') + "."),
            std::string::npos);
  // Lines four to seven follow the order of the ChangeUsers calls: add, add, move, delete.
  EXPECT_NE(aAdmin[4].find(": A new Velmorand User(newbie) has been added into Group() Role("), std::string::npos)
      << aAdmin[4];
  EXPECT_NE(aAdmin[5].find(": A new Velmorand User(mover) has been added into Group() Role("), std::string::npos);
  EXPECT_NE(aAdmin[6].find(": A Velmorand User(mover) Group() has been moved from Role("), std::string::npos)
      << aAdmin[6];
  EXPECT_NE(aAdmin[6].find(") by User(brindlecot)"), std::string::npos) << aAdmin[6];
  EXPECT_NE(aAdmin[7].find(": A Velmorand User(newbie) Group() Role("), std::string::npos) << aAdmin[7];
  EXPECT_NE(aAdmin[7].find(") has been deleted by User(brindlecot)"), std::string::npos) << aAdmin[7];

  const Mail* pName = SMTPPeer::To(aMail, "crlfname@example.org");
  ASSERT_NE(pName, nullptr) << sLog;
  // The CR/LF in the name becomes two spaces inside the quoted display name, and no Bcc header
  // appears.
  EXPECT_EQ(pName->Header("To"), std::vector<std::string>{"\"Evil  Bcc: evil@example.org\" <crlfname@example.org>"});
  EXPECT_TRUE(pName->Header("Bcc").empty());
  EXPECT_NE(SMTPPeer::To(aMail, "zed@example.org"), nullptr) << "later users still get mail";
  // The four messages go to ann, the admin, crlfname and zed.
  EXPECT_EQ(aMail.size(), 4u) << sLog;
  EXPECT_NE(sLog.find("E-"), std::string::npos);
  EXPECT_NE(sLog.find("SMTP Error: Failed RCPT"), std::string::npos);
  EXPECT_NE(sLog.find("User has no email address"), std::string::npos);
  EXPECT_NE(sLog.find("User Lookup failed: "), std::string::npos);

  // Kept records: aaa-late was spooled after the run had read the spool, crlfmail's address was
  // refused, ghost has no user, noemail has no address, and the peer refused refuser and rejecter.
  const std::map<std::string, int> aKept = {{"aaa-late", 1}, {"crlfmail", 1}, {"ghost", 1},
                                             {"noemail", 1},  {"refuser", 1},  {"rejecter", 1}};
  EXPECT_EQ(SpoolCounts(oHome_.Home()), aKept);

  // With -m 0, -p also purges nothing.
  p = Mailer(oPeer, {"-m", "0", "-p"});
  ASSERT_EQ(p->Result(), 0);
  EXPECT_EQ(SpoolCounts(oHome_.Home()), aKept) << "-m 0 reads nothing";
  // aaa-late is now mailed. ghost and noemail are purged, while the records refused over SMTP
  // stay.
  p = Mailer(oPeer, {"-p", "-m", "20"});
  ASSERT_EQ(p->Result(), 0) << p->All();
  EXPECT_EQ(SpoolCounts(oHome_.Home()),
            (std::map<std::string, int>{{"crlfmail", 1}, {"refuser", 1}, {"rejecter", 1}}))
      << "-p purges the users that cannot be mailed";
}

}  // namespace

namespace {

// Control-C while the mail server accepted the connection and says nothing:
// the program ends at once with the Control-C line and status 1, and the
// next run still reads the spool.
TEST_F(ProcessMail, ControlCEndsAWaitOnASilentMailServer) {
  {
    SpoolSeeder o(oHome_.Home());
    ASSERT_TRUE(o.Open());
    ASSERT_NO_FATAL_FAILURE(o.AddUser("ann", "Ann Example", "ann@example.org"));
    o.Spool()->spool(o.Spool(), "ann", KADU10_EMAIL_CONSIGNSTATUS, "%6.6d;%s", 42, "Shipped");
  }
  // The listener accepts the connection but never sends a greeting.
  const itest::Listener oSilent(false);  // takes the connection; no greeting ever comes
  ASSERT_TRUE(oSilent.Listening());
  BatchProcess p(KADU10_MAIL_BINARY, oHome_.Path(),
                 {"-h", oHome_.Home(), "-M", "127.0.0.1", "-P", std::to_string(oSilent.Port())});
  pollfd oWait{oSilent.Socket(), POLLIN, 0};
  // Waits up to 20 s for the mailer to connect, then accepts, so the connection is fully open.
  ASSERT_EQ(poll(&oWait, 1, 20000), 1) << "the program never connected\n" << p.All();
  const int nPeer = accept(oSilent.Socket(), nullptr, nullptr);
  ASSERT_GE(nPeer, 0);
  // Time to reach its wait for the greeting.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_FALSE(p.Ended()) << p.All();
  // SIGINT is sent while the mailer waits for the greeting.
  ASSERT_EQ(kill(p.PID(), SIGINT), 0);
  const auto tSent = itest::Clock::now();
  EXPECT_TRUE(p.Wait(std::chrono::milliseconds(10000))) << "still waiting on the silent server";
  // generous for a loaded machine; the old wait lasted the whole reply time-out
  EXPECT_LT(itest::Clock::now() - tSent, std::chrono::milliseconds(3000));
  // A Control-C ends the run with status 1 and prints its line.
  EXPECT_EQ(p.Result(), 1) << p.All();
  EXPECT_NE(p.All().find("Control-C Entered Program Terminating"), std::string::npos) << p.All();
  // The peer socket is closed only after the checks, so the mailer could not have ended from a
  // closed connection.
  close(nPeer);
  // The interrupted run leaves ann's record in place.
  EXPECT_EQ(SpoolCounts(oHome_.Home()), (std::map<std::string, int>{{"ann", 1}}));

  // A normal run against a working peer then sends that record and empties the spool.
  SMTPPeer oPeer(oHome_.Path());
  ASSERT_TRUE(oPeer.Ready()) << oPeer.Log();
  auto q = Mailer(oPeer, {});
  ASSERT_EQ(q->Result(), 0) << q->All();
  EXPECT_EQ(oPeer.Messages().size(), 1u);
  EXPECT_TRUE(SpoolCounts(oHome_.Home()).empty());
}

}  // namespace
