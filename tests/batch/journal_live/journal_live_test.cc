// The journal reader walking the journal of a running KADU10 while the
// server appends logon and logoff records.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "batch/framework/probe_runner.h"
#include "integration/logon_support.h"
#include "integration/server_process.h"

namespace {

struct Walk {
  probe::Result r;
  std::string Result() const {
    std::string s;
    for (const auto& sLine : r.ErrLines())
      if (probe::Text(sLine).starts_with("result=")) s = probe::Text(sLine);
    return s;
  }
  unsigned Records() const {
    unsigned n = 0;
    for (const auto& sLine : r.ErrLines())
      if (probe::Text(sLine).starts_with("rec ")) ++n;
    return n;
  }
};

Walk RunWalk(const std::string& sHome) {
  probe::Options o;
  o.oArgs = {"-h", sHome, "-R", "P:2099-12-31"};
  o.oEnv["KADUSTDERRNOCOLOR"] = "1";
  return Walk{probe::Run(o, std::chrono::milliseconds(60000))};
}

TEST(JournalLive, WalkWhileTheServerAppends) {
  itest::TempHome oHome;
  setenv("KADUADMINPASSWORD", itest::kAdminPassword, 1);
  uint16_t nPort = 0;
  bool bListening = false;
  auto pServer = itest::StartOnFreePort(oHome, &nPort, &bListening);
  unsetenv("KADUADMINPASSWORD");
  ASSERT_TRUE(bListening) << pServer->Err();

  // Each logon on its own connection journals a LOGIN and, when the
  // connection ends, a LOGOUT.
  std::atomic<bool> bStop{false};
  std::atomic<unsigned> nLogons{0};
  std::thread oWriter([&] {
    for (int i = 0; i < 400 && !bStop; ++i) {
      itest::Client c(nPort);
      if (c.Logon(itest::LogonRequest("brindlecot", itest::kAdminPassword)) == 0) ++nLogons;
    }
  });
  unsigned nLast = 0;
  for (int nRun = 0; nRun < 4; ++nRun) {
    itest::WaitFor([&] { return nLogons.load() > nLast + 5; }, std::chrono::milliseconds(5000));
    const Walk w = RunWalk(oHome.Home());
    EXPECT_EQ(w.r.nStatus, 0) << w.r.sErr;
    EXPECT_TRUE(w.Result().starts_with("result=-30988 ")) << w.r.sErr;
    EXPECT_GE(w.Records(), std::max(nLast, 1u));
    nLast = w.Records();
  }
  bStop = true;
  oWriter.join();
  EXPECT_GT(nLogons.load(), 0u);
  // Every logon and logoff is there once the writer has stopped: the START
  // record, then a LOGIN and LOGOUT per logon.
  ASSERT_TRUE(itest::WaitFor([&] { return RunWalk(oHome.Home()).Records() >= 1 + 2 * nLogons.load(); }));
  EXPECT_TRUE(pServer->Terminate());
}

}  // namespace
