#include "access/logon/KADU10LogonPassword.h"

#include <array>
#include <cstring>

#include "kadu10/KADUPassword.h"

namespace {

// A terminated copy of a fixed-width field.
template <size_t N>
std::array<char, N + 1> Terminated(std::span<const char, N> psField) {
  std::array<char, N + 1> a{};
  std::memcpy(a.data(), psField.data(), N);
  return a;
}

}  // namespace

int KADU10LogonTextDigest(std::span<const char, 256> psPassword, std::span<const char, 16> psPasswd,
                          uint8_t (&aDigest)[16]) {
  auto sPassword = Terminated(psPassword);
  auto sPasswd = Terminated(psPasswd);
  const char* psText = sPassword[0] != 0 ? sPassword.data() : sPasswd.data();
  const bool bMade = KADUEncryptPasswordTo(psText, aDigest);
  // The copies of the password text go with the stack otherwise.
  explicit_bzero(sPassword.data(), sPassword.size());
  explicit_bzero(sPasswd.data(), sPasswd.size());
  return bMade ? 1 : 0;
}
