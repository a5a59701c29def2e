// What a reply promises when the log's flush is held up or fails (the
// server's KADUFLUSHFAULT hook: while its file exists a flush waits, or
// fails with the error number the file holds; or a log write failing below
// Berkeley DB): no session is shown a write before it is on disk, and a
// failed flush answers nothing it could not tell: the server stops for
// recovery to decide.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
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

// A flush that fails, whatever its error (a full disk as an I/O error): the
// write it was to carry is neither made nor refused, so it gets no reply;
// its connection ends, the server logs why and stops with status 1, and
// recovery on the next start keeps every write that was answered 0.
class FailedFlush : public ReplyFlush, public testing::WithParamInterface<int> {};

TEST_P(FailedFlush, TheWriteIsNotAnsweredAndTheServerStopsForRecovery) {
  const int nError = GetParam();
  auto w = Admin();
  w->MayEnd();
  ASSERT_EQ(RC(AddVolume(*w, "SAFE01")), 0);
  HoldFlushes(std::to_string(nError));
  ReplyPtr p = AddVolume(*w, "DOUBT1");
  EXPECT_FALSE(p) << "answered " << int(p->rc) << " with feedback " << int(p->feedback);
  ASSERT_TRUE(p_->Wait(std::chrono::milliseconds(40000))) << p_->Err();
  EXPECT_TRUE(p_->ExitedWith(1)) << p_->Status();
  const std::string sWhy = nError == EIO ? "I/O error" : std::strerror(nError);
  EXPECT_NE(p_->Err().find("The log could not be written to disk (" + sWhy + "): stopping; run recovery"),
            std::string::npos)
      << p_->Err();
  ReleaseFlushes();
  p_.reset();
  ASSERT_NO_FATAL_FAILURE(Start(itest::kNoRequestLines));
  auto r = Admin();
  EXPECT_EQ(GetVolume(*r, "SAFE01"), 0);
}

INSTANTIATE_TEST_SUITE_P(Errors, FailedFlush, testing::Values(ENOSPC, EIO));

// Writers whose reply flushes meet a log that can no longer be written (a
// full disk below Berkeley DB, from a few log writes on): a write may be
// refused before its commit or go unanswered, never refused after it. The
// server stops with status 1; after recovery every write answered 0 is
// there and none answered otherwise.
TEST_F(ReplyFlush, WritersWhoseLogWriteFailsAreNeverRefusedForACommitThatStands) {
  ASSERT_TRUE(p_->Terminate());
  p_.reset();
  const std::string sArm = oFaults_.Path() + "/arm";
  ASSERT_NO_FATAL_FAILURE(
      Start({"KADUSYSLOGSTDERR=1", std::string("LD_PRELOAD=") + WRITE_SHIM_LIBRARY, "KADU_WRITE_SHIM_ARM=" + sArm,
             "KADU_WRITE_SHIM_PATH=" + oHome_.Home() + "/log.", "KADU_WRITE_SHIM_FAIL=3 1000000 28"}));
  constexpr int kWriters = 4, kEach = 40;
  std::vector<std::unique_ptr<itest::Client>> aClients;
  for (int i = 0; i < kWriters; ++i) aClients.push_back(Admin());
  for (auto& p : aClients) p->MayEnd();
  struct Answer {
    std::string sSerial;
    int nRC;  // -1: no reply
    int nFeedback;
  };
  std::vector<std::vector<Answer>> aAnswers(kWriters);
  { std::ofstream(sArm) << "now\n"; }
  std::vector<std::thread> aThreads;
  for (int t = 0; t < kWriters; ++t)
    aThreads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        char sSerial[8];
        snprintf(sSerial, sizeof(sSerial), "W%d%04d", t, i);
        ReplyPtr p = AddVolume(*aClients[t], sSerial);
        const bool bNone = !p;
        aAnswers[t].push_back({sSerial, bNone ? -1 : p->rc, bNone ? 0 : p->feedback});
        if (bNone) return;  // the connection ended
      }
    });
  for (std::thread& o : aThreads) o.join();
  aClients.clear();
  ASSERT_TRUE(std::filesystem::exists(sArm + ".hit")) << "the disk never filled";
  ASSERT_TRUE(p_->Wait(std::chrono::milliseconds(40000))) << p_->Err();
  EXPECT_TRUE(p_->ExitedWith(1)) << p_->Status();
  p_.reset();
  ASSERT_NO_FATAL_FAILURE(Start(itest::kNoRequestLines));
  auto r = Admin();
  int nUnanswered = 0;
  for (const auto& a : aAnswers)
    for (const Answer& o : a) {
      if (o.nRC < 0) {
        ++nUnanswered;
        continue;
      }
      const uint8_t nFound = GetVolume(*r, o.sSerial.c_str());
      if (o.nRC == 0)
        EXPECT_EQ(nFound, 0) << o.sSerial << " was answered 0";
      else
        EXPECT_EQ(nFound, KADU10_SRVREP_UNKNOWN_VOLUMEID)
            << o.sSerial << " was answered " << o.nRC << "/" << o.nFeedback << " yet stands";
    }
  EXPECT_GT(nUnanswered, 0) << "no reply's flush met the fault";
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
  w->MayEnd();
  ASSERT_EQ(RC(AddVolume(*w, "SAFE01")), 0);
  std::unique_ptr<itest::Client> pOther;
  if (sRoad == "logoff") pOther = Admin();
  HoldFlushes(std::to_string(EIO));
  if (sRoad == "logon") {
    pOther = std::make_unique<itest::Client>(nPort_);
    pOther->MayEnd();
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
