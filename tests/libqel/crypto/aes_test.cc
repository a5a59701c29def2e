/*
 * Tests the AES block layer and the payload cipher built on it. The block layer takes keys and IVs
 * as hex text: makeKey builds a key for one direction, cipherInit picks a mode with an IV, and
 * blockEncrypt and blockDecrypt work on lengths in bits, checked against known vectors and against
 * OpenSSL. QELAES_Init fills a QELAES_CONTROL with encrypt and decrypt keys, taken from
 * KADUPAYLOADKEY or from a built-in key. Its encrypt pads to a multiple of 32 bytes and hands back
 * a new buffer that the tests release with free. PayloadKeySetting sets the variable for one test
 * and restores the old value afterwards.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "QEL/QELAES.h"
#include "QEL/QELAESBlock.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Reads two hex digits per byte; an odd last digit is dropped, and std::stoi throws on text it
// cannot parse.
Bytes FromHex(const std::string& s) {
  Bytes b;
  for (size_t i = 0; i + 1 < s.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return b;
}

std::string ToHex(const uint8_t* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  // High nibble first and lowercase, to compare directly with the lowercase vectors.
  for (size_t i = 0; i < n; ++i) s += {digits[p[i] >> 4], digits[p[i] & 15]};
  return s;
}

// Lets a unique_ptr release the buffers that encrypt and decrypt return, using std::free.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<uint8_t, FreeDeleter>;

// The one key every installation without a setting shares; a change here
// breaks every peer built before it.
constexpr char kBuiltInKey[] = "02ecf90f0fdf8d78c5857fd049f7f1f642738e6dc2226ce7f0d40f7ddd212f02";

// OpenSSL as the reference for the block modes.
Bytes OpenSslCipher(const EVP_CIPHER* cipher, const Bytes& key, const Bytes& iv, const Bytes& in, bool bEncrypt) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  // Leaves 32 bytes of room beyond the input; the result is then resized to exactly the bytes
  // produced.
  Bytes out(in.size() + 32);
  int n = 0, nFinal = 0;
  // ECB takes no IV, so an empty iv is passed as a null pointer.
  EXPECT_EQ(EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), bEncrypt), 1);
  // With padding off, the input must be whole 16-byte blocks and the output has the same length,
  // which matches the block layer.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  EXPECT_EQ(EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())), 1);
  EXPECT_EQ(EVP_CipherFinal_ex(ctx.get(), out.data() + n, &nFinal), 1);
  out.resize(n + nFinal);
  return out;
}

Bytes Pattern(size_t n, uint32_t seed) {
  Bytes b(n);
  // A linear congruential step: bits 16 to 23 of each state become one byte, so the same seed
  // always gives the same bytes.
  for (auto& c : b) c = static_cast<uint8_t>((seed = seed * 1103515245 + 12345) >> 16);
  return b;
}

// Sets or removes KADUPAYLOADKEY for one test and puts the old value back.
class PayloadKeySetting {
 public:
  explicit PayloadKeySetting(const char* psValue) {
    // Copied into a std::string because setenv may invalidate the pointer getenv returned; the
    // optional tells an unset variable apart from a set one.
    if (const char* ps = std::getenv("KADUPAYLOADKEY")) old_ = ps;
    if (psValue)
      setenv("KADUPAYLOADKEY", psValue, 1);
    else
      unsetenv("KADUPAYLOADKEY");
  }
  // Puts the variable back exactly, removing it if it was unset before, so no test sees another
  // test's setting.
  ~PayloadKeySetting() {
    if (old_)
      setenv("KADUPAYLOADKEY", old_->c_str(), 1);
    else
      unsetenv("KADUPAYLOADKEY");
  }

 private:
  std::optional<std::string> old_;
};

}  // namespace

// FIPS-197 Appendix C: the example vectors of the three key lengths.
TEST(AESBlock, MeetsFips197Vectors) {
  struct Case {
    int keyLen;
    const char* key;
    const char* cipherText;
  } cases[] = {
      {128, "000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {192, "000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
      {256, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "8ea2b7ca516745bfeafc49904b496089"},
  };
  const Bytes plain = FromHex("00112233445566778899aabbccddeeff");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keyLen);
    keyInstance enc, dec;
    cipherInstance cipher;
    ASSERT_EQ(makeKey(&enc, AES_DIR_ENCRYPT, c.keyLen, c.key), AES_TRUE);
    ASSERT_EQ(makeKey(&dec, AES_DIR_DECRYPT, c.keyLen, c.key), AES_TRUE);
    ASSERT_EQ(cipherInit(&cipher, AES_MODE_ECB, nullptr), AES_TRUE);
    // The number of rounds: 128 bits give 10, 192 give 12, 256 give 14.
    EXPECT_EQ(enc.Nr, c.keyLen / 32 + 6);
    uint8_t out[16], back[16];
    // Lengths are in bits: 128 is one block, and the return value is the number of bits processed.
    EXPECT_EQ(blockEncrypt(&cipher, &enc, plain.data(), 128, out), 128);
    EXPECT_EQ(ToHex(out, 16), c.cipherText);
    EXPECT_EQ(blockDecrypt(&cipher, &dec, out, 128, back), 128);
    EXPECT_EQ(Bytes(back, back + 16), plain);
    // The decryption key keeps the encryption round keys as well.
    EXPECT_EQ(std::memcmp(dec.ek, enc.ek, sizeof enc.ek), 0);
  }
}

// Every mode, several blocks, in place as well, against OpenSSL.
TEST(AESBlock, ModesMatchReferenceImplementation) {
  // The key goes to makeKey as hex text and to OpenSSL as bytes; the IV text is uppercase while iv
  // is lowercase, so the results match only if cipherInit accepts both cases.
  const char* psKey = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
  const char* psIV = "000102030405060708090A0B0C0D0E0F";
  const Bytes key = FromHex(psKey), iv = FromHex("000102030405060708090a0b0c0d0e0f");
  const Bytes plain = Pattern(64, 7);
  struct Case {
    uint8_t mode;
    const EVP_CIPHER* reference;
  } cases[] = {{AES_MODE_ECB, EVP_aes_256_ecb()}, {AES_MODE_CBC, EVP_aes_256_cbc()}, {AES_MODE_CFB1, EVP_aes_256_cfb1()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int{c.mode});
    keyInstance enc, dec;
    cipherInstance cipher;
    ASSERT_EQ(makeKey(&enc, AES_DIR_ENCRYPT, 256, psKey), AES_TRUE);
    ASSERT_EQ(makeKey(&dec, AES_DIR_DECRYPT, 256, psKey), AES_TRUE);
    ASSERT_EQ(cipherInit(&cipher, c.mode, c.mode == AES_MODE_ECB ? nullptr : psIV), AES_TRUE);
    const Bytes expected = OpenSslCipher(c.reference, key, c.mode == AES_MODE_ECB ? Bytes{} : iv, plain, true);
    Bytes buffer = plain;
    // 512 bits are four blocks, encrypted in place with input and output the same buffer.
    ASSERT_EQ(blockEncrypt(&cipher, &enc, buffer.data(), 512, buffer.data()), 512);
    EXPECT_EQ(buffer, expected);
    // Decrypting in place must give back the pattern in every mode, CFB1 included.
    ASSERT_EQ(blockDecrypt(&cipher, &dec, buffer.data(), 512, buffer.data()), 512);
    EXPECT_EQ(buffer, plain);
  }
}

TEST(AESBlock, RefusesBadKeysCiphersAndDirections) {
  const std::string key256(64, 'a');
  keyInstance key;
  // Direction 2 is neither encrypt nor decrypt.
  EXPECT_EQ(makeKey(&key, 2, 256, key256.c_str()), AES_BAD_KEY_DIR);
  // 160 is not an AES key length.
  EXPECT_EQ(makeKey(&key, AES_DIR_ENCRYPT, 160, key256.c_str()), AES_BAD_KEY_MAT);
  // The last character is not a hex digit.
  EXPECT_EQ(makeKey(&key, AES_DIR_ENCRYPT, 256, (std::string(63, 'a') + "g").c_str()), AES_BAD_KEY_MAT);
  // 62 digits are too few for 256 bits, which need 64.
  EXPECT_EQ(makeKey(&key, AES_DIR_ENCRYPT, 256, std::string(62, 'a').c_str()), AES_BAD_KEY_MAT);
  EXPECT_EQ(makeKey(&key, AES_DIR_ENCRYPT, 128, key256.c_str()), AES_BAD_KEY_MAT);  // too long for 128 bits
  // Missing key material counts as a bad instance, not as bad material.
  EXPECT_EQ(makeKey(&key, AES_DIR_ENCRYPT, 256, nullptr), AES_BAD_KEY_INSTANCE);
  EXPECT_EQ(makeKey(&key, AES_DIR_ENCRYPT, 256, std::string(64, 'F').c_str()), AES_TRUE);  // either case

  cipherInstance cipher;
  EXPECT_EQ(cipherInit(&cipher, 0, nullptr), AES_BAD_CIPHER_MODE);
  EXPECT_EQ(cipherInit(&cipher, 4, nullptr), AES_BAD_CIPHER_MODE);
  // For CBC the IV must be 32 hex digits; a non-hex digit or too few digits are refused.
  EXPECT_EQ(cipherInit(&cipher, AES_MODE_CBC, "00112233445566778899aabbccddeefg"), AES_BAD_CIPHER_INSTANCE);
  EXPECT_EQ(cipherInit(&cipher, AES_MODE_CBC, "0011"), AES_BAD_CIPHER_INSTANCE);
  ASSERT_EQ(cipherInit(&cipher, AES_MODE_ECB, nullptr), AES_TRUE);
  // ECB leaves the IV all zero.
  EXPECT_EQ(Bytes(cipher.IV, cipher.IV + 16), Bytes(16, 0));

  uint8_t block[32] = {}, out[32];
  keyInstance dec;
  ASSERT_EQ(makeKey(&dec, AES_DIR_DECRYPT, 256, key256.c_str()), AES_TRUE);
  // A key works only in the direction it was made for: a decrypt key cannot encrypt and an encrypt
  // key cannot decrypt.
  EXPECT_EQ(blockEncrypt(&cipher, &dec, block, 128, out), AES_BAD_CIPHER_STATE);
  EXPECT_EQ(blockDecrypt(&cipher, &key, block, 128, out), AES_BAD_CIPHER_STATE);
  keyInstance zeroed{};
  // A zero-filled keyInstance is refused as well.
  EXPECT_EQ(blockEncrypt(&cipher, &zeroed, block, 128, out), AES_BAD_CIPHER_STATE);
  EXPECT_EQ(blockEncrypt(&cipher, &key, block, 0, out), 0);
  // 255 bits hold one whole block of 128 bits; the remaining bits are not processed.
  EXPECT_EQ(blockEncrypt(&cipher, &key, block, 255, out), 128);  // whole blocks only
}

TEST(QELAES, ChunksArePaddedWithZerosToMultiplesOf32) {
  // With the variable unset, Init uses the built-in key.
  PayloadKeySetting setting(nullptr);
  QELAES_CONTROL o;
  ASSERT_EQ(QELAES_Init(&o), 1);
  EXPECT_EQ(o.nProblem, QELAES_PROBLEM_OK);
  const Bytes key = FromHex(kBuiltInKey);
  struct Case {
    uint32_t nIn, nOut;
  } cases[] = {{1, 32}, {31, 32}, {32, 32}, {33, 64}, {64, 64}, {1000, 1024}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nIn);
    const Bytes plain = Pattern(c.nIn, c.nIn);
    void* pOut = nullptr;
    uint32_t nOut = 0;
    ASSERT_EQ(o.encrypt(&o, plain.data(), c.nIn, &pOut, &nOut), 1);
    // Owns the returned buffer and frees it at the end of each iteration.
    Buffer cipherText(static_cast<uint8_t*>(pOut));
    ASSERT_EQ(nOut, c.nOut);
    // Plain ECB over the zero-padded input under the built-in key.
    Bytes padded = plain;
    padded.resize(c.nOut, 0);
    EXPECT_EQ(Bytes(cipherText.get(), cipherText.get() + nOut), OpenSslCipher(EVP_aes_256_ecb(), key, {}, padded, true));

    void* pBack = nullptr;
    // decrypt reports no length and returns nOut bytes with the pad included, so the caller must
    // keep the original length.
    ASSERT_EQ(o.decrypt(&o, cipherText.get(), nOut, &pBack), 1);
    Buffer back(static_cast<uint8_t*>(pBack));
    EXPECT_EQ(Bytes(back.get(), back.get() + nOut), padded);  // the data, then the pad as zeros
  }
}

TEST(QELAES, EqualBlocksGiveEqualCipherText) {
  PayloadKeySetting setting(nullptr);
  QELAES_CONTROL o;
  ASSERT_EQ(QELAES_Init(&o), 1);
  // Two identical 16-byte blocks: under ECB they encrypt to identical cipher blocks, and the
  // second check rules out the data passing through unchanged.
  const Bytes plain(32, 0x5a);
  void* pOut = nullptr;
  uint32_t nOut = 0;
  ASSERT_EQ(o.encrypt(&o, plain.data(), 32, &pOut, &nOut), 1);
  Buffer out(static_cast<uint8_t*>(pOut));
  EXPECT_EQ(std::memcmp(out.get(), out.get() + 16, 16), 0);
  EXPECT_NE(std::memcmp(out.get(), plain.data(), 16), 0);
}

TEST(QELAES, EmptyAndPartialInputsFail) {
  PayloadKeySetting setting(nullptr);
  QELAES_CONTROL o;
  ASSERT_EQ(QELAES_Init(&o), 1);
  // Only the first byte is 1; the rest are zero.
  uint8_t in[40] = {1};
  // The control's own address serves as a marker value, to show which outputs a call leaves alone.
  void* pSentinel = &o;
  void* pOut = pSentinel;
  uint32_t nOut = 77;
  // Empty: nothing to encrypt, outputs untouched (the frame then sends the payload plain).
  EXPECT_EQ(o.encrypt(&o, in, 0, &pOut, &nOut), 0);
  EXPECT_EQ(pOut, pSentinel);
  EXPECT_EQ(nOut, 77u);
  EXPECT_EQ(o.decrypt(&o, in, 0, &pOut), 0);
  EXPECT_EQ(pOut, pSentinel);
  // Lengths that no encryption produces are refused rather than half decrypted.
  for (uint32_t n : {1u, 31u, 40u}) {
    // Reset on each pass, since a refused decrypt sets the output to null.
    pOut = pSentinel;
    // None of 1, 31 or 40 is a multiple of 32.
    EXPECT_EQ(o.decrypt(&o, in, n, &pOut), 0) << n;
    EXPECT_EQ(pOut, nullptr) << n;
  }
  // A length whose padding would not fit 32 bits.
  EXPECT_EQ(o.encrypt(&o, in, UINT32_MAX, &pOut, &nOut), 0);
}

TEST(QELAES, PayloadKeySettingReplacesBuiltInKey) {
  // Each value is either 64 hex digits in either case, or fails on its length or on a non-hex
  // character; the space stands where a digit belongs.
  struct Case {
    const char* psValue;
    QELAES_PROBLEM nProblem;
  } cases[] = {
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", QELAES_PROBLEM_OK},
      {"000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F", QELAES_PROBLEM_OK},
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1", QELAES_PROBLEM_KEYLENGTH},
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f0", QELAES_PROBLEM_KEYLENGTH},
      {"", QELAES_PROBLEM_KEYLENGTH},
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1g", QELAES_PROBLEM_KEYDIGIT},
      {" 00102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", QELAES_PROBLEM_KEYDIGIT},
  };
  const Bytes plain = FromHex("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.psValue);
    // Declared inside the loop, so its destructor restores the variable before the next row.
    PayloadKeySetting setting(c.psValue);
    QELAES_CONTROL o;
    const int nResult = QELAES_Init(&o);
    EXPECT_EQ(o.nProblem, c.nProblem);
    void* pOut = nullptr;
    uint32_t nOut = 0;
    if (c.nProblem == QELAES_PROBLEM_OK) {
      ASSERT_EQ(nResult, 1);
      ASSERT_EQ(o.encrypt(&o, plain.data(), 32, &pOut, &nOut), 1);
      Buffer out(static_cast<uint8_t*>(pOut));
      // The key bytes 00 to 1f and the first 16 plaintext bytes 00112233..ff are those of the
      // 256-bit block vector, so the first block matches it only if the setting became the key.
      EXPECT_EQ(ToHex(out.get(), 16), "8ea2b7ca516745bfeafc49904b496089");
      continue;
    }
    EXPECT_EQ(nResult, 0);
    // The problem text names the variable, which tells the user which setting to correct.
    EXPECT_NE(std::strstr(QELAES_ProblemText(o.nProblem), "KADUPAYLOADKEY"), nullptr);
    // A control whose Init failed never encrypts, so nothing leaves under a wrong key.
    EXPECT_EQ(o.encrypt(&o, plain.data(), 32, &pOut, &nOut), 0);
    // A refused call still writes null to the output.
    EXPECT_EQ(pOut, nullptr);
    EXPECT_EQ(o.decrypt(&o, plain.data(), 32, &pOut), 0);
    EXPECT_EQ(pOut, nullptr);
  }
}

TEST(QELAES, UnsetPayloadKeyMeansBuiltInKey) {
  PayloadKeySetting setting(nullptr);
  QELAES_CONTROL o;
  ASSERT_EQ(QELAES_Init(&o), 1);
  // The key material is kept as the hex text it was made from.
  EXPECT_STREQ(o.oKeyEncrypt.keyMaterial, kBuiltInKey);
  EXPECT_EQ(o.oKeyEncrypt.direction, AES_DIR_ENCRYPT);
  EXPECT_EQ(o.oKeyDecrypt.direction, AES_DIR_DECRYPT);
  EXPECT_EQ(o.oKeyEncrypt.keyLen, 256);
  // The payload cipher runs in ECB, so no IV takes part.
  EXPECT_EQ(o.oCypherInst.mode, AES_MODE_ECB);
}
