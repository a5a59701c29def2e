/*
 * Copies and edits C strings byte by byte: hex-escaped safe copies, fixed-width fields, removal of
 * unprintable or listed characters, in-place removal and case change, byte diffs and hex decoding.
 * Functions that allocate return memory from malloc or calloc, which the caller frees. The others
 * write in place, into caller buffers, or into a static buffer.
 */
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "QEL/QELText.h"

namespace {

// The default (POSIX) locale's printable set, whatever locale the program
// runs in, so safe copies come out the same everywhere.
bool IsPrintable(unsigned char c) { return c >= 0x20 && c < 0x7F; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

char* AllocFor(const char* psText) { return static_cast<char*>(std::malloc(std::strlen(psText) + 1)); }

}  // namespace

char* QELStrSafe(const char* psText, size_t nLength) {
  static constexpr char sHex[] = "0123456789ABCDEF";
  // Each byte becomes at most two characters, so 2n + 1 bytes suffice; this guard keeps that size
  // from overflowing.
  if (nLength > (SIZE_MAX - 1) / 2) return nullptr;
  char* psCopy = static_cast<char*>(std::calloc(2 * nLength + 1, 1));
  // A null text yields an empty, zeroed string.
  if (psCopy == nullptr || psText == nullptr) return psCopy;
  char* pOut = psCopy;
  for (size_t i = 0; i < nLength && psText[i] != '\0'; ++i) {
    const auto c = static_cast<unsigned char>(psText[i]);
    // Printable bytes stay and others turn into two uppercase hex digits, so "A" followed by a
    // newline becomes "A0A".
    if (IsPrintable(c)) {
      *pOut++ = static_cast<char>(c);
    } else {
      *pOut++ = sHex[c >> 4];
      *pOut++ = sHex[c & 0x0F];
    }
  }
  return psCopy;
}

const char* QELFixedToChar(const char* psField, size_t nWidth) {
  static char sBuffer[256];
  // The field need not be terminated: copying stops at its first NUL, at nWidth, or at 255 bytes.
  const size_t n = psField == nullptr ? 0 : strnlen(psField, std::min(nWidth, sizeof(sBuffer) - 1));
  if (n > 0) std::memcpy(sBuffer, psField, n);
  sBuffer[n] = '\0';
  return sBuffer;
}

char* QELStrPrintable(const char* psText, char* psResult) {
  if (psText == nullptr) return psResult;
  // A caller buffer must hold strlen(psText) + 1 bytes. Without one, the result is allocated and
  // the caller frees it.
  char* psOut = psResult != nullptr ? psResult : AllocFor(psText);
  if (psOut == nullptr) return nullptr;
  char* p = psOut;
  for (const char* q = psText; *q != '\0'; ++q)
    if (IsPrintable(static_cast<unsigned char>(*q))) *p++ = *q;
  *p = '\0';
  return psOut;
}

char* QELStrStrip(const char* psText, char* psResult, const char* psSet) {
  if (psText == nullptr) return psResult;
  char* psOut = psResult != nullptr ? psResult : AllocFor(psText);
  if (psOut == nullptr) return nullptr;
  char* p = psOut;
  // A null set removes nothing and just copies the text.
  for (const char* q = psText; *q != '\0'; ++q)
    if (psSet == nullptr || std::strchr(psSet, *q) == nullptr) *p++ = *q;
  *p = '\0';
  return psOut;
}

char* QELStrRemoveChars(char* psText, char cRemove) {
  if (psText == nullptr || cRemove == '\0') return psText;
  char* p = psText;
  for (const char* q = psText; *q != '\0'; ++q)
    if (*q != cRemove) *p++ = *q;
  *p = '\0';
  return psText;
}

// Case change follows the current C locale through the ctype functions.
char* QELStrCase(char* psText, int nMode) {
  if (psText == nullptr) return psText;
  for (char* p = psText; *p != '\0'; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    switch (nMode) {
      case QEL_STRUPPER_MODE_LOWER:
        *p = static_cast<char>(std::tolower(c));
        break;
      case QEL_STRUPPER_MODE_UPPER:
        *p = static_cast<char>(std::toupper(c));
        break;
      // Only the very first character is raised: "hELLO" becomes "Hello".
      case QEL_STRUPPER_MODE_CAPITALIZED:
        *p = static_cast<char>(p == psText ? std::toupper(c) : std::tolower(c));
        break;
      case QEL_STRUPPER_MODE_INVERT:
        *p = static_cast<char>(std::isupper(c) ? std::tolower(c) : std::toupper(c));
        break;
      // An unknown mode leaves the text unchanged.
      default:
        return psText;
    }
  }
  return psText;
}

size_t QELStrDiff(const void* p1, const void* p2, size_t nLength) {
  const auto* a = static_cast<const unsigned char*>(p1);
  const auto* b = static_cast<const unsigned char*>(p2);
  size_t nCount = 0;
  for (size_t i = 0; i < nLength; ++i) {
    if (a[i] == b[i]) continue;
    // Prints one line for each differing offset and returns how many there were.
    std::printf("Diff: Offset(%zu) %c - %c\n", i, a[i], b[i]);
    ++nCount;
  }
  return nCount;
}

unsigned char* QELStrHex2Bin(const char* psHex, size_t nLength) {
  if (psHex == nullptr || nLength == 0 || nLength % 2 != 0) return nullptr;
  // One extra zeroed byte terminates the result. Decoding stops at the first pair holding a
  // non-hex character and leaves the rest zero, so "41zz" gives 'A' followed by zeros.
  auto* pOut = static_cast<unsigned char*>(std::calloc(nLength / 2 + 1, 1));
  if (pOut == nullptr) return nullptr;
  for (size_t i = 0; i + 1 < nLength; i += 2) {
    const int nHigh = HexValue(psHex[i]);
    const int nLow = nHigh < 0 ? -1 : HexValue(psHex[i + 1]);
    if (nLow < 0) break;
    pOut[i / 2] = static_cast<unsigned char>(nHigh << 4 | nLow);
  }
  return pOut;
}
