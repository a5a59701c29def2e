// The code-to-text tables: rows of (code, text) as written, spread at compile
// time into 256 slots indexed by code; a slot without a row stays nullptr,
// which is not the same as a row with an empty text.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <utility>

using KADU10TEXTROW = std::pair<uint8_t, const char*>;
using KADU10TEXTTABLE = std::array<const char*, 256>;

// Rows must be in ascending order of code, each code once: a slip in a
// transcribed table then fails the build instead of hiding a row.
template <size_t N>
consteval bool KADU10TextRowsAscending(const KADU10TEXTROW (&aRows)[N]) {
  for (size_t i = 1; i < N; ++i)
    if (aRows[i - 1].first >= aRows[i].first) return false;
  return true;
}

template <size_t N>
consteval KADU10TEXTTABLE KADU10TextTable(const KADU10TEXTROW (&aRows)[N]) {
  KADU10TEXTTABLE aTable{};
  for (const auto& [nCode, psText] : aRows) aTable[nCode] = psText;
  return aTable;
}

// The text of a code clamped to 255 into the caller's buffer; a code without
// a row gets psMissingFormat, filled with the text psMissing and the code.
inline char* KADU10TextLookup(const KADU10TEXTTABLE& aTexts, uint32_t nCode, char* psBuffer, size_t nBuffer,
                              const char* psMissingFormat, const char* psMissing) {
  if (psBuffer == nullptr || nBuffer == 0) return psBuffer;
  const uint32_t n = std::min<uint32_t>(nCode, 255);
  if (aTexts[n] != nullptr)
    std::snprintf(psBuffer, nBuffer, "%s", aTexts[n]);
  else
    std::snprintf(psBuffer, nBuffer, psMissingFormat, psMissing, n);
  return psBuffer;
}
