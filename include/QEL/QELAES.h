// QELAES_CONTROL: the protocol's payload cipher. AES-256 in electronic
// codebook mode under the installation's payload key, over 32-byte chunks.
//
// The key is the setting KADUPAYLOADKEY (64 hexadecimal digits) or, when that
// is unset, the key built into the library; every client and server of one
// installation must use the same. A malformed setting fails QELAES_Init.
//
// After QELAES_Init the control is only read, so one control may serve
// several threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "QEL/QELAESBlock.h"

struct QELAES_CONTROL;

// Why QELAES_Init failed (nProblem); QELAES_ProblemText gives the message.
enum QELAES_PROBLEM : int32_t {
  QELAES_PROBLEM_OK = 0,
  QELAES_PROBLEM_KEYLENGTH = 1,  // KADUPAYLOADKEY is not 64 characters long
  QELAES_PROBLEM_KEYDIGIT = 2,   // KADUPAYLOADKEY holds a character that is not a hexadecimal digit
  QELAES_PROBLEM_CIPHER = 3,     // the key or the cipher instance could not be set up
};

// Zeroed whole by QELAES_Init, so it stays trivially copyable.
struct QELAES_CONTROL {
  keyInstance oKeyEncrypt;
  keyInstance oKeyDecrypt;
  cipherInstance oCypherInst;
  int (*encrypt)(const QELAES_CONTROL* p, const void* pIn, uint32_t nLengthIn, void** ppOut, uint32_t* pnLengthOut);
  int (*decrypt)(const QELAES_CONTROL* p, const void* pIn, uint32_t nLengthIn, void** ppOut);
  int32_t nProblem;  // QELAES_PROBLEM of the last QELAES_Init
};
static_assert(std::is_trivially_copyable_v<QELAES_CONTROL>);

// Returns 1, or 0 with nProblem set. The operations are installed either way;
// on a control whose Init failed they always fail.
int QELAES_Init(QELAES_CONTROL* p);

// Pads nLengthIn with zeros to the next multiple of 32 (a multiple stays as it
// is) and encrypts it. Returns 1 with a malloc'd buffer in *ppOut (free() it)
// and the padded length in *pnLengthOut: the pad, padded length - nLengthIn,
// is the frame's overhang (0 to 31). Returns 0 with the outputs untouched for
// an empty input or no memory, and 0 with *ppOut NULL and *pnLengthOut 0 on a
// cipher failure.
int QELAES_Encrypt(const QELAES_CONTROL* p, const void* pIn, uint32_t nLengthIn, void** ppOut,
                   uint32_t* pnLengthOut);

// Decrypts nLengthIn bytes, which must be a whole number of 32-byte chunks.
// Returns 1 with a malloc'd buffer of nLengthIn bytes in *ppOut (free() it);
// the caller keeps its first var.length bytes. Returns 0 with *ppOut untouched
// for an empty input or no memory, and 0 with *ppOut NULL on a cipher failure
// or a length that is not a multiple of 32.
int QELAES_Decrypt(const QELAES_CONTROL* p, const void* pIn, uint32_t nLengthIn, void** ppOut);

// The same ciphers on a buffer of the caller's: EncryptInPlace pads pData
// (which holds nLength rounded up to 32 bytes) with zeros and encrypts it,
// *pnPadded getting the padded length; DecryptInPlace takes whole 32-byte
// chunks. Return 1, or 0 for an empty input, a bad length or a cipher
// failure. No allocation, no key schedule per call.
int QELAES_EncryptInPlace(const QELAES_CONTROL* p, void* pData, uint32_t nLength, uint32_t* pnPadded);
int QELAES_DecryptInPlace(const QELAES_CONTROL* p, void* pData, uint32_t nLength);

const char* QELAES_ProblemText(int32_t nProblem);
