/*
 * Splits text into words, items or key=value pairs. QELForEachWord works on a private copy of the
 * sentence and cuts each word in place with a NUL before handing it to the callback.
 * QELStrCommaItem picks the n-th comma-separated item into a static buffer. QELGetValue finds a
 * key in "k=v;k=v" text and returns a malloc'd copy of its value.
 */
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "QEL/QELText.h"

namespace {

// Blank, tab, carriage return, line feed, then the punctuation of the set.
constexpr char sDefaultDelimiters[] = " \t\r\n,.;:!?()[]{}<>\"'`/\\|-_";
static_assert(sizeof(sDefaultDelimiters) - 1 == 26);

}  // namespace

uint32_t QELForEachWord(const char* psSentence, size_t nLength, QELFOREACHWORD_PROC proc, void* pUser,
                        const char* psDelimiters) {
  if (psSentence == nullptr || proc == nullptr) return 0;
  // The copy is freed on every return through unique_ptr; the words passed to proc point into it
  // and die with it.
  std::unique_ptr<char, decltype(&std::free)> pCopy(QELStrSafe(psSentence, nLength), &std::free);
  if (!pCopy) return 0;
  // A null or empty delimiter set falls back to the default set of 26 characters.
  const char* psSet = psDelimiters != nullptr && *psDelimiters != '\0' ? psDelimiters : sDefaultDelimiters;
  uint32_t nWords = 0;
  char* p = pCopy.get();
  for (;;) {
    p += std::strspn(p, psSet);
    if (*p == '\0') break;
    const size_t nWord = std::strcspn(p, psSet);
    // Records whether this word ends the text before its end is overwritten with NUL.
    const bool bLast = p[nWord] == '\0';
    p[nWord] = '\0';
    ++nWords;
    // The count includes the word for which proc returned 0.
    if (proc(p, pUser) == 0 || bLast) break;
    p += nWord + 1;
  }
  return nWords;
}

const char* QELStrCommaItem(const char* psLine, unsigned nItem) {
  // Each call overwrites this one static buffer, so a caller must copy the result before the next
  // call.
  static char sBuffer[32];
  sBuffer[0] = '\0';
  if (psLine == nullptr || nItem == 0) return sBuffer;
  const char* p = psLine;
  // Only a quote at the very start of the line is skipped. For "\"a,b\",c" item 2 is "b", ending
  // at the quote; items are cut to 31 characters.
  if (*p == '"') ++p;
  for (unsigned i = 1; i < nItem; ++i) {
    p = std::strchr(p, ',');
    if (p == nullptr) return sBuffer;
    ++p;
  }
  const size_t n = std::min(std::strcspn(p, ",\""), sizeof(sBuffer) - 1);
  std::memcpy(sBuffer, p, n);
  sBuffer[n] = '\0';
  return sBuffer;
}

char* QELGetValue(const char* psText, const char* psKey) {
  if (psText == nullptr || psKey == nullptr) return nullptr;
  std::string_view sRest = psText;
  const std::string_view sKey = psKey;
  while (!sRest.empty()) {
    // When there is no ';', find returns npos and min turns it into the end of the text.
    const size_t nEnd = std::min(sRest.find(';'), sRest.size());
    const std::string_view sPair = sRest.substr(0, nEnd);
    sRest.remove_prefix(std::min(nEnd + 1, sRest.size()));
    const size_t nEqual = sPair.find('=');
    // The key must equal the whole text before the first '='; pairs without '=' are skipped.
    // "a=1;b=2" with key "b" gives "2", and "b=" gives "".
    if (nEqual == std::string_view::npos || sPair.substr(0, nEqual) != sKey) continue;
    const std::string_view sValue = sPair.substr(nEqual + 1);
    char* psValue = static_cast<char*>(std::malloc(sValue.size() + 1));
    if (psValue == nullptr) return nullptr;
    std::memcpy(psValue, sValue.data(), sValue.size());
    psValue[sValue.size()] = '\0';
    return psValue;
  }
  return nullptr;
}
