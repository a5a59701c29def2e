// What a read waits for while another session's commit is not on disk yet
// (the server's KADUFLUSHFAULT hook holds every log flush): a read by key
// of records that commit did not touch is answered at once; a read of a
// record it wrote or deleted, and a list that walks past it, waits for its
// flush.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <utility>

#include "dbenv/flush_fault_server.h"
#include "integration/volume_support.h"
#include "kadu10/KADU10Codes.h"

namespace {

using itest::ReplyPtr;
using vtest::RC;
using vtest::Vol;
using namespace std::chrono_literals;

class KeyFlush : public FlushFaultServer {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(FlushFaultServer::SetUp());
    auto a = Admin();
    ASSERT_EQ(RC(AddVolume(*a, "SAFE01")), 0);
    ASSERT_EQ(RC(AddVolume(*a, "OTHER1")), 0);
    const Vol v("CUST", "LTO", "INIT01");  // no repository yet: may be deleted
    ASSERT_EQ(RC(a->Send(KADU10_SRVREQ_ADDVOLUME, &v.x, sizeof(v.x))), 0);
  }
  static ReplyPtr GetVolume(itest::Client& c, const char* psSerial) {
    const KADUVOLSKey k = vtest::Key("CUST", "LTO", psSerial);
    return c.Send(KADU10_SRVREQ_GETVOLUME, &k, sizeof(k));
  }

 public:
  static ReplyPtr GetVolumeFor(itest::Client& c, const char* psSerial) { return GetVolume(c, psSerial); }
  static uint8_t Read(itest::Client& c, const KADUVOLSKey& k, KADUVOLS* pOut) { return Get(c, k, pOut); }
  static uint32_t SlotOf(const ReplyPtr& p) {
    if (!p || p->rc != 0 || p->var.length != sizeof(KADUVOLS)) return UINT32_MAX;
    KADUVOLS r;
    memcpy(&r, p->var.address, sizeof(r));
    return le32toh(r.location[2].co.slot);
  }
};

// Another session's commit waits for its flush; meanwhile reads by key of
// volumes, customers, media and users it did not write are answered.
TEST_F(KeyFlush, AReadOfWhatNoUnflushedCommitWroteIsAnswered) {
  auto w = Admin(), r = Admin();
  ASSERT_EQ(RC(GetVolume(*r, "SAFE01")), 0);
  HoldFlushes();
  auto oWrite = std::async(std::launch::async, [&] { return RC(AddVolume(*w, "HELD01")); });
  // The writer cannot be answered while the flush is held.
  ASSERT_EQ(oWrite.wait_for(300ms), std::future_status::timeout);
  auto oRead = std::async(std::launch::async, [&] {
    const uint8_t nVolume = RC(GetVolume(*r, "SAFE01"));
    char sUser[16] = {};
    memcpy(sUser, KADUUSER_BRINDLECOT, strnlen(KADUUSER_BRINDLECOT, sizeof(sUser)));
    const uint8_t nUser = RC(r->Send(KADU10_SRVREQ_GETUSER, sUser, sizeof(sUser)));
    return std::make_pair(nVolume, nUser);
  });
  const bool bAnswered = oRead.wait_for(15s) == std::future_status::ready;
  EXPECT_TRUE(bAnswered) << "a read of an untouched record waited for another session's flush";
  EXPECT_EQ(oWrite.wait_for(0ms), std::future_status::timeout) << "the flush was not held";
  ReleaseFlushes();
  EXPECT_EQ(oWrite.get(), 0);
  if (bAnswered) {
    const auto [nVolume, nUser] = oRead.get();
    EXPECT_EQ(nVolume, 0);
    EXPECT_NE(nUser, KADU10_SRVREP_DB_WRITE_FAILED);
    EXPECT_NE(nUser, 255);
  }
}

// PING reads nothing, so it waits for no flush: on a new connection (its
// address log committed, not logged on) and on a logged-on session, it is
// answered while another session's flush is held.
TEST_F(KeyFlush, APingIsAnsweredWhileAFlushIsHeld) {
  auto w = Admin(), r = Admin();
  HoldFlushes();
  auto oWrite = std::async(std::launch::async, [&] { return RC(AddVolume(*w, "HELD02")); });
  ASSERT_EQ(oWrite.wait_for(300ms), std::future_status::timeout);
  auto oPing = std::async(std::launch::async, [&] {
    itest::Client c(nPort_);
    const uint8_t nNew = c.Connected() ? RC(c.Send(KADU10_SRVREQ_PING, nullptr, 0)) : uint8_t{255};
    return std::make_pair(nNew, RC(r->Send(KADU10_SRVREQ_PING, nullptr, 0)));
  });
  // The flush stays held until the PINGs are answered or this ends.
  const bool bAnswered = oPing.wait_for(15s) == std::future_status::ready;
  EXPECT_TRUE(bAnswered) << "a PING waited for another session's flush";
  EXPECT_EQ(oWrite.wait_for(0ms), std::future_status::timeout) << "the flush was not held";
  ReleaseFlushes();
  EXPECT_EQ(oWrite.get(), 0);
  const auto [nNew, nLoggedOn] = oPing.get();
  EXPECT_EQ(nNew, 0);
  EXPECT_EQ(nLoggedOn, 0);
}

struct HeldCase {
  const char* psName;
  // The held write; what a reply shows once the write is seen; what the
  // last reply after the flush must show.
  std::function<uint8_t(itest::Client&)> write;
  std::function<ReplyPtr(itest::Client&)> read;
  std::function<bool(const ReplyPtr&)> shows;
};

class HeldWrite : public KeyFlush, public testing::WithParamInterface<HeldCase> {};

// The reader reads again and again: no reply may show the write while its
// flush is held, and the read that shows it is answered once it is let go.
TEST_P(HeldWrite, AReadThatCouldShowItWaitsForItsFlush) {
  const HeldCase& o = GetParam();
  auto w = Admin(), r = Admin();
  ASSERT_FALSE(o.shows(o.read(*r)));
  HoldFlushes();
  const auto tStart = itest::Clock::now();
  auto oWrite = std::async(std::launch::async, [&] { return o.write(*w); });
  std::atomic<bool> bReleased{false}, bPending{false};
  std::atomic<itest::Clock::rep> nSent{0};
  auto oRead = std::async(std::launch::async, [&] {
    for (int n = 0; n < 2000 && itest::Clock::now() < tStart + 20s; ++n) {
      nSent = itest::Clock::now().time_since_epoch().count();
      bPending = true;
      const ReplyPtr p = o.read(*r);
      bPending = false;
      if (!p) return std::string("no reply");
      if (o.shows(p)) return bReleased.load() ? std::string() : std::string("shown before the flush was let go");
      if (p->rc != 0 && p->rc != KADU10_SRVREP_UNKNOWN_VOLUMEID) return "reply code " + std::to_string(p->rc);
      std::this_thread::sleep_for(5ms);
    }
    return std::string("never shown");
  });
  EXPECT_EQ(oWrite.wait_for(1500ms), std::future_status::timeout);
  const auto nHeld = itest::Clock::now() - itest::Clock::time_point(itest::Clock::duration(nSent.load()));
  EXPECT_TRUE(bPending && nHeld > 1000ms) << "the read was answered while the flush was held";
  bReleased = true;
  ReleaseFlushes();
  EXPECT_EQ(oWrite.get(), 0);
  EXPECT_EQ(oRead.get(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Roads, HeldWrite,
    testing::Values(
        HeldCase{"Update",
                 [](itest::Client& c) {
                   Vol v("CUST", "LTO", "SAFE01");
                   if (KeyFlush::Read(c, v.x.key, &v.x.data) != 0) return uint8_t{255};
                   v.At(2, "LIB", 9);
                   return RC(c.Send(KADU10_SRVREQ_UPDATEVOLUME, &v.x, sizeof(v.x)));
                 },
                 [](itest::Client& c) { return KeyFlush::GetVolumeFor(c, "SAFE01"); },
                 [](const ReplyPtr& p) { return KeyFlush::SlotOf(p) == 9; }},
        HeldCase{"Delete",
                 [](itest::Client& c) {
                   const KADUVOLSKey k = vtest::Key("CUST", "LTO", "INIT01");
                   return RC(c.Send(KADU10_SRVREQ_DELETEVOLUME, &k, sizeof(k)));
                 },
                 [](itest::Client& c) { return KeyFlush::GetVolumeFor(c, "INIT01"); },
                 [](const ReplyPtr& p) { return p && p->rc == KADU10_SRVREP_UNKNOWN_VOLUMEID; }},
        HeldCase{"List",
                 [](itest::Client& c) { return RC(KeyFlush::AddVolume(c, "HELD01")); },
                 [](itest::Client& c) {
                   char a[8] = {'C', 'U', 'S', 'T', 'L', 'T', 'O', 0};
                   return c.Send(KADU10_SRVREQ_LISTVOLUME, a, sizeof(a));
                 },
                 [](const ReplyPtr& p) { return p && p->rc == 0 && p->itemcount == 4; }}),
    [](const testing::TestParamInfo<HeldCase>& o) { return std::string(o.param.psName); });

}  // namespace
