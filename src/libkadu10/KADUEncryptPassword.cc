/*
 * Turns a password setting into a fixed-size digest. Text that already is the digest in upper-case
 * hexadecimal is decoded as it stands, and any other text is hashed with MD5 through OpenSSL's EVP
 * interface. KADUEncryptPasswordTo writes into the caller's array, and KADUEncryptPassword wraps
 * it with a per-thread buffer that it returns, or null when no digest was made.
 */
#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <string_view>

#include "kadu10/KADUPassword.h"

namespace {

using Digest = std::array<unsigned char, KADU_PASSWORD_DIGEST_SIZE>;

// Value of an upper-case hex digit, -1 for anything else.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A digest given in its hexadecimal form.
bool FromHex(std::string_view sText, Digest& aDigest) {
  // Text decodes only if it has exactly twice the digest size and only upper-case digits;
  // lower-case hex or any other length is hashed instead.
  if (sText.size() != 2 * aDigest.size()) return false;
  for (size_t i = 0; i < aDigest.size(); ++i) {
    const int nHigh = HexValue(sText[2 * i]);
    const int nLow = HexValue(sText[2 * i + 1]);
    if (nHigh < 0 || nLow < 0) return false;
    aDigest[i] = static_cast<unsigned char>(nHigh << 4 | nLow);
  }
  return true;
}

bool Md5(std::string_view sText, Digest& aDigest) {
  unsigned int nLength = 0;
  // This fails unless OpenSSL reports success and exactly KADU_PASSWORD_DIGEST_SIZE bytes, so a
  // size that differs from MD5's never gives a partly filled result.
  return EVP_Digest(sText.data(), sText.size(), aDigest.data(), &nLength, EVP_md5(), nullptr) == 1 &&
         nLength == aDigest.size();
}

}  // namespace

bool KADUEncryptPasswordTo(const char* psPassword, unsigned char (&aOut)[KADU_PASSWORD_DIGEST_SIZE]) {
  Digest aDigest{};
  const std::string_view sText = psPassword != nullptr ? psPassword : "";
  bool bMade = FromHex(sText, aDigest);
  if (!bMade) {
    aDigest.fill(0);
    bMade = Md5(sText, aDigest);
  }
  std::memcpy(aOut, aDigest.data(), sizeof(aOut));
  if (!bMade) std::memset(aOut, 0, sizeof(aOut));
  explicit_bzero(aDigest.data(), aDigest.size());
  return bMade;
}

const unsigned char* KADUEncryptPassword(const char* psPassword) {
  // One per thread: connection threads digest passwords at the same time.
  thread_local unsigned char aDigest[KADU_PASSWORD_DIGEST_SIZE];
  return KADUEncryptPasswordTo(psPassword, aDigest) ? aDigest : nullptr;
}
