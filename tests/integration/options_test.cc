// The options database through the real server: the start counter across
// restarts, the default port, the length check of the option requests, a
// stored "Options" record that a start cannot read, and the option requests
// of logged-on sessions, privileged and not.
#include <arpa/inet.h>
#include <db.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <memory>
#include <regex>
#include <sstream>

#include "QEL/QELByteOrder.h"
#include "QEL/QELDate.h"
#include "integration/logon_support.h"
#include "integration/server_process.h"
#include "kadu10/KADU10Codes.h"
#include "kadu10/KADUOptions.h"
#include "kadu10/KADUUser.h"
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
  // Parses like Dump in logon_test.cc, but only KADU10.options, keyed by record name.
  const std::string sDump = sHome + "/options.dump";
  const std::string sCommand = "db5.3_dump -h '" + sHome + "' -f '" + sDump + "' KADU10.options >/dev/null 2>&1";
  std::map<std::string, Bytes> oRecords;
  // A failed dump gives an empty map; operator[] on a missing name then yields empty bytes, which
  // Word turns into 0xFFFFFFFF.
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
  // Key and data lines alternate; an odd last line is ignored.
  for (size_t i = 0; i + 1 < aLines.size(); i += 2)
    oRecords[std::string(aLines[i].begin(), aLines[i].end())] = aLines[i + 1];
  return oRecords;
}

// A little-endian 32-bit read, so {2, 0, 0, 0} gives 2; any size other than 4 gives 0xFFFFFFFF,
// which no start count matches.
uint32_t Word(const Bytes& a) {
  return a.size() == 4 ? uint32_t{a[0]} | (uint32_t{a[1]} << 8) | (uint32_t{a[2]} << 16) | (uint32_t{a[3]} << 24)
                       : 0xFFFFFFFF;
}

// Replaces one record of KADU10.options while no server runs.
bool StoreOption(const std::string& sHome, const std::string& sName, const Bytes& aValue) {
  // Opens the home's environment with locking, logging and transactions, so the put below commits
  // as its own transaction; only while no server holds the home.
  DB_ENV* pEnv = nullptr;
  if (db_env_create(&pEnv, 0) != 0) return false;
  // The deleters close the database, then the environment, on every return path, since oDB is
  // destroyed before oEnv.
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
  // The record is replaced whole, whatever the length of aValue; tests use this to plant records a
  // start cannot read.
  return pDB->put(pDB, nullptr, &oKey, &oData, DB_AUTO_COMMIT) == 0;
}

class OptionServer : public ::testing::Test {
 protected:
  // Starts on a free port (tried again on another when the port was taken
  // before the server bound it); false when the server ended instead.
  bool Start() {
    bool bListening = false;
    p_ = itest::StartOnFreePort(oHome_, &nPort_, &bListening);
    return bListening;
  }
  void Stop() {
    ASSERT_TRUE(p_->Terminate());
    // A stop must also exit with status 0; Status() describes any other ending.
    EXPECT_TRUE(p_->ExitedWith(0)) << p_->Status();
  }
  void TearDown() override {
    if (p_ && !p_->Ended()) {
      EXPECT_TRUE(p_->Terminate());
    }
  }
  // A raw request of version 3 with flags 0x6000, as Client sends; a send that fails is an
  // expectation failure and the reply is still read.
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
  // A fresh home counts one start and stores a 4-byte start time.
  EXPECT_EQ(Word(oRecords["SessionID"]), 1u);
  EXPECT_EQ(oRecords["SessionTime"].size(), 4u);
  // The default Options record is 1088 bytes with '@' and '_' at offsets 36 and 37, then a NUL.
  ASSERT_EQ(oRecords["Options"].size(), 1088u);
  EXPECT_EQ(oRecords["Options"][36], '@');
  EXPECT_EQ(oRecords["Options"][37], '_');
  EXPECT_EQ(oRecords["Options"][38], 0);

  ASSERT_TRUE(Start()) << p_->Err();
  EXPECT_TRUE(p_->WaitLog("Run-Time Options Loaded OK"));
  // The second start reports that the server has started two times.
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
  // Each case pairs a request with the argument length it requires; GETOPTIONS requires none.
  const Case aCases[] = {{KADU10_SRVREQ_PUTOPTIONS, 1088},
                         {KADU10_SRVREQ_PUTJOURNALLIST, 4852},
                         {KADU10_SRVREQ_PUTADGROUP, 20744},
                         {KADU10_SRVREQ_PUTATTRIBUTELIST, 16424},
                         {KADU10_SRVREQ_GETOPTIONS, 0}};
  for (const Case& c : aCases) {
    // One byte too many answers INVALID_ARG_LENGTH with the required length in misc: PUTOPTIONS
    // sent 1089 bytes answers misc 1088. All cases share one connection, which a length error
    // leaves open.
    const tcptest::Reply r = Call(o, c.nCode, Bytes(c.nLength + 1, 0));
    EXPECT_EQ(r.oHead.rc, KADU10_SRVREP_INVALID_ARG_LENGTH) << int{c.nCode};
    EXPECT_EQ(r.oHead.misc, c.nLength) << int{c.nCode};
  }
  // The right length reaches the handler, which wants a logon.
  EXPECT_EQ(Call(o, KADU10_SRVREQ_GETOPTIONS).oHead.rc, KADU10_SRVREP_NOLOGON_DENIAL);
  // The right length passes the length check and is refused only for lack of a logon.
  EXPECT_EQ(Call(o, KADU10_SRVREQ_PUTADGROUP, Bytes(20744, 0)).oHead.rc, KADU10_SRVREP_NOLOGON_DENIAL);
}

TEST_F(OptionServer, WithoutPortArgumentOrServicesEntryItListensOn5000) {
  // Port 5000 is used only when no services entry exists, so a host that has one cannot show the
  // default.
  if (getservbyname("velmorand", "tcp") != nullptr) GTEST_SKIP() << "this host has a services entry for velmorand/tcp";
  {
    // Binding the port shows whether it is free; the probe socket is closed before the server
    // starts.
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
  // No "-p", so the server chooses its port itself.
  p_ = std::make_unique<ServerProcess>(oHome_.Path(), std::vector<std::string>{"-h", oHome_.Home(), "-X"});
  ASSERT_TRUE(p_->WaitListening(5000)) << p_->Err();
  EXPECT_TRUE(p_->WaitLog("Using getservbyname() to establish server port (velmorand/tcp)"));
  EXPECT_TRUE(p_->WaitLog("No service entry available, using default of 5000"));
  EXPECT_TRUE(p_->WaitLog("OK, it's decieded we are going to use port 5000"));
  Raw o(5000);
  // A PING answered on port 5000 shows the server listens there.
  EXPECT_EQ(Call(o, KADU10_SRVREQ_PING).oHead.rc, KADU10_SRVREP_OK);
  ASSERT_NO_FATAL_FAILURE(Stop());
}

// A stored "Options" record that cannot be read (here: longer than the
// record) must not be replaced by defaults: the start fails and the record,
// the start counter and the start time stay as they were.
TEST_F(OptionServer, AStoredOptionsRecordSurvivesAStartThatCannotReadIt) {
  // A first start and stop makes the home whole before the planted record replaces the stored
  // Options.
  ASSERT_TRUE(Start()) << p_->Err();
  ASSERT_NO_FATAL_FAILURE(Stop());
  // 2000 bytes, longer than the 1088-byte record, so reading it fails.
  const Bytes aStored(2000, 'S');
  ASSERT_TRUE(StoreOption(oHome_.Home(), "Options", aStored));
  const auto oBefore = OptionRecords(oHome_.Home());
  ASSERT_EQ(oBefore.at("Options"), aStored);

  const std::string sPort = std::to_string(itest::FreePort());
  // This server is expected to end on its own, so Wait is used, not WaitListening.
  ServerProcess oFailing(oHome_.Path(), {"-h", oHome_.Home(), "-p", sPort, "-X"});
  ASSERT_TRUE(oFailing.Wait());
  EXPECT_TRUE(oFailing.ExitedWith(1)) << oFailing.Status();
  // The start fails before the TCP/IP phase begins.
  EXPECT_EQ(oFailing.Err().find("Server Starting TCP/IP Phase"), std::string::npos);
  EXPECT_TRUE(
      std::regex_search(oFailing.Err(), std::regex("Unable to read the run-time options \\(.*DB_BUFFER_SMALL.*\\), "
                                                   "server cannot start")))
      << oFailing.Err();
  EXPECT_NE(oFailing.Out().find("Error while initializing options subsystem. See syslog for details.\n"),
            std::string::npos)
      << oFailing.Out();
  // The defaults message must be absent: an unreadable record is not treated as a missing one.
  EXPECT_EQ(oFailing.Err().find("Unable to find a run-time options"), std::string::npos);
  // The whole map is compared, so SessionID and SessionTime stay as they were too.
  EXPECT_EQ(OptionRecords(oHome_.Home()), oBefore);
}

namespace {

constexpr char kClerk[] = "clerk";
constexpr char kClerkPassword[] = "clerkpw";

// A reply as the project's client returns it.
struct Answer {
  // 255 marks no reply, which Ask returns when Send gives nullptr.
  uint8_t nRC = 255;
  uint32_t nItems = 0;
  Bytes aPayload;
  // Defaulted equality compares code, item count and payload together, so one EXPECT_EQ checks all
  // three.
  bool operator==(const Answer&) const = default;
};

// The payload is copied out before the ReplyPtr frees the reply; a null address gives an empty
// payload.
Answer Ask(itest::Client& c, uint8_t nCode, const void* pArgument = nullptr, size_t nLength = 0) {
  const itest::ReplyPtr r = c.Send(nCode, pArgument, nLength);
  if (!r) return {};
  const auto* p = static_cast<const uint8_t*>(r->var.address);
  return {r->rc, r->itemcount, p == nullptr ? Bytes{} : Bytes(p, p + r->var.length)};
}

template <class Record>
Answer Put(itest::Client& c, uint8_t nCode, const Record& o) {
  return Ask(c, nCode, &o, sizeof(o));
}

template <class Record>
Bytes BytesOf(const Record& o) {
  const auto* p = reinterpret_cast<const uint8_t*>(&o);
  return Bytes(p, p + sizeof(o));
}

template <class Record>
Record RecordOf(const Bytes& a) {
  // At most sizeof(Record) bytes are copied; a shorter payload leaves the rest zero.
  Record o{};
  std::memcpy(&o, a.data(), std::min(a.size(), sizeof(o)));
  return o;
}

// The run-time options of a fresh home: zeros but the extra ID characters.
Bytes DefaultOptions() {
  // What a first start stores, as AFreshHomeCountsOneStartAndARestartTwo checks in the dump.
  Bytes a(sizeof(KADUOPTIONS), 0);
  a[36] = '@';
  a[37] = '_';
  return a;
}

// Options with every range set, so that a hidden or forced byte shows.
KADUOPTIONS PatternedOptions() {
  KADUOPTIONS o;
  // A pattern the server must overwrite, so a stamp left unreplaced shows.
  std::memset(&o.stamp, 0xAB, sizeof(o.stamp));    // the server must fill it
  std::memset(o.idchars, 'x', sizeof(o.idchars));  // full, no NUL
  std::memset(o.customerfilter, 0, sizeof(o.customerfilter));
  std::memcpy(o.customerfilter, "A*", 2);
  std::memset(o.privileged, 0x5A, sizeof(o.privileged));
  // Values run 1..251 and repeat, never 0, so any byte the server zeroes shows.
  for (size_t i = 0; i < sizeof(o.client); ++i) o.client[i] = static_cast<uint8_t>(i % 251 + 1);
  o.flags = KADUOPTIONS_FLAG_FRISATWEEKEND;
  std::memset(o.client2, 0xC2, sizeof(o.client2));
  return o;
}

// Sessions logged on through the real server: the built-in administrator,
// whose password the seeded home sets, and an ordinary user.
class OptionSessions : public OptionServer {
 protected:
  void SetUp() override {
    // UTC for this process; tzset makes the new TZ take effect.
    setenv("TZ", "UTC", 1);
    tzset();
    itest::Seeder o(oHome_.Home());  // creates "brindlecot" with kAdminPassword
    ASSERT_TRUE(o.Open());
  }
  // Each call opens its own connection; expectations rather than assertions, so a failed logon
  // still returns the client for the test to go on.
  std::unique_ptr<itest::Client> LogOn(const char* psUserID, const char* psPassword) {
    auto p = std::make_unique<itest::Client>(nPort_);
    EXPECT_TRUE(p->Connected());
    EXPECT_EQ(p->Logon(itest::LogonRequest(psUserID, psPassword)), 0) << psUserID << "\n" << p_->Err();
    return p;
  }
  std::unique_ptr<itest::Client> Admin() { return LogOn(KADUUSER_BRINDLECOT, itest::kAdminPassword); }

  // Starts with a user that brindlecot added through ADDUSER. The server
  // gives it a first password nobody knows and has no request yet to reset
  // it, so its password is set while the server is stopped.
  void StartWithClerk() {
    // First start, to add the clerk as administrator; the administrator's client lives only until
    // the end of the Put statement.
    ASSERT_TRUE(Start()) << p_->Err();
    {
      KADUUSEREx o{};
      std::memcpy(o.userID, kClerk, sizeof(kClerk) - 1);
      o.user = itest::User();
      o.user.accesscount = 1;
      o.user.access[0] = KADUACCESSENTRY{{'*', 0, 0, 0}, KADU_ACCESS_READ};
      ASSERT_EQ(Put(*Admin(), KADU10_SRVREQ_ADDUSER, o).nRC, KADU10_SRVREP_OK);
    }
    // The server must be stopped before the Seeder opens the home to set the password, then
    // started again.
    ASSERT_NO_FATAL_FAILURE(Stop());
    {
      itest::Seeder o(oHome_.Home());
      ASSERT_TRUE(o.Open());
      ASSERT_NO_FATAL_FAILURE(o.SetPassword(kClerk, kClerkPassword));
    }
    ASSERT_TRUE(Start()) << p_->Err();
  }
};

}  // namespace

TEST_F(OptionSessions, GetOptionsHidesTheStampAndPrivilegedBytesFromAnUnprivilegedSession) {
  ASSERT_NO_FATAL_FAILURE(StartWithClerk());
  auto pAdmin = Admin();
  auto pClerk = LogOn(kClerk, kClerkPassword);
  // On a fresh home both sessions read the default options as one item.
  const Answer oDefault{KADU10_SRVREP_OK, 1, DefaultOptions()};
  EXPECT_EQ(Ask(*pAdmin, KADU10_SRVREQ_GETOPTIONS), oDefault);
  EXPECT_EQ(Ask(*pClerk, KADU10_SRVREQ_GETOPTIONS), oDefault);

  ASSERT_EQ(Put(*pAdmin, KADU10_SRVREQ_PUTOPTIONS, PatternedOptions()).nRC, KADU10_SRVREP_OK);
  const Answer oFull = Ask(*pAdmin, KADU10_SRVREQ_GETOPTIONS);
  ASSERT_EQ(oFull.aPayload.size(), sizeof(KADUOPTIONS));
  // Bytes 0..35 hold the stamp the server wrote, not zeros.
  EXPECT_NE(Bytes(oFull.aPayload.begin(), oFull.aPayload.begin() + 36), Bytes(36, 0)) << "stamped";
  // Bytes 184..247 hold the privileged pattern, seen whole by the administrator.
  EXPECT_EQ(Bytes(oFull.aPayload.begin() + 184, oFull.aPayload.begin() + 248), Bytes(64, 0x5A));

  // The clerk must get the same reply with the stamp and the privileged bytes zeroed.
  Answer oHidden = oFull;
  std::fill_n(oHidden.aPayload.begin(), 36, 0);
  std::fill_n(oHidden.aPayload.begin() + 184, 64, 0);
  EXPECT_EQ(Ask(*pClerk, KADU10_SRVREQ_GETOPTIONS), oHidden);
  EXPECT_EQ(Ask(*pAdmin, KADU10_SRVREQ_GETOPTIONS), oFull) << "hiding is per reply, not in the stored record";
}

TEST_F(OptionSessions, PutOptionsIsRefusedToAnUnprivilegedSessionAndStampedByTheServer) {
  ASSERT_NO_FATAL_FAILURE(StartWithClerk());
  auto pAdmin = Admin();
  auto pClerk = LogOn(kClerk, kClerkPassword);
  const KADUOPTIONS oPut = PatternedOptions();
  // The clerk is refused, and the administrator still reads the defaults.
  EXPECT_EQ(Put(*pClerk, KADU10_SRVREQ_PUTOPTIONS, oPut).nRC, KADU10_SRVREP_SECURITY_VIOLATION);
  EXPECT_EQ(Ask(*pAdmin, KADU10_SRVREQ_GETOPTIONS).aPayload, DefaultOptions()) << "nothing stored";

  // The clock the server stamps with: time() may trail it by a tick.
  timeval32 tBefore, tAfter;
  // The PUT is bracketed with the server's own clock, so the stamp time must fall between the two
  // readings.
  QELTimeTOD(&tBefore);
  ASSERT_EQ(Put(*pAdmin, KADU10_SRVREQ_PUTOPTIONS, oPut).nRC, KADU10_SRVREP_OK);
  QELTimeTOD(&tAfter);
  const Answer oRead = Ask(*pAdmin, KADU10_SRVREQ_GETOPTIONS);
  ASSERT_EQ(oRead.aPayload.size(), sizeof(KADUOPTIONS));
  const KADUOPTIONS o = RecordOf<KADUOPTIONS>(oRead.aPayload);

  char sUser[sizeof(o.stamp.userid)] = {};
  std::memcpy(sUser, KADUUSER_BRINDLECOT, sizeof(KADUUSER_BRINDLECOT) - 1);
  // The stamp holds the administrator's User-ID, NUL-padded to the field size.
  EXPECT_EQ(Bytes(o.stamp.userid, o.stamp.userid + sizeof(sUser)), Bytes(sUser, sUser + sizeof(sUser)));
  EXPECT_GE(letoh32(o.stamp.time.tv_sec), tBefore.tv_sec);
  EXPECT_LE(letoh32(o.stamp.time.tv_sec), tAfter.tv_sec);
  EXPECT_LT(letoh32(o.stamp.time.tv_usec), 1000000u);
  EXPECT_EQ(o.stamp.ip, inet_addr("127.0.0.1"));
  // The stamp's function is the request code; its productID is the one of the logon.
  EXPECT_EQ(letoh16(o.stamp.program.function), KADU10_SRVREQ_PUTOPTIONS);
  EXPECT_EQ(letoh16(o.stamp.program.productID), 1u) << "the program of the logon";

  // The server keeps 19 of the 20 'x' and forces the last byte to NUL.
  EXPECT_EQ(Bytes(o.idchars, o.idchars + 19), Bytes(19, 'x'));
  EXPECT_EQ(o.idchars[19], 0) << "the last ID character is always the terminator";
  const Bytes aSent = BytesOf(oPut);
  // From offset 56 the record is stored as sent; the bytes before it hold the stamp and the ID
  // characters.
  EXPECT_EQ(Bytes(oRead.aPayload.begin() + 56, oRead.aPayload.end()), Bytes(aSent.begin() + 56, aSent.end()));

  ASSERT_NO_FATAL_FAILURE(Stop());
  // After Stop the stored record equals what GETOPTIONS returned.
  EXPECT_EQ(OptionRecords(oHome_.Home())["Options"], oRead.aPayload) << "stored, not only live";
}

TEST_F(OptionSessions, PutADGroupWithMoreEntriesThanTheTableHoldsAnswers68AndStoresNothing) {
  ASSERT_TRUE(Start()) << p_->Err();
  auto pAdmin = Admin();
  // Heap-allocated because the table is large (20744 bytes, the PUTADGROUP length).
  auto oTooMany = std::make_unique<KADUADSECURITY>();
  for (KADUADGROUP& o : oTooMany->items) o = KADUADGROUP{{'G', '*'}, {'*'}, KADU_ACCESS_ALL};
  // Every item is valid, so only the count, one over KADUADSECURITY_MAX, is wrong.
  oTooMany->header.count = htole16(KADUADSECURITY_MAX + 1);

  const Answer oFresh = Ask(*pAdmin, KADU10_SRVREQ_GETADGROUP);
  EXPECT_EQ(Put(*pAdmin, KADU10_SRVREQ_PUTADGROUP, *oTooMany).nRC, KADU10_SRVREP_BADOPTIONS);
  // The refused put leaves the fresh table unchanged.
  EXPECT_EQ(Ask(*pAdmin, KADU10_SRVREQ_GETADGROUP), oFresh);

  // Over a stored table as well.
  auto oTwo = std::make_unique<KADUADSECURITY>();
  oTwo->header.count = htole16(2);
  oTwo->items[0] = KADUADGROUP{{'O', 'P', 'S', '*'}, {'A', '*'}, KADU_ACCESS_READ};
  oTwo->items[1] = KADUADGROUP{{'A', 'D', 'M', '*'}, {'*'}, KADU_ACCESS_READ | KADU_ACCESS_WRITE};
  // A valid two-entry table is stored first.
  ASSERT_EQ(Put(*pAdmin, KADU10_SRVREQ_PUTADGROUP, *oTwo).nRC, KADU10_SRVREP_OK);
  const Answer oStored = Ask(*pAdmin, KADU10_SRVREQ_GETADGROUP);
  ASSERT_EQ(oStored.nRC, KADU10_SRVREP_OK);
  ASSERT_EQ(oStored.aPayload.size(), sizeof(KADUADSECURITY));
  const auto oRead = RecordOf<KADUADSECURITY>(oStored.aPayload);
  // The header sizes are filled in by the server, and the entries come back as sent.
  EXPECT_EQ(letoh16(oRead.header.count), 2);
  EXPECT_EQ(letoh16(oRead.header.totalsize), sizeof(KADUADSECURITY));
  EXPECT_EQ(letoh16(oRead.header.entrysize), sizeof(KADUADGROUP));
  EXPECT_EQ(letoh16(oRead.header.maxentries), KADUADSECURITY_MAX);
  EXPECT_EQ(BytesOf(oRead.items[1]), BytesOf(oTwo->items[1]));

  // A refused put over a stored table leaves it unchanged, live and after Stop.
  EXPECT_EQ(Put(*pAdmin, KADU10_SRVREQ_PUTADGROUP, *oTooMany).nRC, KADU10_SRVREP_BADOPTIONS);
  EXPECT_EQ(Ask(*pAdmin, KADU10_SRVREQ_GETADGROUP), oStored);
  ASSERT_NO_FATAL_FAILURE(Stop());
  EXPECT_EQ(OptionRecords(oHome_.Home())["ADSecurity"], oStored.aPayload);
}

TEST_F(OptionSessions, GetAttributeListAnswers134UntilAListIsStored) {
  ASSERT_TRUE(Start()) << p_->Err();
  auto pAdmin = Admin();
  const Answer oFresh = Ask(*pAdmin, KADU10_SRVREQ_GETATTRIBUTELIST);
  // Before any list is stored the request answers VALUENOTSET with no items.
  EXPECT_EQ(oFresh.nRC, KADU10_SRVREP_VALUENOTSET);
  EXPECT_EQ(oFresh.nItems, 0u);

  auto oList = std::make_unique<KADUATTRIBUTELIST>();
  // Filled without a NUL, so the server's forced terminator shows.
  std::memset(oList->data, 'a', sizeof(oList->data));  // full, no NUL
  ASSERT_EQ(Put(*pAdmin, KADU10_SRVREQ_PUTATTRIBUTELIST, *oList).nRC, KADU10_SRVREP_OK);
  const Answer oRead = Ask(*pAdmin, KADU10_SRVREQ_GETATTRIBUTELIST);
  EXPECT_EQ(oRead.nRC, KADU10_SRVREP_OK);
  ASSERT_EQ(oRead.aPayload.size(), sizeof(KADUATTRIBUTELIST));
  // Bytes 36 up to the last come back as sent; the last is forced to NUL.
  EXPECT_EQ(Bytes(oRead.aPayload.begin() + 36, oRead.aPayload.end() - 1), Bytes(sizeof(oList->data) - 1, 'a'));
  EXPECT_EQ(oRead.aPayload.back(), 0) << "the last byte is kept NUL";
}

namespace {

// Records in KADU10.journal: db5.3_dump prints one line each (no keys).
size_t JournalCount(const std::string& sHome) {
  const std::string sDump = sHome + "/journal.dump";
  const std::string sCommand = "db5.3_dump -h '" + sHome + "' -f '" + sDump + "' KADU10.journal >/dev/null 2>&1";
  // A failed dump counts 0.
  if (std::system(sCommand.c_str()) != 0) return 0;
  std::istringstream oLines(itest::ReadFile(sDump));
  size_t nLines = 0;
  bool bData = false;
  for (std::string sLine; std::getline(oLines, sLine);) {
    if (sLine == "HEADER=END") bData = true;
    // Journal lines are data only, one per record.
    if (bData && !sLine.empty() && sLine[0] == ' ') ++nLines;
  }
  return nLines;
}

}  // namespace

// A directory-group table that cannot be read fails the start before the
// START record, and what was opened is ended again in order.
TEST_F(OptionServer, AnUnreadableDirectoryGroupTableEndsTheStartCleanly) {
  ASSERT_TRUE(Start()) << p_->Err();
  ASSERT_NO_FATAL_FAILURE(Stop());
  const size_t nJournal = JournalCount(oHome_.Home());
  // One clean start and stop leaves at least a START and a STOP record.
  ASSERT_GE(nJournal, 2u) << "START and STOP";
  // 30000 bytes, longer than the 20744-byte table, so the start cannot read it.
  ASSERT_TRUE(StoreOption(oHome_.Home(), "ADSecurity", Bytes(30000, 'A')));

  const std::string sPort = std::to_string(itest::FreePort());
  ServerProcess oFailing(oHome_.Path(), {"-h", oHome_.Home(), "-p", sPort, "-X"});
  ASSERT_TRUE(oFailing.Wait());
  EXPECT_TRUE(oFailing.ExitedWith(1)) << oFailing.Status();
  EXPECT_NE(oFailing.Out().find("Error while initializing Active Directory subsystem. See syslog for details.\n"),
            std::string::npos)
      << oFailing.Out();
  const std::string& sErr = oFailing.Err();
  // The start fails before the group subsystem starts, and ends the opened subsystems, Options
  // before Procedure.
  EXPECT_EQ(sErr.find("Initiating Group Management Subsystem"), std::string::npos) << sErr;
  EXPECT_NE(sErr.find("Terminating Health Subsystem"), std::string::npos) << sErr;
  const size_t nOptions = sErr.find("Terminating Options Subsystem");
  const size_t nProcedure = sErr.find("Terminating Procedure Subsystem");
  EXPECT_NE(nOptions, std::string::npos) << sErr;
  EXPECT_NE(nProcedure, std::string::npos) << sErr;
  EXPECT_LT(nOptions, nProcedure);
  // An unchanged count shows the failed start wrote no START record.
  EXPECT_EQ(JournalCount(oHome_.Home()), nJournal) << "no START without its STOP";
}
