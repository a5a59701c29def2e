/*
 * Wraps zlib for payload bodies: Deflate compresses at level 9 into a buffer the size of the input
 * and reports 0 unless the result is smaller. Inflate maps zlib results to OK, out of memory or
 * corrupt.
 */
#include "QELTCPPayload.h"

#include <zlib.h>

uint32_t QELTCPPayload_Deflate(const void* pIn, uint32_t nIn, void* pOut) {
  uLongf nOut = nIn;
  const int rc = compress2(static_cast<Bytef*>(pOut), &nOut, static_cast<const Bytef*>(pIn), nIn, 9);
  if (rc != Z_OK || nOut >= nIn) return 0;
  return static_cast<uint32_t>(nOut);
}

QELTCPPAYLOAD_INFLATE QELTCPPayload_Inflate(const void* pIn, uint32_t nIn, void* pOut, uint64_t nOut,
                                            uint32_t* pnProduced) {
  uLongf nMade = nOut;
  const int rc = uncompress(static_cast<Bytef*>(pOut), &nMade, static_cast<const Bytef*>(pIn), nIn);
  *pnProduced = 0;
  if (rc == Z_MEM_ERROR) return QELTCPPAYLOAD_INFLATE_NOMEMORY;
  if (rc != Z_OK) return QELTCPPAYLOAD_INFLATE_CORRUPT;
  *pnProduced = static_cast<uint32_t>(nMade);
  return QELTCPPAYLOAD_INFLATE_OK;
}

// Example: 100 compressed bytes may claim at most 104124 saved, for 104224 in all.
bool QELTCPPayload_Plausible(uint32_t nLength, uint32_t nCompression) {
  return uint64_t{nLength} + nCompression <= uint64_t{nLength} * 1032 + 1024;
}
