#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "QEL/QELOTP.h"

namespace {

const std::string kRfcSecret = "12345678901234567890";

const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Decodes a copy of the text; returns the bytes, or "<none>" when nothing was decoded.
std::string Decode(const std::string& text) {
  std::vector<uint8_t> buffer(text.begin(), text.end());
  buffer.push_back('#');  // must survive: the NUL goes inside the text
  uint8_t* p = buffer.data();
  const int n = decode_b32key(&p, text.size());
  EXPECT_EQ(buffer.back(), '#');
  if (n <= 0) return "<none>";
  EXPECT_EQ(buffer[n], '\0');
  return std::string(buffer.begin(), buffer.begin() + n);
}

}  // namespace

TEST(QELOTP, HotpMeetsRfc4226Vectors) {
  const uint32_t expected[] = {755224, 287082, 359152, 969429, 338314, 254676, 287922, 162583, 399871, 520489};
  for (uint64_t count = 0; count < 10; ++count)
    EXPECT_EQ(HOTP(Bytes(kRfcSecret), kRfcSecret.size(), count, 6), expected[count]) << count;
}

TEST(QELOTP, TotpMeetsRfc6238Sha1Vectors) {
  struct Case {
    uint64_t nTime;
    uint32_t nCode;
  } cases[] = {{59, 94287082},         {1111111109, 7081804},  {1111111111, 14050471},
               {1234567890, 89005924}, {2000000000, 69279037}, {20000000000, 65353130}};
  for (const auto& c : cases)
    EXPECT_EQ(TOTP(Bytes(kRfcSecret), kRfcSecret.size(), c.nTime / 30, 8), c.nCode) << c.nTime;
}

// How the logon check uses it: a stored base-32 key, decoded, then the code.
TEST(QELOTP, DecodedKeyGivesRfcCodes) {
  std::string key = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";  // the RFC secret
  ASSERT_EQ(validate_b32key(key.data(), key.size(), 0), 0);
  auto* p = reinterpret_cast<uint8_t*>(key.data());
  ASSERT_EQ(decode_b32key(&p, key.size()), 20);
  EXPECT_EQ(TOTP(p, 20, 59 / 30, 8), 94287082u);
}

TEST(QELOTP, TruncationAndModulus) {
  std::array<uint8_t, 20> digest{};
  digest[19] = 0x0a;  // offset 10
  digest[10] = 0xff, digest[11] = 0x12, digest[12] = 0x34, digest[13] = 0x56;
  EXPECT_EQ(DT(digest.data()), 0x7f123456u);  // the top bit cleared
  EXPECT_EQ(mod_hotp(0x7f123456u, 6), 0x7f123456u % 1000000);
  EXPECT_EQ(mod_hotp(1234567890u, 10), 1234567890u);
  EXPECT_EQ(mod_hotp(1234567890u, 0), 0u);
  // The stand-alone digest takes the counter little-endian: equal to HOTP's
  // digest of the byte-swapped counter.
  EXPECT_EQ(mod_hotp(DT(hmac(Bytes(kRfcSecret), 20, 0x0100000000000000ull).data()), 6), 287082u);
}

TEST(QELOTP, StepCounterFollowsTheClock) {
  setenv("TZ", "UTC", 1);
  tzset();
  const time_t before = time(nullptr);
  const uint64_t nStep = get_time(0);
  const time_t after = time(nullptr);
  EXPECT_GE(nStep, static_cast<uint64_t>(before / 30));
  EXPECT_LE(nStep, static_cast<uint64_t>(after / 30));
  const uint64_t nShifted = get_time(before - 300);
  EXPECT_GE(nShifted, 10u);
  EXPECT_LE(nShifted, 11u);
  EXPECT_EQ(get_time(after + 3600), 0u);
}

TEST(QELOTP, ValidateKeyTexts) {
  struct Case {
    std::string text;
    int nResult;
  } cases[] = {
      {"", 0},
      {"ABCDEFGH", 0},
      {"abcdefgh", 0},
      {"234567AB", 0},
      {"01{8ABCD", 0},  // 0, 1, 8 and { have values
      {"AAAAAAA=", 0},
      {"AAAAA===", 0},
      {"AAAA====", 0},
      {"AA======", 0},
      {"ABCDEFGHAA======", 0},
      {"AAAAAAAAAAAA", 1},  // 12 characters
      {"AAAAAAA", 1},
      {"AAAAAA9A", 1},
      {"AAAAAA A", 1},
      {"AAAAAA\xc1" "A", 1},
      {std::string("AAAA\0AAA", 8), 1},
      {"A=======", 1},  // "=" where no byte count ends
      {"AAA=====", 1},
      {"AAAAAA==", 1},
      {"========", 1},
      {"AA=A====", 1},  // something after the padding
      {"AAAAAAA=AAAAAAAA", 1},  // padding before the last group
  };
  for (const auto& c : cases) EXPECT_EQ(validate_b32key(c.text.data(), c.text.size(), 0), c.nResult) << c.text;
}

TEST(QELOTP, DecodeKeyTexts) {
  struct Case {
    std::string text, bytes;
  } cases[] = {
      {"MY======", "f"},  // RFC 4648
      {"MZXQ====", "fo"},
      {"MZXW6===", "foo"},
      {"MZXW6YQ=", "foob"},
      {"MZXW6YTB", "fooba"},
      {"MZXW6YTBOI======", "foobar"},
      {"mzxw6ytboi======", "foobar"},  // case does not matter
      {"MZXW6YTB0I======", "foobar"},  // 0 reads as O
      {"12345678", Decode("L234567B")},  // 1 and 8 read as L and B
      {"88888888", Decode("BBBBBBBB")},  // 8 reads as B
      {"{{{{{{{{", Decode("22222222")},
      {"MZXW6YTB", "fooba"},
      {"AAAAAAAA", std::string(5, '\0')},
      {"!!!!!!!!", std::string(5, '\xff')},  // unchecked characters give all-one bits
      {"AAAAAAAAAAAA", "<none>"},
      {"", "<none>"},
  };
  for (const auto& c : cases) EXPECT_EQ(Decode(c.text), c.bytes) << c.text;
}

TEST(QELOTP, CreatedKeysAreValidAndDistinct) {
  std::array<char, 17> first{}, second{};
  ASSERT_EQ(create_b32key(first.data(), 16), 1);
  ASSERT_EQ(create_b32key(second.data(), 16), 1);
  EXPECT_EQ(first[16], '\0');  // no NUL written
  EXPECT_NE(std::memcmp(first.data(), second.data(), 16), 0);  // made in the same second
  EXPECT_EQ(validate_b32key(first.data(), 16, 0), 0);
  auto* p = reinterpret_cast<uint8_t*>(first.data());
  EXPECT_EQ(decode_b32key(&p, 16), 10);
}

// A plain modulo of random bytes would make the first 8 characters one eighth
// likelier than the rest: 256 is not a multiple of 31.
TEST(QELOTP, CreatedKeysDrawEveryCharacterEvenly) {
  constexpr size_t kLength = 1000, kKeys = 310;
  std::array<size_t, 256> counts{};
  std::vector<char> key(kLength);
  for (size_t n = 0; n < kKeys; ++n) {
    ASSERT_EQ(create_b32key(key.data(), kLength), 1);
    for (char c : key) ++counts[static_cast<uint8_t>(c)];
  }
  double low = 0, high = 0;
  for (int i = 0; i < 31; ++i) {
    const size_t n = counts[static_cast<uint8_t>(QELOTP_ALPHABET[i])];
    EXPECT_GT(n, 0u) << QELOTP_ALPHABET[i];
    (i < 8 ? low : high) += static_cast<double>(n);
  }
  EXPECT_EQ(low + high, double(kLength * kKeys));  // nothing outside A-Z, 2-6
  const double lowMean = low / 8, highMean = high / 23;
  EXPECT_LT(std::abs(lowMean - highMean) / highMean, 0.03);
}
