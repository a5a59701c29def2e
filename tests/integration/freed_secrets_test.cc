// What a LOGON leaves in the server's heap: the built KADU10 runs with an
// interposed free() (tests/free_probe) that reports every freed block
// holding the password text or its digest.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "integration/logon_support.h"
#include "integration/server_process.h"
#include "kadu10/KADU10Codes.h"
#include "kadu10/KADUPassword.h"

namespace {

constexpr char kUserID[] = "probeuser";
constexpr char kPassword[] = "Probe-Pass-2718-secret";
constexpr char kWrong[] = "Wrong-Pass-3141-secret";

std::string Hex(const void* p, size_t n) {
  std::string s;
  char sByte[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(sByte, sizeof(sByte), "%02x", static_cast<const unsigned char*>(p)[i]);
    s += sByte;
  }
  return s;
}

// Lines of the probe's report whose needle index is n.
int Hits(const std::string& sReport, int n) {
  std::istringstream o(sReport);
  int nHits = 0;
  for (int nNeedle, nSize; o >> nNeedle >> nSize;) nHits += nNeedle == n ? 1 : 0;
  return nHits;
}

}  // namespace

// The project's client compresses and encrypts the 620-byte LOGON; the
// password travels as text. Once the answers are in (a request is freed
// before its reply goes out), no freed block held a text offered, nor the
// digest of the refused one. The good digest is left out: it is the stored
// one, which Berkeley DB's own buffers carry when it rewrites the record.
// The User-ID, which the server copies freely, shows that the probe sees.
TEST(FreedSecrets, NoFreedBlockHoldsTheLogonPasswordOrItsDigest) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer owns the allocator; the probe cannot be preloaded";
#endif
  itest::TempHome oHome;
  {
    itest::Seeder o(oHome.Home());
    ASSERT_TRUE(o.Open());
    ASSERT_NO_FATAL_FAILURE(o.AddUser(kUserID, itest::User(), kPassword));
  }
  unsigned char aWrongDigest[KADU_PASSWORD_DIGEST_SIZE];
  ASSERT_TRUE(KADUEncryptPasswordTo(kWrong, aWrongDigest));
  const std::string sReport = oHome.Path() + "/free-probe.txt";
  const std::string sNeedles = Hex(kPassword, std::strlen(kPassword)) + "," + Hex(kWrong, std::strlen(kWrong)) + "," +
                               Hex(kUserID, std::strlen(kUserID)) + "," + Hex(aWrongDigest, sizeof(aWrongDigest));
  setenv("LD_PRELOAD", FREE_PROBE_LIBRARY, 1);
  setenv("KADU_FREE_PROBE_NEEDLES", sNeedles.c_str(), 1);
  setenv("KADU_FREE_PROBE_REPORT", sReport.c_str(), 1);
  uint16_t nPort = 0;
  bool bListening = false;
  auto p = itest::StartOnFreePort(oHome, &nPort, &bListening);
  unsetenv("LD_PRELOAD");
  unsetenv("KADU_FREE_PROBE_NEEDLES");
  unsetenv("KADU_FREE_PROBE_REPORT");
  ASSERT_TRUE(bListening) << p->Err();
  {
    itest::Client oClient(nPort);
    ASSERT_TRUE(oClient.Connected());
    KADULOGON oLogon = itest::LogonRequest(kUserID, "");
    std::memset(oLogon.passwd, 0, sizeof(oLogon.passwd));
    oLogon.flags = KADULOGON_FLAG_PASSWORDTEXT;
    std::memcpy(oLogon.password, kPassword, std::strlen(kPassword));
    EXPECT_EQ(oClient.Logon(oLogon), KADU10_SRVREP_OK);
    std::memcpy(oLogon.password, kWrong, std::strlen(kWrong));
    EXPECT_EQ(oClient.Logon(oLogon), KADU10_SRVREP_AUTH_FAILED);
  }
  ASSERT_TRUE(p->WaitLog("Freeing Thread")) << "the session has ended";
  const std::string sSeen = itest::ReadFile(sReport);
  EXPECT_GT(Hits(sSeen, 2), 0) << "the probe saw no freed block at all";
  EXPECT_EQ(Hits(sSeen, 0), 0) << "freed blocks held the password text\n" << sSeen;
  EXPECT_EQ(Hits(sSeen, 1), 0) << "freed blocks held the refused password text\n" << sSeen;
  EXPECT_EQ(Hits(sSeen, 3), 0) << "freed blocks held the refused password's digest\n" << sSeen;
  EXPECT_TRUE(p->Terminate());
}
