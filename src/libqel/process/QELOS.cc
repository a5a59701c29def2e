/*
 * Turns the low byte of an OS code into a name written to the caller's buffer.
 */
#include "QEL/QELOS.h"

#include <cstdio>

namespace {

const char* OSName(uint8_t nCode) {
  switch (nCode) {
    case 1:
      return "Linux";
    case 2:
      return "Solaris";
    case 3:
      return "HP-UX";
    case 4:
      return "AIX";
    case 5:
      return "z/OS";
    case 6:
      return "MacOS";
    case 100:
      return "Windows";
    default:
      return nullptr;
  }
}

}  // namespace

// Only the low 8 bits count: 0x0301 gives code 1, "Linux"; an unknown code gives "Unknown (n)".
// Output is cut to nResultSize, and a null buffer or zero size is returned untouched.
char* GetOSText(uint32_t nOS, char* psResult, size_t nResultSize) {
  if (psResult == nullptr || nResultSize == 0) return psResult;
  const auto nCode = static_cast<uint8_t>(nOS & 0xFF);
  if (const char* psName = OSName(nCode))
    std::snprintf(psResult, nResultSize, "%s", psName);
  else
    std::snprintf(psResult, nResultSize, "Unknown (%u)", static_cast<unsigned>(nCode));
  return psResult;
}

uint8_t GetOSVersion() { return 1; }
