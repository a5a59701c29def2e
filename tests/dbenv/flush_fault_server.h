// A KADU10 started with its KADUFLUSHFAULT hook: while the hook's file
// exists every log flush waits (an empty file) or fails with the error
// number the file holds. Its home has customer CUST with media type LTO
// and repository LIB.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "integration/volume_support.h"
#include "kadu10/KADU10Codes.h"

class FlushFaultServer : public vtest::VolumeServer {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(VolumeServer::SetUp());
    sFault_ = oFaults_.Path() + "/flush-fault";
    ASSERT_NO_FATAL_FAILURE(Start({"KADUSYSLOGSTDERR=1", "KADUSYSLOGUPTO=info", "KADUFLUSHFAULT=" + sFault_}));
    auto a = Admin();
    ASSERT_EQ(AddCustomer(*a, "CUST"), 0);
    ASSERT_EQ(AddMedia(*a, "CUST", "LTO"), 0);
    ASSERT_EQ(AddRepository(*a, "CUST", "LTO", "LIB", 1000), 0);
  }
  void TearDown() override {
    std::filesystem::remove(sFault_);
    VolumeServer::TearDown();
  }
  // Empty: flushes wait; a number: flushes fail with it.
  void HoldFlushes(const std::string& sError = "") { std::ofstream(sFault_) << sError; }
  void ReleaseFlushes() { std::filesystem::remove(sFault_); }

 public:
  // ADDVOLUME of CUST/LTO/psSerial in LIB.
  static itest::ReplyPtr AddVolume(itest::Client& c, const char* psSerial) {
    const vtest::Vol v = vtest::Vol("CUST", "LTO", psSerial).Rest("LIB");
    return c.Send(KADU10_SRVREQ_ADDVOLUME, &v.x, sizeof(v.x));
  }

 protected:
  itest::TempDir oFaults_;
  std::string sFault_;
};
