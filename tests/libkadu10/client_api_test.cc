// The client request API against a scripted peer: the request bytes it
// sends, how it reads replies (bounds included), the trace file and the
// session report.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "QEL/QELByteOrder.h"
#include "kadu10/KADU10API.h"
#include "kadu10/KADU10Codes.h"
#include "kadu10/KADULogon.h"
#include "kadu10/KADUPassword.h"
#include "libkadu10/scripted_peer.h"
#include "libqel/fake_batch.h"

using scripted::Answer;
using scripted::Bytes;
using scripted::Peer;

namespace {

// Sets a variable for one scope.
class ScopedEnv {
 public:
  // Remembers any earlier value before changing it, so the destructor can restore it; a null value
  // unsets the variable for the scope.
  ScopedEnv(const char* psName, const char* psValue) : sName_(psName) {
    if (const char* ps = std::getenv(psName); ps != nullptr) sOld_ = ps, bHad_ = true;
    if (psValue != nullptr)
      setenv(psName, psValue, 1);
    else
      unsetenv(psName);
  }
  // Puts back the remembered value, or unsets the variable if it did not exist when the scope
  // began.
  ~ScopedEnv() {
    if (bHad_)
      setenv(sName_.c_str(), sOld_.c_str(), 1);
    else
      unsetenv(sName_.c_str());
  }

 private:
  // sOld_ only matters when bHad_ is true; an earlier empty value still counts as present.
  std::string sName_, sOld_;
  bool bHad_ = false;
};

// A control connected to the peer, ended at scope end.
struct Api {
  KADU10API_CONTROL* p;
  // The batch control is set before connect, so the connection messages reach the FakeBatch whose
  // texts the tests inspect.
  explicit Api(Peer& oPeer, QELBATCH_CONTROL* pBatch = nullptr) : p(KADU10API_Init(nullptr)) {
    unsetenv("KADUSERVERPROXY");  // these tests speak to the peer directly
    p->pBatch = pBatch;
    EXPECT_EQ(p->connect(p, "127.0.0.1", oPeer.Port().c_str()), 0);
  }
  // Ending the control at scope end is what writes the session report and trace totals checked
  // after the inner blocks close.
  ~Api() { p->term(p); }
};

// Builds a fixed-width, zero-padded field the way the request lays it out, e.g. Field("anna", 16)
// is the four letters and then twelve zero bytes; a string of n bytes or more fills the field with
// no terminator.
Bytes Field(const char* ps, size_t n) {
  Bytes a(n, 0);
  std::memcpy(a.data(), ps, strnlen(ps, n));
  return a;
}

// Slices n bytes starting at nAt; the caller keeps nAt + n within the payload.
Bytes At(const Bytes& a, size_t nAt, size_t n) { return Bytes(a.begin() + nAt, a.begin() + nAt + n); }

std::string ReadText(const std::string& sPath) {
  std::ifstream o(sPath);
  std::stringstream s;
  s << o.rdbuf();
  return s.str();
}

// Needs an exact match with a whole captured line, not a substring.
bool Has(const std::vector<std::string>& a, const std::string& s) {
  return std::find(a.begin(), a.end(), s) != a.end();
}

}  // namespace

// The logon payload is 620 bytes: function at 0, productID at 4, user ID at 8 (16 bytes), password
// at 24 (16), a flag word at 40, email at 44 (320), and a plain password at 364 (256), so 364 +
// 256 = 620.
TEST(ClientApiLogon, RequestBytesForUserIDEmailAndPlainPassword) {
  struct Case {
    const char* psUser;
    bool bNoMD5;
  } const kCases[] = {{"anna", false}, {"anna@example.com", false}, {"anna", true}};
  for (const Case& k : kCases) {
    SCOPED_TRACE(std::string(k.psUser) + (k.bNoMD5 ? " KADUNOMD5" : ""));
    ScopedEnv oNoMD5("KADUNOMD5", k.bNoMD5 ? "1" : nullptr);
    ScopedEnv oInherit("KADUUSERINHERIT", nullptr);
    FakeBatch oBatch;
    // Two scripted replies, one for the logon and one for the ID-server request that logon sends
    // next.
    Peer oPeer({Answer{0, 64, 1, Bytes(64, 0)}, Answer{0, 1128, 1, Bytes(1128, 0)}});
    {
      Api a(oPeer, oBatch.get());
      a.p->nOTP = 123456;
      EXPECT_EQ(a.p->logon(a.p, k.psUser, "secret", 7, nullptr), 0);
    }
    const auto aRequests = oPeer.Requests();
    ASSERT_EQ(aRequests.size(), 2u);
    const scripted::Request& r = aRequests[0];
    EXPECT_EQ(r.oHead.function, KADU10_SRVREQ_LOGON);
    EXPECT_EQ(r.oHead.version, 3);
    // Only the low byte of the flags is checked here, which must be 0x80 (printed as Flags(128) in
    // the trace).
    EXPECT_EQ(r.oHead.flags & 0xFF, 0x80u);
    EXPECT_EQ(r.oHead.optargs, 123456u);
    EXPECT_EQ(r.oHead.flags & QELTCP_FLAG_AESREQUEST, 0u) << "the first request travels plain";
    ASSERT_EQ(r.aPayload.size(), 620u);
    const Bytes& a = r.aPayload;
    EXPECT_EQ(At(a, 0, 2), (Bytes{7, 0})) << "function";
    EXPECT_EQ(At(a, 4, 2), (Bytes{7, 0})) << "productID";
    // An ID containing '@' goes in the email field and leaves the user ID field empty; otherwise
    // it is the other way round.
    const bool bEmail = std::strchr(k.psUser, '@') != nullptr;
    EXPECT_EQ(At(a, 8, 16), Field(bEmail ? "" : k.psUser, 16));
    EXPECT_EQ(At(a, 44, 320), Field(bEmail ? k.psUser : "", 320));
    // With KADUNOMD5 the password travels as text in both password fields and the flag word is
    // 0x20; without it, the 16-byte digest replaces it and the plain field stays zero.
    if (k.bNoMD5) {
      EXPECT_EQ(At(a, 24, 16), Field("secret", 16));
      EXPECT_EQ(At(a, 364, 256), Field("secret", 256));
      EXPECT_EQ(At(a, 40, 4), (Bytes{0x20, 0, 0, 0}));
    } else {
      const unsigned char* pDigest = KADUEncryptPassword("secret");
      EXPECT_EQ(At(a, 24, 16), Bytes(pDigest, pDigest + 16));
      EXPECT_EQ(At(a, 364, 256), Bytes(256, 0));
      EXPECT_EQ(At(a, 40, 4), (Bytes{0, 0, 0, 0}));
    }
    EXPECT_EQ(aRequests[1].oHead.function, KADU10_SRVREQ_ID_SERVER);
  }
}

// With inheritance asked for, the all-zero logon reply makes the library print the refusal and
// skip the INHERITACCESS request, yet the logon still returns 0.
TEST(ClientApiLogon, RefusedInheritanceStillLogsOnAndFailedLogonShutsDown) {
  ScopedEnv oInherit("KADUUSERINHERIT", "boss");
  ScopedEnv oNoMD5("KADUNOMD5", nullptr);
  {
    FakeBatch oBatch;
    Peer oPeer({Answer{0, 64, 1, Bytes(64, 0)}, Answer{0, 1128, 1, Bytes(1128, 0)}});
    Api a(oPeer, oBatch.get());
    EXPECT_EQ(a.p->logon(a.p, "anna", "pw", 1, nullptr), 0);
    EXPECT_TRUE(Has(oBatch.texts(), "This user does not allow access inheretence"));
    EXPECT_EQ(oPeer.Requests().size(), 2u) << "no INHERITACCESS sent";
  }
  {
    FakeBatch oBatch;
    // A single reply carrying the failure code: logon returns that code, prints a warning, and the
    // connection is closed, so the later ping gets no reply.
    Peer oPeer({Answer{KADU10_SRVREP_AUTH_FAILED}});
    Api a(oPeer, oBatch.get());
    EXPECT_EQ(a.p->logon(a.p, "anna", "pw", 1, nullptr), KADU10_SRVREP_AUTH_FAILED);
    const auto& aMessages = oBatch.messages();
    const auto it = std::find_if(aMessages.begin(), aMessages.end(),
                                 [](const CapturedMessage& m) { return m.sText.rfind("Logon failed: ", 0) == 0; });
    ASSERT_NE(it, aMessages.end());
    EXPECT_EQ(it->nType, QELBATCH_PRINT_WARNING);
    KADU10REQ r{};
    r.function = KADU10_SRVREQ_PING;
    EXPECT_EQ(a.p->freereply(a.p->send(a.p, &r)), KADU10API_NOREPLY) << "the connection is shut down";
  }
}

TEST(ClientApiReplies, ItemsOutsideThePayloadGiveIndexError) {
  // Item length 8, two items in 16 bytes; item 1 fills all eight bytes, so the whole item comes
  // back even though it has no NUL.
  Peer oPeer({Answer{0, 8, 2, Bytes{'a', 'b', 'c', 0, 'x', 'x', 'x', 'x', 'l', 'o', 'n', 'g', 'e', 'r', '!', '!'}},
              Answer{0, 8, 1000, Bytes{'o', 'n', 'l', 'y', 'o', 'n', 'e', '!'}},
              Answer{0, 0x40000000u, 4, Bytes(16, 'z')}});
  Api a(oPeer);
  KADU10REQ r{};
  r.function = KADU10_SRVREQ_PING;
  QELTCP_REPLY* p1 = a.p->send(a.p, &r);
  ASSERT_NE(p1, nullptr);
  EXPECT_STREQ(a.p->getreplystring(p1, 0), "abc");
  EXPECT_STREQ(a.p->getreplystring(p1, 1), "longer!!") << "a full item has no NUL";
  EXPECT_STREQ(a.p->getreplystring(p1, 2), "index-error") << "index equal to itemcount";
  a.p->freereply(p1);
  QELTCP_REPLY* p2 = a.p->send(a.p, &r);
  EXPECT_STREQ(a.p->getreplystring(p2, 0), "onlyone!");
  EXPECT_STREQ(a.p->getreplystring(p2, 1), "index-error") << "itemcount overruns the payload";
  EXPECT_STREQ(a.p->getreplystring(p2, 999), "index-error");
  a.p->freereply(p2);
  QELTCP_REPLY* p3 = a.p->send(a.p, &r);
  EXPECT_STREQ(a.p->getreplystring(p3, 3), "index-error") << "(index + 1) * itemlength beyond 32 bits";
  EXPECT_STREQ(a.p->getreplystring(p3, 0), "index-error");
  a.p->freereply(p3);
}

TEST(ClientApiTrace, FileLinesReportAndPrivacy) {
  char sDir[] = "/tmp/kadu-apitrace-XXXXXX";
  ASSERT_NE(mkdtemp(sDir), nullptr);
  // The trace name uses the process ID padded to six digits, e.g. pid 4321 gives
  // KADUAPILOG-004321.txt in the directory from KADUAPILOGDIR.
  const std::string sPath = std::string(sDir) + "/KADUAPILOG-" + [] {
    char s[16];
    std::snprintf(s, sizeof(s), "%6.6u", static_cast<unsigned>(getpid()));
    return std::string(s);
  }() + ".txt";
  ScopedEnv oDir("KADUAPILOGDIR", sDir);
  ScopedEnv oInherit("KADUUSERINHERIT", nullptr);
  ScopedEnv oNoMD5("KADUNOMD5", nullptr);
  // A link of the file's name is left alone, and no trace file is opened.
  const std::string sVictim = std::string(sDir) + "/victim";
  std::ofstream(sVictim) << "keep";
  // A symlink under the trace name pointing at another file; Init must leave pAPILogFile null and
  // the target untouched.
  ASSERT_EQ(symlink(sVictim.c_str(), sPath.c_str()), 0);
  {
    KADU10API_CONTROL* p = KADU10API_Init(nullptr);
    EXPECT_EQ(p->pAPILogFile, nullptr);
    p->term(p);
  }
  EXPECT_EQ(ReadText(sVictim), "keep");
  unlink(sPath.c_str());
  // A regular file of the name is truncated and made private.
  std::ofstream(sPath) << "old contents\n";
  // Starting at 0644 shows that the library itself narrows the mode to 0600.
  chmod(sPath.c_str(), 0644);
  FakeBatch oBatch;
  {
    // The third reply answers the ping with a nonzero code, so the report counts three requests
    // but only two replies with code 0.
    Peer oPeer({Answer{0, 64, 1, Bytes(64, 0)}, Answer{0, 1128, 1, Bytes(1128, 0)},
                Answer{KADU10_SRVREP_UNKNOWN_VOLUMEID}});
    Api a(oPeer, oBatch.get());
    a.p->nOTP = 987654;
    ASSERT_EQ(a.p->logon(a.p, "anna", "pw", 3, nullptr), 0);
    KADU10REQ r{};
    r.function = KADU10_SRVREQ_PING;
    r.optargs = 5;
    a.p->freereply(a.p->send(a.p, &r));
  }
  struct stat o{};
  ASSERT_EQ(stat(sPath.c_str(), &o), 0);
  EXPECT_EQ(o.st_mode & 0777, 0600u);
  const std::string sTrace = ReadText(sPath);
  EXPECT_EQ(sTrace.find("old contents"), std::string::npos);
  // The logon line shows OptArgs(****) instead of the one-time password.
  EXPECT_EQ(sTrace.find("987654"), std::string::npos) << "the one-time password";
  for (const char* ps : {"Version(", "Trace File(" , "Server(127.0.0.1) Port(", "Connection OK IP(127.0.0.1)",
                         "Program(", "Function(Logon) Length(620) Flags(128) OptArgs(****)",
                         "Function(ID-Server) Length(0) Flags(0) OptArgs(0)", "ServerVersion() Start(",
                         "RC(", "Feedback(0) MilliSecs(0) Available(1) Returned(1@64) Size(64)",
                         "OptArgs(5)", "-----------Function Call Totals---------------",
                         "------------Return Code Totals----------------", "Bytes Sent(", "Bytes Received(",
                         "Requests(3)", "End of session"})
    EXPECT_NE(sTrace.find(ps), std::string::npos) << ps << "\n" << sTrace;
  // Every line opens with the time, the duration and the gap.
  std::istringstream oLines(sTrace);
  // Fixed columns: a colon at offsets 2 and 29 marks the time and the later fields that every line
  // starts with.
  for (std::string s; std::getline(oLines, s);) EXPECT_EQ(s.size() > 30 && s[2] == ':' && s[29] == ':', true) << s;
  const std::vector<std::string> aTexts = oBatch.texts();
  for (const char* ps : {"Closing connection to Velmorand Server", "Session Statistics:", "\tQueries Completed: 3",
                         "Return Code Statistics ------------------------------------------------",
                         "-----------------------------------------------------------------------"})
    EXPECT_TRUE(Has(aTexts, ps)) << ps;
  char sLine[128];
  // The report header uses a 60-wide left-aligned message column and a 10-wide right-aligned
  // total.
  std::snprintf(sLine, sizeof(sLine), "%-60s %10s", "Message", "Total");
  EXPECT_TRUE(Has(aTexts, sLine));
  char sOK[KADU10_STRERROR_SIZE];
  KADU10StrError(0, sOK, sizeof(sOK));
  std::snprintf(sLine, sizeof(sLine), "%-60s %10s", sOK, "2");
  EXPECT_TRUE(Has(aTexts, sLine)) << "two replies with code 0";
  std::filesystem::remove_all(sDir);
}

// KADUCheckAccess returns 1 only when every required bit is in the access mask, and writes the
// names of the granted rights; per the cases, "junk" becomes "None" for no access, an unnamed bit
// alone (64) gives an empty string, an unnamed bit next to a named one (0x82) is dropped, and an
// "X:" prefix is kept.
TEST(ClientApiText, CheckAccessAndZoneSlotFormat) {
  struct AccessCase {
    uint32_t nRequired, nAccess;
    const char* psBefore;
    int nResult;
    const char* psAfter;
  } const kAccess[] = {
      {3, 7, "", 1, "Read,Write,Alter"},     {8, 7, "", 0, "Read,Write,Alter"},
      {1, 0, "junk", 0, "None"},             {1, 64, "", 0, ""},
      {0x10F, 15, "X:", 1, "X:Read,Write,Alter,Catalog"}, {2, 0x82, "", 1, "Write"},
  };
  for (const AccessCase& k : kAccess) {
    char s[64];
    std::snprintf(s, sizeof(s), "%s", k.psBefore);
    EXPECT_EQ(KADUCheckAccess(k.nRequired, k.nAccess, s), k.nResult) << k.nRequired << "/" << k.nAccess;
    EXPECT_STREQ(s, k.psAfter);
  }
  // A null buffer is accepted, and only the result is returned.
  EXPECT_EQ(KADUCheckAccess(3, 3, nullptr), 1);
  struct SlotCase {
    int32_t nSlot;
    const char* psText;
  } const kSlots[] = {
      {0, "0"}, {12, "12"}, {-(2 * 65536 + 5), "2.5"}, {2147483647, "214748364"},
      {-(1 * 65536 + 40000), "1.4294941"},  // a slot of 32768 or more reads as a negative 16-bit number
      {INT32_MIN, "32768.0"},
  };
  ScopedEnv oNames("KADULEVELNAMES", "Top,Middle");  // only the library's own form reads these
  for (const SlotCase& k : kSlots) EXPECT_STREQ(KADUZoneSlotFormat(k.nSlot), k.psText) << k.nSlot;
}
