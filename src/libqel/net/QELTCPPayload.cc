/*
 * Compresses payloads with zlib's one-shot call, and inflates them through a stream whose memory
 * is zeroed when allocated and wiped when freed. A plausibility check bounds the announced sizes
 * before anything is allocated for them.
 */
#include "QELTCPPayload.h"

#include <zlib.h>

#include <climits>
#include <cstdlib>

#include "QEL/QELWipe.h"

namespace {

// zlib keeps a window of what it inflated, which may be a password.
voidpf WindowAlloc(voidpf, uInt nItems, uInt nSize) { return std::calloc(nItems, nSize); }
void WindowFree(voidpf, voidpf p) { QELWipeFree(p); }

}  // namespace

uint32_t QELTCPPayload_Deflate(const void* pIn, uint32_t nIn, void* pOut) {
  // Output room equals the input size, so compress2 returns Z_BUF_ERROR instead of producing a
  // result that would not shrink the payload.
  uLongf nOut = nIn;
  const int rc =
      compress2(static_cast<Bytef*>(pOut), &nOut, static_cast<const Bytef*>(pIn), nIn, QELTCPPayload_Level(nIn));
  if (rc != Z_OK || nOut >= nIn) return 0;
  return static_cast<uint32_t>(nOut);
}

QELTCPPAYLOAD_INFLATE QELTCPPayload_Inflate(const void* pIn, uint32_t nIn, void* pOut, uint64_t nOut,
                                            uint32_t* pnProduced) {
  *pnProduced = 0;
  z_stream o{};
  o.zalloc = WindowAlloc;
  o.zfree = WindowFree;
  o.next_in = const_cast<Bytef*>(static_cast<const Bytef*>(pIn));
  o.avail_in = nIn;
  o.next_out = static_cast<Bytef*>(pOut);
  o.avail_out = static_cast<uInt>(nOut < UINT_MAX ? nOut : UINT_MAX);
  int rc = inflateInit(&o);
  if (rc == Z_OK) {
    rc = inflate(&o, Z_FINISH);
    inflateEnd(&o);
  }
  if (rc == Z_MEM_ERROR) return QELTCPPAYLOAD_INFLATE_NOMEMORY;
  // Short input or more output than announced: either way not what was sent.
  if (rc != Z_STREAM_END) return QELTCPPAYLOAD_INFLATE_CORRUPT;
  *pnProduced = static_cast<uint32_t>(o.total_out);
  return QELTCPPAYLOAD_INFLATE_OK;
}

bool QELTCPPayload_Plausible(uint32_t nLength, uint32_t nCompression) {
  // For example, 100 deflated bytes may announce a total of at most 100 × 1032 + 1024 = 104,224
  // bytes, and zero bytes allow up to 1,024.
  return uint64_t{nLength} + nCompression <= uint64_t{nLength} * 1032 + 1024;
}
