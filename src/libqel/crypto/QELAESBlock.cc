// The block-cipher interface over OpenSSL's EVP, which uses the processor's
// AES instructions where it has them and runs in constant time.
#include "QEL/QELAESBlock.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>

namespace {

// Rounds for each key size AES defines; 0 marks any other length as unsupported.
int RoundsFor(int keyBits) {
  switch (keyBits) {
    case 128: return 10;
    case 192: return 12;
    case 256: return 14;
    default: return 0;
  }
}

// -1 marks a character that is not a hexadecimal digit.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Exactly nBytes * 2 hexadecimal digits, then the end of the text.
bool HexToBytes(const char* ps, uint8_t* pOut, size_t nBytes) {
  // A bad high digit stops before its partner is read, so a text that ends early is never read
  // past its terminator.
  for (size_t i = 0; i < nBytes; ++i) {
    const int hi = HexValue(ps[2 * i]);
    const int lo = hi < 0 ? -1 : HexValue(ps[2 * i + 1]);
    if (lo < 0) return false;
    pOut[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  // Text beyond the expected digits makes the whole key or IV invalid.
  return ps[2 * nBytes] == '\0';
}

// Nr is set only by makeKey, so a zeroed or damaged key instance fails here.
bool KeyUsable(const keyInstance* key) { return key->Nr > 0 && key->Nr == RoundsFor(key->keyLen); }

const EVP_CIPHER* CipherFor(uint8_t mode, int keyLen) {
  // Any length other than 128 or 192 selects 256; callers have already checked the length through
  // KeyUsable or RoundsFor.
  const bool b128 = keyLen == 128, b192 = keyLen == 192;
  switch (mode) {
    case AES_MODE_ECB: return b128 ? EVP_aes_128_ecb() : b192 ? EVP_aes_192_ecb() : EVP_aes_256_ecb();
    case AES_MODE_CBC: return b128 ? EVP_aes_128_cbc() : b192 ? EVP_aes_192_cbc() : EVP_aes_256_cbc();
    case AES_MODE_CFB1: return b128 ? EVP_aes_128_cfb1() : b192 ? EVP_aes_192_cfb1() : EVP_aes_256_cfb1();
    default: return nullptr;
  }
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};

// Whole blocks of input through one fresh context; every call starts from
// cipher->IV, so one instance may serve several threads.
int Run(const cipherInstance* cipher, const keyInstance* key, const uint8_t* input, int inputLen, uint8_t* output,
        int bEncrypt) {
  // inputLen counts bits: only whole blocks are processed and a trailing partial block is left
  // alone. Example: with 128-bit blocks, 300 bits give 2 blocks and a result of 256.
  if (input == nullptr || inputLen <= 0) return 0;
  const int nBlocks = inputLen / AES_BLOCK_BITS;
  if (nBlocks == 0) return 0;
  const EVP_CIPHER* pCipher = CipherFor(cipher->mode, key->keyLen);
  if (pCipher == nullptr) return AES_BAD_CIPHER_STATE;
  // The decoded key lives only in this buffer and is wiped before returning, success or not.
  uint8_t aKey[AES_MAXKC * 4];
  if (!HexToBytes(key->keyMaterial, aKey, static_cast<size_t>(key->keyLen) / 8)) return AES_BAD_CIPHER_STATE;
  // A fresh context on every call keeps no state between calls, so concurrent callers cannot
  // disturb each other.
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  int nOut = 0;
  const bool bOK = ctx && EVP_CipherInit_ex(ctx.get(), pCipher, nullptr, aKey, cipher->IV, bEncrypt) == 1 &&
                   EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
                   EVP_CipherUpdate(ctx.get(), output, &nOut, input, nBlocks * AES_BLOCK_BYTES) == 1;
  OPENSSL_cleanse(aKey, sizeof aKey);
  // The result is in bits, like inputLen.
  if (!bOK || nOut != nBlocks * AES_BLOCK_BYTES) return AES_BAD_CIPHER_STATE;
  return nBlocks * AES_BLOCK_BITS;
}

}  // namespace

// The key text must be exactly keyLen / 4 hexadecimal digits, for example 64 for a 256-bit key. It
// is decoded only to check it and kept as text, and the decoded bytes are wiped.
int makeKey(keyInstance* key, uint8_t direction, int keyLen, const char* keyMaterial) {
  if (key == nullptr || keyMaterial == nullptr) return AES_BAD_KEY_INSTANCE;
  if (direction != AES_DIR_ENCRYPT && direction != AES_DIR_DECRYPT) return AES_BAD_KEY_DIR;
  if (!RoundsFor(keyLen)) return AES_BAD_KEY_MAT;
  uint8_t cipherKey[AES_MAXKC * 4];
  const size_t nBytes = static_cast<size_t>(keyLen) / 8;
  const bool bHex =
      strnlen(keyMaterial, 2 * nBytes + 1) == 2 * nBytes && HexToBytes(keyMaterial, cipherKey, nBytes);
  OPENSSL_cleanse(cipherKey, sizeof cipherKey);
  if (!bHex) return AES_BAD_KEY_MAT;
  // The instance is zeroed first so no earlier key material remains beyond the new digits.
  std::memset(key, 0, sizeof *key);
  key->direction = direction;
  key->keyLen = keyLen;
  std::memcpy(key->keyMaterial, keyMaterial, 2 * nBytes);
  // Nr is set last, so the instance becomes usable only once it is complete.
  key->Nr = RoundsFor(keyLen);
  return AES_TRUE;
}

int cipherInit(cipherInstance* cipher, uint8_t mode, const char* IV) {
  // Only the three modes CipherFor knows are accepted.
  if (mode < AES_MODE_ECB || mode > AES_MODE_CFB1) return AES_BAD_CIPHER_MODE;
  if (cipher == nullptr) return AES_BAD_CIPHER_INSTANCE;
  uint8_t iv[AES_BLOCK_BYTES] = {};
  // The IV is optional; when given it must be exactly 32 hexadecimal digits, and a null IV leaves
  // it all zero.
  if (IV != nullptr && (strnlen(IV, 2 * AES_BLOCK_BYTES + 1) != 2 * AES_BLOCK_BYTES || !HexToBytes(IV, iv, sizeof iv)))
    return AES_BAD_CIPHER_INSTANCE;
  cipher->mode = mode;
  std::memcpy(cipher->IV, iv, sizeof iv);
  return AES_TRUE;
}

int blockEncrypt(const cipherInstance* cipher, const keyInstance* key, const uint8_t* input, int inputLen,
                 uint8_t* output) {
  // Encryption requires a key made for the encrypt direction.
  if (cipher == nullptr || key == nullptr || key->direction != AES_DIR_ENCRYPT || !KeyUsable(key))
    return AES_BAD_CIPHER_STATE;
  return Run(cipher, key, input, inputLen, output, 1);
}

// CFB1 runs the forward cipher in both directions, so it accepts either key.
int blockDecrypt(const cipherInstance* cipher, const keyInstance* key, const uint8_t* input, int inputLen,
                 uint8_t* output) {
  if (cipher == nullptr || key == nullptr || !KeyUsable(key) ||
      (cipher->mode != AES_MODE_CFB1 && key->direction != AES_DIR_DECRYPT))
    return AES_BAD_CIPHER_STATE;
  return Run(cipher, key, input, inputLen, output, 0);
}
