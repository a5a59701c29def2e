// How a start or a stop ends: a start that a failed sync below our code
// ends exits 1 within seconds, also while the stop thread's reads of its
// signal descriptor are slowed, as on a loaded machine.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include "dbenv/flush_fault_server.h"
#include "integration/server_process.h"
#include "integration/volume_support.h"
#include "kadu10/KADU10Codes.h"

namespace {

using namespace std::chrono_literals;
using vtest::RC;

constexpr char kLostLine[] = "The log could not be written to disk (I/O error): stopping; run recovery";
// How slow the stop thread's read of a signal it saw is made.
constexpr char kSlowRead[] = "KADU_SHIM_SLOW_SIGNAL_READ_MS=300";

std::vector<std::string> WithShim(std::vector<std::string> aEnv) {
  aEnv.push_back(std::string("LD_PRELOAD=") + FSYNC_SHIM_LIBRARY);
  return aEnv;
}

// A start that loses the right to write ends by the SIGTERM it sends
// itself; the stop thread may have seen that signal, but not yet read it,
// when the start's end ignores the stop signals.
class FailedStart : public FlushFaultServer {
 protected:
  // One start with the shim's settings: it never listens and exits 1 with
  // the reason within 15 s.
  void ExpectFailedStart(const std::vector<std::string>& aShim, const char* psLine) {
    std::vector<std::string> aEnv{"KADUSYSLOGSTDERR=1", "KADUSYSLOGUPTO=info", kSlowRead};
    aEnv.insert(aEnv.end(), aShim.begin(), aShim.end());
    const auto tStart = itest::Clock::now();
    const uint16_t nPort = itest::FreePort();
    itest::ServerProcess o(oHome_.Path(), {"-h", oHome_.Home(), "-p", std::to_string(nPort), "-X"}, WithShim(aEnv));
    ASSERT_TRUE(o.Wait(15s)) << "still running after " << o.Err();
    EXPECT_LT(itest::Clock::now() - tStart, 15s);
    EXPECT_TRUE(o.ExitedWith(1)) << o.Status() << "\n" << o.Err();
    EXPECT_NE(o.Err().find(psLine), std::string::npos) << o.Err();
    EXPECT_EQ(o.Err().find("Server Starting TCP/IP Phase"), std::string::npos) << o.Err();
  }
  void Crash(const char* psSerial) {
    auto w = Admin();
    ASSERT_EQ(RC(AddVolume(*w, psSerial)), 0);
    kill(p_->PID(), SIGKILL);
    ASSERT_TRUE(p_->Wait());
    p_.reset();
  }
  void ExpectVolumes(const std::vector<std::string>& aSerials) {
    ASSERT_NO_FATAL_FAILURE(Start(itest::kNoRequestLines));
    auto r = Admin();
    for (const std::string& s : aSerials) {
      KADUVOLS o{};
      EXPECT_EQ(Get(*r, vtest::Key("CUST", "LTO", s.c_str()), &o), 0) << s;
    }
  }
};

// The recovery a start runs after a crash meets a failed sync: 5 starts of
// 5 end with status 1 within 15 s, and the next start without the fault
// keeps what was answered 0.
TEST_F(FailedStart, ARecoveryWhoseSyncFailsEndsWithin15SecondsWith1) {
  ASSERT_NO_FATAL_FAILURE(Crash("REC01"));
  for (int n = 0; n < 5; ++n) {
    SCOPED_TRACE("start " + std::to_string(n + 1));
    ASSERT_NO_FATAL_FAILURE(ExpectFailedStart({"KADU_FSYNC_SHIM_FAIL=5 1"}, kLostLine));
  }
  ASSERT_NO_FATAL_FAILURE(ExpectVolumes({"REC01"}));
}

// Each later sync of a start failing, from the first one made after the
// recovery's to the last one before the port opens: every road on which a
// start meets the loss (a database's open, the options, the journal's
// start record, the areas after it) ends with status 1 within 15 s.
TEST_F(FailedStart, EverySyncOfAStartFailingEndsItWithin15SecondsWith1) {
  // How many syncs a start makes before it listens, on this home.
  const std::string sRecord = oHome_.Path() + "/syncs.txt";
  p_.reset();
  ASSERT_NO_FATAL_FAILURE(
      Start(WithShim({"KADUSYSLOGSTDERR=1", "KADUSYSLOGUPTO=info", "KADU_FSYNC_SHIM_RECORD=" + sRecord})));
  int nSyncs = 0;
  {
    const std::string s = itest::ReadFile(sRecord);
    for (char c : s) nSyncs += c == '\n' ? 1 : 0;
  }
  ASSERT_GT(nSyncs, 0);
  ASSERT_NO_FATAL_FAILURE(Crash("SYNC01"));
  for (int nSkip = 1; nSkip < nSyncs; ++nSkip) {
    SCOPED_TRACE("syncs made before the failure: " + std::to_string(nSkip));
    ASSERT_NO_FATAL_FAILURE(ExpectFailedStart({"KADU_FSYNC_SHIM_FAIL_FROM=5 " + std::to_string(nSkip)}, kLostLine));
  }
  ASSERT_NO_FATAL_FAILURE(ExpectVolumes({"SYNC01"}));
}

}  // namespace
