/*
 * Expands wildcard templates against an input and returns the result as a malloc'd C string, with
 * a null argument read as an empty string. QELStrWildReplace applies one template to the whole
 * input. QELStrWildReplaceToken splits both strings on full stops, pairs the tokens by position
 * and joins the expanded pairs with full stops. Both go through Replace, which sends a lone "#" to
 * QELString2Hash and every other template to Expand.
 */
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "QEL/QELText.h"

namespace {

constexpr size_t MaxTokens = 10;

char* AllocCopy(std::string_view s) {
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  // A failed allocation gives nullptr, which both public functions pass straight back to their
  // caller.
  if (p == nullptr) return nullptr;
  std::memcpy(p, s.data(), s.size());
  p[s.size()] = '\0';
  return p;
}

// '*' copies the whole input, '~' copies the input character at nPos ('?' past the end), '^' skips
// one input character, and '\' makes the next character literal. A trailing '\' ends the template.
// Each literal resets nPos to 0, so input "abc" with template "~^~x~" gives "ac", then "x", then
// "a": "acxa".
std::string Expand(std::string_view sInput, std::string_view sTemplate) {
  std::string sOut;
  size_t nPos = 0;
  for (size_t i = 0; i < sTemplate.size(); ++i) {
    char c = sTemplate[i];
    if (c == '*') {
      sOut += sInput;
      continue;
    }
    if (c == '~') {
      sOut += nPos < sInput.size() ? sInput[nPos] : '?';
      ++nPos;
      continue;
    }
    if (c == '^') {
      ++nPos;
      continue;
    }
    if (c == '\\') {
      if (++i == sTemplate.size()) break;
      c = sTemplate[i];
    }
    sOut += c;
    nPos = 0;
  }
  return sOut;
}

// A template of "#" alone stands for the hash text of the input; a template
// without operators expands to itself.
std::string Replace(std::string_view sInput, std::string_view sTemplate) {
  if (sTemplate == "#") return QELString2Hash(sInput.data(), sInput.size());
  return Expand(sInput, sTemplate);
}

// Non-empty tokens between full stops, the first MaxTokens of them.
std::vector<std::string_view> Tokens(std::string_view s) {
  std::vector<std::string_view> aTokens;
  size_t nStart = 0;
  // A run of full stops gives no empty tokens. "a..b" yields "a" and "b"; further tokens past ten
  // are dropped.
  while (nStart <= s.size() && aTokens.size() < MaxTokens) {
    size_t nEnd = s.find('.', nStart);
    if (nEnd == std::string_view::npos) nEnd = s.size();
    if (nEnd > nStart) aTokens.push_back(s.substr(nStart, nEnd - nStart));
    nStart = nEnd + 1;
  }
  return aTokens;
}

}  // namespace

char* QELStrWildReplace(const char* psInput, const char* psTemplate) {
  const std::string_view sInput = psInput != nullptr ? psInput : "";
  const std::string_view sTemplate = psTemplate != nullptr ? psTemplate : "";
  return AllocCopy(Replace(sInput, sTemplate));
}

char* QELStrWildReplaceToken(const char* psInput, const char* psTemplate) {
  const auto aInput = Tokens(psInput != nullptr ? psInput : "");
  const auto aTemplate = Tokens(psTemplate != nullptr ? psTemplate : "");
  std::string sOut;
  // Tokens without a partner are dropped: input "x.y.z" with template "*" gives "x".
  const size_t n = std::min(aInput.size(), aTemplate.size());
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) sOut += '.';
    sOut += Replace(aInput[i], aTemplate[i]);
  }
  return AllocCopy(sOut);
}
