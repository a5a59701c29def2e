#include <algorithm>
#include <cctype>
#include <cstring>

#include "kadu10/KADUVolume.h"

namespace {

constexpr size_t kSerialSize = sizeof(KADUVOLSKey::volumeID);

// Generation from the 7th and 8th characters of an 8-character serial.
int GenerationOf(char cFamily, char cCode) {
  switch (cFamily) {
    case 'L':
      if (cCode >= '1' && cCode <= '9') return cCode - '0';
      if (cCode >= 'T' && cCode <= 'X') return cCode - 'T' + 3;
      return 0;
    case 'J':
      return cCode >= 'A' && cCode <= 'C' ? cCode - 'A' + 1 : 0;
    case 'M':
      return cCode == '8' ? 8 : 0;
    case 'T':
      return cCode == '1' || cCode == '2' ? cCode - '0' : 0;
    default:
      return 0;
  }
}

}  // namespace

int KADU10VolumeHelper_GetGeneration(const char* psSerial, size_t nLength) {
  if (psSerial == nullptr) return 0;
  // Bounded by the length, the field and a NUL: a short serial with a
  // generous length is read no further than its end.
  if (strnlen(psSerial, std::min(nLength, kSerialSize)) != 8) return 0;
  return GenerationOf(psSerial[6], psSerial[7]);
}

int KADU10VolumeHelper_IsHashedBarcode(const char* psLabel) {
  if (psLabel == nullptr || psLabel[0] != 'X' || psLabel[1] != '-') return 0;
  // Stops at the first byte that is no hex digit, a NUL included, so it
  // never reads past a short label nor past the 10 bytes of a full one.
  for (size_t i = 2; i < kSerialSize; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(psLabel[i]))) return 0;
  return 1;
}
