// What an idle server costs its host: with no client at all, once its start
// has settled, 30 seconds take under 0.1 s of its processor time and only a
// few wake-ups a second. Read from /proc: the server's own time, which
// other load on the machine does not add to.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "integration/server_process.h"

namespace {

using namespace std::chrono_literals;

// User and system time of the whole process, in seconds.
double ProcessorSeconds(pid_t nPID) {
  const std::string sStat = itest::ReadFile("/proc/" + std::to_string(nPID) + "/stat");
  const size_t nName = sStat.rfind(')');
  if (nName == std::string::npos) return -1;
  std::istringstream oFields(sStat.substr(nName + 2));
  std::string sField;
  unsigned long long nUser = 0, nSystem = 0;
  // From the state (field 3): utime and stime are fields 14 and 15.
  for (int nField = 3; nField <= 15 && oFields >> sField; ++nField) {
    if (nField == 14) nUser = std::stoull(sField);
    if (nField == 15) nSystem = std::stoull(sField);
  }
  return static_cast<double>(nUser + nSystem) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Times the process's threads went to sleep, summed over its threads.
unsigned long long Sleeps(pid_t nPID) {
  unsigned long long nSum = 0;
  std::error_code oError;
  for (const auto& oTask : std::filesystem::directory_iterator("/proc/" + std::to_string(nPID) + "/task", oError)) {
    std::ifstream oStatus(oTask.path() / "status");
    for (std::string sLine; std::getline(oStatus, sLine);)
      if (sLine.rfind("voluntary_ctxt_switches:", 0) == 0) nSum += std::stoull(sLine.substr(24));
  }
  return nSum;
}

// Users run it on a home they named, with the DB_CONFIG as it came and the
// default log level.
TEST(IdleCost, AnIdleServerTakesUnderATenthOfASecondIn30Seconds) {
  itest::TempHome oHome(true, "data base");
  uint16_t nPort = 0;
  bool bListening = false;
  auto p = itest::StartOnFreePort(oHome, &nPort, &bListening);
  ASSERT_TRUE(bListening) << p->Out() << p->Err();
  // The start's last work (the inventory's first pass) logs its lines.
  ASSERT_TRUE(p->WaitQuiet(1000ms, 30000ms)) << p->Err();
  const double nCPU0 = ProcessorSeconds(p->PID());
  const unsigned long long nSleeps0 = Sleeps(p->PID());
  std::this_thread::sleep_for(30s);
  const double nCPU = ProcessorSeconds(p->PID()) - nCPU0;
  const double nSleeps = static_cast<double>(Sleeps(p->PID()) - nSleeps0);
  std::cerr << "idle 30 s: " << nCPU << " s of processor time, " << nSleeps / 30 << " wake-ups a second\n";
  EXPECT_GE(nCPU0, 0);
  EXPECT_LT(nCPU, 0.1);
  EXPECT_LT(nSleeps / 30, 10.0);
  EXPECT_TRUE(p->Terminate());
  EXPECT_TRUE(p->ExitedWith(0)) << p->Err();
}

}  // namespace
