/*
 * Gives each server connection reusable zlib streams and a buffer-growing helper. Allocations made
 * by the inflate stream go through InflateAlloc, which records up to QELTCPROAD_INFLATE_BLOCKS
 * blocks so that the non-state blocks can be zeroed after every request. The deflate stream uses
 * plain calloc and a wiping free. Inflate and Deflate each initialise their stream on first use
 * and reset it on later calls, and QELTCPRoad_Free ends only the streams that were initialised
 * before it frees the buffers.
 */
#include "QELTCPServerRoad.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "QEL/QELWipe.h"
#include "QELTCPPayload.h"

namespace {

// inflate's blocks are noted so that what it kept of a request can be wiped.
voidpf InflateAlloc(voidpf pOpaque, uInt nItems, uInt nSize) {
  auto* pRoad = static_cast<QELTCPSERVER_ROAD*>(pOpaque);
  void* p = std::calloc(nItems, nSize);
  if (p == nullptr) return nullptr;
  // Slots fill in order, so the first block, allocated by inflateInit, lands in slot 0; a block
  // that finds no empty slot is returned but not recorded.
  for (int i = 0; i < QELTCPROAD_INFLATE_BLOCKS; ++i)
    if (pRoad->aInflateBlocks[i] == nullptr) {
      pRoad->aInflateBlocks[i] = p;
      pRoad->aInflateSizes[i] = static_cast<uint32_t>(nItems * nSize);
      return p;
    }
  return p;  // not noted: wiped only when freed
}

void InflateFree(voidpf pOpaque, voidpf p) {
  auto* pRoad = static_cast<QELTCPSERVER_ROAD*>(pOpaque);
  // Clears every slot that holds p before the block is freed, so WipeInflateWindow never writes
  // into freed memory.
  for (int i = 0; i < QELTCPROAD_INFLATE_BLOCKS; ++i)
    if (pRoad->aInflateBlocks[i] == p) pRoad->aInflateBlocks[i] = nullptr;
  QELWipeFree(p);
}

voidpf DeflateAlloc(voidpf, uInt nItems, uInt nSize) { return std::calloc(nItems, nSize); }
void DeflateFree(voidpf, voidpf p) { QELWipeFree(p); }

// After a reset the stream no longer reads its window: every block but the
// state is wiped, so no request outlives its turn there.
void WipeInflateWindow(QELTCPSERVER_ROAD* pRoad) {
  // Starts at 1 because slot 0 is the state that the reset keeps, and zeroing it would break the
  // stream for the next request.
  for (int i = 1; i < QELTCPROAD_INFLATE_BLOCKS; ++i)
    if (pRoad->aInflateBlocks[i] != nullptr) explicit_bzero(pRoad->aInflateBlocks[i], pRoad->aInflateSizes[i]);
}

}  // namespace

bool QELTCPRoad_Grow(uint8_t** ppBuffer, uint32_t* pnSize, uint64_t nNeed, uint32_t nKeep) {
  // The new block is exactly nNeed bytes, with no rounding up. For example, a 4096-byte buffer
  // asked for 5000 bytes becomes a fresh 5000-byte block holding the first nKeep bytes. nKeep must
  // not exceed the old size.
  if (nNeed <= *pnSize) return true;
  if (nNeed > INT32_MAX) return false;
  const uint32_t nSize = static_cast<uint32_t>(nNeed);
  auto* p = static_cast<uint8_t*>(std::malloc(nSize));
  if (p == nullptr) return false;
  if (nKeep != 0 && *ppBuffer != nullptr) std::memcpy(p, *ppBuffer, nKeep);
  QELWipeFree(*ppBuffer);
  *ppBuffer = p;
  *pnSize = nSize;
  return true;
}

int QELTCPRoad_Inflate(QELTCPSERVER_ROAD* pRoad, const void* pIn, uint32_t nIn, void* pOut, uint64_t nOut,
                       uint32_t* pnProduced) {
  *pnProduced = 0;
  z_stream& o = pRoad->oInflate;
  if (!pRoad->bInflate) {
    std::memset(&o, 0, sizeof o);
    o.zalloc = InflateAlloc;
    o.zfree = InflateFree;
    o.opaque = pRoad;
    const int rc = inflateInit(&o);
    if (rc != Z_OK) return rc == Z_MEM_ERROR ? QELTCPPAYLOAD_INFLATE_NOMEMORY : QELTCPPAYLOAD_INFLATE_CORRUPT;
    pRoad->bInflate = true;
  } else if (inflateReset(&o) != Z_OK) {
    return QELTCPPAYLOAD_INFLATE_CORRUPT;
  }
  o.next_in = const_cast<Bytef*>(static_cast<const Bytef*>(pIn));
  o.avail_in = nIn;
  o.next_out = static_cast<Bytef*>(pOut);
  // avail_out is a uInt, so nOut is clamped; output past nOut makes the one-shot Z_FINISH call
  // return something other than Z_STREAM_END.
  o.avail_out = static_cast<uInt>(nOut < UINT_MAX ? nOut : UINT_MAX);
  const int rc = inflate(&o, Z_FINISH);
  // Read before the reset, which sets total_out back to zero.
  const uLong nMade = o.total_out;
  inflateReset(&o);
  WipeInflateWindow(pRoad);
  if (rc == Z_MEM_ERROR) return QELTCPPAYLOAD_INFLATE_NOMEMORY;
  // Short input or more output than announced: either way not what was sent.
  if (rc != Z_STREAM_END) return QELTCPPAYLOAD_INFLATE_CORRUPT;
  *pnProduced = static_cast<uint32_t>(nMade);
  return QELTCPPAYLOAD_INFLATE_OK;
}

uint32_t QELTCPRoad_Deflate(QELTCPSERVER_ROAD* pRoad, const void* pIn, uint32_t nIn, void* pOut) {
  z_stream& o = pRoad->oDeflate;
  if (!pRoad->bDeflate) {
    std::memset(&o, 0, sizeof o);
    o.zalloc = DeflateAlloc;
    o.zfree = DeflateFree;
    if (deflateInit(&o, QELTCPPayload_Level(nIn)) != Z_OK) return 0;
    pRoad->bDeflate = true;
  } else if (deflateReset(&o) != Z_OK || deflateParams(&o, QELTCPPayload_Level(nIn), Z_DEFAULT_STRATEGY) != Z_OK) {
    return 0;
  }
  o.next_in = const_cast<Bytef*>(static_cast<const Bytef*>(pIn));
  o.avail_in = nIn;
  o.next_out = static_cast<Bytef*>(pOut);
  // The output room equals the input size, so a result that is not smaller fills pOut without
  // reaching Z_STREAM_END.
  o.avail_out = nIn;
  const int rc = deflate(&o, Z_FINISH);
  if (rc != Z_STREAM_END || o.total_out >= nIn) return 0;
  return static_cast<uint32_t>(o.total_out);
}

void QELTCPRoad_Free(QELTCPSERVER_ROAD* pRoad) {
  // A null road is accepted and nothing is done.
  if (pRoad == nullptr) return;
  // inflateEnd returns the stream's blocks through InflateFree, so they are wiped as well.
  if (pRoad->bInflate) inflateEnd(&pRoad->oInflate);
  if (pRoad->bDeflate) deflateEnd(&pRoad->oDeflate);
  QELWipeFree(pRoad->pIn);
  QELWipeFree(pRoad->pWide);
  QELWipeFree(pRoad->pOut);
  QELWipeFree(pRoad->pReply);
  QELWipeFree(pRoad);
}
