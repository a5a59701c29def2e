// The built KADU10 driven from outside: a temporary home, a free loopback
// port, raw sockets where the bytes must be exact, SIGTERM to stop it, its
// log lines (KADUSYSLOGSTDERR) and its journal file (db5.3_dump).
#include <bpf/bpf.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>

#include <fstream>
#include <memory>
#include <regex>

#include "integration/server_process.h"
#include "kadu10/KADU10Codes.h"
#include "libqel/tcp_test_support.h"
#include "process/KADU10Registrations.h"

namespace {

using itest::ServerProcess;
using itest::TempHome;
using tcptest::Bytes;
using tcptest::Raw;
using tcptest::ReadReply;
using tcptest::Request;

// A server started on a fresh home and port; stopped by SIGTERM at the end.
class RunningServer : public ::testing::Test {
 protected:
  // A free port may be taken by another test's connection before the
  // server binds it: then the start is tried again on another.
  void Start(std::vector<std::string> aExtra = {}, const std::vector<std::string>& aEnv = {"KADUSYSLOGSTDERR=1"}) {
    // FAIL() returns only from this helper, so callers wrap Start in ASSERT_NO_FATAL_FAILURE to
    // stop the test itself.
    bool bListening = false;
    p_ = itest::StartOnFreePort(oHome_, &nPort_, &bListening, aExtra, aEnv);
    if (!bListening) FAIL() << "the server did not start\n" << p_->Out() << p_->Err();
  }
  // A test that already stopped the server, or a start that never made one, leaves nothing to
  // terminate.
  void TearDown() override {
    if (p_ && !p_->Ended()) {
      EXPECT_TRUE(p_->Terminate());
    }
  }
  // Sends one request with the given argument and reads one reply. A failed send is only an
  // EXPECT, so ReadReply still runs and reports what came back.
  tcptest::Reply Call(Raw& o, uint8_t nCode, const Bytes& aArg = {}) {
    EXPECT_TRUE(o.Send(Request(nCode, 3, 0x6000, aArg)));
    return ReadReply(o);
  }

  TempHome oHome_;
  uint16_t nPort_ = 0;
  std::unique_ptr<ServerProcess> p_;
};

// Records of the journal as db5.3_dump prints them (one hex line each).
// Each record: time u32, type u16, payload length u16, payload.
std::vector<Bytes> JournalRecords(const std::string& sHome) {
  // The dump is written to a file inside the home. If the command fails the list stays empty, and
  // the caller's size assertion then fails.
  const std::string sDump = sHome + "/journal.dump";
  const std::string sCommand = "db5.3_dump -h '" + sHome + "' -f '" + sDump + "' KADU10.journal >/dev/null 2>&1";
  std::vector<Bytes> aRecords;
  if (std::system(sCommand.c_str()) != 0) return aRecords;
  std::istringstream oLines(itest::ReadFile(sDump));
  std::string sLine;
  bool bData = false;
  // Only lines after HEADER=END that start with a space are data. Each pair of hex digits after
  // that space becomes one byte, so " 0a0b" gives {0x0a, 0x0b}; the bound i + 1 < size keeps a
  // lone last digit out.
  while (std::getline(oLines, sLine)) {
    if (sLine == "HEADER=END") {
      bData = true;
      continue;
    }
    // A record-number database dumps its records without keys.
    if (!bData || sLine.empty() || sLine[0] != ' ') continue;
    Bytes a;
    for (size_t i = 1; i + 1 < sLine.size(); i += 2)
      a.push_back(static_cast<uint8_t>(std::stoi(sLine.substr(i, 2), nullptr, 16)));
    aRecords.push_back(a);
  }
  return aRecords;
}

// The record type is the little-endian u16 at bytes 4 and 5, after the u32 time, so bytes {.., ..,
// .., .., 5, 0} give 5. Records shorter than 6 bytes give 0xFFFF, which matches no expected type.
uint16_t RecordType(const Bytes& a) { return a.size() >= 6 ? static_cast<uint16_t>(a[4] | (a[5] << 8)) : 0xFFFF; }

// A registered code with a fixed argument of at least one byte, for the
// length check; PING (no argument) when no such handler is built yet.
std::pair<uint8_t, uint32_t> FixedLengthCode() {
  // ADDVOLUME with 320 is preferred when its handler is registered. Otherwise the first registered
  // handler with a positive argument length is used, and PING with 0 when there is none.
  for (const KADU10REGISTRATION& row : KADU10Registrations())
    if (row.nCode == KADU10_SRVREQ_ADDVOLUME && row.pHandler != nullptr) return {KADU10_SRVREQ_ADDVOLUME, 320};
  for (const KADU10REGISTRATION& row : KADU10Registrations())
    if (row.pHandler != nullptr && row.nArgLength > 0) return {row.nCode, static_cast<uint32_t>(row.nArgLength)};
  return {KADU10_SRVREQ_PING, 0};
}

}  // namespace

TEST(KADU10Process, VersionAndUsageTexts) {
  // All three runs write the same stdout.txt and stderr.txt in this directory, so each output is
  // read before the next process starts.
  itest::TempDir oDir;
  ServerProcess oVersion(oDir.Path(), {"-V"});
  ASSERT_TRUE(oVersion.Wait());
  EXPECT_TRUE(oVersion.ExitedWith(0));
  // The compile stamp is matched by its form: a three-letter month, a day padded with a space, a
  // four-digit year and a time.
  EXPECT_TRUE(std::regex_match(oVersion.Out(), std::regex("Velmorand FrameWork Server\\. Compiled "
                                                          "[A-Z][a-z]{2} [ 0-9]\\d \\d{4} @ \\d\\d:\\d\\d:\\d\\d\\n")))
      << oVersion.Out();
  ServerProcess oUsage(oDir.Path(), {"-?"});
  ASSERT_TRUE(oUsage.Wait());
  EXPECT_TRUE(oUsage.ExitedWith(0));
  const std::string sUsage = oUsage.Out();
  // rfind with position 0 is a prefix test: the usage text must begin with exactly this line.
  EXPECT_EQ(sUsage.rfind("Usage KADU10: \n\n\t-B\t(string) eBPF map pin path in bpffs.\n", 0), 0u) << sUsage;
  EXPECT_NE(sUsage.find("\t-?\t(bool) print this message and exit.\n"), std::string::npos);
  // 70000 lies outside 0-65535, so argument parsing must reject it with this exact sole line and
  // exit code 1.
  ServerProcess oBadPort(oDir.Path(), {"-p", "70000"});
  ASSERT_TRUE(oBadPort.Wait());
  EXPECT_TRUE(oBadPort.ExitedWith(1));
  EXPECT_EQ(oBadPort.Err(), "KADU10: -p value '70000' is not a number in the range 0-65535\n");
}

TEST(KADU10Process, MissingDBConfigFailsTheStart) {
  // The home has no DB_CONFIG. The port comes straight from FreePort because the server is never
  // expected to listen.
  TempHome oHome(false);
  ServerProcess p(oHome.Path(), {"-h", oHome.Home(), "-p", std::to_string(itest::FreePort()), "-X"});
  ASSERT_TRUE(p.Wait());
  EXPECT_TRUE(p.ExitedWith(1)) << p.Status();
  const std::string sOut = p.Out();
  EXPECT_NE(sOut.find("Error while initializing database subsystem. See syslog for details.\n"), std::string::npos);
  EXPECT_NE(sOut.find("Error while initializing Velmorand Server. See syslog for details\n"), std::string::npos);
  EXPECT_NE(p.Err().find("Checking DB_CONFIG Failed"), std::string::npos) << p.Err();
  EXPECT_EQ(p.Err().find("Writing shutdown message to journal"), std::string::npos);
}

// A line of DB_CONFIG that Berkeley DB refuses: its reason, with the line,
// reaches the terminal beside the open's own "Invalid argument", not only
// the home's error file; without KADUSYSLOGSTDERR too.
TEST(KADU10Process, ABadDBConfigLineIsNamedOnStandardError) {
  // The loop runs once with KADUSYSLOGSTDERR and once with an empty environment; the refused line
  // must reach standard error either way.
  for (const std::vector<std::string>& aEnv : {std::vector<std::string>{"KADUSYSLOGSTDERR=1"}, {}}) {
    TempHome oHome;
    // Appends a directive that Berkeley DB does not know to the DB_CONFIG that TempHome wrote.
    std::ofstream(oHome.Home() + "/DB_CONFIG", std::ios::app) << "set_flagz DB_TXN_NOSYNC\n";
    ServerProcess p(oHome.Path(), {"-h", oHome.Home(), "-p", std::to_string(itest::FreePort()), "-X"}, aEnv);
    ASSERT_TRUE(p.Wait());
    EXPECT_TRUE(p.ExitedWith(1)) << p.Status();
    const std::string sErr = p.Err();
    EXPECT_NE(sErr.find("DBENV->open: Invalid argument"), std::string::npos) << sErr;
    const size_t nLine = sErr.find("DBENV->open: BDB1585 unrecognized name-value pair: set_flagz");
    EXPECT_NE(nLine, std::string::npos) << sErr;
    // The line that names the reason must come before the open's generic "Invalid argument".
    EXPECT_LT(nLine, sErr.find("DBENV->open: Invalid argument")) << sErr;
  }
}

TEST(KADU10Process, PortInUseFailsTheStart) {
  TempHome oHome;
  // Listening on every interface takes the port for loopback too. ServerProcess is used directly
  // so that no retry moves the server to another port.
  const itest::Listener oBusy(true);
  ASSERT_TRUE(oBusy.Listening());
  ServerProcess p(oHome.Path(), {"-h", oHome.Home(), "-p", std::to_string(oBusy.Port()), "-X"});
  ASSERT_TRUE(p.Wait());
  EXPECT_TRUE(p.ExitedWith(1)) << p.Status();
  EXPECT_NE(p.Err().find("Server failed to to bind to socket"), std::string::npos) << p.Err();
  EXPECT_NE(p.Err().find("Writing shutdown message to journal"), std::string::npos) << "the areas still end in order";
}

TEST_F(RunningServer, CrashLogsItsStackAndEndsByTheSignal) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // The probe connection of Start() is still being logged for a moment; a
  // signal sent into syslog's own lock could only end by the watchdog.
  ASSERT_TRUE(p_->WaitQuiet());
  // The signal is sent from outside. ServerStart sets bNoCore, so the crash leaves no core file in
  // the test's directory.
  kill(p_->PID(), SIGSEGV);
  ASSERT_TRUE(p_->Wait());
  EXPECT_TRUE(p_->KilledBy(SIGSEGV)) << p_->Status();
  const std::string sLog = p_->Err();
  EXPECT_NE(sLog.find("Unhandled Exception Segmentation fault, Velmorand will now terminate"), std::string::npos);
  // The first stack frame line must be present; its text is not checked.
  EXPECT_TRUE(std::regex_search(sLog, std::regex("STACKTRACE\\(000001\\): ")));
  EXPECT_NE(sLog.find("Stack Trace Ended"), std::string::npos) << sLog;
}

TEST_F(RunningServer, PingReplyIsExact) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Raw o(nPort_);
  ASSERT_TRUE(o.Send(Request(KADU10_SRVREQ_PING, 3, 0x6000)));
  // The whole reply frame is compared byte for byte, so a change in any field shows. Byte 3
  // carries the 44 that other tests read as the reply length, and bytes 3 and 7 are the only ones
  // that are not zero.
  Bytes aExpected(QELTCP_REPLY_WIRE, 0);
  aExpected[3] = 44;
  aExpected[7] = 4;
  EXPECT_EQ(o.Read(QELTCP_REPLY_WIRE), aExpected);
}

TEST_F(RunningServer, UnknownCodeAndWrongLengthKeepTheConnection) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Raw o(nPort_);
  // Code 16 has no handler; the server answers and the connection stays open.
  EXPECT_EQ(Call(o, 16).oHead.rc, KADU10_SRVREP_UNKNOWN_CMD);
  const auto [nCode, nLength] = FixedLengthCode();
  // The argument is one byte short of the fixed length, or one byte for a code that takes none.
  // ADDVOLUME at 320 sends 319, and misc must report the 320 expected.
  const Bytes aWrong(nLength == 0 ? 1 : nLength - 1, 0);
  const tcptest::Reply r = Call(o, nCode, aWrong);
  EXPECT_EQ(r.oHead.rc, KADU10_SRVREP_INVALID_ARG_LENGTH) << "code " << int{nCode};
  EXPECT_EQ(r.oHead.misc, nLength);
  // A PING on the same connection proves the errors above did not close it.
  EXPECT_EQ(Call(o, KADU10_SRVREQ_PING).oHead.rc, KADU10_SRVREP_OK);
}

TEST_F(RunningServer, Length27EndsTheConnection) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Raw o(nPort_);
  Bytes aShort = Request(KADU10_SRVREQ_PING, 3, 0);
  // PutBE overwrites the request's length field at offset 0 with 27. The server logs the bad
  // length and closes the connection.
  tcptest::PutBE(aShort, 0, 27);
  ASSERT_TRUE(o.Send(aShort));
  EXPECT_TRUE(o.WaitClosed());
  EXPECT_TRUE(p_->WaitLog("Received failed: Bad Length(27)"));
  Raw oNext(nPort_);
  EXPECT_EQ(Call(oNext, KADU10_SRVREQ_PING).oHead.rc, 0) << "a loopback peer is not blocked";
}

TEST_F(RunningServer, The1001stConnectionIsRefused) {
  rlimit oLimit{};
  getrlimit(RLIMIT_NOFILE, &oLimit);
  // This process and the server each hold more than a thousand descriptors. The soft limit is
  // raised to the hard one before Start, so the child inherits it.
  if (oLimit.rlim_max < 2200) GTEST_SKIP() << "the open-file limit (" << oLimit.rlim_max << ") is below 2200";
  oLimit.rlim_cur = oLimit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &oLimit);  // the server inherits it
  // A thousand connections' log lines would queue on the syslog lock.
  ASSERT_NO_FATAL_FAILURE(Start({}, itest::kNoRequestLines));
  std::vector<std::unique_ptr<Raw>> aOpen;
  for (int i = 0; i < 1000; ++i) {
    aOpen.push_back(std::make_unique<Raw>(nPort_));
    ASSERT_TRUE(aOpen.back()->Connected()) << i;
    // Every connection sends a PING before any reply is read, so all 1000 sessions are open at the
    // same moment.
    ASSERT_TRUE(aOpen.back()->Send(Request(KADU10_SRVREQ_PING, 3, 0)));
  }
  for (auto& p : aOpen) ASSERT_EQ(ReadReply(*p).oHead.length, 44u) << "each of the 1000 has a session";
  Raw oExtra(nPort_);
  ASSERT_TRUE(oExtra.Connected());
  // The 1001st connection is accepted by TCP but closed by the server, which logs that it has no
  // free slot.
  EXPECT_TRUE(oExtra.WaitClosed());
  EXPECT_TRUE(p_->WaitLog("Unable to find free Slot for Process"));
  // One connection is dropped. Fresh connections are then tried in a loop, because a new
  // connection may be ended unanswered until the server frees that slot.
  aOpen.pop_back();
  // Until the slot is freed the server may end a new connection unanswered.
  EXPECT_TRUE(itest::WaitFor([&] {
    Raw o(nPort_);
    tcptest::Reply r;
    std::string sWhyNot;
    return o.Send(Request(KADU10_SRVREQ_PING, 3, 0)) && tcptest::TryReadReply(o, &r, &sWhyNot, tcptest::kDeadline) &&
           r.oHead.length == 44;
  })) << "a freed slot takes the next connection";
}

TEST_F(RunningServer, SigtermStopsWithItsLogLinesAndTheStopRecord) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Raw o(nPort_);
  ASSERT_EQ(Call(o, KADU10_SRVREQ_PING).oHead.rc, 0);
  ASSERT_TRUE(p_->Terminate());
  EXPECT_TRUE(p_->ExitedWith(0)) << p_->Status();
  const std::string sLog = p_->Err();
  const char* aLines[] = {
      "KADU10 Shutting Down after receiving signal: [15] Terminated",
      "Closing Server connection on request from Administrator",
      "Shutdown 1 established connections (iteration=1)",
      "Killing session",
      "Closing TCP/IP services",
      "Waiting for TCP/IP services to close",
      "Done waiting for TCP/IP services to close",
      "Releasing Server resources for clean shutdown",
      "Writing shutdown message to journal",
      "Terminating all open subsystems",
      "Terminating Procedure Subsystem",
      "KADU10 Shut Down",
  };
  size_t nAt = 0;
  for (const char* psLine : aLines) {
    // Each search starts at the last match, so the lines must appear in this order. A missing line
    // leaves nAt where it was, and the lines after it are still checked.
    const size_t nFound = sLog.find(psLine, nAt);
    EXPECT_NE(nFound, std::string::npos) << "missing or out of order: " << psLine << "\n" << sLog;
    if (nFound != std::string::npos) nAt = nFound;
  }
  // main's own stop call, whenever it comes, only says that one is under way.
  EXPECT_NE(sLog.find("Stop of server has already been initiated"), std::string::npos);
  EXPECT_TRUE(o.WaitClosed());
  const std::vector<Bytes> aRecords = JournalRecords(oHome_.Home());
  // At least the start record and the stop record must exist: the first record is type 5 and the
  // last is type 6.
  ASSERT_GE(aRecords.size(), 2u);
  EXPECT_EQ(RecordType(aRecords.front()), 5) << "START";
  EXPECT_EQ(RecordType(aRecords.back()), 6) << "STOP";
}

// -B with a real pinned map, on a bpf file system mounted for the test.
class BlockListServer : public RunningServer {
 protected:
  void SetUp() override {
    sFS_ = oHome_.Path() + "/bpffs";
    std::filesystem::create_directory(sFS_);
    // Mounting needs privileges the test run may not have; GTEST_SKIP in SetUp skips the test
    // body.
    if (mount("bpf", sFS_.c_str(), "bpf", 0, nullptr) != 0)
      GTEST_SKIP() << "cannot mount a bpf file system here (" << std::strerror(errno) << ")";
    // Set before the bpftool check, so TearDown unmounts even when that check skips the test.
    bMounted_ = true;
    if (std::system("command -v bpftool >/dev/null 2>&1") != 0) GTEST_SKIP() << "bpftool is not installed";
  }
  void TearDown() override {
    // The server is stopped before the file system that holds its pinned map is unmounted.
    RunningServer::TearDown();
    if (bMounted_) umount(sFS_.c_str());
  }
  // Creates a hash map pinned at sPath with nKey-byte keys, 1-byte values and 64 entries. It
  // returns an empty string when bpftool fails.
  std::string MakeMap(const char* psName, int nKey) {
    const std::string sPath = sFS_ + "/" + psName;
    const std::string sCommand = "bpftool map create " + sPath + " type hash key " + std::to_string(nKey) +
                                 " value 1 entries 64 name " + psName + " 2>/dev/null";
    return std::system(sCommand.c_str()) == 0 ? sPath : std::string();
  }
  static bool LoopbackInMap(const std::string& sPath) {
    const int nMap = bpf_obj_get(sPath.c_str());
    if (nMap < 0) return false;
    const uint32_t nKey = htonl(INADDR_LOOPBACK);
    uint8_t nValue = 0;
    const bool b = bpf_map_lookup_elem(nMap, &nKey, &nValue) == 0 && nValue == 1;
    close(nMap);
    return b;
  }
  std::string sFS_;
  bool bMounted_ = false;
};

TEST_F(BlockListServer, BadLengthPutsThePeerIntoThePinnedMap) {
  const std::string sMap = MakeMap("blocked", 4);
  ASSERT_FALSE(sMap.empty());
  ASSERT_NO_FATAL_FAILURE(Start({"-B", sMap}));
  EXPECT_TRUE(p_->WaitLog("Verifying blocked IP map"));
  Raw o(nPort_);
  Bytes aShort = Request(KADU10_SRVREQ_PING, 3, 0);
  tcptest::PutBE(aShort, 0, 27);
  ASSERT_TRUE(o.Send(aShort));
  EXPECT_TRUE(o.WaitClosed());
  // The peer that sent a bad length must appear in the pinned map, polled because the server adds
  // it after closing.
  EXPECT_TRUE(itest::WaitFor([&] { return LoopbackInMap(sMap); }));
  EXPECT_TRUE(p_->WaitLog("Adding 127.0.0.1 to the blocked list"));
  ASSERT_TRUE(p_->Terminate());
  // After SIGTERM the loopback entry must be gone from the map again.
  EXPECT_FALSE(LoopbackInMap(sMap)) << "an address this run added leaves the map at the end";
}

TEST_F(BlockListServer, MapOfTheWrongShapeIsRefused) {
  // The map has 8-byte keys, where the blocked list needs 4-byte IPv4 keys, so the server must
  // refuse it and still start.
  const std::string sMap = MakeMap("widekey", 8);
  ASSERT_FALSE(sMap.empty());
  ASSERT_NO_FATAL_FAILURE(Start({"-B", sMap}));
  EXPECT_TRUE(p_->WaitLog("Verify of blocked IP map failed"));
  Raw o(nPort_);
  EXPECT_EQ(Call(o, KADU10_SRVREQ_PING).oHead.rc, 0) << "the server runs without a map";
}
