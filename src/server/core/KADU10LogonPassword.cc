/*
 * Turns a logon's fixed-width password fields into a 16-byte digest. The long text field is used
 * when it is not empty, and the short field otherwise. Each field is first copied with a
 * terminator, then digested with KADUEncryptPassword. The result is 1 on success and 0 when no
 * digest comes back.
 */
#include "core/KADU10LogonPassword.h"

#include <array>
#include <cstring>

#include "kadu10/KADUPassword.h"

namespace {

// A terminated copy of a fixed-width field.
template <size_t N>
std::array<char, N + 1> Terminated(std::span<const char, N> psField) {
  // The extra zeroed byte terminates a field that fills all N bytes.
  std::array<char, N + 1> a{};
  std::memcpy(a.data(), psField.data(), N);
  return a;
}

}  // namespace

int KADU10LogonTextDigest(std::span<const char, 256> psPassword, std::span<const char, 16> psPasswd,
                          uint8_t (&aDigest)[16]) {
  const auto sPassword = Terminated(psPassword);
  const auto sPasswd = Terminated(psPasswd);
  // The first byte decides: a non-empty 256-byte field wins; otherwise the 16-byte field is read
  // as text.
  const char* psText = sPassword[0] != 0 ? sPassword.data() : sPasswd.data();
  const unsigned char* pDigest = KADUEncryptPassword(psText);
  if (pDigest == nullptr) return 0;
  std::memcpy(aDigest, pDigest, sizeof(aDigest));
  return 1;
}
