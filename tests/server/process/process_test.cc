// Start-up steps that live in the process: syslog names, the PID file, the
// signals. Signal tests run in a forked child (gtest death tests), so the
// handlers and the stop thread never touch the test program itself.
#include <gtest/gtest.h>
#include <pthread.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "QEL/QELLogger.h"
#include "process/KADU10Process.h"
#include "process/KADU10Signals.h"
#include "process/KADU10Syslog.h"

TEST(KADU10Syslog, FacilityNames) {
  struct Case {
    const char* psName;
    int nFound;
    int nFacility;
  };
  const Case aCases[] = {
      {"local3", 1, LOG_LOCAL3}, {"DAEMON", 1, LOG_DAEMON}, {"Local1", 1, LOG_LOCAL1}, {"local9", 0, -1}, {"", 0, -1},
      {nullptr, 0, -1}};
  for (const Case& c : aCases) {
    int nFacility = -1;
    EXPECT_EQ(KADU10Syslog_Facility(c.psName, &nFacility), c.nFound) << (c.psName ? c.psName : "NULL");
    EXPECT_EQ(nFacility, c.nFacility);
  }
}

TEST(KADU10Syslog, UpToMasks) {
  struct Case {
    const char* psName;
    int nFound;
    int nMask;
  };
  const Case aCases[] = {{"emerg", 1, 1}, {"err", 1, 15}, {"INFO", 1, 127}, {"debug", 1, 255}, {"loud", 0, -1}};
  for (const Case& c : aCases) {
    int nMask = -1;
    EXPECT_EQ(KADU10Syslog_UpToMask(c.psName, &nMask), c.nFound) << c.psName;
    EXPECT_EQ(nMask, c.nMask) << c.psName;
  }
}

TEST(KADU10Process, PIDFileHoldsTheProcessIdWithoutNewline) {
  char sDir[] = "/tmp/kadu-pid-XXXXXX";
  ASSERT_NE(mkdtemp(sDir), nullptr);
  const std::string sPath = std::string(sDir) + "/KADU10.pid";
  ASSERT_EQ(KADU10WritePIDFile(sPath.c_str()), 1);
  std::ifstream oFile(sPath);
  const std::string sContent((std::istreambuf_iterator<char>(oFile)), std::istreambuf_iterator<char>());
  EXPECT_EQ(sContent, std::to_string(getpid()));
  std::remove(sPath.c_str());
  EXPECT_EQ(KADU10WritePIDFile((std::string(sDir) + "/no/such/dir/x.pid").c_str()), 0);
  rmdir(sDir);
}

namespace {

// The stop routine of the child: tells (on stderr) which thread runs it.
int StopInChild(void*) {
  char sName[32] = "";
  pthread_getname_np(pthread_self(), sName, sizeof(sName));
  std::fprintf(stderr, "stop ran in thread '%s'\n", sName);
  std::fflush(stderr);
  _exit(7);
}

[[noreturn]] void RaiseAndWait(int nSignal) {
  openlog("velmorand", LOG_PERROR, LOG_LOCAL1);
  KADU10Signals_Install(getpid(), StopInChild, nullptr);
  // As an operator's kill sends it: to the process.
  kill(getpid(), nSignal);
  // The stop thread ends the child; give it a bounded while.
  for (int i = 0; i < 500; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  _exit(0);
}

[[noreturn]] void CrashAfterInstall(int nSignal) {
  QELSyslogOpen("velmorand", LOG_PERROR, LOG_LOCAL1);
  KADU10Signals_Install(getpid(), StopInChild, nullptr);
  raise(nSignal);
  _exit(0);  // reached only when the crash handler returned normally
}

}  // namespace

TEST(KADU10SignalsDeathTest, StopSignalRunsTheStopOutsideTheHandler) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(RaiseAndWait(SIGTERM), testing::ExitedWithCode(7),
              "KADU10 Shutting Down after receiving signal: \\[15\\] Terminated.*stop ran in thread 'Velmorand Stop'");
  EXPECT_EXIT(RaiseAndWait(SIGINT), testing::ExitedWithCode(7), "receiving signal: \\[2\\] Interrupt");
  EXPECT_EXIT(RaiseAndWait(SIGQUIT), testing::ExitedWithCode(7), "receiving signal: \\[3\\] Quit");
}

TEST(KADU10SignalsDeathTest, CrashLogsItsStackAndEndsByTheSignal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char* psLines =
      "Unhandled Exception Segmentation fault, Velmorand will now terminate.*"
      "Stack Started with [0-9]+ entries.*STACKTRACE\\(000001\\): .*Stack Trace Ended";
  EXPECT_EXIT(CrashAfterInstall(SIGSEGV), testing::KilledBySignal(SIGSEGV), psLines);
  EXPECT_EXIT(CrashAfterInstall(SIGBUS), testing::KilledBySignal(SIGBUS), "Unhandled Exception Bus error");
  EXPECT_EXIT(CrashAfterInstall(SIGFPE), testing::KilledBySignal(SIGFPE),
              "Unhandled Exception Floating point exception");
}

// A fatal signal while the start holds its lines back (a bus error on a full
// disk inside the environment open) shows them and a line of its own before
// the signal ends the process.
TEST(KADU10StartLinesDeathTest, AFatalSignalDuringTheStartShowsTheHeldLinesAndItsOwn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto Crash = [](int nSignal) {
    unsetenv("KADUSYSLOGSTDERR");
    SetSyslogOptions();
    KADU10StartLines o;
    syslog(LOG_INFO, "Creating the Shared Database Environment");
    raise(nSignal);
  };
  EXPECT_EXIT(Crash(SIGBUS), testing::KilledBySignal(SIGBUS),
              "Creating the Shared Database Environment\n.*Start-up ended by signal 7 \\(Bus error\\): "
              "is the file system of the database home full\\?");
  EXPECT_EXIT(Crash(SIGSEGV), testing::KilledBySignal(SIGSEGV),
              "Creating the Shared Database Environment\n.*Start-up ended by signal 11 \\(Segmentation fault\\)\n");
}

TEST(KADU10SignalsDeathTest, BrokenPipeIsIgnored) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        KADU10Signals_Install(getpid(), StopInChild, nullptr);
        raise(SIGPIPE);
        _exit(3);
      },
      testing::ExitedWithCode(3), "");
}
