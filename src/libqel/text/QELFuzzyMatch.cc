#include "QEL/QELFuzzyMatch.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

// Classes of the POSIX locale, whatever locale the program runs in.
bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsAlnum(char c) { return IsUpper(c) || IsLower(c) || (c >= '0' && c <= '9'); }
char Fold(char c) { return IsUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr int64_t NoMatch = INT64_MIN / 4;

// Camel-case and separator bonuses of a match at m (m > 0).
int64_t ShapeBonus(std::string_view t, size_t m) {
  int64_t n = 0;
  if (IsUpper(t[m]) && IsLower(t[m - 1])) n += 30;
  if (IsAlnum(t[m]) && !IsAlnum(t[m - 1])) n += 30;
  return n;
}

int64_t Plus(int64_t a, int64_t b) { return a <= NoMatch || b <= NoMatch ? NoMatch : a + b; }

// Best bonus total of matching p[i..] in t from search start s, for every s,
// given the same for p[i+1..]. A match exactly at s follows the previous
// match directly and earns the adjacency bonus; later ones do not, so each
// row is a suffix maximum plus that one adjacent choice.
std::vector<int64_t> NextRow(std::string_view p, std::string_view t, size_t i, const std::vector<int64_t>& after) {
  const size_t n = t.size();
  std::vector<int64_t> row(n + 1, NoMatch);
  int64_t nLater = NoMatch;  // best over matches at positions above s
  for (size_t s = n; s-- > 1;) {
    int64_t nHere = NoMatch;
    if (Fold(t[s]) == Fold(p[i])) nHere = Plus(ShapeBonus(t, s), after[s + 1]);
    row[s] = std::max(nLater, Plus(nHere, 15));
    nLater = std::max(nLater, nHere);
  }
  return row;
}

// The first pattern character: 15 at the very start of the text, otherwise
// the shape bonuses less the leading penalty.
int64_t FirstBonus(std::string_view t, size_t m) {
  if (m == 0) return 15;
  return ShapeBonus(t, m) + std::max<int64_t>(-5 * static_cast<int64_t>(m), -15);
}

}  // namespace

int32_t fuzzy_match(const char* psPattern, const char* psText) {
  const std::string_view p = psPattern != nullptr ? psPattern : "";
  const std::string_view t = psText != nullptr ? psText : "";
  if (p.empty()) return 100;
  if (t.size() < p.size()) return INT32_MIN;

  std::vector<int64_t> after(t.size() + 1, 0);  // nothing left to match
  for (size_t i = p.size() - 1; i >= 1; --i) after = NextRow(p, t, i, after);

  int64_t nBest = NoMatch;
  for (size_t m = 0; m < t.size(); ++m)
    if (Fold(t[m]) == Fold(p[0])) nBest = std::max(nBest, Plus(FirstBonus(t, m), after[m + 1]));
  if (nBest <= NoMatch) return INT32_MIN;

  const int64_t nScore = 100 + static_cast<int64_t>(p.size()) - static_cast<int64_t>(t.size()) + nBest;
  return static_cast<int32_t>(std::clamp<int64_t>(nScore, INT32_MIN + 1, INT32_MAX));
}
