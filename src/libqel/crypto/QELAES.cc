#include "QEL/QELAES.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "QEL/QELEnv.h"
#include "QEL/QELWipe.h"

namespace {

constexpr uint32_t CHUNK = 32;
constexpr int KEY_BITS = 256;
constexpr size_t KEY_DIGITS = KEY_BITS / 4;

// The key of an installation that sets no KADUPAYLOADKEY. Changing it cuts
// every client built with the old value off from the server.
constexpr char sBuiltInKey[] = "02ecf90f0fdf8d78c5857fd049f7f1f642738e6dc2226ce7f0d40f7ddd212f02";
static_assert(sizeof sBuiltInKey == KEY_DIGITS + 1);

// The setting when present, else the built-in key. A malformed setting is
// refused, never replaced by the default: the peers would not understand
// each other and nothing would say why.
QELAES_PROBLEM PayloadKeyText(const char** ppsKey) {
  const char* psSetting = QELGetEnv("KADUPAYLOADKEY");
  if (psSetting == nullptr) {
    *ppsKey = sBuiltInKey;
    return QELAES_PROBLEM_OK;
  }
  const std::string_view key(psSetting);
  if (key.size() != KEY_DIGITS) return QELAES_PROBLEM_KEYLENGTH;
  if (key.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos) return QELAES_PROBLEM_KEYDIGIT;
  *ppsKey = psSetting;
  return QELAES_PROBLEM_OK;
}

// Both directions of the key and the ECB instance; 0 leaves the control
// unusable (its key lengths stay zero, which every block call refuses).
QELAES_PROBLEM SetUpCipher(QELAES_CONTROL* p) {
  const char* psKey = nullptr;
  if (const QELAES_PROBLEM nProblem = PayloadKeyText(&psKey); nProblem != QELAES_PROBLEM_OK) return nProblem;
  if (makeKey(&p->oKeyDecrypt, AES_DIR_DECRYPT, KEY_BITS, psKey) != AES_TRUE ||
      makeKey(&p->oKeyEncrypt, AES_DIR_ENCRYPT, KEY_BITS, psKey) != AES_TRUE ||
      cipherInit(&p->oCypherInst, AES_MODE_ECB, nullptr) != AES_TRUE) {
    std::memset(&p->oKeyDecrypt, 0, sizeof p->oKeyDecrypt);
    std::memset(&p->oKeyEncrypt, 0, sizeof p->oKeyEncrypt);
    return QELAES_PROBLEM_CIPHER;
  }
  return QELAES_PROBLEM_OK;
}

}  // namespace

int QELAES_Init(QELAES_CONTROL* p) {
  std::memset(p, 0, sizeof *p);
  p->encrypt = QELAES_Encrypt;
  p->decrypt = QELAES_Decrypt;
  p->nProblem = SetUpCipher(p);
  return p->nProblem == QELAES_PROBLEM_OK;
}

namespace {

// Each thread keeps one OpenSSL context per direction, keyed once and kept
// for as long as the key stays the same: a payload costs no key schedule.
struct ThreadCipher {
  EVP_CIPHER_CTX* pContext = nullptr;
  char sKey[sizeof(keyInstance::keyMaterial)] = {};
  ~ThreadCipher() {
    EVP_CIPHER_CTX_free(pContext);
    OPENSSL_cleanse(sKey, sizeof sKey);
  }
};

thread_local ThreadCipher tEncrypt, tDecrypt;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;  // the key text was checked when the control was set up
}

EVP_CIPHER_CTX* ContextFor(ThreadCipher& t, const keyInstance& key, int bEncrypt) {
  if (key.keyLen != KEY_BITS || key.Nr == 0) return nullptr;
  if (t.pContext != nullptr && std::memcmp(t.sKey, key.keyMaterial, sizeof t.sKey) == 0) return t.pContext;
  if (t.pContext == nullptr && (t.pContext = EVP_CIPHER_CTX_new()) == nullptr) return nullptr;
  uint8_t aKey[KEY_BITS / 8];
  for (size_t i = 0; i < sizeof aKey; ++i)
    aKey[i] = static_cast<uint8_t>(HexValue(key.keyMaterial[2 * i]) << 4 | HexValue(key.keyMaterial[2 * i + 1]));
  const bool bOK = EVP_CipherInit_ex(t.pContext, EVP_aes_256_ecb(), nullptr, aKey, nullptr, bEncrypt) == 1 &&
                   EVP_CIPHER_CTX_set_padding(t.pContext, 0) == 1;
  OPENSSL_cleanse(aKey, sizeof aKey);
  if (!bOK) {
    std::memset(t.sKey, 0, sizeof t.sKey);
    return nullptr;
  }
  std::memcpy(t.sKey, key.keyMaterial, sizeof t.sKey);
  return t.pContext;
}

bool Cipher(EVP_CIPHER_CTX* pContext, uint8_t* pData, uint32_t nLength) {
  int nOut = 0;
  return pContext != nullptr && EVP_CipherUpdate(pContext, pData, &nOut, pData, static_cast<int>(nLength)) == 1 &&
         nOut == static_cast<int>(nLength);
}

}  // namespace

int QELAES_EncryptInPlace(const QELAES_CONTROL* p, void* pData, uint32_t nLength, uint32_t* pnPadded) {
  if (nLength == 0 || nLength > INT32_MAX - CHUNK) return 0;
  const uint32_t nPadded = (nLength + CHUNK - 1) / CHUNK * CHUNK;
  auto* pBytes = static_cast<uint8_t*>(pData);
  std::memset(pBytes + nLength, 0, nPadded - nLength);
  if (!Cipher(ContextFor(tEncrypt, p->oKeyEncrypt, 1), pBytes, nPadded)) return 0;
  *pnPadded = nPadded;
  return 1;
}

int QELAES_DecryptInPlace(const QELAES_CONTROL* p, void* pData, uint32_t nLength) {
  if (nLength == 0 || nLength % CHUNK != 0 || nLength > INT32_MAX) return 0;
  return Cipher(ContextFor(tDecrypt, p->oKeyDecrypt, 0), static_cast<uint8_t*>(pData), nLength) ? 1 : 0;
}

int QELAES_Encrypt(const QELAES_CONTROL* p, const void* pIn, uint32_t nLengthIn, void** ppOut,
                   uint32_t* pnLengthOut) {
  if (nLengthIn == 0 || nLengthIn > UINT32_MAX - (CHUNK - 1)) return 0;
  const uint32_t nPadded = (nLengthIn + CHUNK - 1) / CHUNK * CHUNK;
  auto* pOut = static_cast<uint8_t*>(std::malloc(nPadded));
  if (pOut == nullptr) return 0;
  std::memcpy(pOut, pIn, nLengthIn);
  uint32_t nDone = 0;
  if (!QELAES_EncryptInPlace(p, pOut, nLengthIn, &nDone)) {
    QELWipeFree(pOut);
    *ppOut = nullptr;
    *pnLengthOut = 0;
    return 0;
  }
  *ppOut = pOut;
  *pnLengthOut = nDone;
  return 1;
}

int QELAES_Decrypt(const QELAES_CONTROL* p, const void* pIn, uint32_t nLengthIn, void** ppOut) {
  if (nLengthIn == 0) return 0;
  // A length the encryption cannot have produced means a damaged or forged
  // payload: decrypting what fits would hand zeros on as if they were data.
  if (nLengthIn % CHUNK != 0) {
    *ppOut = nullptr;
    return 0;
  }
  auto* pOut = static_cast<uint8_t*>(std::malloc(nLengthIn));
  if (pOut == nullptr) return 0;
  std::memcpy(pOut, pIn, nLengthIn);
  if (!QELAES_DecryptInPlace(p, pOut, nLengthIn)) {
    QELWipeFree(pOut);
    *ppOut = nullptr;
    return 0;
  }
  *ppOut = pOut;
  return 1;
}

const char* QELAES_ProblemText(int32_t nProblem) {
  switch (nProblem) {
    case QELAES_PROBLEM_OK: return "the payload cipher is ready";
    case QELAES_PROBLEM_KEYLENGTH: return "KADUPAYLOADKEY must be exactly 64 hexadecimal digits: its length is wrong";
    case QELAES_PROBLEM_KEYDIGIT:
      return "KADUPAYLOADKEY must be exactly 64 hexadecimal digits: it holds a character that is not one";
    case QELAES_PROBLEM_CIPHER: return "the payload cipher could not be set up";
    default: return "unknown payload cipher problem";
  }
}
