// The supervisor's checkpoint whose own log write meets a full disk below
// Berkeley DB (a write too large for the blocks left, while the small
// writes of the heartbeat and of each request still fit): it is a failed
// flush like any other, so the server stops with status 1 and the lost-log
// line at once, not a minute later when another flush fails, and the next
// start has every write that was answered 0.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dbenv/flush_fault_server.h"
#include "integration/volume_support.h"
#include "kadu10/KADU10Codes.h"

namespace {

using namespace std::chrono_literals;
using itest::ReplyPtr;

constexpr char kLostLine[] =
    "The log could not be written to disk (No space left on device): stopping; run recovery before the next start";
constexpr char kCheckpointLine[] = "No space left on device (txn_checkpoint failed)";
// Between a request's log write (about 2 KB) and a checkpoint's, which
// names every open database (about 7 KB).
constexpr char kLeast[] = "KADU_WRITE_SHIM_LEAST=4500";

class CheckpointFlush : public vtest::VolumeServer {
 protected:
  std::string Arm() const { return oFaults_.Path() + "/arm"; }
  itest::TempDir oFaults_;
};

TEST_F(CheckpointFlush, ACheckpointWhoseLogWriteFindsTheDiskFullStopsTheServer) {
  ASSERT_NO_FATAL_FAILURE(
      Start({"KADUSYSLOGSTDERR=1", "KADUSYSLOGUPTO=info", std::string("LD_PRELOAD=") + WRITE_SHIM_LIBRARY,
             "KADU_WRITE_SHIM_ARM=" + Arm(), "KADU_WRITE_SHIM_PATH=" + oHome_.Home() + "/log.",
             "KADU_WRITE_SHIM_FAIL=0 1000000 28", kLeast}));
  auto c = Admin();
  ASSERT_EQ(AddCustomer(*c, "CUST"), 0);
  ASSERT_EQ(AddMedia(*c, "CUST", "LTO"), 0);
  ASSERT_EQ(AddRepository(*c, "CUST", "LTO", "LIB", 1000), 0);
  { std::ofstream(Arm()) << "now\n"; }
  // Writes go on until a checkpoint is due (50 KB of log since the last)
  // and meets the full disk; the first comes 10 s after the start, the
  // next a minute later.
  std::vector<std::string> aAcked;
  const auto tEnd = itest::Clock::now() + 100s;
  for (int n = 0; n < 20000 && itest::Clock::now() < tEnd && !std::filesystem::exists(Arm() + ".hit"); ++n) {
    const std::string sSerial = "C" + std::to_string(n);
    ReplyPtr p = FlushFaultServer::AddVolume(*c, sSerial.c_str());
    if (!p || p->rc != 0) break;
    aAcked.push_back(sSerial);
  }
  ASSERT_TRUE(std::filesystem::exists(Arm() + ".hit")) << "no checkpoint met the full disk\n" << p_->Err();
  const auto tHit = itest::Clock::now();
  // Further writes are neither answered 0 nor keep it running.
  for (int n = 0; n < 50 && !p_->Ended(); ++n) {
    const std::string sSerial = "L" + std::to_string(n);
    ReplyPtr p = FlushFaultServer::AddVolume(*c, sSerial.c_str());
    if (!p || p->rc != 0) break;
    aAcked.push_back(sSerial);
  }
  ASSERT_TRUE(p_->Wait(30s)) << "still running 30 s after its checkpoint failed\n" << p_->Err();
  EXPECT_LT(itest::Clock::now() - tHit, 30s);
  const std::string sErr = p_->Err();
  EXPECT_TRUE(p_->ExitedWith(1)) << p_->Status() << "\n" << sErr;
  EXPECT_NE(sErr.find(kCheckpointLine), std::string::npos) << "not the checkpoint's write\n" << sErr;
  EXPECT_NE(sErr.find(kLostLine), std::string::npos) << sErr;
  c.reset();
  p_.reset();

  ASSERT_NO_FATAL_FAILURE(Start(itest::kNoRequestLines));
  auto r = Admin();
  size_t nMissing = 0;
  for (const std::string& s : aAcked) {
    KADUVOLS o{};
    nMissing += Get(*r, vtest::Key("CUST", "LTO", s.c_str()), &o) == 0 ? 0 : 1;
  }
  EXPECT_EQ(nMissing, 0u) << "of " << aAcked.size() << " answered 0";
}

}  // namespace
