// A disk busy with others' writes, below the server's own code: the
// preloaded shim holds every sync Berkeley DB makes, inside its log flush
// and under its own mutexes, while a session's write waits for it. PING
// waits for no flush and touches no record: it is answered meanwhile, on a
// logged-on session and on a new connection.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <utility>

#include "integration/volume_support.h"
#include "kadu10/KADU10Codes.h"

namespace {

using vtest::RC;
using namespace std::chrono_literals;

class HeldSync : public vtest::VolumeServer {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(VolumeServer::SetUp());
    sHold_ = oFaults_.Path() + "/hold";
    ASSERT_NO_FATAL_FAILURE(
        Start({"KADUSYSLOGSTDERR=1", "KADUSYSLOGUPTO=info", std::string("LD_PRELOAD=") + FSYNC_SHIM_LIBRARY,
               "KADU_FSYNC_SHIM_HOLD_WHILE=" + sHold_}));
    auto a = Admin();
    ASSERT_EQ(AddCustomer(*a, "CUST"), 0);
    ASSERT_EQ(AddMedia(*a, "CUST", "LTO"), 0);
    ASSERT_EQ(AddRepository(*a, "CUST", "LTO", "LIB", 1000), 0);
  }
  void TearDown() override {
    Release();
    VolumeServer::TearDown();
  }
  void Hold() { std::ofstream(sHold_) << ""; }
  void Release() { std::filesystem::remove(sHold_); }
  bool Held() const { return std::filesystem::exists(sHold_ + ".held"); }

  itest::TempDir oFaults_;
  std::string sHold_;
};

TEST_F(HeldSync, APingIsAnsweredWhileBerkeleyDBsOwnSyncIsHeld) {
  auto w = Admin(), r = Admin();
  Hold();
  auto oWrite = std::async(std::launch::async, [&] {
    const vtest::Vol v = vtest::Vol("CUST", "LTO", "HELD01").Rest("LIB");
    return RC(w->Send(KADU10_SRVREQ_ADDVOLUME, &v.x, sizeof(v.x)));
  });
  ASSERT_TRUE(itest::WaitFor([&] { return Held(); }, 30s)) << "no sync was held";
  auto oPing = std::async(std::launch::async, [&] {
    itest::Client c(nPort_);
    const uint8_t nNew = c.Connected() ? RC(c.Send(KADU10_SRVREQ_PING, nullptr, 0)) : uint8_t{255};
    return std::make_pair(nNew, RC(r->Send(KADU10_SRVREQ_PING, nullptr, 0)));
  });
  // The sync stays held until the PINGs are answered or this ends.
  const bool bAnswered = oPing.wait_for(15s) == std::future_status::ready;
  EXPECT_TRUE(bAnswered) << "a PING waited for the disk";
  EXPECT_EQ(oWrite.wait_for(0ms), std::future_status::timeout) << "the write's sync was not held";
  Release();
  EXPECT_EQ(oWrite.get(), 0);
  const auto [nNew, nLoggedOn] = oPing.get();
  EXPECT_EQ(nNew, 0);
  EXPECT_EQ(nLoggedOn, 0);
}

}  // namespace
