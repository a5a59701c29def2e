// The SMTP client against scripted peers in this process on 127.0.0.1:
// multi-line replies, silent and vanishing peers, refusals and the texts
// that must not change the commands or headers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "QEL/QELSMTP.h"
#include "libqel/fake_batch.h"

namespace {

using Clock = std::chrono::steady_clock;

// How the peer answers one command line (without CR LF); the reply is sent
// as given. An empty reply sends nothing.
using Answer = std::function<std::string(const std::string& sCommand)>;

// One connection's worth of SMTP peer. The greeting is sent first (empty:
// silent); bCloseAfterGreeting hangs up right after it. Message data ends
// with a line "." and is answered by the DATA-end answer.
class ScriptedPeer {
 public:
  ScriptedPeer(std::string sGreeting, Answer fAnswer, bool bCloseAfterGreeting = false)
      : sGreeting_(std::move(sGreeting)), fAnswer_(std::move(fAnswer)), bClose_(bCloseAfterGreeting) {
    nListen_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in o{};
    o.sin_family = AF_INET;
    o.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(nListen_, reinterpret_cast<sockaddr*>(&o), sizeof(o));
    listen(nListen_, 1);
    socklen_t n = sizeof(o);
    getsockname(nListen_, reinterpret_cast<sockaddr*>(&o), &n);
    nPort_ = ntohs(o.sin_port);
    oThread_ = std::thread([this] { Run(); });
  }
  // Setting bStop_ ends both of Run's loops within one 20 ms poll, so join returns promptly even
  // if no client ever connected.
  ~ScriptedPeer() {
    bStop_ = true;
    oThread_.join();
    close(nListen_);
  }
  std::string Port() const { return std::to_string(nPort_); }
  // Everything the client sent, as received.
  std::string Received() {
    std::lock_guard<std::mutex> o(oLock_);
    return sReceived_;
  }
  // Each entry holds one message's data lines, each with its CR LF replaced by "\n", as collected
  // between DATA and the "." line; leading dots are kept as sent.
  std::vector<std::string> Messages() {
    std::lock_guard<std::mutex> o(oLock_);
    return aMessages_;
  }

 private:
  // Waits at most 20 ms, so the loops can check bStop_ and the deadline between reads.
  bool Readable(int n) {
    pollfd o{n, POLLIN, 0};
    return poll(&o, 1, 20) > 0;
  }
  void Send(int n, const std::string& s) {
    // MSG_NOSIGNAL stops a send to a client that has already hung up from raising SIGPIPE in the
    // test process.
    if (!s.empty()) send(n, s.data(), s.size(), MSG_NOSIGNAL);
  }
  // Serves a single connection for at most 15 seconds. It accepts one client and sends the
  // greeting, then reads one byte at a time, so every byte is recorded exactly as sent and lines
  // can be cut at each LF.
  void Run() {
    const auto tEnd = Clock::now() + std::chrono::seconds(15);
    int nClient = -1;
    while (nClient < 0 && !bStop_ && Clock::now() < tEnd)
      if (Readable(nListen_)) nClient = accept(nListen_, nullptr, nullptr);
    if (nClient < 0) return;
    Send(nClient, sGreeting_);
    if (bClose_) {
      close(nClient);
      return;
    }
    std::string sLine, sData;
    bool bData = false;
    while (!bStop_ && Clock::now() < tEnd) {
      if (!Readable(nClient)) continue;
      char c;
      if (recv(nClient, &c, 1, 0) <= 0) break;
      {
        std::lock_guard<std::mutex> o(oLock_);
        sReceived_.push_back(c);
      }
      sLine.push_back(c);
      if (c != '\n') continue;
      // Removes the LF and a CR before it, so "QUIT\r\n" becomes "QUIT" and a bare "x\n" becomes
      // "x".
      const std::string sCommand = sLine.substr(0, sLine.size() - (sLine.size() >= 2 && sLine[sLine.size() - 2] == '\r' ? 2 : 1));
      sLine.clear();
      if (bData) {
        // Only a line holding a single "." ends the data. A line ".." is stored as it came, which
        // shows whether the client doubled a leading dot.
        if (sCommand == ".") {
          bData = false;
          {
            std::lock_guard<std::mutex> o(oLock_);
            aMessages_.push_back(sData);
          }
          sData.clear();
          Send(nClient, fAnswer_("."));
        } else {
          sData += sCommand + "\n";
          // The "|" prefix lets the script tell data lines from commands, and its return value is
          // ignored.
          fAnswer_("|" + sCommand);  // lets the script look at the data; no reply
        }
        continue;
      }
      const std::string sReply = fAnswer_(sCommand);
      // Data mode starts only when the reply to DATA begins with '3', as 354 does, so after a
      // refused DATA the peer keeps reading commands.
      if (sCommand == "DATA" && !sReply.empty() && sReply[0] == '3') bData = true;
      Send(nClient, sReply);
    }
    close(nClient);
  }

  std::string sGreeting_;
  Answer fAnswer_;
  bool bClose_;
  int nListen_ = -1;
  uint16_t nPort_ = 0;
  std::thread oThread_;
  // Atomic because the destructor writes it while Run reads it on the other thread.
  std::atomic<bool> bStop_{false};
  // Guards sReceived_ and aMessages_, which Run fills while the test thread takes copies.
  std::mutex oLock_;
  std::string sReceived_;
  std::vector<std::string> aMessages_;
};

// rfind from position 0 matches only at the start, so this is a prefix test.
bool Begins(const std::string& s, const char* psPrefix) { return s.rfind(psPrefix, 0) == 0; }

// A well-behaved server that insists on RSET after a refused recipient and
// answers in multi-line replies. Recipients containing "refuse" get 550,
// messages containing "REJECT" get 554 at the end of data.
Answer StrictServer() {
  // The shared pointers give every copy of the lambda one common state for the peer's lifetime.
  // bInTransaction makes a second MAIL FROM fail with 503 until RSET or the end of data clears it.
  // bReject, once a data line sets it, is never cleared, so every later message is rejected too.
  auto bInTransaction = std::make_shared<bool>(false);
  auto bReject = std::make_shared<bool>(false);
  return [=](const std::string& s) -> std::string {
    if (Begins(s, "HELO")) return "250-peer greets you\r\n250-SIZE 1000\r\n250 OK\r\n";
    if (Begins(s, "MAIL FROM:")) {
      if (*bInTransaction) return "503 5.5.1 Error: nested MAIL command\r\n";
      *bInTransaction = true;
      return "250-Sender\r\n250 OK\r\n";
    }
    if (Begins(s, "RCPT TO:")) return s.find("refuse") != std::string::npos ? "550 No such user\r\n" : "250 OK\r\n";
    if (s == "DATA") return "354 End data with <CR><LF>.<CR><LF>\r\n";
    if (s == "RSET") {
      *bInTransaction = false;
      return "250 OK\r\n";
    }
    if (s == ".") {
      *bInTransaction = false;
      return *bReject ? "554 Rejected\r\n" : "250 Queued\r\n";
    }
    if (Begins(s, "|") && s.find("REJECT") != std::string::npos) *bReject = true;
    if (s == "QUIT") return "221 Bye\r\n";
    // Anything else, data lines included, gets no reply.
    return "";
  };
}

// Polls every 5 ms for up to 10 seconds, because the peer stores a message on its own thread after
// the client call has already returned.
bool WaitForMessages(ScriptedPeer& oPeer, size_t nCount) {
  const auto tEnd = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < tEnd && oPeer.Messages().size() < nCount) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return oPeer.Messages().size() >= nCount;
}

// True if any captured message has exactly this type and text.
bool Logged(const FakeBatch& oBatch, int nType, const std::string& sText) {
  for (const CapturedMessage& m : oBatch.messages())
    if (m.nType == nType && m.sText == sText) return true;
  return false;
}

struct Client {
  explicit Client(const std::string& sPort, uint32_t nTimeoutMs = 5000) {
    QELSMTP_Init(&o, "127.0.0.1", sPort.c_str(), oBatch.get());
    o.nTimeoutMs = nTimeoutMs;
  }
  ~Client() {
    if (nSocket >= 0) o.Close(&o, nSocket);
    o.Term(&o);
  }
  FakeBatch oBatch;
  QELSMTP_CONTROL o;
  int nSocket = -1;
};

QELSMTP_HEADERS Headers(const char* psTo, const char* psToName = "Ann User") {
  // Sender address and name, recipient address and name, subject and extra header text; the extra
  // text ends in a bare "\n", which reaches the peer as CR LF.
  return {"mail@example.org", "Server", psTo, psToName, "Important", "User-Agent: Test\n"};
}

TEST(SMTPClient, MultiLineRepliesStillDeliver) {
  // Both greeting lines have to be read, the "220-" line and the last line without a hyphen,
  // before HELO can get its own reply.
  ScriptedPeer oPeer("220-first line of a greeting\r\n220 second line\r\n", StrictServer());
  Client c(oPeer.Port());
  ASSERT_EQ(c.o.Open(&c.o, &c.nSocket, nullptr), 1);
  for (const char* psTo : {"ann@example.org", "bob@example.org"}) {
    QELSMTP_HEADERS h = Headers(psTo);
    int nReason = -1;
    ASSERT_EQ(c.o.Start(&c.o, c.nSocket, &h, &nReason), 1) << psTo;
    EXPECT_EQ(c.o.PutEx(&c.o, c.nSocket, "line %d\r\n", 1), 1);
    EXPECT_EQ(c.o.End(&c.o, c.nSocket), 1);
  }
  // nSocket is reset after the direct Close so that the Client destructor does not close it again.
  c.o.Close(&c.o, c.nSocket);
  c.nSocket = -1;
  ASSERT_TRUE(WaitForMessages(oPeer, 2));
  const std::string sSent = oPeer.Received();
  // Close ends the session without sending QUIT.
  EXPECT_EQ(sSent.find("QUIT"), std::string::npos) << "a normal run sends no QUIT";
  // every header line ends in CR LF
  EXPECT_NE(sSent.find("User-Agent: Test\r\nSubject: Important\r\n\r\n"), std::string::npos) << sSent;
  EXPECT_NE(sSent.find("From: \"Server\" <mail@example.org>\r\n"), std::string::npos);
}

TEST(SMTPClient, SilentPeerFailsAfterTheTimeOut) {
  ScriptedPeer oPeer("", StrictServer());
  // A 300 ms timeout against a peer that never greets: Open has to wait about that long, without
  // returning at once and without taking anywhere near 5 seconds.
  Client c(oPeer.Port(), 300);
  const auto tStart = Clock::now();
  EXPECT_EQ(c.o.Open(&c.o, &c.nSocket, nullptr), 0);
  const auto nTook = Clock::now() - tStart;
  EXPECT_GE(nTook, std::chrono::milliseconds(250));
  EXPECT_LT(nTook, std::chrono::seconds(5));
  EXPECT_TRUE(Logged(c.oBatch, QELBATCH_PRINT_ERROR, "SMTP Server did not respond"));
}

TEST(SMTPClient, PeerClosingAfterTheGreetingFailsHelo) {
  ScriptedPeer oPeer("220 hello\r\n", StrictServer(), true);
  Client c(oPeer.Port());
  EXPECT_EQ(c.o.Open(&c.o, &c.nSocket, nullptr), 0);
  // The hang-up right after the greeting shows as a failed HELO, because no reply to HELO can be
  // read.
  EXPECT_TRUE(Logged(c.oBatch, QELBATCH_PRINT_ERROR, "SMTP Server did not accept HELO"));
}

TEST(SMTPClient, NoServerIsAnError) {
  // Port "1" is never used: the first control is terminated and replaced by one with no server and
  // no port.
  Client c("1");
  c.o.Term(&c.o);
  QELSMTP_Init(&c.o, nullptr, nullptr, c.oBatch.get());
  EXPECT_EQ(c.o.Open(&c.o, &c.nSocket, nullptr), 0);
  EXPECT_TRUE(Logged(c.oBatch, QELBATCH_PRINT_ERROR, "Undefined SMTP Server"));
}

TEST(SMTPClient, RefusalsLeaveTheConnectionUsable) {
  ScriptedPeer oPeer("220 ready\r\n", StrictServer());
  Client c(oPeer.Port());
  ASSERT_EQ(c.o.Open(&c.o, &c.nSocket, nullptr), 1);
  QELSMTP_HEADERS h = Headers("refuse@example.org");
  int nReason = 0;
  // The refused recipient sets nReason to SMTP_FAIL_RCPT, and the log quotes the server's reply
  // after the fixed text.
  EXPECT_EQ(c.o.Start(&c.o, c.nSocket, &h, &nReason), 0);
  EXPECT_EQ(nReason, SMTP_FAIL_RCPT);
  EXPECT_TRUE(Logged(c.oBatch, QELBATCH_PRINT_ERROR, "Mail Server did not like to address: 550 No such user"));
  // End after a failed Start returns 1, since no message is open.
  EXPECT_EQ(c.o.End(&c.o, c.nSocket), 1) << "no message open: nothing to end";

  h = Headers("ann@example.org");
  // StrictServer answers a second MAIL FROM with 503 unless RSET came first, so this success shows
  // that the client reset the refused transaction.
  ASSERT_EQ(c.o.Start(&c.o, c.nSocket, &h, &nReason), 1) << "a refused recipient must not block the next MAIL FROM";
  c.o.PutEx(&c.o, c.nSocket, "REJECT this\r\n");
  // The data line containing "REJECT" sets the server's flag, so "." gets 554 and End returns 0.
  EXPECT_EQ(c.o.End(&c.o, c.nSocket), 0) << "554 at the end of data is a failure";

  h = Headers("bob@example.org");
  ASSERT_EQ(c.o.Start(&c.o, c.nSocket, &h, &nReason), 1);
  // Start still succeeds because the earlier "." ended the transaction; End fails because the
  // reject flag stays set.
  EXPECT_EQ(c.o.End(&c.o, c.nSocket), 0) << "this peer rejects from now on";
}

TEST(SMTPClient, RecordTextsCannotChangeCommandsOrHeaders) {
  ScriptedPeer oPeer("220 ready\r\n", StrictServer());
  Client c(oPeer.Port());
  ASSERT_EQ(c.o.Open(&c.o, &c.nSocket, nullptr), 1);
  const size_t nBefore = oPeer.Received().size();
  int nReason = 0;
  // Recipient addresses containing CR LF, "<" or a tab are refused by the client itself with
  // SMTP_FAIL_RCPT, and a sender containing CR LF is refused with SMTP_FAIL_MAILFROM.
  for (const char* psTo : {"ann@example.org>\r\nRCPT TO:<evil@example.org", "a<b@example.org", "tab\t@example.org"}) {
    QELSMTP_HEADERS h = Headers(psTo);
    EXPECT_EQ(c.o.Start(&c.o, c.nSocket, &h, &nReason), 0) << psTo;
    EXPECT_EQ(nReason, SMTP_FAIL_RCPT);
  }
  QELSMTP_HEADERS hFrom = Headers("ann@example.org");
  hFrom.fromaddress = "x@example.org\r\nDATA";
  EXPECT_EQ(c.o.Start(&c.o, c.nSocket, &hFrom, &nReason), 0);
  EXPECT_EQ(nReason, SMTP_FAIL_MAILFROM);
  // The received byte count is unchanged, so not even MAIL FROM went out for these refused
  // addresses.
  EXPECT_EQ(oPeer.Received().size(), nBefore) << "refused addresses send nothing";

  // The display name's CR LF becomes two spaces, and its quotes and backslash are escaped, so the
  // text stays inside the quoted To name and adds no Bcc header.
  QELSMTP_HEADERS h = Headers("ann@example.org", "Ann\r\nBcc: evil@example.org \"Q\" \\");
  ASSERT_EQ(c.o.Start(&c.o, c.nSocket, &h, &nReason), 1);
  // A dot at a line start is doubled, also after a line end inside a single PutEx call, as
  // ".hidden" shows. A dot further into a line is left alone, and a piece without a line end runs
  // straight into the next call's text.
  c.o.PutEx(&c.o, c.nSocket, ".\r\n");
  c.o.PutEx(&c.o, c.nSocket, "a line\r\n.hidden");
  c.o.PutEx(&c.o, c.nSocket, ".not at a line start\r\n");
  EXPECT_EQ(c.o.End(&c.o, c.nSocket), 1);
  ASSERT_TRUE(WaitForMessages(oPeer, 1));
  const std::string sMessage = oPeer.Messages()[0];
  EXPECT_NE(sMessage.find("To: \"Ann  Bcc: evil@example.org \\\"Q\\\" \\\\\" <ann@example.org>\n"), std::string::npos)
      << sMessage;
  EXPECT_EQ(sMessage.find("\nBcc:"), std::string::npos);
  EXPECT_NE(sMessage.find("\n..\na line\n..hidden.not at a line start\n"), std::string::npos) << sMessage;
}

TEST(SMTPClient, StartWithoutAddressesSendsNothing) {
  ScriptedPeer oPeer("220 ready\r\n", StrictServer());
  Client c(oPeer.Port());
  ASSERT_EQ(c.o.Open(&c.o, &c.nSocket, nullptr), 1);
  const size_t nBefore = oPeer.Received().size();
  QELSMTP_HEADERS h = Headers(nullptr);
  int nReason = 0;
  // A null recipient fails with SMTP_FAIL_NOTO and a null sender with SMTP_FAIL_NOFROM; the
  // unchanged byte count shows that neither sent a command.
  EXPECT_EQ(c.o.Start(&c.o, c.nSocket, &h, &nReason), 0);
  EXPECT_EQ(nReason, SMTP_FAIL_NOTO);
  h = Headers("ann@example.org");
  h.fromaddress = nullptr;
  EXPECT_EQ(c.o.Start(&c.o, c.nSocket, &h, &nReason), 0);
  EXPECT_EQ(nReason, SMTP_FAIL_NOFROM);
  EXPECT_EQ(oPeer.Received().size(), nBefore);
}

TEST(SMTPClient, LongReplyLineKeepsItsStart) {
  // A 704-character reply line to HELO.
  const std::string sLong = "250 " + std::string(700, 'x');
  ScriptedPeer oPeer("220 ready\r\n", [&](const std::string& s) -> std::string {
    if (Begins(s, "HELO")) return sLong + "\r\n";
    if (Begins(s, "MAIL")) return "451 later\r\n";
    return "";
  });
  Client c(oPeer.Port());
  ASSERT_EQ(c.o.Open(&c.o, &c.nSocket, nullptr), 1);
  QELSMTP_HEADERS h = Headers("ann@example.org");
  int nReason = 0;
  // The MAIL FROM failure is logged with "451 later", which shows that the rest of the long HELO
  // line was skipped rather than read as the next reply.
  EXPECT_EQ(c.o.Start(&c.o, c.nSocket, &h, &nReason), 0) << "the rest of the long line is not the next reply";
  EXPECT_TRUE(Logged(c.oBatch, QELBATCH_PRINT_ERROR, "Mail Server did not like from address (mail@example.org): 451 later"));
  char sBuffer[QELSMTP_REPLYSIZE];
  // PutEx sends a raw command line. Get then expects a reply starting with '2' and stores at most
  // QELSMTP_REPLYSIZE - 1 characters of it plus a terminator.
  c.o.PutEx(&c.o, c.nSocket, "HELO again\r\n");
  EXPECT_EQ(c.o.Get(&c.o, c.nSocket, '2', sBuffer), 1);
  EXPECT_EQ(std::string(sBuffer), sLong.substr(0, QELSMTP_REPLYSIZE - 1));
}

// Needs no server. GetReason maps 0 to 7 to fixed texts and any other number to "Unknown Reason".
// GetDomain takes the text between the first "@" and the next "@" or the end, so "a@b@c" gives
// "b", and it fails when there is no "@" or nothing follows it.
TEST(SMTPClient, ReasonsAndDomains) {
  QELSMTP_CONTROL o;
  QELSMTP_Init(&o, nullptr, nullptr, nullptr);
  const std::vector<std::pair<int, std::string>> aReasons = {
      {0, "OK"},           {1, "No Welcome"},       {2, "Failed HELO"},    {3, "Failed MAILFROM"},
      {4, "Failed RCPT"},  {5, "Failed DATA"},      {6, "No From Supplied"}, {7, "No To Supplied"},
      {8, "Unknown Reason"}, {-1, "Unknown Reason"}};
  for (const auto& [n, s] : aReasons) EXPECT_EQ(o.GetReason(n), s) << n;
  char sDomain[QELSMTP_NAMESIZE];
  EXPECT_EQ(o.GetDomain("ann@example.org", sDomain), 1);
  EXPECT_STREQ(sDomain, "example.org");
  EXPECT_EQ(o.GetDomain("a@b@c", sDomain), 1);
  EXPECT_STREQ(sDomain, "b");
  EXPECT_EQ(o.GetDomain("nodomain", sDomain), 0);
  EXPECT_EQ(o.GetDomain("ann@", sDomain), 0);
  // GetMX and Verify are expected to fail for this domain and address, and Init leaves myserver
  // non-empty even when no server name was given.
  EXPECT_EQ(o.GetMX("example.org", sDomain), QELSMTP_GETMX_RC_FAILED);
  EXPECT_EQ(o.Verify(&o, "ann@example.org"), 0);
  EXPECT_NE(o.myserver[0], '\0');
  o.Term(&o);
}

}  // namespace
