#include <dlfcn.h>
#include <fnmatch.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "QEL/QELFilter.h"

namespace {

// fnmatch of glibc returns its error result only when it runs out of memory,
// so the test stands in for it to show what a filter makes of that result.
std::atomic<bool> bFnmatchFails{false};

}  // namespace

extern "C" int fnmatch(const char* psPattern, const char* psName, int nFlags) {
  using Proc = int (*)(const char*, const char*, int);
  static const Proc pReal = reinterpret_cast<Proc>(dlsym(RTLD_NEXT, "fnmatch"));
  if (bFnmatchFails) return -1;
  return pReal(psPattern, psName, nFlags);
}

namespace {

struct FilterCase {
  std::string sPattern;
  std::string sText;
  int bMatch;
};

int Filter(const std::string& sPattern, const std::string& sText) {
  return QELFilter(sPattern.data(), sText.data(), sPattern.size(), sText.size());
}

TEST(QELFilter, ShellPatterns) {
  const FilterCase aCases[] = {
      {"", "", 1},
      {"", "ABC", 0},
      {std::string(4, '\0'), std::string(4, '\0'), 1},  // both empty within their width
      {"A*", std::string("AB\0\0", 4), 1},
      {"A*", std::string("BA\0\0", 4), 0},
      {std::string("AB\0\0", 4), std::string("AB\0\0", 4), 1},
      {std::string("AB\0Z", 4), "AB", 1},  // the pattern ends at its NUL too
      {"AB", std::string("ABCD", 2), 1},   // lengths bound both texts
      {"A?C", "ABC", 1},
      {"A?C", "abc", 0},
      {"[A-C]*", "CUST", 1},
      {"!(TEST*)", "PROD", 1},
      {"!(TEST*)", "TEST1", 0},
      {"+(AB)", "ABAB", 1},
      {"+(AB)", "ABA", 0},
      {"@(X|Y)Z", "YZ", 1},
      {"?(A)B", "B", 1},
      {"*(A)B", "AAAB", 1},
      {"A09B", "A\tB", 1},  // control bytes are matched as their hex digits
      {"*E9", "caf\xE9", 1},
      {"[", "[", 1},  // an unclosed bracket is a plain character
  };
  for (const auto& c : aCases)
    EXPECT_EQ(Filter(c.sPattern, c.sText), c.bMatch) << "[" << c.sPattern << "] vs [" << c.sText << "]";
}

TEST(QELFilter, ErrorResultOfTheMatcherIsNoMatch) {
  bFnmatchFails = true;
  const int bStar = Filter("*", "ANY");
  const int bExact = Filter("ANY", "ANY");
  bFnmatchFails = false;
  EXPECT_EQ(bStar, 0);
  EXPECT_EQ(bExact, 0);
  EXPECT_EQ(Filter("*", "ANY"), 1);
}

TEST(QELFilter, SetFlagsReportsTheFormerBits) {
  EXPECT_EQ(Filter("abc", "ABC"), 0);
  EXPECT_EQ(QELFilterSetFlags(FNM_CASEFOLD, 1), 0);
  EXPECT_EQ(Filter("abc", "ABC"), 1);
  EXPECT_EQ(QELFilterSetFlags(FNM_CASEFOLD, 0), 1);
  EXPECT_EQ(Filter("abc", "ABC"), 0);

  EXPECT_EQ(QELFilterSetFlags(FNM_EXTMATCH, 0), 1);
  EXPECT_EQ(Filter("!(TEST*)", "PROD"), 0);  // now a plain "!" and parentheses
  EXPECT_EQ(QELFilterSetFlags(FNM_EXTMATCH, 1), 0);
  EXPECT_EQ(Filter("!(TEST*)", "PROD"), 1);
}

TEST(QELFilter, FuzzyPatterns) {
  const FilterCase aCases[] = {
      {"FUZZY:tpe", "tape", 1},  // scores 129, default threshold 101
      {"FUZZY:tpe:129", "tape", 1},
      {"FUZZY:tpe:130", "tape", 0},
      {"FUZZY:tpe:200", "tape", 0},
      {"FUZZY:tpe:", "tape", 1},
      {"FUZZY:::tpe", "tape", 1},  // leading colons are skipped
      {"FUZZY:tpe:0", "tape", 0},  // a threshold of 0 never matches
      {"FUZZY:tpe:abc", "tape", 0},
      {"FUZZY:tpe:-999", "tape", 1},
      {"FUZZY:xyz:-999", "tape", 0},
      {"FUZZY::200", "tape", 0},  // no fuzzy pattern
      {"FUZZY:tpe", std::string("tape\0\0\0\0", 8), 1},
      {"FUZZY:", "FUZZY:", 1},  // six characters: a plain pattern
      {"FUZZY:", "tape", 0},
      {"fuzzy:tpe", "tape", 0},  // the prefix is upper case
  };
  for (const auto& c : aCases)
    EXPECT_EQ(Filter(c.sPattern, c.sText), c.bMatch) << "[" << c.sPattern << "] vs [" << c.sText << "]";
  // The pattern ends at its given length: the threshold is cut off.
  EXPECT_EQ(QELFilter("FUZZY:tpe:200", "tape", 9, 4), 1);
}

class ListFileTest : public testing::Test {
 protected:
  void SetUp() override {
    char sTemplate[] = "/tmp/qel_filter_XXXXXX";
    ASSERT_NE(mkdtemp(sTemplate), nullptr);
    sDir_ = sTemplate;
  }
  void TearDown() override { std::filesystem::remove_all(sDir_); }

  std::string Write(const std::string& sName, const std::string& sContent) {
    const std::string sPath = sDir_ + "/" + sName;
    std::ofstream(sPath, std::ios::binary) << sContent;
    return sPath;
  }

  std::string sDir_;
};

TEST_F(ListFileTest, EachLineIsAFilter) {
  const std::string sInner = Write("inner.lst", "NESTED\n");
  const std::string sOuter = Write("outer.lst", "CUST*\r\nFUZZY:tpe:120\n*LIST:" + sInner + "\n!(*)\n");
  const std::string sList = "*LIST:" + sOuter;
  const FilterCase aCases[] = {
      {sList, "CUST01", 1},          {sList, "tape", 1},
      {sList, "NESTED", 0},           // a list line inside a list is not followed
      {sList, "*LIST:" + sInner, 1},  // but matched as a plain pattern
      {sList, "OTHER", 0},           {sList, "", 0},
  };
  for (const auto& c : aCases) EXPECT_EQ(Filter(c.sPattern, c.sText), c.bMatch) << c.sText;
}

TEST_F(ListFileTest, EmptyLineMatchesEmptyText) {
  const std::string sList = "*LIST:" + Write("empty.lst", "A*\n\nB*\n");
  EXPECT_EQ(Filter(sList, ""), 1);
  EXPECT_EQ(Filter(sList, std::string(4, '\0')), 1);
  EXPECT_EQ(Filter(sList, "C"), 0);
  EXPECT_EQ(Filter(sList, "B1"), 1);
}

TEST_F(ListFileTest, UnreadableListIsNoMatch) {
  EXPECT_EQ(Filter("*LIST:" + sDir_ + "/missing.lst", "ANY"), 0);
  EXPECT_EQ(Filter("*LIST:" + sDir_, "ANY"), 0);  // a directory reads no lines
  EXPECT_EQ(Filter("*LIST:" + Write("none.lst", ""), "ANY"), 0);
}

TEST_F(ListFileTest, OverlongLineIsNoFilterNorAreItsPieces) {
  // 1024 characters: read in 1023-character pieces, its tail "*" would
  // have matched every text.
  const std::string sLong = "NOTHING" + std::string(1016, 'Z') + "*";
  const std::string sList = "*LIST:" + Write("long.lst", "A1\n" + sLong + "\nB1\n");
  EXPECT_EQ(Filter(sList, "OTHER"), 0);
  EXPECT_EQ(Filter(sList, "A1"), 1);
  EXPECT_EQ(Filter(sList, "B1"), 1);  // the next line is read as itself
  const std::string sTwo = "*LIST:" + Write("two.lst", sLong + "\nB1\nC1\n");
  EXPECT_EQ(Filter(sTwo, "B1"), 1);
  EXPECT_EQ(Filter(sTwo, "C1"), 1);
  const std::string sLast = "*LIST:" + Write("last.lst", "A1\n" + sLong);
  EXPECT_EQ(Filter(sLast, "OTHER"), 0);
  // 1023 characters and the line end fit: still a filter.
  const std::string sFits = "*LIST:" + Write("fits.lst", std::string(1022, 'Q') + "*\n");
  EXPECT_EQ(Filter(sFits, std::string(1022, 'Q') + "X"), 1);
  // A NUL inside a short line ends its filter; the next line is still read.
  const std::string sNul = "*LIST:" + Write("nul.lst", std::string("A1\0junk\nB1\n", 11));
  EXPECT_EQ(Filter(sNul, "B1"), 1);
}

TEST_F(ListFileTest, NameEndsAtThePatternLength) {
  const std::string sPath = Write("a.lst", "X*\n");
  const std::string sPrefix = "*LIST:" + sPath;
  // No terminator after the given length: the name must not run on.
  std::vector<char> aPattern(sPrefix.begin(), sPrefix.end());
  aPattern.insert(aPattern.end(), {'.', 'b', 'a', 'k'});
  EXPECT_EQ(QELFilter(aPattern.data(), "X1", sPrefix.size(), 2), 1);
  std::vector<char> aExact(sPrefix.begin(), sPrefix.end());
  EXPECT_EQ(QELFilter(aExact.data(), "X1", aExact.size(), 2), 1);
}

TEST_F(ListFileTest, ListsCanBeReadOneAfterAnother) {
  const std::string sList = "*LIST:" + Write("b.lst", "*LIST:whatever\nB\n");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Filter(sList, "B"), 1);
    EXPECT_EQ(Filter(sList, "C"), 0);
  }
}

// Simple mode cannot be undone, so it is tried in a child process.
TEST_F(ListFileTest, SimpleModeTakesPrefixesLiterally) {
  const std::string sList = "*LIST:" + Write("s.lst", "S*\nFUZZY:tpe\n");
  auto Check = [&] {
    QELFilterSetSimple();
    const bool bOk = Filter("FUZZY:tpe", "tape") == 0 && Filter("FUZZY:tpe", "FUZZY:tpe") == 1 &&
                     Filter("FUZZY:*", "FUZZY:abc") == 1 && Filter(sList, "S1") == 0 && Filter(sList, sList) == 1 &&
                     QELFilter_File(sList.data(), "S1", sList.size(), 2) == 1 &&
                     QELFilter_File(sList.data(), "tape", sList.size(), 4) == 0;
    std::exit(bOk ? 0 : 1);
  };
  EXPECT_EXIT(Check(), testing::ExitedWithCode(0), "");
  EXPECT_EQ(Filter("FUZZY:tpe", "tape"), 1);  // this process is not in simple mode
}

}  // namespace
