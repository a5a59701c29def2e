// Faults at the fsync itself (the server's KADUFSYNCFAULT switch: while its
// file holds "<error> always|once [ms [path part]]", an fsync waits that
// long and fails), so that what Berkeley DB's own syncs meet is judged as
// the road's: an auto-commit write's, a checkpoint's page write, a flush
// that waited behind a failing one. Every one stops the server with status
// 1, and no write whose commit may be lost is answered 0.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "dbenv/flush_fault_server.h"
#include "integration/volume_support.h"
#include "kadu10/KADU10Codes.h"

namespace {

using itest::ReplyPtr;
using vtest::RC;
using vtest::Vol;

constexpr char kStopLine[] = "The log could not be written to disk (I/O error): stopping; run recovery";

// Not 0: a failure, or no reply at all from a server that stopped.
bool NotAcknowledged(const ReplyPtr& p) { return !p || p->rc != 0; }

class FsyncFault : public FlushFaultServer {
 protected:
  void SetUp() override {
    sFsync_ = oFaults_.Path() + "/fsync-fault";
    setenv("KADUFSYNCFAULT", sFsync_.c_str(), 1);
    FlushFaultServer::SetUp();
    unsetenv("KADUFSYNCFAULT");
  }
  void TearDown() override {
    std::filesystem::remove(sFsync_);
    FlushFaultServer::TearDown();
  }
  void FailFsyncs(const std::string& s) { std::ofstream(sFsync_) << s; }
  void ExpectStoppedForRecovery() {
    ASSERT_TRUE(p_->Wait(std::chrono::milliseconds(40000))) << p_->Err();
    EXPECT_TRUE(p_->ExitedWith(1)) << p_->Status() << "\n" << p_->Err();
    EXPECT_NE(p_->Err().find(kStopLine), std::string::npos) << p_->Err();
  }
  // Started again without faults: recovery keeps what was acknowledged.
  void Restart() {
    std::filesystem::remove(sFsync_);
    ReleaseFlushes();
    p_.reset();
    ASSERT_NO_FATAL_FAILURE(Start(itest::kNoRequestLines));
  }
  static uint8_t GetVolume(itest::Client& c, const char* psSerial) {
    KADUVOLS r{};
    return Get(c, vtest::Key("CUST", "LTO", psSerial), &r);
  }

  std::string sFsync_;
};

// A session's ADDVOLUME commits and waits for the road; the barcode table
// (an auto-commit put, synced by Berkeley DB itself) meets the one failed
// fsync Linux reports. Neither is answered 0, nor is any write after them,
// and the server stops with status 1.
TEST_F(FsyncFault, AnAutoCommitWritesOwnFlushStopsTheServer) {
  auto w = Admin(), b = Admin(), l = Admin();
  for (auto* p : {w.get(), b.get(), l.get()}) p->MayEnd();
  ASSERT_EQ(RC(AddVolume(*w, "SAFE01")), 0);
  ReplyPtr pTable = b->Send(KADU10_SRVREQ_GETBARCODE, nullptr, 0);
  ASSERT_EQ(RC(pTable), 0);
  const std::string sTable(static_cast<const char*>(pTable->var.address), pTable->var.length);
  HoldFlushes();
  auto oHeld = std::async(std::launch::async, [&] { return AddVolume(*w, "HELD01"); });
  ASSERT_EQ(oHeld.wait_for(std::chrono::milliseconds(800)), std::future_status::timeout) << "the road did not hold";
  FailFsyncs(std::to_string(EIO) + " once");
  ReplyPtr pPut = b->Send(KADU10_SRVREQ_PUTBARCODE, sTable.data(), static_cast<uint32_t>(sTable.size()));
  EXPECT_TRUE(NotAcknowledged(pPut)) << "the auto-commit write's failed sync was swallowed";
  EXPECT_TRUE(p_->WaitLog(kStopLine, std::chrono::milliseconds(15000))) << p_->Err();
  ReleaseFlushes();  // the held flush would now succeed
  EXPECT_TRUE(NotAcknowledged(oHeld.get())) << "a write committed before the failure was answered 0";
  EXPECT_TRUE(NotAcknowledged(AddVolume(*l, "LATE01"))) << "a write after the failure was answered 0";
  ASSERT_NO_FATAL_FAILURE(ExpectStoppedForRecovery());
  ASSERT_NO_FATAL_FAILURE(Restart());
  auto r = Admin();
  EXPECT_EQ(GetVolume(*r, "SAFE01"), 0);
  EXPECT_EQ(GetVolume(*r, "LATE01"), KADU10_SRVREP_UNKNOWN_VOLUMEID);
}

// Writers whose commits ride a flush behind a failing, slow fsync: Berkeley
// DB lets the next flusher in once the first fails, and its own sync would
// succeed. Every one answers the failure.
TEST_F(FsyncFault, AFlushThatWaitedBehindAFailingOneAnswersTheFailure) {
  constexpr int kWriters = 4;
  std::vector<std::unique_ptr<itest::Client>> aClients;
  for (int n = 0; n < kWriters; ++n) aClients.push_back(Admin());
  for (auto& p : aClients) p->MayEnd();
  FailFsyncs(std::to_string(EIO) + " once 1500");
  std::vector<std::future<ReplyPtr>> aWrites;
  for (int n = 0; n < kWriters; ++n) {
    aWrites.push_back(std::async(std::launch::async, [&, n] {
      return AddVolume(*aClients[n], ("WAIT0" + std::to_string(n)).c_str());
    }));
    // The first meets the slow fsync; the others commit while it sleeps.
    std::this_thread::sleep_for(std::chrono::milliseconds(n == 0 ? 300 : 20));
  }
  for (int n = 0; n < kWriters; ++n)
    EXPECT_TRUE(NotAcknowledged(aWrites[n].get())) << "writer " << n << " was answered 0";
  ASSERT_NO_FATAL_FAILURE(ExpectStoppedForRecovery());
}

// The supervisor's checkpoint (after enough log, at its first or a later
// pass) meets a failed sync of a data file, not of the log: the server
// stops with status 1 while sessions write, and recovery keeps every
// write answered 0.
TEST_F(FsyncFault, ACheckpointsPageWriteStopsForRecovery) {
  auto w = Admin();
  w->MayEnd();
  std::vector<std::string> aAcked;
  auto Write = [&](const std::string& s) {
    if (RC(AddVolume(*w, s.c_str())) == 0) aAcked.push_back(s);
  };
  for (int n = 0; n < 100; ++n) Write("CKPT" + std::to_string(n));
  ASSERT_EQ(aAcked.size(), 100u);
  FailFsyncs(std::to_string(EIO) + " always 0 KADU10.");
  const auto tEnd = itest::Clock::now() + std::chrono::seconds(90);
  for (int n = 0; n < 2000 && itest::Clock::now() < tEnd && !p_->Wait(std::chrono::milliseconds(100)); ++n)
    Write("LATE" + std::to_string(n));
  ASSERT_NO_FATAL_FAILURE(ExpectStoppedForRecovery());
  w.reset();
  ASSERT_NO_FATAL_FAILURE(Restart());
  auto r = Admin();
  size_t nMissing = 0;
  for (const std::string& s : aAcked) nMissing += GetVolume(*r, s.c_str()) == 0 ? 0 : 1;
  EXPECT_EQ(nMissing, 0u) << "of " << aAcked.size();
}

// ADDCUSTOMER at an I/O error: not answered 0, and after recovery the
// customer stands with its attribute type table or not at all.
TEST_F(FsyncFault, AddCustomerAtAnIOErrorLeavesNothingHalfMade) {
  auto a = Admin();
  a->MayEnd();
  FailFsyncs(std::to_string(EIO) + " always");
  EXPECT_NE(AddCustomer(*a, "HALF"), 0);
  ASSERT_NO_FATAL_FAILURE(ExpectStoppedForRecovery());
  ASSERT_NO_FATAL_FAILURE(Restart());
  auto r = Admin();
  const uint8_t nCustomer = RC(r->Send(KADU10_SRVREQ_GETCUSTOMER, "HALF", 4));
  const uint8_t nTypes = RC(r->Send(KADU10_SRVREQ_GETATTRIBUTETYPE, "HALF", 4));
  EXPECT_TRUE(nCustomer == KADU10_SRVREP_UNKNOWN_CUSTOMERID || nCustomer == 0) << int{nCustomer};
  EXPECT_EQ(nCustomer == 0, nTypes == 0) << "customer " << int{nCustomer} << ", attribute types " << int{nTypes};
}

}  // namespace
