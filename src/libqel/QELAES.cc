#include "QEL/QELAES.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "QEL/QELEnv.h"
#include "QEL/QELWipe.h"

namespace {

constexpr uint32_t CHUNK = 32;
constexpr int CHUNK_BITS = CHUNK * 8;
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

int QELAES_Encrypt(const QELAES_CONTROL* p, const void* pIn, uint32_t nLengthIn, void** ppOut,
                   uint32_t* pnLengthOut) {
  if (nLengthIn == 0 || nLengthIn > UINT32_MAX - (CHUNK - 1)) return 0;
  const uint32_t nPadded = (nLengthIn + CHUNK - 1) / CHUNK * CHUNK;
  auto* pOut = static_cast<uint8_t*>(std::malloc(nPadded));
  if (pOut == nullptr) return 0;
  const auto* pSource = static_cast<const uint8_t*>(pIn);
  for (uint32_t nAt = 0; nAt < nPadded; nAt += CHUNK) {
    // Only the last chunk may be short; it is zero-padded in a block of its own.
    uint8_t lastChunk[CHUNK] = {};
    const uint8_t* pChunk = pSource + nAt;
    if (nLengthIn - nAt < CHUNK) {
      std::memcpy(lastChunk, pChunk, nLengthIn - nAt);
      pChunk = lastChunk;
    }
    if (blockEncrypt(&p->oCypherInst, &p->oKeyEncrypt, pChunk, CHUNK_BITS, pOut + nAt) != CHUNK_BITS) {
      std::free(pOut);
      *ppOut = nullptr;
      *pnLengthOut = 0;
      return 0;
    }
  }
  *ppOut = pOut;
  *pnLengthOut = nPadded;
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
  const auto* pSource = static_cast<const uint8_t*>(pIn);
  for (uint32_t nAt = 0; nAt < nLengthIn; nAt += CHUNK) {
    if (blockDecrypt(&p->oCypherInst, &p->oKeyDecrypt, pSource + nAt, CHUNK_BITS, pOut + nAt) != CHUNK_BITS) {
      QELWipeFree(pOut);
      *ppOut = nullptr;
      return 0;
    }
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
