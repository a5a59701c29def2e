/*
 * Implements AES block encryption behind keyInstance and cipherInstance, with ECB, CBC and one-bit
 * CFB modes. The S-boxes and the combined round tables Te and Td are computed at compile time from
 * GF(2^8) arithmetic. makeKey parses hexadecimal key text and expands it into round keys, forward
 * for encryption or in equivalent-inverse form for decryption. cipherInit sets the mode and an
 * optional hexadecimal IV. blockEncrypt and blockDecrypt then process whole blocks, and every call
 * starts again from the stored IV, so chaining does not carry from one call to the next.
 */
#include "QEL/QELAESBlock.h"

#include <array>
#include <bit>
#include <cstring>

namespace {

// --- GF(2^8) arithmetic and the tables derived from it at compile time ---

constexpr uint8_t XTime(uint8_t b) { return static_cast<uint8_t>((b << 1) ^ ((b & 0x80) ? 0x1b : 0)); }

// Shift-and-add multiplication: for each set bit of b, r gathers a times that power of two, and
// XTime doubles a at each step. For b = 3 the result is a ^ XTime(a).
constexpr uint8_t GMul(uint8_t a, uint8_t b) {
  uint8_t r = 0;
  for (; b; b >>= 1, a = XTime(a))
    if (b & 1) r ^= a;
  return r;
}

// Multiplicative inverse as a^254; 0 maps to 0.
constexpr uint8_t GInverse(uint8_t a) {
  // Every nonzero element has a^255 = 1, so 254 products give its inverse. The loop also runs for
  // 0, and the return replaces that result with 0.
  uint8_t r = 1;
  for (int i = 0; i < 254; ++i) r = GMul(r, a);
  return a ? r : 0;
}

constexpr uint8_t RotL8(uint8_t b, int n) { return static_cast<uint8_t>((b << n) | (b >> (8 - n))); }

constexpr std::array<uint8_t, 256> MakeSBox() {
  std::array<uint8_t, 256> s{};
  for (int x = 0; x < 256; ++x) {
    const uint8_t b = GInverse(static_cast<uint8_t>(x));
    // The affine step XORs the inverse with its rotations by 1 to 4 bits and a fixed constant.
    s[x] = static_cast<uint8_t>(b ^ RotL8(b, 1) ^ RotL8(b, 2) ^ RotL8(b, 3) ^ RotL8(b, 4) ^ 0x63);
  }
  return s;
}

constexpr std::array<uint8_t, 256> SBox = MakeSBox();

constexpr std::array<uint8_t, 256> MakeInvSBox() {
  std::array<uint8_t, 256> s{};
  // Reading the S-box backwards inverts it, which works only because SBox is a permutation of all
  // 256 byte values.
  for (int x = 0; x < 256; ++x) s[SBox[x]] = static_cast<uint8_t>(x);
  return s;
}

constexpr std::array<uint8_t, 256> InvSBox = MakeInvSBox();

constexpr uint32_t Word(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3) {
  return (uint32_t{b0} << 24) | (uint32_t{b1} << 16) | (uint32_t{b2} << 8) | b3;
}

// One round's SubBytes and MixColumns for a byte of row 0; the other rows are
// rotations of the same word.
constexpr std::array<uint32_t, 256> MakeTe() {
  std::array<uint32_t, 256> t{};
  for (int x = 0; x < 256; ++x) {
    const uint8_t s = SBox[x];
    // The word for a row-0 byte is (2s, s, s, 3s) with the top byte first. Rotating it right by 8,
    // 16 or 24 bits gives the words for rows 1 to 3, so one table serves all rows.
    t[x] = Word(GMul(s, 2), s, s, GMul(s, 3));
  }
  return t;
}

constexpr std::array<uint32_t, 256> MakeTd() {
  std::array<uint32_t, 256> t{};
  for (int x = 0; x < 256; ++x) {
    const uint8_t s = InvSBox[x];
    // Uses the inverse MixColumns factors 14, 9, 13 and 11 on InvSBox, so decryption rounds have
    // the same rotate-and-XOR shape as encryption rounds.
    t[x] = Word(GMul(s, 0x0e), GMul(s, 0x09), GMul(s, 0x0d), GMul(s, 0x0b));
  }
  return t;
}

constexpr std::array<uint32_t, 256> Te = MakeTe();
constexpr std::array<uint32_t, 256> Td = MakeTd();

static_assert(SBox[0x00] == 0x63 && SBox[0x53] == 0xed && InvSBox[0x63] == 0x00);

constexpr uint8_t Byte(uint32_t w, int n) { return static_cast<uint8_t>(w >> (24 - 8 * n)); }

uint32_t SubWord(uint32_t w) { return Word(SBox[Byte(w, 0)], SBox[Byte(w, 1)], SBox[Byte(w, 2)], SBox[Byte(w, 3)]); }

uint32_t InvMixColumn(uint32_t w) {
  const uint8_t a0 = Byte(w, 0), a1 = Byte(w, 1), a2 = Byte(w, 2), a3 = Byte(w, 3);
  return Word(GMul(a0, 14) ^ GMul(a1, 11) ^ GMul(a2, 13) ^ GMul(a3, 9),
              GMul(a0, 9) ^ GMul(a1, 14) ^ GMul(a2, 11) ^ GMul(a3, 13),
              GMul(a0, 13) ^ GMul(a1, 9) ^ GMul(a2, 14) ^ GMul(a3, 11),
              GMul(a0, 11) ^ GMul(a1, 13) ^ GMul(a2, 9) ^ GMul(a3, 14));
}

uint32_t LoadWord(const uint8_t* p) { return Word(p[0], p[1], p[2], p[3]); }

void StoreWord(uint8_t* p, uint32_t w) {
  for (int n = 0; n < 4; ++n) p[n] = Byte(w, n);
}

// Any other length gives 0, and every caller treats 0 as an unusable key.
int RoundsFor(int keyBits) {
  switch (keyBits) {
    case 128: return 10;
    case 192: return 12;
    case 256: return 14;
    default: return 0;
  }
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Exactly nBytes * 2 hexadecimal digits, then the end of the text.
bool HexToBytes(const char* ps, uint8_t* pOut, size_t nBytes) {
  for (size_t i = 0; i < nBytes; ++i) {
    const int hi = HexValue(ps[2 * i]);
    // When the high digit is bad, the low digit is never read, so a text that ends early stops at
    // its NUL.
    const int lo = hi < 0 ? -1 : HexValue(ps[2 * i + 1]);
    if (lo < 0) return false;
    pOut[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return ps[2 * nBytes] == '\0';
}

// --- Modes over whole blocks ---

void XorBlock(uint8_t* p, const uint8_t* q) {
  for (int i = 0; i < AES_BLOCK_BYTES; ++i) p[i] ^= q[i];
}

// One bit at a time: each bit of the block costs one block encryption.
void Cfb1Block(const keyInstance* key, uint8_t iv[16], const uint8_t* in, uint8_t* out, bool bDecrypt) {
  uint8_t block[AES_BLOCK_BYTES];
  for (int bit = 0; bit < AES_BLOCK_BITS; ++bit) {
    // The register is encrypted once for each bit, and only the top bit of the result is used: 128
    // encryptions per block.
    rijndaelEncrypt(key->ek, key->Nr, iv, block);
    const int nByte = bit / 8, nShift = 7 - bit % 8;
    const uint8_t inBit = (in[nByte] >> nShift) & 1;
    const uint8_t outBit = inBit ^ (block[0] >> 7);
    out[nByte] = static_cast<uint8_t>((out[nByte] & ~(1 << nShift)) | (outBit << nShift));
    // The register always takes in the ciphertext bit, which is the input when decrypting and the
    // output when encrypting, so both sides shift the same register.
    const uint8_t cipherBit = bDecrypt ? inBit : outBit;
    for (int i = 0; i < AES_BLOCK_BYTES - 1; ++i) iv[i] = static_cast<uint8_t>(iv[i] << 1 | iv[i + 1] >> 7);
    iv[AES_BLOCK_BYTES - 1] = static_cast<uint8_t>(iv[AES_BLOCK_BYTES - 1] << 1 | cipherBit);
  }
}

// A zeroed key has Nr 0 and is refused, and so is a key whose round count disagrees with its
// stated length.
bool KeyUsable(const keyInstance* key) { return key->Nr > 0 && key->Nr == RoundsFor(key->keyLen); }

}  // namespace

int rijndaelKeySetupEnc(uint32_t rk[], const uint8_t cipherKey[], int keyBits) {
  const int Nr = RoundsFor(keyBits);
  if (!Nr) return 0;
  // For 256 bits, Nk = 8 and Nr = 14, so the loop fills 4 * 15 = 60 words and rk must hold that
  // many.
  const int Nk = keyBits / 32;
  for (int i = 0; i < Nk; ++i) rk[i] = LoadWord(cipherKey + 4 * i);
  uint8_t rcon = 1;
  for (int i = Nk; i < 4 * (Nr + 1); ++i) {
    uint32_t temp = rk[i - 1];
    if (i % Nk == 0) {
      // Every Nk words, the previous word is rotated one byte, substituted and XORed with the
      // round constant, which then doubles in GF(2^8).
      temp = SubWord(std::rotl(temp, 8)) ^ (uint32_t{rcon} << 24);
      rcon = XTime(rcon);
    } else if (Nk > 6 && i % Nk == 4) {
      // Only 256-bit keys (Nk 8) reach this extra substitution halfway through each group.
      temp = SubWord(temp);
    }
    rk[i] = rk[i - Nk] ^ temp;
  }
  return Nr;
}

// Round keys of the equivalent inverse cipher: reversed round order, and
// InvMixColumns applied to every round key but the first and the last.
int rijndaelKeySetupDec(uint32_t rk[], const uint8_t cipherKey[], int keyBits) {
  // The forward schedule is built first, in a local array sized for the largest round count, and
  // then read backwards.
  uint32_t ek[4 * (AES_MAXNR + 1)];
  const int Nr = rijndaelKeySetupEnc(ek, cipherKey, keyBits);
  if (!Nr) return 0;
  for (int round = 0; round <= Nr; ++round)
    for (int c = 0; c < 4; ++c) {
      const uint32_t w = ek[4 * (Nr - round) + c];
      rk[4 * round + c] = (round == 0 || round == Nr) ? w : InvMixColumn(w);
    }
  return Nr;
}

void rijndaelEncrypt(const uint32_t rk[], int Nr, const uint8_t pt[16], uint8_t ct[16]) {
  // Round 0 loads the input as four big-endian column words and XORs them with the first round
  // key.
  uint32_t s0 = LoadWord(pt) ^ rk[0], s1 = LoadWord(pt + 4) ^ rk[1];
  uint32_t s2 = LoadWord(pt + 8) ^ rk[2], s3 = LoadWord(pt + 12) ^ rk[3];
  // Column c of a round takes row r from column c + r (ShiftRows).
  auto column = [](uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t k) {
    return Te[Byte(a, 0)] ^ std::rotr(Te[Byte(b, 1)], 8) ^ std::rotr(Te[Byte(c, 2)], 16) ^
           std::rotr(Te[Byte(d, 3)], 24) ^ k;
  };
  for (int round = 1; round < Nr; ++round) {
    const uint32_t* k = rk + 4 * round;
    const uint32_t t0 = column(s0, s1, s2, s3, k[0]), t1 = column(s1, s2, s3, s0, k[1]);
    const uint32_t t2 = column(s2, s3, s0, s1, k[2]), t3 = column(s3, s0, s1, s2, k[3]);
    s0 = t0, s1 = t1, s2 = t2, s3 = t3;
  }
  // The final round has no MixColumns, so it uses the plain S-box in place of Te.
  auto last = [](uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t k) {
    return Word(SBox[Byte(a, 0)], SBox[Byte(b, 1)], SBox[Byte(c, 2)], SBox[Byte(d, 3)]) ^ k;
  };
  const uint32_t* k = rk + 4 * Nr;
  StoreWord(ct, last(s0, s1, s2, s3, k[0]));
  StoreWord(ct + 4, last(s1, s2, s3, s0, k[1]));
  StoreWord(ct + 8, last(s2, s3, s0, s1, k[2]));
  StoreWord(ct + 12, last(s3, s0, s1, s2, k[3]));
}

void rijndaelDecrypt(const uint32_t rk[], int Nr, const uint8_t ct[16], uint8_t pt[16]) {
  uint32_t s0 = LoadWord(ct) ^ rk[0], s1 = LoadWord(ct + 4) ^ rk[1];
  uint32_t s2 = LoadWord(ct + 8) ^ rk[2], s3 = LoadWord(ct + 12) ^ rk[3];
  // Column c takes row r from column c - r (InvShiftRows).
  auto column = [](uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t k) {
    return Td[Byte(a, 0)] ^ std::rotr(Td[Byte(b, 1)], 8) ^ std::rotr(Td[Byte(c, 2)], 16) ^
           std::rotr(Td[Byte(d, 3)], 24) ^ k;
  };
  for (int round = 1; round < Nr; ++round) {
    const uint32_t* k = rk + 4 * round;
    const uint32_t t0 = column(s0, s3, s2, s1, k[0]), t1 = column(s1, s0, s3, s2, k[1]);
    const uint32_t t2 = column(s2, s1, s0, s3, k[2]), t3 = column(s3, s2, s1, s0, k[3]);
    s0 = t0, s1 = t1, s2 = t2, s3 = t3;
  }
  // As in encryption, the last round applies only the inverse S-box and the key that
  // rijndaelKeySetupDec placed at rk[4 * Nr].
  auto last = [](uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t k) {
    return Word(InvSBox[Byte(a, 0)], InvSBox[Byte(b, 1)], InvSBox[Byte(c, 2)], InvSBox[Byte(d, 3)]) ^ k;
  };
  const uint32_t* k = rk + 4 * Nr;
  StoreWord(pt, last(s0, s3, s2, s1, k[0]));
  StoreWord(pt + 4, last(s1, s0, s3, s2, k[1]));
  StoreWord(pt + 8, last(s2, s1, s0, s3, k[2]));
  StoreWord(pt + 12, last(s3, s2, s1, s0, k[3]));
}

int makeKey(keyInstance* key, uint8_t direction, int keyLen, const char* keyMaterial) {
  if (key == nullptr || keyMaterial == nullptr) return AES_BAD_KEY_INSTANCE;
  if (direction != AES_DIR_ENCRYPT && direction != AES_DIR_DECRYPT) return AES_BAD_KEY_DIR;
  if (!RoundsFor(keyLen)) return AES_BAD_KEY_MAT;
  uint8_t cipherKey[AES_MAXKC * 4];
  const size_t nBytes = static_cast<size_t>(keyLen) / 8;
  // Bounding strnlen at 2 * nBytes + 1 reads just enough to tell exactly 2 * nBytes digits from a
  // longer text: 64 digits pass for a 256-bit key, and 65 are enough to reject.
  if (strnlen(keyMaterial, 2 * nBytes + 1) != 2 * nBytes || !HexToBytes(keyMaterial, cipherKey, nBytes))
    return AES_BAD_KEY_MAT;
  // Clearing first leaves every byte of keyMaterial past the copied digits zero, since the copy
  // carries no NUL.
  std::memset(key, 0, sizeof *key);
  key->direction = direction;
  key->keyLen = keyLen;
  std::memcpy(key->keyMaterial, keyMaterial, 2 * nBytes);
  // ek always holds the forward schedule, and rk holds the schedule for the chosen direction; for
  // encryption it is a copy of ek.
  key->Nr = rijndaelKeySetupEnc(key->ek, cipherKey, keyLen);
  if (direction == AES_DIR_ENCRYPT)
    std::memcpy(key->rk, key->ek, sizeof key->rk);
  else
    rijndaelKeySetupDec(key->rk, cipherKey, keyLen);
  std::memset(cipherKey, 0, sizeof cipherKey);
  return AES_TRUE;
}

int cipherInit(cipherInstance* cipher, uint8_t mode, const char* IV) {
  if (mode < AES_MODE_ECB || mode > AES_MODE_CFB1) return AES_BAD_CIPHER_MODE;
  if (cipher == nullptr) return AES_BAD_CIPHER_INSTANCE;
  uint8_t iv[AES_BLOCK_BYTES] = {};
  // With a null IV the zeroed iv stays; an IV that is given must be exactly 2 * AES_BLOCK_BYTES
  // hex digits.
  if (IV != nullptr && (strnlen(IV, 2 * AES_BLOCK_BYTES + 1) != 2 * AES_BLOCK_BYTES || !HexToBytes(IV, iv, sizeof iv)))
    return AES_BAD_CIPHER_INSTANCE;
  cipher->mode = mode;
  std::memcpy(cipher->IV, iv, sizeof iv);
  return AES_TRUE;
}

int blockEncrypt(const cipherInstance* cipher, const keyInstance* key, const uint8_t* input, int inputLen,
                 uint8_t* output) {
  // Encryption needs a key made for AES_DIR_ENCRYPT in every mode, even CFB1, although
  // blockDecrypt accepts either key for that mode.
  if (cipher == nullptr || key == nullptr || key->direction != AES_DIR_ENCRYPT || !KeyUsable(key))
    return AES_BAD_CIPHER_STATE;
  if (input == nullptr || inputLen <= 0) return 0;
  // Only whole blocks are processed, and trailing bits are left out of the returned count: with
  // 128-bit blocks, inputLen 300 gives 2 blocks and returns 256.
  const int nBlocks = inputLen / AES_BLOCK_BITS;
  uint8_t iv[AES_BLOCK_BYTES];
  // Working on a copy keeps cipher const and restarts chaining from the stored IV on each call.
  std::memcpy(iv, cipher->IV, sizeof iv);
  switch (cipher->mode) {
    case AES_MODE_ECB:
      for (int i = 0; i < nBlocks; ++i) rijndaelEncrypt(key->rk, key->Nr, input + 16 * i, output + 16 * i);
      break;
    case AES_MODE_CBC:
      for (int i = 0; i < nBlocks; ++i) {
        XorBlock(iv, input + 16 * i);
        rijndaelEncrypt(key->rk, key->Nr, iv, output + 16 * i);
        std::memcpy(iv, output + 16 * i, sizeof iv);
      }
      break;
    case AES_MODE_CFB1:
      for (int i = 0; i < nBlocks; ++i) Cfb1Block(key, iv, input + 16 * i, output + 16 * i, false);
      break;
    default:
      return AES_BAD_CIPHER_STATE;
  }
  return nBlocks * AES_BLOCK_BITS;
}

// CFB1 runs the forward cipher in both directions, so it accepts either key.
int blockDecrypt(const cipherInstance* cipher, const keyInstance* key, const uint8_t* input, int inputLen,
                 uint8_t* output) {
  if (cipher == nullptr || key == nullptr || !KeyUsable(key) ||
      (cipher->mode != AES_MODE_CFB1 && key->direction != AES_DIR_DECRYPT))
    return AES_BAD_CIPHER_STATE;
  if (input == nullptr || inputLen <= 0) return 0;
  const int nBlocks = inputLen / AES_BLOCK_BITS;
  uint8_t iv[AES_BLOCK_BYTES];
  std::memcpy(iv, cipher->IV, sizeof iv);
  switch (cipher->mode) {
    case AES_MODE_ECB:
      for (int i = 0; i < nBlocks; ++i) rijndaelDecrypt(key->rk, key->Nr, input + 16 * i, output + 16 * i);
      break;
    case AES_MODE_CBC:
      for (int i = 0; i < nBlocks; ++i) {
        uint8_t block[AES_BLOCK_BYTES];
        std::memcpy(block, input + 16 * i, sizeof block);  // input and output may be one buffer
        rijndaelDecrypt(key->rk, key->Nr, block, output + 16 * i);
        XorBlock(output + 16 * i, iv);
        // The saved copy of this ciphertext block, not the output, chains into the next block.
        std::memcpy(iv, block, sizeof iv);
      }
      break;
    case AES_MODE_CFB1:
      for (int i = 0; i < nBlocks; ++i) Cfb1Block(key, iv, input + 16 * i, output + 16 * i, true);
      break;
    default:
      return AES_BAD_CIPHER_STATE;
  }
  return nBlocks * AES_BLOCK_BITS;
}
