#include "QEL/QELOTP.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/random.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <optional>

namespace {

constexpr size_t GROUP = 8;
constexpr size_t GROUP_BYTES = 5;
constexpr size_t DIGEST_BYTES = 20;
constexpr unsigned ALPHABET_DRAWN = 31;
// The largest multiple of 31 within a byte's range: bytes from here on are
// drawn again, so that every character is equally likely.
constexpr unsigned RANDOM_LIMIT = 256 / ALPHABET_DRAWN * ALPHABET_DRAWN;

constexpr std::array<int8_t, 256> MakeDecodeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int c = 0; c < 26; ++c) t['A' + c] = t['a' + c] = static_cast<int8_t>(c);
  for (int c = 0; c < 6; ++c) t['2' + c] = static_cast<int8_t>(26 + c);
  t['0'] = 14;  // O
  t['1'] = 11;  // L
  t['8'] = 1;   // B
  t['='] = 0;
  t['{'] = 26;
  return t;
}

constexpr std::array<int8_t, 256> DecodeTable = MakeDecodeTable();

int8_t ValueOf(char c) { return DecodeTable[static_cast<uint8_t>(c)]; }

// The bytes a group yields when "=" stands at this position; 0 where "=" does
// not end a group.
size_t BytesBeforePad(size_t nPosition) {
  switch (nPosition) {
    case 2: return 1;
    case 4: return 2;
    case 5: return 3;
    case 7: return 4;
    default: return 0;
  }
}

std::optional<std::array<uint8_t, DIGEST_BYTES>> HmacSha1(const uint8_t* key, size_t kl, const uint8_t message[8]) {
  if (kl > INT_MAX || (key == nullptr && kl != 0)) return std::nullopt;
  static const uint8_t noKey = 0;
  std::array<uint8_t, DIGEST_BYTES> digest{};
  unsigned nDigest = 0;
  if (HMAC(EVP_sha1(), key ? key : &noKey, static_cast<int>(kl), message, 8, digest.data(), &nDigest) == nullptr ||
      nDigest != DIGEST_BYTES)
    return std::nullopt;
  return digest;
}

// Bounded: each byte is kept with a chance of 248/256, so running out of
// rounds means the random source is broken, not unlucky.
bool DrawAlphabetIndexes(uint8_t* pIndexes, size_t nWanted) {
  uint8_t random[64];
  size_t nDrawn = 0;
  for (size_t nRound = 0; nRound < 1000 + nWanted / 32 && nDrawn < nWanted; ++nRound) {
    const ssize_t n = getrandom(random, sizeof random, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    for (ssize_t i = 0; i < n && nDrawn < nWanted; ++i)
      if (random[i] < RANDOM_LIMIT) pIndexes[nDrawn++] = random[i] % ALPHABET_DRAWN;
  }
  return nDrawn == nWanted;
}

}  // namespace

int validate_b32key(const char* k, size_t len, [[maybe_unused]] size_t pos) {
  if (len % GROUP != 0 || (k == nullptr && len != 0)) return 1;
  for (size_t i = 0; i < len; ++i) {
    if (ValueOf(k[i]) < 0) return 1;
    if (k[i] != '=') continue;
    // Padding: only in the last group, where it may stand, and to the end.
    if (i < len - GROUP || BytesBeforePad(i % GROUP) == 0) return 1;
    for (size_t j = i + 1; j < len; ++j)
      if (k[j] != '=') return 1;
    return 0;
  }
  return 0;
}

int create_b32key(char* k, size_t len) {
  if (k == nullptr && len != 0) return 0;
  // Drawn apart from k, so that a failure leaves k as it was.
  const std::unique_ptr<uint8_t[]> indexes(new (std::nothrow) uint8_t[len ? len : 1]);
  if (!indexes || !DrawAlphabetIndexes(indexes.get(), len)) return 0;
  for (size_t i = 0; i < len; ++i) k[i] = QELOTP_ALPHABET[indexes[i]];
  return 1;
}

int decode_b32key(uint8_t** k, size_t len) {
  if (len < GROUP || len % GROUP != 0 || len > INT_MAX) return 0;
  uint8_t* p = *k;
  size_t nOut = 0;
  for (size_t nGroup = 0; nGroup < len; nGroup += GROUP) {
    uint64_t bits = 0;
    size_t nBytes = GROUP_BYTES;
    for (size_t i = 0; i < GROUP; ++i) {
      const char c = static_cast<char>(p[nGroup + i]);
      if (c == '=' && BytesBeforePad(i) != 0) {
        nBytes = BytesBeforePad(i);
        break;
      }
      bits |= uint64_t(static_cast<uint8_t>(ValueOf(c)) & 0x1f) << (35 - 5 * i);
    }
    // The group is read whole before its bytes overwrite its start.
    for (size_t b = 0; b < nBytes; ++b) p[nOut++] = static_cast<uint8_t>(bits >> (32 - 8 * b));
    if (nBytes != GROUP_BYTES) break;
  }
  p[nOut] = '\0';
  return static_cast<int>(nOut);
}

uint32_t DT(const uint8_t* digest) {
  const unsigned nOffset = digest[DIGEST_BYTES - 1] & 0x0f;
  return (uint32_t(digest[nOffset] & 0x7f) << 24) | (uint32_t(digest[nOffset + 1]) << 16) |
         (uint32_t(digest[nOffset + 2]) << 8) | digest[nOffset + 3];
}

uint32_t mod_hotp(uint32_t bin, int digits) {
  uint64_t nModulus = 1;
  for (int i = 0; i < digits && nModulus <= UINT32_MAX; ++i) nModulus *= 10;
  return static_cast<uint32_t>(bin % nModulus);
}

uint32_t HOTP(const uint8_t* key, size_t kl, uint64_t counter, int digits) {
  uint8_t message[8];
  for (int i = 7; i >= 0; --i, counter >>= 8) message[i] = static_cast<uint8_t>(counter);
  const auto digest = HmacSha1(key, kl, message);
  if (!digest) return QELOTP_FAIL;
  return mod_hotp(DT(digest->data()), digits);
}

uint32_t TOTP(const uint8_t* key, size_t kl, uint64_t counter, int digits) { return HOTP(key, kl, counter, digits); }

uint64_t get_time(time_t t0) {
  const time_t now = time(nullptr);
  // Unsigned difference: exact whenever now >= t0, whatever their signs.
  return now < t0 ? 0 : (static_cast<uint64_t>(now) - static_cast<uint64_t>(t0)) / 30;
}

std::array<uint8_t, 20> hmac(const uint8_t* key, size_t kl, uint64_t counter) {
  uint8_t message[8];
  for (int i = 0; i < 8; ++i, counter >>= 8) message[i] = static_cast<uint8_t>(counter);
  return HmacSha1(key, kl, message).value_or(std::array<uint8_t, DIGEST_BYTES>{});
}
