// A test program leaves nothing in the temporary folder, however it ends:
// what it and its death-test children (which run its fixtures again and
// die before their clean-up) make lies in a folder of its own, removed once
// it has ended, a kill -9 included. This program is run again as a fresh
// test program whose test makes a home in a dying child.
#include "harness/own_folder.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "integration/child_process.h"
#include "integration/server_process.h"

namespace {

using namespace std::chrono_literals;

constexpr char kInside[] = "OwnFolder.DISABLED_AChildsHomeLiesInTheProgramsFolder";

// A fixture's home made in a child that dies before removing it.
[[noreturn]] void DieWithAHome() {
  itest::TempHome oHome;
  std::fprintf(stderr, "home in %s\n", std::filesystem::path(oHome.Path()).parent_path().c_str());
  std::abort();
}

// Run by the test below as a program of its own only.
TEST(OwnFolder, DISABLED_AChildsHomeLiesInTheProgramsFolder) {
  const std::string sFolder = harness::OwnFolder();
  ASSERT_FALSE(sFolder.empty());
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(DieWithAHome(), "home in " + sFolder);
  std::printf("folder %s\n", sFolder.c_str());
  std::fflush(stdout);
  if (std::getenv("OWN_FOLDER_WAIT") != nullptr) pause();
}

struct Case {
  const char* psWhat;
  bool bKilled;
};

TEST(OwnFolder, IsGoneOnceTheProgramHasEndedWithWhatItsChildrenMade) {
  itest::TempDir oDir;
  for (const Case& c : {Case{"ended by itself", false}, Case{"killed with SIGKILL", true}}) {
    SCOPED_TRACE(c.psWhat);
    const std::string sOut = oDir.Path() + "/out.txt", sErr = oDir.Path() + "/err.txt";
    // Its own folder is made in oDir.
    std::vector<std::string> aEnv{"TMPDIR=" + oDir.Path()};
    if (c.bKilled) aEnv.push_back("OWN_FOLDER_WAIT=1");
    const pid_t nChild = itest::StartChild(
        "/proc/self/exe", {"--gtest_also_run_disabled_tests", std::string("--gtest_filter=") + kInside}, aEnv, sOut,
        sErr, itest::ServerStart());
    bool bEnded = false;
    int nStatus = 0;
    std::string sFolder;
    ASSERT_TRUE(itest::WaitFor(
        [&] {
          const std::string s = itest::ReadFile(sOut);
          const size_t n = s.find("folder ");
          if (n != std::string::npos && s.find('\n', n) != std::string::npos)
            sFolder = s.substr(n + 7, s.find('\n', n) - n - 7);
          return !sFolder.empty() || itest::ChildEnded(nChild, &bEnded, &nStatus);
        },
        120s))
        << itest::ReadFile(sOut) << itest::ReadFile(sErr);
    ASSERT_FALSE(sFolder.empty()) << itest::ReadFile(sOut) << itest::ReadFile(sErr);
    EXPECT_EQ(std::filesystem::path(sFolder).parent_path(), oDir.Path());
    if (c.bKilled) kill(nChild, SIGKILL);
    ASSERT_TRUE(itest::WaitFor([&] { return itest::ChildEnded(nChild, &bEnded, &nStatus); }, 120s));
    if (!c.bKilled) {
      EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0) << itest::ReadFile(sOut);
    }
    EXPECT_TRUE(itest::WaitFor([&] { return !std::filesystem::exists(sFolder); }, 20s)) << sFolder << " is left";
    std::filesystem::remove(sOut);
    std::filesystem::remove(sErr);
    EXPECT_TRUE(std::filesystem::is_empty(oDir.Path())) << "more than its folder was made outside it";
  }
}

}  // namespace
