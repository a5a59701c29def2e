// The AES block cipher (FIPS-197) beneath the payload cipher: key set-up from
// hexadecimal text, a cipher instance with its mode, and whole-block
// encryption and decryption. Keys of 128, 192 and 256 bits. The block cipher
// itself is OpenSSL's, which keeps its own key schedule.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint8_t AES_DIR_ENCRYPT = 0;
constexpr uint8_t AES_DIR_DECRYPT = 1;

constexpr uint8_t AES_MODE_ECB = 1;
constexpr uint8_t AES_MODE_CBC = 2;
constexpr uint8_t AES_MODE_CFB1 = 3;

constexpr int AES_MAXNR = 14;
constexpr int AES_MAXKC = 256 / 32;
constexpr int AES_BLOCK_BYTES = 16;
constexpr int AES_BLOCK_BITS = 128;

// Results of the key and cipher interface.
constexpr int AES_TRUE = 1;
constexpr int AES_BAD_KEY_DIR = -1;
constexpr int AES_BAD_KEY_MAT = -2;
constexpr int AES_BAD_KEY_INSTANCE = -3;
constexpr int AES_BAD_CIPHER_MODE = -4;
constexpr int AES_BAD_CIPHER_STATE = -5;
constexpr int AES_BAD_CIPHER_INSTANCE = -7;

struct keyInstance {
  uint8_t direction;       // AES_DIR_ENCRYPT or AES_DIR_DECRYPT
  int32_t keyLen;          // bits: 128, 192 or 256
  char keyMaterial[65];    // the key as hexadecimal text, NUL-terminated
  int32_t Nr;              // rounds
  uint32_t rk[4 * (AES_MAXNR + 1)];  // unused (zero): OpenSSL schedules the key
  uint32_t ek[4 * (AES_MAXNR + 1)];  // unused (zero)
};
static_assert(sizeof(keyInstance) == 560);
static_assert(offsetof(keyInstance, keyMaterial) == 8);
static_assert(offsetof(keyInstance, rk) == 80);
static_assert(offsetof(keyInstance, ek) == 320);

struct cipherInstance {
  uint8_t mode;  // AES_MODE_*
  uint8_t IV[AES_BLOCK_BYTES];
};
static_assert(sizeof(cipherInstance) == 17);

// keyMaterial: keyLen / 4 hexadecimal digits (either case); may be NULL only
// to be refused.
int makeKey(keyInstance* key, uint8_t direction, int keyLen, const char* keyMaterial);
// IV: NULL for all zeros, else 32 hexadecimal digits.
int cipherInit(cipherInstance* cipher, uint8_t mode, const char* IV);
// inputLen in bits; only whole 16-byte blocks are processed, bits past the
// last whole block are left alone. Returns the bits processed. CBC and CFB1
// start every call from cipher->IV, which is never written: one instance may
// serve several threads.
int blockEncrypt(const cipherInstance* cipher, const keyInstance* key, const uint8_t* input, int inputLen,
                 uint8_t* output);
int blockDecrypt(const cipherInstance* cipher, const keyInstance* key, const uint8_t* input, int inputLen,
                 uint8_t* output);
