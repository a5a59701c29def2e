// The Slack notice against a loopback listener, and the password source.
#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "../../libqel/fake_batch.h"
#include "batch/framework/QELBatchFramework.h"
#include "probe_runner.h"

namespace {

// Accepts one HTTP request on loopback, keeps its body and answers 200.
// A run that should post gets long to do so on a loaded machine.
class OneRequestListener {
 public:
  // The socket is bound to port 0 on loopback (o{} zeroes sin_port), so the kernel picks a free
  // port, which getsockname reads back. The serving thread starts here, so a request can land as
  // soon as Url() is handed out.
  explicit OneRequestListener(int nWaitMs = 20000) : nWaitMs_(nWaitMs) {
    nListen_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in o{};
    o.sin_family = AF_INET;
    o.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(nListen_, reinterpret_cast<sockaddr*>(&o), sizeof(o));
    listen(nListen_, 4);
    socklen_t n = sizeof(o);
    getsockname(nListen_, reinterpret_cast<sockaddr*>(&o), &n);
    nPort_ = ntohs(o.sin_port);
    oThread_ = std::thread([this] { Serve(); });
  }
  // Joins before closing, so the serving thread never polls or accepts on a descriptor that is
  // already closed.
  ~OneRequestListener() {
    if (oThread_.joinable()) oThread_.join();
    close(nListen_);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(nPort_) + "/hook"; }
  // Waits for the listener's one request (or its time-out).
  std::string Body() {
    // The join is what makes Body block. The thread ends after one request or after nWaitMs_ with
    // none, and sBody_ is read only after it ends, so Serve and this read never touch it at the
    // same time.
    if (oThread_.joinable()) oThread_.join();
    return sBody_;
  }

 private:
  void Serve() {
    pollfd o{nListen_, POLLIN, 0};
    // A time-out or a poll error leaves sBody_ empty, which the tests read as "nothing was
    // posted".
    if (poll(&o, 1, nWaitMs_) != 1) return;  // nothing came: no body
    const int n = accept(nListen_, nullptr, nullptr);
    std::string sData;
    char aBuf[4096];
    // Reading is capped at five seconds in all and one second of silence per read, so a sender
    // that stalls or never closes cannot hang the test.
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < tEnd) {
      pollfd p{n, POLLIN, 0};
      if (poll(&p, 1, 1000) != 1) break;
      const ssize_t k = recv(n, aBuf, sizeof(aBuf), 0);
      if (k <= 0) break;
      sData.append(aBuf, static_cast<size_t>(k));
      // The body is complete once the bytes after the blank line reach Content-Length. For
      // example, a header ending at offset 100 with "Content-Length: 250" needs 354 bytes. stoul
      // reads the digits after the 16-character prefix and stops at the CR.
      const size_t nHead = sData.find("\r\n\r\n");
      const size_t nLen = sData.find("Content-Length: ");
      if (nHead != std::string::npos && nLen != std::string::npos &&
          sData.size() >= nHead + 4 + std::stoul(sData.substr(nLen + 16))) {
        sBody_ = sData.substr(nHead + 4);
        break;
      }
    }
    // Answers 200 whether or not a whole body came, and closes the connection, so the client does
    // not wait for more.
    const char* psAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    // MSG_NOSIGNAL keeps a client that already hung up from raising SIGPIPE in the test process.
    send(n, psAnswer, std::strlen(psAnswer), MSG_NOSIGNAL);
    close(n);
  }
  int nWaitMs_;
  int nListen_ = -1;
  uint16_t nPort_ = 0;
  std::string sBody_;
  std::thread oThread_;
};

// Base options for every test here: the arguments "-r x" and KADUSTDERRNOCOLOR=1. Each test adds
// its own environment to the copy it gets back.
probe::Options Plain() {
  probe::Options o;
  o.oArgs = {"-r", "x"};
  o.oEnv["KADUSTDERRNOCOLOR"] = "1";
  return o;
}

// Gives the member's string, or nullptr when it is missing or not a string. EXPECT_STREQ counts
// nullptr as unequal to any text, so a missing field fails the check without a crash.
const char* Str(const cJSON* p, const char* psName) {
  const cJSON* q = cJSON_GetObjectItemCaseSensitive(p, psName);
  return cJSON_IsString(q) ? q->valuestring : nullptr;
}

TEST(Slack, AFailedRunPostsTheEndMessage) {
  OneRequestListener oListener;
  probe::TempDir oDir;
  auto o = Plain();
  o.oEnv["KADUSLACKURL"] = oListener.Url();
  o.oEnv["KADUSLACKONERROR"] = "1";
  o.oEnv["KADUSLACKCHANNEL"] = "#tapes";
  o.oEnv["KADUSTDERRDIR"] = oDir.Path();
  // PROBE_ERRORS, PROBE_NOTES and PROBE_RESULT steer the run: the error appears in the footer, the
  // notes in the first field, and the result becomes exit status 1.
  o.oEnv["PROBE_ERRORS"] = "disk full";
  o.oEnv["PROBE_NOTES"] = "from the program";
  o.oEnv["PROBE_RESULT"] = "1";
  const auto r = probe::Run(o);
  EXPECT_EQ(r.nStatus, 1);
  // Body() waits until the listener has the post or times out. The unique_ptr frees the parsed
  // tree on every exit from the test, including a failed ASSERT.
  std::unique_ptr<cJSON, decltype(&cJSON_Delete)> pRoot(cJSON_Parse(oListener.Body().c_str()), cJSON_Delete);
  ASSERT_NE(pRoot, nullptr) << oListener.Body();
  EXPECT_STREQ(Str(pRoot.get(), "channel"), "#tapes");
  // With no user name set in the environment, the payload has no username member at all.
  EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(pRoot.get(), "username"), nullptr);
  const cJSON* pOne = cJSON_GetArrayItem(cJSON_GetObjectItemCaseSensitive(pRoot.get(), "attachments"), 0);
  ASSERT_NE(pOne, nullptr);
  EXPECT_STREQ(Str(pOne, "pretext"), "Velmorand *batch_probe* (build Jan  1 2030)");
  std::string sLog;
  // The directory holds only this run's log, so the one entry found is the file the text must
  // name.
  for (const auto& e : std::filesystem::directory_iterator(oDir.Path())) sLog = e.path().string();
  EXPECT_EQ(std::string(Str(pOne, "text")), "Ended with RC=*1* (Failure) File(" + sLog + ")");
  // The colour expected for a failed run.
  EXPECT_STREQ(Str(pOne, "color"), "#D00000");
  // A loaded machine may take a second or two over the run.
  EXPECT_TRUE(std::regex_match(std::string(Str(pOne, "footer")),
                               std::regex("Elapsed time 0 minutes and [0-9]+ seconds\\. \\*first disk full\\*")))
      << Str(pOne, "footer");
  // The notes come through as the first field, titled "Notes" and not short.
  const cJSON* pField = cJSON_GetArrayItem(cJSON_GetObjectItemCaseSensitive(pOne, "fields"), 0);
  ASSERT_NE(pField, nullptr);
  EXPECT_STREQ(Str(pField, "title"), "Notes");
  EXPECT_STREQ(Str(pField, "value"), "from the program");
  EXPECT_TRUE(cJSON_IsFalse(cJSON_GetObjectItemCaseSensitive(pField, "short")));
}

TEST(Slack, SuccessWithOnErrorPostsNothing) {
  // The wait is three seconds, not twenty, because no request is expected here and Body() sits out
  // the whole wait.
  OneRequestListener oListener(3000);
  auto o = Plain();
  o.oEnv["KADUSLACKURL"] = oListener.Url();
  o.oEnv["KADUSLACKONERROR"] = "1";
  const auto r = probe::Run(o);
  EXPECT_EQ(r.nStatus, 0);
  EXPECT_NE(r.sErr.find("No Slack message because RC=0"), std::string::npos);
  EXPECT_EQ(oListener.Body(), "");  // waits out the listener's three seconds
}

// A port is picked by binding port 0 and then closed, so a connection to it is refused.
TEST(Slack, ARefusedConnectionLeavesTheResult) {
  const int n = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in o{};
  o.sin_family = AF_INET;
  o.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(n, reinterpret_cast<sockaddr*>(&o), sizeof(o));
  socklen_t nLen = sizeof(o);
  getsockname(n, reinterpret_cast<sockaddr*>(&o), &nLen);
  close(n);  // nobody listens there now
  auto oRun = Plain();
  oRun.oEnv["KADUSLACKURL"] = "http://127.0.0.1:" + std::to_string(ntohs(o.sin_port)) + "/";
  const auto r = probe::Run(oRun);
  EXPECT_EQ(r.nStatus, 0);
  // The send is tried, an "E-" line and "Slack send failed: " appear, and yet the run still ends
  // RC=0 with status 0. A failed notice leaves the result alone.
  EXPECT_NE(r.sErr.find("Sending program end message via Slack"), std::string::npos);
  EXPECT_NE(r.sErr.find("E-"), std::string::npos);
  EXPECT_NE(r.sErr.find("Slack send failed: "), std::string::npos);
  EXPECT_NE(r.sErr.find("Program ended with RC=0 (Success)"), std::string::npos);
}

// SetUp routes print to CapturePrint, so messages collect in g_capturedMessages. Both SetUp and
// TearDown unset KADUPWPATH, so one test's setting cannot reach another, and TearDown frees the
// config that Init made.
class Password : public ::testing::Test {
 protected:
  void SetUp() override {
    QELBatch_Init(&oRecord_);
    oRecord_.print = CapturePrint;
    g_capturedMessages.clear();
    unsetenv("KADUPWPATH");
  }
  void TearDown() override {
    unsetenv("KADUPWPATH");
    config_destroy(&oRecord_.oConfig);
  }
  char* Get(const char* psUser, const char* psPath) {
    // Calls through the record's getpassword pointer with a null fourth argument and the fixture's
    // password block. The result is the password text, or nullptr on failure.
    return oRecord_.getpassword(&oRecord_, psUser, psPath, nullptr, &oPassword_);
  }
  bool Printed(int nType, const std::string& sText) {
    // A message counts only if both its type and its whole text match.
    for (const auto& m : g_capturedMessages)
      if (m.nType == nType && m.sText == sText) return true;
    return false;
  }
  QELBATCH_CONTROL oRecord_;
  QELBATCH_PASSWORD oPassword_;
  probe::TempDir oDir_;
};

TEST_F(Password, LiteralFileAndDirectory) {
  // A path starting with "-" is a literal: the dash is dropped and the rest comes back as is,
  // spaces included.
  EXPECT_STREQ(Get("u", "- a literal "), " a literal ");
  // The first line loses its spaces and the control byte, giving "secret", and the second line is
  // ignored. The literal is split so that "\x01e" does not parse as the single hex escape \x01e.
  probe::WriteFile(oDir_.File("pw"),
                   "  s\x01"
                   "ecret \nnext\n");
  EXPECT_STREQ(Get("u", oDir_.File("pw").c_str()), "secret");
  EXPECT_TRUE(Printed(QELBATCH_PRINT_INFO, "Getting password from Password File: " + oDir_.File("pw")));
  EXPECT_TRUE(Printed(QELBATCH_PRINT_INFO, "Password obtained OK"));
  probe::WriteFile(oDir_.File("alice"), "wonder\n");
  // With KADUPWPATH set and an empty path, the user name is joined to that directory: alice gives
  // <dir>/alice.
  setenv("KADUPWPATH", oDir_.Path().c_str(), 1);
  EXPECT_STREQ(Get("alice", ""), "wonder");
  EXPECT_TRUE(Printed(QELBATCH_PRINT_INFO, "Password value set from environment to: " + oDir_.File("alice")));
}

TEST_F(Password, TheDefaultPathWarnsAndAnUnreadableFileGivesNull) {
  // With no path and no KADUPWPATH, the file is /etc/velmorand/pw/ plus the user name. This user
  // has no file there, so the result is nullptr after the warning.
  EXPECT_EQ(Get("nosuchuser-kadu", ""), nullptr);
  EXPECT_TRUE(
      Printed(QELBATCH_PRINT_WARNING, "No password file passed, defaulting to: /etc/velmorand/pw/nosuchuser-kadu"));
  // A missing file gives nullptr and an error carrying the system's error text.
  EXPECT_EQ(Get("u", oDir_.File("missing").c_str()), nullptr);
  EXPECT_TRUE(Printed(QELBATCH_PRINT_ERROR, "Failed to open Password File: No such file or directory"));
}

}  // namespace
