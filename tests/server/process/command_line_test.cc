/*
 * Tests for the command-line parse. Parse puts a program name in front of the given arguments,
 * builds an argv from them and calls KADU10CommandLine_Parse with two temporary files standing in
 * for standard output and error. ReadAll then drains each file into a string. Each test checks the
 * parsed settings against the exact text the parse wrote, covering defaults, every run option,
 * empty or zero values, the usage and version text, reload with a home, and refused numbers.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "process/KADU10CommandLine.h"

namespace {

// Runs the parse on the given arguments (after the program name), with its
// standard output and error captured.
struct Parsed {
  KADU10COMMANDLINE o;
  std::string sOut;
  std::string sErr;
};

// Reads the whole stream from its start in 512-byte chunks until fread returns 0, then closes it,
// so the FILE must not be used afterwards.
std::string ReadAll(FILE* p) {
  std::string s;
  // The parse leaves the position after its last write, so without the rewind fread would return
  // nothing.
  std::rewind(p);
  char aBuffer[512];
  size_t n;
  while ((n = std::fread(aBuffer, 1, sizeof(aBuffer), p)) > 0) s.append(aBuffer, n);
  std::fclose(p);
  return s;
}

// oArgs is taken by value, so inserting the program name leaves the caller's vector unchanged.
Parsed Parse(std::vector<std::string> oArgs) {
  // argc counts the program name: {"-p", "5001"} gives argc 3.
  oArgs.insert(oArgs.begin(), "KADU10");
  std::vector<char*> oArgv;
  // The pointers point into oArgs, which stays alive and unresized until the parse has returned.
  for (auto& s : oArgs) oArgv.push_back(s.data());
  // argv[argc] is null by convention, and the null is not counted in argc.
  oArgv.push_back(nullptr);
  FILE* pOut = std::tmpfile();
  FILE* pErr = std::tmpfile();
  Parsed r;
  r.o = KADU10CommandLine_Parse(static_cast<int>(oArgs.size()), oArgv.data(), pOut, pErr);
  r.sOut = ReadAll(pOut);
  r.sErr = ReadAll(pErr);
  return r;
}

// Compared byte for byte with the standard output of both -? and an unknown option.
const char* kUsageText =
    "Usage KADU10: \n\n"
    "\t-B\t(string) eBPF map pin path in bpffs.\n"
    "\t-D\t(bool) enable core dumps for this program.\n"
    "\t-g\t(string) path to GeoIP database.\n"
    "\t-h\t(string) home directory.\n"
    "\t-H\t(string) History exclusion filter.\n"
    "\t-J\t(string) Journal exclusion filter.\n"
    "\t-p\t(string) port number for Velmorand Service (default: 5000).\n"
    "\t-L\t(bool) reload database.\n"
    "\t-M\t(string) Maximum number of unique attributes returned (default: 1000).\n"
    "\t-r\t(bool) start Service and allow login to 'brindlecot' User-ID with blank password.\n"
    "\t-X\t(bool) disable replication sub-system.\n"
    "\t-V\t(bool) print version and exit.\n"
    "\t-?\t(bool) print this message and exit.\n";

}  // namespace

TEST(KADU10CommandLine, DefaultsWithoutOptions) {
  const Parsed r = Parse({});
  EXPECT_EQ(r.o.nAction, KADU10CMD_RUN);
  EXPECT_EQ(r.o.nFlags, 0);
  EXPECT_EQ(r.o.nMaxAttributes, 1000u);
  EXPECT_EQ(r.o.nPort, 0);
  EXPECT_EQ(r.o.nErrorFileMode, 0);
  EXPECT_TRUE(r.o.sHome.empty());
  EXPECT_TRUE(r.o.oBPFMaps.empty());
  EXPECT_EQ(r.sOut, "");
}

TEST(KADU10CommandLine, EveryRunOptionFillsItsSetting) {
  const Parsed r = Parse({"-B",
                          "/sys/fs/bpf/a",
                          "-D",
                          "-g",
                          "geo.dat",
                          "-h",
                          "/srv/db",
                          "-H",
                          "H*",
                          "-I",
                          "7",
                          "-J",
                          "#CyLzRiB",
                          "-l",
                          "2",
                          "-M",
                          "25",
                          "-p",
                          "5001",
                          "-r",
                          "-R",
                          "/run/k.pid",
                          "-X",
                          "-B",
                          "/sys/fs/bpf/b"});
  EXPECT_EQ(r.o.nAction, KADU10CMD_RUN);
  // -D, -r and -X set the three flags, and the other options fill fields without setting any flag.
  EXPECT_EQ(r.o.nFlags, KADU10CMD_FLAG_BLANKPASSWORD | KADU10CMD_FLAG_NOREPLICATION | KADU10CMD_FLAG_COREDUMP);
  EXPECT_EQ(r.o.sGeoIP, "geo.dat");
  EXPECT_EQ(r.o.sHome, "/srv/db");
  EXPECT_EQ(r.o.sHistoryFilter, "H*");
  EXPECT_EQ(r.o.sJournalFilter, "#CyLzRiB");
  EXPECT_EQ(r.o.nErrorFileMode, 2);
  EXPECT_EQ(r.o.nMaxAttributes, 25u);
  EXPECT_EQ(r.o.nPort, 5001);
  EXPECT_EQ(r.o.sPIDFile, "/run/k.pid");
  // A repeated -B appends, keeping the order the paths were given in.
  EXPECT_EQ(r.o.oBPFMaps, (std::vector<std::string>{"/sys/fs/bpf/a", "/sys/fs/bpf/b"}));
  EXPECT_EQ(r.sOut, "");
  EXPECT_EQ(r.sErr, "");
}

TEST(KADU10CommandLine, EmptyHomeAndPortZeroLeaveTheDefaults) {
  const Parsed r = Parse({"-h", "", "-p", "0"});
  EXPECT_EQ(r.o.nAction, KADU10CMD_RUN);
  EXPECT_TRUE(r.o.sHome.empty());
  EXPECT_EQ(r.o.nPort, 0);
}

TEST(KADU10CommandLine, UsageTextIsExact) {
  // Both options exit after printing usage: -? with status 0 and the unknown -z with status 1.
  for (const char* psOption : {"-?", "-z"}) {
    const Parsed r = Parse({psOption, "-h", "/never/read"});
    EXPECT_EQ(r.o.nAction, KADU10CMD_EXIT) << psOption;
    EXPECT_EQ(r.o.nExitStatus, psOption[1] == '?' ? 0 : 1) << psOption;
    EXPECT_EQ(r.sOut, kUsageText) << psOption;
    // The "-h /never/read" after the exiting option must leave sHome empty.
    EXPECT_TRUE(r.o.sHome.empty()) << "options after an exiting one are not read";
  }
  EXPECT_EQ(Parse({"-z"}).sErr, "KADU10: unknown option -z\n");
  EXPECT_EQ(Parse({"-?"}).sErr, "");
  // A value option given last with nothing after it is refused with status 1.
  EXPECT_EQ(Parse({"-p"}).sErr, "KADU10: option -p needs a value\n");
  EXPECT_EQ(Parse({"-p"}).o.nExitStatus, 1);
}

TEST(KADU10CommandLine, VersionTextIsExact) {
  const Parsed r = Parse({"-V"});
  EXPECT_EQ(r.o.nAction, KADU10CMD_EXIT);
  EXPECT_EQ(r.o.nExitStatus, 0);
  // The build text is "<date> <time>": __DATE__ is 11 characters.
  const std::string sBuild = KADU10Compile;
  // 11 characters of date, one space and 8 of time make 20.
  ASSERT_EQ(sBuild.size(), 20u);
  EXPECT_EQ(sBuild[11], ' ');
  // The date is the first 11 characters and the time starts after the space at index 11.
  EXPECT_EQ(r.sOut, "Velmorand FrameWork Server. Compiled " + sBuild.substr(0, 11) + " @ " + sBuild.substr(12) + "\n");
}

TEST(KADU10CommandLine, ReloadTakesTheHomeOnEitherSide) {
  EXPECT_EQ(Parse({"-L", "-h", "/elsewhere"}).o.sHome, "/elsewhere");
  EXPECT_EQ(Parse({"-h", "/elsewhere", "-L"}).o.sHome, "/elsewhere");
  EXPECT_EQ(Parse({"-L", "-h", "/elsewhere"}).o.nAction, KADU10CMD_RELOAD);
  // Without -h, reload leaves sHome empty rather than filling it with some other path.
  EXPECT_TRUE(Parse({"-L"}).o.sHome.empty());
}

TEST(KADU10CommandLine, OutOfRangeNumbersAreRefused) {
  struct Case {
    const char* psOption;
    const char* psValue;
    const char* psMessage;
  };
  // -p must be 0-65535, -M must fit 32 unsigned bits and -l must fit a 32-bit integer; a trailing
  // character or an empty value is refused like an out-of-range one.
  const Case aCases[] = {
      {"-p", "65536", "KADU10: -p value '65536' is not a number in the range 0-65535\n"},
      {"-p", "-1", "KADU10: -p value '-1' is not a number in the range 0-65535\n"},
      {"-p", "50x", "KADU10: -p value '50x' is not a number in the range 0-65535\n"},
      {"-M", "-5", "KADU10: -M value '-5' is not a number in the range 0-4294967295\n"},
      {"-M", "4294967296", "KADU10: -M value '4294967296' is not a number in the range 0-4294967295\n"},
      {"-M", "", "KADU10: -M value '' is not a number in the range 0-4294967295\n"},
      {"-l", "x", "KADU10: -l value 'x' is not a number in the range of a 32-bit integer\n"},
  };
  for (const Case& c : aCases) {
    const Parsed r = Parse({c.psOption, c.psValue});
    EXPECT_EQ(r.o.nAction, KADU10CMD_EXIT) << c.psOption << " " << c.psValue;
    EXPECT_EQ(r.o.nExitStatus, 1) << c.psOption << " " << c.psValue;
    EXPECT_EQ(r.sErr, c.psMessage);
  }
  // The upper bounds themselves are accepted.
  EXPECT_EQ(Parse({"-p", "65535"}).o.nPort, 65535);
  EXPECT_EQ(Parse({"-M", "4294967295"}).o.nMaxAttributes, 4294967295u);
}
