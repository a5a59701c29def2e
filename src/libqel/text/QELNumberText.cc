/*
 * Turns numbers and short texts into display strings: grouped or plain integers, byte sizes,
 * durations, percentages, booleans, a CRC-32 tag and a modulo-43 check character. The helpers
 * build std::string results that QELInt2StringR copies out. QELInt2String, QELInt2Duration,
 * QELGetPercent and QELString2Hash return static buffers, so each call overwrites the text of the
 * one before.
 */
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "QEL/QELByteOrder.h"
#include "QEL/QELMap.h"
#include "QEL/QELText.h"

namespace {

// Copies as much of sText as fits, always terminated.
void CopyCut(const std::string& sText, char* psBuffer, size_t nSize) {
  // nSize must be at least 1; longer text is cut to nSize - 1 bytes.
  const size_t n = std::min(sText.size(), nSize - 1);
  std::memcpy(psBuffer, sText.data(), n);
  psBuffer[n] = '\0';
}

std::string Grouped(uint64_t nNum) {
  std::string sText;
  char sGroup[8];
  while (nNum >= 1000) {
    // Inner groups keep three digits, so 1005 gives "1,005". For 1234567 the text builds up as
    // "567", then "234,567", then "1,234,567".
    std::snprintf(sGroup, sizeof(sGroup), "%3.3u", static_cast<unsigned>(nNum % 1000));
    sText = sText.empty() ? std::string(sGroup) : std::string(sGroup) + "," + sText;
    nNum /= 1000;
  }
  const std::string sLead = std::to_string(nNum);
  return sText.empty() ? sLead : sLead + "," + sText;
}

std::string SizeText(uint64_t nNum) {
  constexpr uint64_t GB = uint64_t{1} << 30;
  constexpr uint64_t MB = uint64_t{1} << 20;
  char sText[64];
  // Binary units: 1572864 is 1.5 * 2^20 and prints "1.50 MB", while 512 prints "512.00 Bytes".
  if (nNum >= GB)
    std::snprintf(sText, sizeof(sText), "%.2f GB", static_cast<double>(static_cast<float>(nNum) / GB));
  else if (nNum >= MB)
    std::snprintf(sText, sizeof(sText), "%.2f MB", static_cast<double>(static_cast<float>(nNum) / MB));
  else
    std::snprintf(sText, sizeof(sText), "%.2f Bytes", static_cast<double>(static_cast<float>(nNum)));
  return sText;
}

std::string NumberText(uint64_t nNum, uint32_t nFlags) {
  // Zero prints "0" only when no flags are set, and a single space with any flag. PLAIN wins over
  // SIZE, and with no flags the number is grouped by thousands.
  if (nNum == 0) return std::string(nFlags == 0 ? "0" : " ");
  if (nFlags & QEL_INT2STRING_PLAIN) return std::to_string(nNum);
  if (nFlags & QEL_INT2STRING_SIZE) return SizeText(nNum);
  return Grouped(nNum);
}

}  // namespace

char* QELInt2StringR(uint64_t nNum, char* psBuffer, size_t nSize, uint32_t nFlags) {
  if (psBuffer == nullptr || nSize == 0) return psBuffer;
  std::memset(psBuffer, 0, nSize);
  CopyCut(NumberText(nNum, nFlags), psBuffer, nSize);
  return psBuffer;
}

const char* QELInt2String(uint64_t nNum, uint32_t nFlags) {
  static char sBuffer[128];
  return QELInt2StringR(nNum, sBuffer, sizeof(sBuffer), nFlags);
}

const char* QELInt2Duration(uint64_t nSeconds) {
  static char sBuffer[64];
  using ull = unsigned long long;
  const ull n = nSeconds;
  // Each field after the first has at least two digits: 90061 seconds give "D1:01:01:01", and 75
  // give "M1:15".
  if (n >= 86400)
    std::snprintf(sBuffer, sizeof(sBuffer), "D%llu:%.2llu:%.2llu:%.2llu", n / 86400, n % 86400 / 3600, n % 3600 / 60,
                  n % 60);
  else if (n >= 3600)
    std::snprintf(sBuffer, sizeof(sBuffer), "H%llu:%.2llu:%.2llu", n / 3600, n % 3600 / 60, n % 60);
  else if (n >= 60)
    std::snprintf(sBuffer, sizeof(sBuffer), "M%llu:%.2llu", n / 60, n % 60);
  else
    std::snprintf(sBuffer, sizeof(sBuffer), "S%llu", n);
  return sBuffer;
}

const char* QELGetPercent(double nHigh, double nLow) {
  static char sBuffer[256];
  // nHigh is the whole and nLow the part, so (4, 1) gives "25.00%".
  if (nHigh == 0)
    std::snprintf(sBuffer, sizeof(sBuffer), "ERR%%");
  else
    std::snprintf(sBuffer, sizeof(sBuffer), "%.2f%%", nLow / nHigh * 100);
  return sBuffer;
}

int QELString2Bool(const char* psText) {
  static const QELMAP_STRING2INT aWords[] = {
      {"1", 1},
      {"0", 0},
      {"-1", static_cast<uint64_t>(-1)},
      {"TRUE", 1},
      {"FALSE", 0},
      {"YES", 1},
      {"NO", 0},
      {"UNKNOWN", static_cast<uint64_t>(-1)},
      {"!Bypass!", static_cast<uint64_t>(-1)},
      {nullptr, 0},
  };
  // Preset to -1 because the lookup leaves it alone on a miss or a null text, so unknown words
  // give -1. Matching ignores case, so "yes" gives 1.
  uint64_t nValue = static_cast<uint64_t>(-1);
  QELMap_String2Int_Get(aWords, psText, &nValue, QELMAP_MODE_NOCASE);
  return static_cast<int>(static_cast<int64_t>(nValue));
}

const char* QELBool2String(int bValue) { return bValue ? "true" : "false"; }

const char* QELString2Hash(const void* pData, size_t nLength) {
  static char sBuffer[11];
  const auto* p = static_cast<const Bytef*>(pData);
  // The CRC-32 starts from 0. The result is "X-" plus eight hex digits, eleven bytes with the
  // terminator.
  const uint32_t nCRC = htole32(static_cast<uint32_t>(crc32_z(0, p, p == nullptr ? 0 : nLength)));
  std::snprintf(sBuffer, sizeof(sBuffer), "X-%08X", nCRC);
  return sBuffer;
}

char QELStrnModulo43(const char* psText, size_t nLength) {
  static constexpr char sAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ-. $/+%";
  unsigned nSum = 0;
  // Sums each character's index in the alphabet, stopping at nLength or NUL. Characters outside
  // the alphabet, lowercase letters included, add nothing, so "AB" sums 10 + 11 = 21 and yields
  // 'L'.
  for (size_t i = 0; psText != nullptr && i < nLength && psText[i] != '\0'; ++i) {
    const char* p = std::strchr(sAlphabet, psText[i]);
    if (p != nullptr) nSum += static_cast<unsigned>(p - sAlphabet);
  }
  return sAlphabet[nSum % 43];
}
