/*
 * Encodes bytes as standard Base64 with '=' padding into a new malloc'd, NUL-terminated string
 * that the caller frees, and returns its length.
 */
#include <cstdlib>

#include "QEL/QELTCP.h"

int QELTCP_Encode_Base64(const void* pData, size_t nLength, char** ppCode) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Empty input returns 0 and leaves *ppCode untouched.
  if (nLength == 0) return 0;
  // Caps the input so the code length still fits the int return; larger input returns -1.
  if (nLength > (static_cast<size_t>(INT32_MAX) / 4) * 3 - 3) return -1;
  // Four characters per started group of three bytes: 4 bytes give 8 characters, the last two '='.
  const size_t nCode = (nLength + 2) / 3 * 4;
  auto* psCode = static_cast<char*>(std::malloc(nCode + 1));
  if (psCode == nullptr) return -1;
  const auto* p = static_cast<const uint8_t*>(pData);
  size_t o = 0;
  for (size_t i = 0; i < nLength; i += 3) {
    const size_t nLeft = nLength - i;
    const uint32_t n = (uint32_t{p[i]} << 16) | (nLeft > 1 ? uint32_t{p[i + 1]} << 8 : 0) | (nLeft > 2 ? p[i + 2] : 0);
    psCode[o++] = kAlphabet[(n >> 18) & 63];
    psCode[o++] = kAlphabet[(n >> 12) & 63];
    psCode[o++] = nLeft > 1 ? kAlphabet[(n >> 6) & 63] : '=';
    psCode[o++] = nLeft > 2 ? kAlphabet[n & 63] : '=';
  }
  psCode[o] = '\0';
  *ppCode = psCode;
  return static_cast<int>(o);
}
