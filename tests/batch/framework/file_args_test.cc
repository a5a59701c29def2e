// "*FI:" values: the first line of standard input or of a file.
#include <gtest/gtest.h>

#include <string>

#include "probe_runner.h"

namespace {

bool Logged(const probe::Result& r, const std::string& sText) { return r.sErr.find(sText) != std::string::npos; }

class FileArgs : public ::testing::Test {
 protected:
  probe::TempDir oDir;
  // Only builds the options, with the given arguments and an uncoloured log; probe::Run does the
  // run.
  probe::Options Run(std::vector<std::string> oArgs) {
    probe::Options o;
    o.oEnv["KADUSTDERRNOCOLOR"] = "1";
    o.oArgs = std::move(oArgs);
    return o;
  }
};

TEST_F(FileArgs, StdinAndFileGiveTheirTrimmedFirstLine) {
  probe::WriteFile(oDir.File("a"), "  from file  \nsecond line\n");
  auto o = Run({"-v", "*FI:STDIN", "-a", "*FI:" + oDir.File("a"), "-b", "*FI:x", "-r", "x"});
  // The tab and the trailing space of standard input's line are trimmed away.
  o.sInput = "\tfrom stdin \n";
  const auto r = probe::Run(o);
  ASSERT_EQ(r.nStatus, 0) << r.sErr;
  EXPECT_TRUE(Logged(r, "\t(v) A value=from stdin\n"));
  EXPECT_TRUE(Logged(r, "\t(a) Value a=from file\n"));
  EXPECT_TRUE(Logged(r, "\t(b) Value b=*FI:x\n"));  // five characters: taken literally
}

TEST_F(FileArgs, MissingOrEmptyFilesAreArgumentErrors) {
  probe::WriteFile(oDir.File("empty"), "");
  const auto r =
      probe::Run(Run({"-p", "*FI:" + oDir.File("empty"), "-a", "*FI:" + oDir.File("missing"), "-r", "x"}));
  EXPECT_EQ(r.nStatus, 1);
  EXPECT_TRUE(Logged(r, "Load of argument -p from file " + oDir.File("empty") + " failed\n"));
  EXPECT_TRUE(Logged(r, "Load of argument -a from file " + oDir.File("missing") + " failed\n"));
  EXPECT_TRUE(Logged(r, "Arguments parsed and validated with 2 errors"));
  EXPECT_FALSE(Logged(r, "WOQ082"));  // the program stops after start
}

TEST_F(FileArgs, ValuesShareFiveHundredTwelveBytes) {
  // 255 + 1 and 200 + 1 bytes leave 55: a third line of 55 does not fit, 54 would.
  probe::WriteFile(oDir.File("1"), std::string(300, '1') + "\n");  // cut to 255
  probe::WriteFile(oDir.File("2"), std::string(200, '2') + "\n");
  probe::WriteFile(oDir.File("3"), std::string(55, '3') + "\n");
  probe::WriteFile(oDir.File("4"), std::string(54, '4') + "\n");
  auto r = probe::Run(Run({"-a", "*FI:" + oDir.File("1"), "-b", "*FI:" + oDir.File("2"), "-v",
                           "*FI:" + oDir.File("3"), "-r", "x"}));
  // The overflow is an argument error, so the run ends with status 1.
  EXPECT_EQ(r.nStatus, 1);
  EXPECT_TRUE(Logged(r, "\t(a) Value a=" + std::string(255, '1') + "\n"));
  // "E-" is the head ending of an error line.
  EXPECT_TRUE(Logged(r, "E-"));
  EXPECT_TRUE(Logged(r, "Dynamic load length overflow"));
  r = probe::Run(Run({"-a", "*FI:" + oDir.File("1"), "-b", "*FI:" + oDir.File("2"), "-v", "*FI:" + oDir.File("4"),
                      "-r", "x"}));
  EXPECT_EQ(r.nStatus, 0) << r.sErr;
  EXPECT_TRUE(Logged(r, "\t(v) A value=" + std::string(54, '4') + "\n"));
}

TEST_F(FileArgs, ChecksSeeTheFileTextItself) {
  // The file's first line names an existing directory, yet -d is reported as not a valid
  // directory.
  probe::WriteFile(oDir.File("f"), oDir.Path() + "\n");
  const auto r = probe::Run(Run({"-d", "*FI:" + oDir.File("f"), "-r", "x"}));
  EXPECT_EQ(r.nStatus, 1);
  EXPECT_TRUE(Logged(r, "Argument -d is not a valid directory"));
}

}  // namespace
