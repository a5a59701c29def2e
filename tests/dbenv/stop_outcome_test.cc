// How a start or a stop ends: a stop that could not close the files
// cleanly (a file system another program filled) exits 1 and says that the
// next start recovers them; a start that a failed sync below our code ends
// exits 1 within seconds, also while the stop thread's reads of its signal
// descriptor are slowed, as on a loaded machine.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "db/KADU10DBCommit.h"
#include "db/KADU10DBTxnRules.h"
#include "dbenv/flush_fault_server.h"
#include "dbenv/small_disk.h"
#include "integration/server_process.h"
#include "integration/volume_support.h"
#include "kadu10/KADU10Codes.h"

namespace {

using namespace std::chrono_literals;
using vtest::RC;

constexpr char kUncleanLine[] = "The database files were not closed cleanly (";
constexpr char kRecoversLine[] = "; the next start recovers them";
constexpr char kLostLine[] = "The log could not be written to disk (I/O error): stopping; run recovery";
// How slow the stop thread's read of a signal it saw is made.
constexpr char kSlowRead[] = "KADU_SHIM_SLOW_SIGNAL_READ_MS=300";

std::vector<std::string> WithShim(std::vector<std::string> aEnv) {
  aEnv.push_back(std::string("LD_PRELOAD=") + FSYNC_SHIM_LIBRARY);
  return aEnv;
}

class FilledDisk : public SmallDiskServer {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Mount("64m"));
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(Start(itest::kNoRequestLines));
  }
  // Another program takes every byte left, in a file of its own.
  void TakeTheRest() {
    const std::string sPath = oHome_.Home() + "/other-program";
    const int nFD = open(sPath.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(nFD, 0);
    for (int n = 0; n < 10 && Free() > 0; ++n)
      if (posix_fallocate(nFD, lseek(nFD, 0, SEEK_END), static_cast<off_t>(Free())) != 0) break;
    close(nFD);
    ASSERT_EQ(Free(), 0u);
  }
};

vtest::Vol Volume(int n) { return vtest::Vol("CUST", "LTO", ("U" + std::to_string(n)).c_str()).Rest("LIB"); }

// Writes after another program filled the disk to just above the reserve,
// then it takes the rest and SIGTERM comes: the stop cannot write the
// pages and log records of its close. It exits 1 and says what failed and
// that the next start recovers; never "KADU10 Shut Down". The next start,
// with the room back, has every write answered 0.
TEST_F(FilledDisk, AStopThatCannotCloseTheFilesCleanlyExitsWith1) {
  std::vector<int> aAcked;
  {
    auto c = Admin();
    ASSERT_EQ(AddCustomer(*c, "CUST"), 0);
    ASSERT_EQ(AddMedia(*c, "CUST", "LTO"), 0);
    ASSERT_EQ(AddRepository(*c, "CUST", "LTO", "LIB", 100000), 0);
    ASSERT_NO_FATAL_FAILURE(Fill(KADU10DB_WRITE_RESERVE + (2u << 20)));
    for (int n = 0; n < 400; ++n) {
      const vtest::Vol v = Volume(n);
      if (RC(c->Send(KADU10_SRVREQ_ADDVOLUME, &v.x, sizeof(v.x))) != 0) break;
      aAcked.push_back(n);
    }
  }
  ASSERT_GE(aAcked.size(), 100u) << p_->Err();
  ASSERT_NO_FATAL_FAILURE(TakeTheRest());
  kill(p_->PID(), SIGTERM);
  ASSERT_TRUE(p_->Wait(60s)) << p_->Err();
  const std::string sErr = p_->Err();
  EXPECT_TRUE(p_->ExitedWith(1)) << p_->Status() << "\n" << sErr;
  const size_t nLine = sErr.find(kUncleanLine);
  ASSERT_NE(nLine, std::string::npos) << sErr;
  EXPECT_NE(sErr.find(" failed: No space left on device", nLine), std::string::npos) << sErr;
  EXPECT_NE(sErr.find(kRecoversLine, nLine), std::string::npos) << sErr;
  EXPECT_EQ(sErr.find("KADU10 Shut Down"), std::string::npos) << sErr;
  EXPECT_NE(sErr.find("KADU10 Stopped without closing its files cleanly"), std::string::npos) << sErr;

  p_.reset();
  std::filesystem::remove(oHome_.Home() + "/other-program");
  std::filesystem::remove(Filler());
  ASSERT_NO_FATAL_FAILURE(Start(itest::kNoRequestLines));
  auto r = Admin();
  for (int n : aAcked) {
    KADUVOLS o{};
    EXPECT_EQ(Get(*r, Volume(n).x.key, &o), 0) << n << " was answered 0 and is gone";
  }
}

// A start that loses the right to write ends by the SIGTERM it sends
// itself; the stop thread may have seen that signal, but not yet read it,
// when the start's end ignores the stop signals.
class FailedStart : public FlushFaultServer {
 protected:
  // One start with the shim's settings: it opens no port and exits 1 with
  // the reason within 15 s. With pbServed, a start whose syncs all passed
  // (it reached its TCP phase) sets it and is stopped instead.
  void ExpectFailedStart(const std::vector<std::string>& aShim, const char* psLine, bool* pbServed = nullptr) {
    std::vector<std::string> aEnv{"KADUSYSLOGSTDERR=1", "KADUSYSLOGUPTO=info", kSlowRead};
    aEnv.insert(aEnv.end(), aShim.begin(), aShim.end());
    const auto tStart = itest::Clock::now();
    const uint16_t nPort = itest::FreePort();
    itest::ServerProcess o(oHome_.Path(), {"-h", oHome_.Home(), "-p", std::to_string(nPort), "-X"}, WithShim(aEnv));
    constexpr char kServing[] = "Server Starting TCP/IP Phase";
    ASSERT_TRUE(itest::WaitFor(
        [&] { return o.Ended() || (pbServed != nullptr && o.Err().find(kServing) != std::string::npos); }, 15s))
        << "still running after " << o.Err();
    if (!o.Ended()) {
      *pbServed = true;
      EXPECT_TRUE(o.Terminate()) << o.Err();
      return;
    }
    EXPECT_LT(itest::Clock::now() - tStart, 15s);
    EXPECT_TRUE(o.ExitedWith(1)) << o.Status() << "\n" << o.Err();
    EXPECT_NE(o.Err().find(psLine), std::string::npos) << o.Err();
    EXPECT_EQ(o.Err().find(kServing), std::string::npos) << o.Err();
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
// recovery's until a start makes all of its own: every road on which a
// start meets the loss (a database's open, the options, the journal's
// start record, the areas after it) ends with status 1 within 15 s.
TEST_F(FailedStart, EverySyncOfAStartFailingEndsItWithin15SecondsWith1) {
  ASSERT_NO_FATAL_FAILURE(Crash("SYNC01"));
  bool bServed = false;
  int nSkip = 1;
  for (; nSkip <= 200 && !bServed; ++nSkip) {
    SCOPED_TRACE("syncs made before the failure: " + std::to_string(nSkip));
    ASSERT_NO_FATAL_FAILURE(
        ExpectFailedStart({"KADU_FSYNC_SHIM_FAIL_FROM=5 " + std::to_string(nSkip)}, kLostLine, &bServed));
  }
  EXPECT_TRUE(bServed) << "no start made all its syncs";
  EXPECT_GT(nSkip, 3) << "too few syncs failed in a start";
  ASSERT_NO_FATAL_FAILURE(ExpectVolumes({"SYNC01"}));
}

}  // namespace
