/*
 * Converts a 32-bit flag word, stored little-endian, to and from a text holding one letter for
 * each set bit. kLettersByBit gives each bit its letter, kMaskByLetter turns that into a lookup by
 * character, and kFormatOrder fixes the printing order. The compile-time checks require both
 * strings to hold the same 32 distinct letters. Parsing yields two masks, one of bits that must be
 * set and one of bits that must be clear, which VerifyFlags tests against a stored word. Every
 * read and write of the word converts its byte order.
 */
#include <array>
#include <string_view>

#include "QEL/QELByteOrder.h"
#include "kadu10/KADUVolume.h"

namespace {

// The letter of each flag, by bit number.
constexpr std::string_view kLettersByBit = "aQSUDIMCurGENtmAhBlLOXcnKZHFpWod";
// The order in which letters are shown; F stands between r and S.
constexpr std::string_view kFormatOrder = "aABcCdDEGhHIKlLmMnNoOpQrFStuUWXZ";
static_assert(kLettersByBit.size() == 32 && kFormatOrder.size() == 32);

// Mask of a flag letter by character code; 0 for a character that is none.
constexpr std::array<uint32_t, 256> kMaskByLetter = [] {
  std::array<uint32_t, 256> a{};
  for (size_t nBit = 0; nBit < kLettersByBit.size(); ++nBit)
    a[static_cast<unsigned char>(kLettersByBit[nBit])] = 1u << nBit;
  return a;
}();

constexpr bool EveryLetterShownOnce() {
  uint32_t nSeen = 0;
  for (char c : kFormatOrder) {
    const uint32_t nMask = kMaskByLetter[static_cast<unsigned char>(c)];
    if (nMask == 0 || (nSeen & nMask)) return false;
    nSeen |= nMask;
  }
  return nSeen == 0xFFFFFFFFu;
}
static_assert(EveryLetterShownOnce());

uint32_t ReadWord(const KADUVOLFLAGS* pFlags) { return letoh32(pFlags->nWord); }

}  // namespace

void KADU10VolumeHelper_ParseFlags(const char* psText, uint32_t* pnTrue, uint32_t* pnFalse) {
  uint32_t nTrue = 0, nFalse = 0;
  bool bNot = false;
  // A null text parses like an empty one and gives two zero masks, which VerifyFlags accepts for
  // any word.
  for (const char* p = psText; p != nullptr && *p != '\0'; ++p) {
    if (*p == '!') {
      bNot = true;
      continue;
    }
    // A character that is no flag letter has mask 0 and adds nothing, yet it still ends a pending
    // '!': in "!?x", '?' uses up the negation and x lands in nTrue.
    const uint32_t nMask = kMaskByLetter[static_cast<unsigned char>(*p)];
    (bNot ? nFalse : nTrue) |= nMask;
    bNot = false;
  }
  if (pnTrue) *pnTrue = nTrue;
  if (pnFalse) *pnFalse = nFalse;
}

int KADU10VolumeHelper_VerifyFlags(const KADUVOLFLAGS* pFlags, uint32_t nTrue, uint32_t nFalse) {
  if (nTrue == 0 && nFalse == 0) return 1;
  const uint32_t nWord = ReadWord(pFlags);
  return (nWord & nTrue) == nTrue && (nWord & nFalse) == 0;
}

int KADU10VolumeHelper_CheckFlags(const KADUVOLFLAGS* pFlags, uint32_t nMask) {
  return (ReadWord(pFlags) & nMask) == nMask;
}

void KADU10VolumeHelper_SetFlags(KADUVOLFLAGS* pFlags, uint32_t nMask) {
  pFlags->nWord = htole32(ReadWord(pFlags) | nMask);
}

void KADU10VolumeHelper_UnSetFlags(KADUVOLFLAGS* pFlags, uint32_t nMask) {
  pFlags->nWord = htole32(ReadWord(pFlags) & ~nMask);
}

const char* KADU10VolumeHelper_FormatFlagsAsString(const KADUVOLFLAGS* pFlags) {
  // 33 bytes hold all 32 letters and the NUL; each call on a thread overwrites the text its
  // previous call returned.
  thread_local char sText[33];
  const uint32_t nWord = ReadWord(pFlags);
  size_t n = 0;
  for (char c : kFormatOrder)
    if (nWord & kMaskByLetter[static_cast<unsigned char>(c)]) sText[n++] = c;
  sText[n] = '\0';
  return sText;
}
