#include <dlfcn.h>
#include <fnmatch.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>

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

}  // namespace
