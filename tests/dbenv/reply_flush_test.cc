// What a reply promises when the log's flush is held up or fails (the
// server's KADUFLUSHFAULT hook: while its file exists a flush waits, or
// fails with the error number the file holds): no session is shown a
// write before it is on disk, a failed flush fails every reply that could
// show it until a flush succeeds, and an I/O error stops the server.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "dbenv/flush_fault_server.h"
#include "integration/volume_support.h"
#include "kadu10/KADU10Codes.h"

namespace {

using itest::ReplyPtr;
using vtest::RC;
using vtest::Vol;

class ReplyFlush : public FlushFaultServer {
 protected:
  static uint8_t GetVolume(itest::Client& c, const char* psSerial) {
    KADUVOLS r{};
    return Get(c, vtest::Key("CUST", "LTO", psSerial), &r);
  }
};

// While the writer's flush waits, another session's read of the write waits
// with it: the reader's request stays unanswered, and the read that finds
// the volume is answered only after the flush was let go.
TEST_F(ReplyFlush, AReadThatShowsAWriteWaitsForItsFlush) {
  auto w = Admin(), r = Admin();
  HoldFlushes();
  const auto tStart = itest::Clock::now();
  auto oWrite = std::async(std::launch::async, [&] { return RC(AddVolume(*w, "HELD01")); });
  std::atomic<bool> bReleased{false}, bPending{false};
  std::atomic<itest::Clock::rep> nSent{0};
  auto oRead = std::async(std::launch::async, [&] {
    for (int n = 0; n < 2000 && itest::Clock::now() < tStart + std::chrono::seconds(20); ++n) {
      nSent = itest::Clock::now().time_since_epoch().count();
      bPending = true;
      const uint8_t nRC = GetVolume(*r, "HELD01");
      bPending = false;
      if (nRC == 0) return bReleased.load() ? std::string() : std::string("found before the flush was let go");
      if (nRC != KADU10_SRVREP_UNKNOWN_VOLUMEID) return "reply code " + std::to_string(nRC);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::string("never found");
  });
  // Long enough for the write to commit and the read to find it.
  EXPECT_EQ(oWrite.wait_for(std::chrono::milliseconds(1500)), std::future_status::timeout);
  const auto nHeld = itest::Clock::now() - itest::Clock::time_point(itest::Clock::duration(nSent.load()));
  EXPECT_TRUE(bPending && nHeld > std::chrono::milliseconds(1000)) << "the read was answered while the flush was held";
  bReleased = true;
  ReleaseFlushes();
  EXPECT_EQ(oWrite.get(), 0);
  EXPECT_EQ(oRead.get(), "");
}

// A flush that fails: the write answers the failure, and so does every
// reply after it (another session's read of it included) until a flush
// succeeds; then the write stands and reads show it.
TEST_F(ReplyFlush, AFailedFlushFailsEveryReplyUntilAFlushSucceeds) {
  auto w = Admin(), r = Admin();
  ASSERT_EQ(RC(AddVolume(*w, "SAFE01")), 0);
  HoldFlushes(std::to_string(ENOSPC));
  ReplyPtr p = AddVolume(*w, "DOUBT1");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->rc, KADU10_SRVREP_DB_WRITE_FAILED);
  EXPECT_EQ(p->feedback, ENOSPC);
  const KADUVOLSKey k = vtest::Key("CUST", "LTO", "DOUBT1");
  p = r->Send(KADU10_SRVREQ_GETVOLUME, &k, sizeof(k));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->rc, KADU10_SRVREP_DB_WRITE_FAILED) << "a write in doubt was shown";
  EXPECT_EQ(p->feedback, ENOSPC);
  EXPECT_EQ(GetVolume(*r, "SAFE01"), KADU10_SRVREP_DB_WRITE_FAILED);
  EXPECT_TRUE(p_->WaitLog("Write Error: No space left on device"));

  ReleaseFlushes();
  EXPECT_EQ(GetVolume(*r, "DOUBT1"), 0);
  EXPECT_EQ(GetVolume(*r, "SAFE01"), 0);
  EXPECT_EQ(RC(AddVolume(*w, "AFTER1")), 0);
  EXPECT_EQ(GetVolume(*r, "AFTER1"), 0);
}

// An I/O error is not retried: the reply fails, the server logs it and
// stops with status 1; recovery on the next start keeps every write that
// was answered 0.
TEST_F(ReplyFlush, AnIOErrorStopsTheServerForRecovery) {
  auto w = Admin();
  ASSERT_EQ(RC(AddVolume(*w, "SAFE01")), 0);
  HoldFlushes(std::to_string(EIO));
  // The stop may close the connection before the failure is sent: the
  // client then has no reply, never a success.
  ReplyPtr p = AddVolume(*w, "LOST01");
  ASSERT_TRUE(p);
  if (p->rc != KADU10_SRVREP_RECEIVE_INCOMPLETE) {
    EXPECT_EQ(p->rc, KADU10_SRVREP_DB_WRITE_FAILED);
    EXPECT_EQ(p->feedback, EIO);
  }
  ASSERT_TRUE(p_->Wait(std::chrono::milliseconds(40000))) << p_->Err();
  EXPECT_TRUE(p_->ExitedWith(1)) << p_->Status();
  EXPECT_NE(p_->Err().find("The log could not be written to disk (I/O error): stopping; run recovery"),
            std::string::npos)
      << p_->Err();
  ReleaseFlushes();
  p_.reset();
  ASSERT_NO_FATAL_FAILURE(Start(itest::kNoRequestLines));
  auto r = Admin();
  EXPECT_EQ(GetVolume(*r, "SAFE01"), 0);
}

// A flush made for the connection bookkeeping (a logon's address log and
// password rewrite, a logoff's journal record flushed after its turn) that
// meets an I/O error loses the log as the reply's would: the server stops
// with status 1, and no write after it is answered 0, even once flushes
// would succeed again.
class BookkeepingFlush : public ReplyFlush, public testing::WithParamInterface<const char*> {};

TEST_P(BookkeepingFlush, AnIOErrorStopsTheServer) {
  const std::string sRoad = GetParam();
  auto w = Admin();
  ASSERT_EQ(RC(AddVolume(*w, "SAFE01")), 0);
  std::unique_ptr<itest::Client> pOther;
  if (sRoad == "logoff") pOther = Admin();
  HoldFlushes(std::to_string(EIO));
  if (sRoad == "logon") {
    pOther = std::make_unique<itest::Client>(nPort_);
    if (pOther->Connected()) pOther->Logon(itest::LogonRequest(KADUUSER_BRINDLECOT, itest::kAdminPassword));
  } else {
    pOther.reset();
  }
  const bool bStopping =
      p_->WaitLog("The log could not be written to disk (I/O error): stopping", std::chrono::milliseconds(15000));
  ReleaseFlushes();
  ReplyPtr p = AddVolume(*w, "AFTER1");
  EXPECT_TRUE(bStopping) << "the I/O error was swallowed\n" << p_->Err();
  if (p) {
    EXPECT_NE(p->rc, 0) << "a write after the log was lost was answered 0";
  }
  ASSERT_TRUE(p_->Wait(std::chrono::milliseconds(40000))) << p_->Err();
  EXPECT_TRUE(p_->ExitedWith(1)) << p_->Status();
}

INSTANTIATE_TEST_SUITE_P(Roads, BookkeepingFlush, testing::Values("logon", "logoff"));

// A bookkeeping rewrite (here a new connection's address log) is in the
// commit mark: while its flush is held, another session's reply waits for
// it as for any write.
TEST_F(ReplyFlush, ABookkeepingRewriteIsNotShownBeforeItIsOnDisk) {
  auto r = Admin();
  HoldFlushes();
  auto oLogon = std::async(std::launch::async, [&] { return Admin() != nullptr; });
  // The logon's writes commit, then wait for their flush.
  EXPECT_EQ(oLogon.wait_for(std::chrono::milliseconds(1000)), std::future_status::timeout);
  auto oRead = std::async(std::launch::async, [&] { return RC(r->Send(KADU10_SRVREQ_GETCUSTOMER, "CUST", 4)); });
  EXPECT_EQ(oRead.wait_for(std::chrono::milliseconds(1500)), std::future_status::timeout)
      << "a reply was sent while a commit it could show was not on disk";
  ReleaseFlushes();
  EXPECT_TRUE(oLogon.get());
  EXPECT_EQ(oRead.get(), 0);
}

}  // namespace
