/*
 * Checks fuzzy_match against a slow reference search, both on a hand-made table and on random
 * inputs. The reference tries every placement of the pattern letters in the text. Large repetitive
 * inputs are checked on fuzzy_match alone. The reference returns INT_MIN when the letters cannot
 * all be placed in order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <random>
#include <string>

#include "QEL/QELFuzzyMatch.h"

namespace {

// The scoring rule written out as a direct search over every choice of
// matched positions. Exponential: for small inputs only.
const char* FindFolded(const char* t, char c) {
  for (; *t; ++t)
    if (std::tolower(static_cast<unsigned char>(*t)) == std::tolower(static_cast<unsigned char>(c))) return t;
  return nullptr;
}

// Places pattern letter *p at each case-folded occurrence m at or after t and keeps the best
// total. For the first letter, a match at the text start earns 15 and nothing else; a later match
// takes -5 per skipped character, floored at -15, plus the other bonuses. Later letters earn 15
// next to the previous match, 30 for an upper-case letter after a lower-case one and 30 for an
// alphanumeric after a non-alphanumeric. m[-1] stays inside the text because the first letter
// reads it only when m > t, and t always follows the previous match.
int SlowRecurse(const char* p, const char* t, int nBase, bool bFirst) {
  if (*p == '\0') return nBase;
  int nBest = INT_MIN;
  for (const char* m = FindFolded(t, *p); m != nullptr; m = FindFolded(m + 1, *p)) {
    int nBonus = 0;
    if (bFirst && m == t) {
      nBonus = 15;
    } else {
      if (!bFirst && m == t) nBonus += 15;
      if (std::isupper(static_cast<unsigned char>(m[0])) && std::islower(static_cast<unsigned char>(m[-1])))
        nBonus += 30;
      if (std::isalnum(static_cast<unsigned char>(m[0])) && !std::isalnum(static_cast<unsigned char>(m[-1])))
        nBonus += 30;
      if (bFirst) nBonus += std::max(-5 * static_cast<int>(m - t), -15);
    }
    const int n = SlowRecurse(p + 1, m + 1, nBonus, false);
    if (n != INT_MIN) nBest = std::max(nBest, n);
  }
  // nBase is added once per level: the length term at the top, each letter's own bonus below it.
  return nBest == INT_MIN ? INT_MIN : nBest + nBase;
}

int SlowFuzzy(const std::string& p, const std::string& t) {
  if (p.empty()) return 100;
  if (t.size() < p.size()) return INT_MIN;
  // The base loses one point per text character beyond the pattern length, so the same letters
  // spread over a longer text score lower.
  return SlowRecurse(p.c_str(), t.c_str(), 100 + static_cast<int>(p.size()) - static_cast<int>(t.size()), true);
}

TEST(FuzzyMatch, Table) {
  const struct {
    const char* psPattern;
    const char* psText;
    int32_t nScore;
  } aCases[] = {
      {"tpe", "tape", 129},  // 99 + 15 first letter + 15 e after p
      {"", "", 100},
      {"", "anything", 100},
      {"abc", "ab", INT32_MIN},  // text shorter than pattern
      {"xyz", "tape", INT32_MIN},
      {"TAPE", "tape", 100 + 15 * 4},  // case is ignored
      {"ape", "tape", 99 + 0 - 5 + 15 + 15},
      {"b", "fooBar", 100 + 1 - 6 + 30 - 15},   // camel case, leading penalty capped
      {"b", "foo-bar", 100 + 1 - 7 + 30 - 15},  // after a separator
      {"ob", "foo_Bar", 100 + 2 - 7 - 5 + 30},  // o at 1 (-5), B after "_" (+30), not adjacent
      {"aa", "aaa", 100 + 2 - 3 + 15 + 15},
  };
  for (const auto& c : aCases) {
    EXPECT_EQ(fuzzy_match(c.psPattern, c.psText), c.nScore) << c.psPattern << " / " << c.psText;
    EXPECT_EQ(SlowFuzzy(c.psPattern, c.psText), c.nScore) << c.psPattern << " / " << c.psText;
  }
  // A null pattern scores as an empty one, and a null text as no match.
  EXPECT_EQ(fuzzy_match(nullptr, "x"), 100);
  EXPECT_EQ(fuzzy_match("x", nullptr), INT32_MIN);
}

TEST(FuzzyMatch, EqualsTheDirectSearchOnRandomInputs) {
  // A fixed seed keeps any failure reproducible. The alphabet mixes cases, a digit and separators
  // so every bonus is exercised, and the short lengths keep the exponential reference fast.
  std::mt19937 rng(20240611);
  const std::string sAlphabet = "aAbB1 -_.";
  auto Random = [&](size_t nMax) {
    std::string s(std::uniform_int_distribution<size_t>(0, nMax)(rng), ' ');
    for (char& c : s) c = sAlphabet[std::uniform_int_distribution<size_t>(0, sAlphabet.size() - 1)(rng)];
    return s;
  };
  for (int i = 0; i < 5000; ++i) {
    const std::string p = Random(6), t = Random(12);
    // ASSERT stops at the first differing pair, which the message prints.
    ASSERT_EQ(fuzzy_match(p.c_str(), t.c_str()), SlowFuzzy(p, t)) << "[" << p << "] / [" << t << "]";
  }
}

TEST(FuzzyMatch, RepetitiveInputsScoreWithoutBlowingUp) {
  // The direct search tries every way to place the pattern; these have
  // astronomically many.
  EXPECT_EQ(fuzzy_match(std::string(15, 'a').c_str(), std::string(60, 'a').c_str()), 100 + 15 - 60 + 15 * 15);
  const std::string p(500, 'a');
  EXPECT_EQ(fuzzy_match(p.c_str(), std::string(1000, 'a').c_str()), 100 + 500 - 1000 + 15 * 500);
  std::string t;
  for (int i = 0; i < 1000; ++i) t += (i % 2 ? "a" : "A");
  // With no "b" in the text no placement exists, and the search must still end quickly over 1000
  // characters.
  EXPECT_EQ(fuzzy_match((p + "b").c_str(), t.c_str()), INT32_MIN);
}

}  // namespace
