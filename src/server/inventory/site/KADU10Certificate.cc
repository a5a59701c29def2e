/*
 * Handles row 40, which holds certificates. It supplies the row's key order, loads the 4-byte
 * integrity key from the setting, and provides the checksum primitives used to build a
 * certificate. Init loads the key, installs Compare on the row's table entry and only then opens
 * the row. Fold chains zlib CRC-32 over each item followed by the key. Seal writes both running
 * checksums into the header and folds the sealed header into checksum A.
 */
#include "inventory/site/KADU10Certificate.h"

#include <endian.h>
#include <syslog.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>

#include "QEL/QELEnv.h"
#include "db/KADU10DB.h"
#include "kadu10/KADUVolume.h"

namespace {

constexpr uint32_t kIDSize = 4;
// The first three 4-byte fields are IDs; the creation time's two words start here.
constexpr uint32_t kTimeOffset = 12;
constexpr uint32_t kOrderedSize = 20;  // three IDs and the creation time

uint32_t ReadU32(const uint8_t* p) {
  uint32_t n;
  memcpy(&n, p, sizeof(n));
  return le32toh(n);
}

// Reduces memcmp and strncmp results to -1, 0 or 1.
int Sign(int n) { return n < 0 ? -1 : (n > 0 ? 1 : 0); }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

int KADU10CertificateControl_Compare(DB*, const DBT* pA, const DBT* pB) {
  const auto* a = static_cast<const uint8_t*>(pA->data);
  const auto* b = static_cast<const uint8_t*>(pB->data);
  // For short keys this is a plain byte order with the shorter key first on a tie, and it never
  // reads past either size.
  if (pA->size < kOrderedSize || pB->size < kOrderedSize) {
    // No key of ours is this short; order it anyway, without reading past it.
    const uint32_t n = pA->size < pB->size ? pA->size : pB->size;
    if (int r = n == 0 ? 0 : memcmp(a, b, n); r != 0) return Sign(r);
    return pA->size < pB->size ? -1 : (pA->size > pB->size ? 1 : 0);
  }
  for (uint32_t nOffset = 0; nOffset < kTimeOffset; nOffset += kIDSize) {
    // strncmp stops at a NUL, so an ID padded with NULs sorts like its text, and the bytes after
    // the first NUL are ignored.
    const int r = strncmp(reinterpret_cast<const char*>(a + nOffset), reinterpret_cast<const char*>(b + nOffset), kIDSize);
    if (r != 0) return Sign(r);
  }
  for (uint32_t nOffset = kTimeOffset; nOffset < kOrderedSize; nOffset += 4) {
    // Times compare as numbers, not as bytes: 256 (bytes 00 01 00 00) sorts after 255 (bytes FF 00
    // 00 00).
    const uint32_t x = ReadU32(a + nOffset);
    const uint32_t y = ReadU32(b + nOffset);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

int KADU10CertificateKey_Parse(const char* psText, uint8_t* pKey) {
  // The text must be exactly 8 characters long, so a trailing newline or space makes it fail.
  if (psText == nullptr || strlen(psText) != 2 * KADU10CERTIFICATE_KEYSIZE) return 0;
  uint8_t aKey[KADU10CERTIFICATE_KEYSIZE];
  for (uint32_t i = 0; i < KADU10CERTIFICATE_KEYSIZE; ++i) {
    const int nHigh = HexDigit(psText[2 * i]);
    const int nLow = HexDigit(psText[2 * i + 1]);
    if (nHigh < 0 || nLow < 0) return 0;
    // Example: "0a1B2c3D" gives the bytes 0x0A 0x1B 0x2C 0x3D; either case is accepted.
    aKey[i] = static_cast<uint8_t>(nHigh << 4 | nLow);
  }
  // The key is built in aKey first, so pKey stays untouched when a digit is bad.
  memcpy(pKey, aKey, sizeof(aKey));
  return 1;
}

int KADU10CertificateKey_Load(uint8_t* pKey) {
  const char* psValue = QELGetEnv(KADU10CERTIFICATE_KEYNAME);
  // The default is used only when the setting is unset. A setting that is present but malformed
  // fails, so a mistyped key never quietly falls back to the default checksums.
  if (psValue == nullptr) return KADU10CertificateKey_Parse(KADU10CERTIFICATE_DEFAULTKEY, pKey);
  if (KADU10CertificateKey_Parse(psValue, pKey)) return 1;
  syslog(LOG_ERR, "%s must be 8 hexadecimal digits", KADU10CERTIFICATE_KEYNAME);
  return 0;
}

int KADU10CertificateControl_Init(KADU10CERTIFICATE_CONTROL* p, KADU10DB_CONTROL* pDB) {
  syslog(LOG_INFO, "Initiating Certificate Subsystem");
  memset(p, 0, sizeof(*p));
  // term is installed before the key check, so the block has a term even when Init returns 0.
  p->term = KADU10CertificateControl_Term;
  if (!KADU10CertificateKey_Load(p->aKey)) return 0;
  // The comparison goes into the row's table entry before open, because a B-tree order has to be
  // in place when the database opens.
  pDB->pTable[KADU10DB_ROW_CERTIFICATE].pBtCompare = KADU10CertificateControl_Compare;
  p->pCertificate = pDB->open(pDB, nullptr, KADU10DB_ROW_CERTIFICATE);
  return p->pCertificate != nullptr ? 1 : 0;
}

int KADU10CertificateControl_Term(KADU10CERTIFICATE_CONTROL* p) {
  syslog(LOG_INFO, "Terminating Certificate Subsystem");
  KADU10DBClose(p->pCertificate);
  p->pCertificate = nullptr;
  return 1;
}

uint32_t KADU10Certificate_Fold(uint32_t nCRC, const KADUCERTIFICATEITEM* pItem, const uint8_t* pKey) {
  // crc32 is seeded with the running value, so each item extends the same chain; the raw item
  // bytes are hashed exactly as stored.
  uLong n = crc32(nCRC, reinterpret_cast<const Bytef*>(pItem), sizeof(*pItem));
  n = crc32(n, pKey, KADU10CERTIFICATE_KEYSIZE);
  return static_cast<uint32_t>(n);
}

uint16_t KADU10Certificate_State(uint32_t nFlagsWord) {
  const uint32_t nFlags = le32toh(nFlagsWord);
  if ((nFlags & KADUVOLFLAGS_FAILEDAUDIT) == 0) return KADUCERTIFICATE_STATE_CLEAR;
  // Without the failed-audit flag the state is clear, whatever the confirmed flag says; with it,
  // the confirmed flag picks confirmed over failed.
  return (nFlags & KADUVOLFLAGS_CONFIRMED) != 0 ? KADUCERTIFICATE_STATE_CONFIRMED : KADUCERTIFICATE_STATE_FAILED;
}

void KADU10Certificate_Seal(KADUCERTIFICATE* pHeader, uint32_t nChecksumA, uint32_t nChecksumB, uint32_t nStored) {
  pHeader->stored = htole32(nStored);
  pHeader->checksumA = htole32(nChecksumA);
  pHeader->checksumB = htole32(nChecksumB);
  // The CRC is seeded with checksum A and covers the whole header, including the stored time and
  // both checksums just written. Its result then replaces checksum A.
  const uLong n = crc32(nChecksumA, reinterpret_cast<const Bytef*>(pHeader), sizeof(*pHeader));
  pHeader->checksumA = htole32(static_cast<uint32_t>(n));
}
