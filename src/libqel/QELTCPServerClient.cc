// The connection record's road: receive one request, fill and send one reply.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "QEL/QELTCPServer.h"
#include "QEL/QELWipe.h"
#include "QELTCPPayload.h"

namespace {

// Any request may carry a secret: its blocks are wiped when freed.
using RequestBlock = std::unique_ptr<QELTCP_REQUEST, QELWipeFreer>;

// Fail, Refused and RefusedLength record why a request was dropped in c->nProblem and return the
// matching failure value, so a caller can fail in one statement.
QELTCP_REQUEST* Fail(QELTCPSERVER_CLIENT* c, QELTCPSERVER_CLIENT_FAIL nProblem) {
  c->nProblem = nProblem;
  return nullptr;
}

bool Refused(QELTCPSERVER_CLIENT* c, QELTCPSERVER_CLIENT_FAIL nProblem) {
  c->nProblem = nProblem;
  return false;
}

bool RefusedLength(QELTCPSERVER_CLIENT* c, uint32_t nLength) {
  c->nLength = nLength;
  return Refused(c, QELTCPSERVER_CLIENT_BADLENGTH);
}

// A short read: an error or the peer's hang-up.
QELTCP_REQUEST* FailRead(QELTCPSERVER_CLIENT* c, int32_t nRead) {
  // A negative count is a receive error and its errno is kept; zero or a short count is taken as
  // the peer hanging up.
  if (nRead < 0) {
    c->nError = errno;
    return Fail(c, QELTCPSERVER_CLIENT_RECVFAIL);
  }
  return Fail(c, QELTCPSERVER_CLIENT_HANGUP);
}

// The payload is received directly behind the request struct, in the same block.
uint8_t* PayloadOf(QELTCP_REQUEST* r) { return reinterpret_cast<uint8_t*>(r + 1); }

// Replaces a compressed payload by its inflation, within the receive limit.
bool Expand(QELTCPSERVER_CLIENT* c, RequestBlock& oBlock) {
  QELTCP_REQUEST* r = oBlock.get();
  // The inflated size is the compressed length plus the bytes compression saved, as CompressReply
  // and QELTCPServer_Shrink record them.
  const uint64_t nExpanded = uint64_t{r->var.length} + r->var.compression;
  // The 32 bytes of slack match the margin ReadLength allows over nMaxReceive; an inflation that
  // would pass it is refused with the request's wire length.
  if (nExpanded + 32 > c->pServer->nMaxReceive) return RefusedLength(c, r->length);
  RequestBlock oWide(static_cast<QELTCP_REQUEST*>(std::malloc(sizeof(QELTCP_REQUEST) + nExpanded)));
  if (!oWide) return Refused(c, QELTCPSERVER_CLIENT_NOMEMORY);
  *oWide = *r;
  uint32_t nMade = 0;
  const auto rc = QELTCPPayload_Inflate(PayloadOf(r), r->var.length, PayloadOf(oWide.get()), nExpanded, &nMade);
  if (rc != QELTCPPAYLOAD_INFLATE_OK)
    return Refused(
        c, rc == QELTCPPAYLOAD_INFLATE_NOMEMORY ? QELTCPSERVER_CLIENT_NOMEMORY : QELTCPSERVER_CLIENT_INFLATEFAIL);
  c->oStats.nRZCount += r->var.compression;
  oWide->var.length = nMade;
  oWide->var.compression = 0;
  // Moving oWide into oBlock frees and wipes the compressed block.
  oBlock = std::move(oWide);
  return true;
}

bool Decrypt(QELTCPSERVER_CLIENT* c, QELTCP_REQUEST* r, uint32_t nPadded) {
  void* pPlain = nullptr;
  if (!c->oAESControl.decrypt(&c->oAESControl, PayloadOf(r), nPadded, &pPlain))
    return Refused(c, QELTCPSERVER_CLIENT_DECRYPTFAIL);
  // Only var.length bytes of plaintext replace the ciphertext; the padding is not part of the
  // payload.
  std::memcpy(PayloadOf(r), pPlain, r->var.length);
  QELWipeFree(pPlain);
  return true;
}

// Restores the payload in place: decrypt, then inflate. The announced sizes
// must lie within what arrived.
bool Restore(QELTCPSERVER_CLIENT* c, RequestBlock& oBlock) {
  QELTCP_REQUEST* r = oBlock.get();
  // A request counts as encrypted only at version 3 or later, with the AES request flag and a
  // nonempty body.
  const bool bEncrypted = r->version >= 3 && (r->flags & QELTCP_FLAG_AESREQUEST) && r->var.length != 0;
  const uint64_t nAnnounced = uint64_t{r->var.length} + (bEncrypted ? r->overhang : 0);
  // nAnnounced is summed in 64 bits so a large overhang cannot wrap, and decrypting and inflating
  // then read only within the received payload. Example: wire length QELTCP_REQUEST_WIRE + 64,
  // var.length 40, overhang 24 gives 64, which fits.
  if (nAnnounced > r->length - QELTCP_REQUEST_WIRE) return RefusedLength(c, r->length);
  // Decrypting comes first because the client deflates its body before encrypting it.
  if (bEncrypted && !Decrypt(c, r, static_cast<uint32_t>(nAnnounced))) return false;
  if (r->var.compression != 0 && !Expand(c, oBlock)) return false;
  return true;
}

// Reads the length word and checks it before anything else is read.
bool ReadLength(QELTCPSERVER_CLIENT* c, uint8_t* pWire, uint32_t* pnLength) {
  // The length word is read alone so an oversized announcement is refused before any buffer is
  // sized from it.
  const int32_t n = QELTCP_Receive(c->nSocket, pWire, 4, nullptr, nullptr);
  if (n != 4) {
    FailRead(c, n);
    return false;
  }
  // Read by the idle pass in another thread.
  __atomic_store_n(&c->oStats.tLastTime, time(nullptr), __ATOMIC_RELAXED);
  // tStart is the base from which QELTCPServer_Send computes nProcessTime.
  c->tStart = clock();
  const uint32_t nLength =
      (uint32_t{pWire[0]} << 24) | (uint32_t{pWire[1]} << 16) | (uint32_t{pWire[2]} << 8) | pWire[3];
  // The lower bound keeps nPayload in QELTCPServer_Receive from wrapping; the upper bounds cap the
  // allocation and keep the length a positive int32.
  if (nLength < QELTCP_REQUEST_WIRE || uint64_t{nLength} > uint64_t{c->pServer->nMaxReceive} + 32 ||
      nLength > INT32_MAX)
    return RefusedLength(c, nLength);
  // nQCount counts each request whose length was accepted, whether or not the rest arrives.
  ++c->oStats.nQCount;
  *pnLength = nLength;
  return true;
}

}  // namespace

QELTCP_REQUEST* QELTCPServer_Receive(QELTCPSERVER_CLIENT* c) {
  // The problem and error fields describe only the latest request.
  c->nProblem = QELTCPSERVER_CLIENT_OK;
  c->nError = 0;
  uint8_t aWire[QELTCP_REQUEST_WIRE];
  uint32_t nLength = 0;
  if (!ReadLength(c, aWire, &nLength)) return nullptr;
  int32_t n = QELTCP_Receive(c->nSocket, aWire + 4, QELTCP_REQUEST_WIRE - 4, nullptr, nullptr);
  if (n != static_cast<int32_t>(QELTCP_REQUEST_WIRE - 4)) return FailRead(c, n);
  QELTCP_REQUEST oHead;
  QELTCP_DecodeRequest(aWire, &oHead);
  // The reply version is the server's own, not the one the request carried.
  c->nVersion = QELTCP_SERVER_VERSION;
  c->nLastFunction = oHead.function;
  // bAESReply later decides in EncryptReply whether the reply is encrypted.
  c->bAESReply = (oHead.flags & QELTCP_FLAG_AESREPLY) ? 1 : 0;

  const uint32_t nPayload = nLength - QELTCP_REQUEST_WIRE;
  RequestBlock oBlock(static_cast<QELTCP_REQUEST*>(std::malloc(sizeof(QELTCP_REQUEST) + nPayload)));
  if (!oBlock) return Fail(c, QELTCPSERVER_CLIENT_NOMEMORY);
  *oBlock = oHead;
  n = QELTCP_Receive(c->nSocket, PayloadOf(oBlock.get()), static_cast<int32_t>(nPayload), nullptr, nullptr);
  if (n != static_cast<int32_t>(nPayload)) return FailRead(c, n);
  // nRCount counts the whole wire length, header included.
  c->oStats.nRCount += nLength;
  if (!Restore(c, oBlock)) return nullptr;
  QELTCP_REQUEST* r = oBlock.release();
  // The caller owns the request and frees it with QELTCPServer_FreeRequest, which wipes it.
  r->var.address = r->var.length != 0 ? PayloadOf(r) : nullptr;
  return r;
}

namespace {

uint8_t* AreaOf(QELTCP_REPLY* r) { return reinterpret_cast<uint8_t*>(r + 1); }

// var.length from the items, never past the area the handler was given.
void SizeReply(QELTCP_REPLY* r, uint32_t nArea) {
  // Items of 10240 bytes or more are treated as one raw area whose var.length the handler set,
  // only clamped. Smaller items set var.length from the count, cut to what fits. Example:
  // itemlength 100, itemcount 50, area 4000 gives itemcount 40 and var.length 4000. An itemlength
  // of 0 gives a product of 0 and never reaches the division.
  if (r->itemlength >= 10240) {
    if (r->var.length > nArea) r->var.length = nArea;
    return;
  }
  if (uint64_t{r->itemlength} * r->itemcount > nArea) r->itemcount = nArea / r->itemlength;
  r->var.length = r->itemlength * r->itemcount;
}

// The payload as it goes out: compressed when allowed and smaller.
struct Outgoing {
  const uint8_t* pBody;
  // These own the copies pBody may point at and free them when o goes out of scope in
  // QELTCPServer_Send.
  QELTCPBlock<uint8_t> oDeflated;
  QELTCPBlock<void> oEncrypted;
};

void CompressReply(QELTCPSERVER_CLIENT* c, QELTCP_REPLY* r, Outgoing& o) {
  if (!c->bCompressReply || r->var.length <= QELTCP_COMPRESS_ABOVE) return;
  o.oDeflated.reset(static_cast<uint8_t*>(std::malloc(r->var.length)));
  if (!o.oDeflated) return;
  const uint32_t nSmaller = QELTCPPayload_Deflate(o.pBody, r->var.length, o.oDeflated.get());
  // Deflate returns 0 unless the output is smaller; the reply then goes out uncompressed.
  if (nSmaller == 0) return;
  // var.compression holds the bytes saved, so length + compression is the inflated size.
  r->var.compression = r->var.length - nSmaller;
  r->var.length = nSmaller;
  o.pBody = o.oDeflated.get();
}

// False when the client asked for encryption and it cannot be had.
bool EncryptReply(QELTCPSERVER_CLIENT* c, QELTCP_REPLY* r, Outgoing& o) {
  if (!c->bAESReply || r->var.length == 0) return true;
  void* pOut = nullptr;
  uint32_t nPadded = 0;
  if (!c->oAESControl.encrypt(&c->oAESControl, o.pBody, r->var.length, &pOut, &nPadded)) return false;
  o.oEncrypted.reset(pOut);
  // QELAES_Encrypt pads to a multiple of 32, so the overhang stays below 32 and fits its byte.
  r->overhang = static_cast<uint8_t>(nPadded - r->var.length);
  o.pBody = static_cast<const uint8_t*>(pOut);
  return true;
}

}  // namespace

int QELTCPServer_Send(QELTCPSERVER_CLIENT* c) {
  QELTCP_REPLY* r = QELTCPServer_GetReply(c);
  if (r == nullptr) {
    // No reply can be made: let the client see the end rather than wait.
    QELTCPServer_Shutdown(c, SHUT_RDWR);
    return 0;
  }
  // SizeReply runs first so a handler's item counts never announce more than the allocated area.
  SizeReply(r, c->nReplyArea);
  r->var.compression = 0;
  r->overhang = 0;
  // The body starts as the reply area itself; compression and encryption may swap in their own
  // copies.
  Outgoing o{AreaOf(r), nullptr, nullptr};
  CompressReply(c, r, o);
  if (!EncryptReply(c, r, o)) {
    // A plain payload would be taken for ciphertext: end the connection.
    QELTCPServer_ReleaseReply(c);
    QELTCPServer_Shutdown(c, SHUT_RDWR);
    return 0;
  }
  // The wire length covers the header, the body and the padding the receiver must read and
  // decrypt.
  r->length = QELTCP_REPLY_WIRE + r->var.length + r->overhang;
  r->version = static_cast<uint8_t>(c->nVersion);
  uint8_t aWire[QELTCP_REPLY_WIRE];
  QELTCP_EncodeReply(r, aWire);
  // The header and body go out through one call; nSent counts the bytes actually written.
  const int64_t nSent = QELTCP_SendAll(c->nSocket, aWire, sizeof(aWire), o.pBody, r->var.length + r->overhang);
  if (nSent > 0) c->oStats.nSCount += static_cast<uint32_t>(nSent);
  c->oStats.nSZCount += r->var.compression;
  // Processor time since ReadLength, in milliseconds: CLOCKS_PER_SEC / 1000 ticks per millisecond.
  c->nProcessTime = static_cast<uint32_t>((clock() - c->tStart) / (CLOCKS_PER_SEC / 1000));
  const bool bAll = nSent == int64_t{r->length};
  // The reply is freed whether or not the send succeeded; the next request starts without one.
  QELTCPServer_ReleaseReply(c);
  return bAll ? 1 : 0;
}

void QELTCPServer_FreeRequest(QELTCP_REQUEST* r) { QELWipeFree(r); }

int QELTCPServer_Close(QELTCPSERVER_CLIENT* c) {
  // Close and Shutdown both hold the server lock while reading and changing nSocket, and -1 marks
  // a closed socket for both.
  QELLockGuard oGuard(&c->pServer->oLock);
  if (c->nSocket == -1) return 1;
  const int nSocket = c->nSocket;
  c->nSocket = -1;
  // Linger is switched off, so close returns at once and the system finishes any pending send in
  // the background.
  const linger oLinger{0, 0};
  setsockopt(nSocket, SOL_SOCKET, SO_LINGER, &oLinger, sizeof(oLinger));
  return close(nSocket) == 0 ? 1 : 0;
}

int QELTCPServer_Shutdown(QELTCPSERVER_CLIENT* c, int nHow) {
  QELLockGuard oGuard(&c->pServer->oLock);
  // An already closed socket reports 0 rather than calling shutdown on -1.
  if (c->nSocket == -1) return 0;
  return shutdown(c->nSocket, nHow) == 0 ? 1 : 0;
}

QELTCP_REPLY* QELTCPServer_AllocReply(QELTCPSERVER_CLIENT* c, uint32_t nCount, uint32_t nSize) {
  // Any earlier reply is freed first, so a handler that allocates twice keeps only the last one.
  QELTCPServer_ReleaseReply(c);
  const uint64_t nArea = uint64_t{nCount} * nSize;
  // The cap leaves room for the header and the encryption padding within INT32_MAX, the bound the
  // client checks a reply's length against.
  if (nArea > INT32_MAX - QELTCP_REPLY_WIRE - QELTCP_AES_CHUNK) return nullptr;
  // Spare room behind the items for the encryption padding.
  auto* r = static_cast<QELTCP_REPLY*>(std::calloc(1, sizeof(QELTCP_REPLY) + nArea + QELTCP_AES_CHUNK));
  if (r == nullptr) return nullptr;
  r->itemcount = nCount;
  r->itemlength = nSize;
  r->var.length = static_cast<uint32_t>(nArea);
  r->var.address = nArea != 0 ? AreaOf(r) : nullptr;
  c->pReply = r;
  // nReplyArea is what SizeReply later clamps the handler's counts to.
  c->nReplyArea = static_cast<uint32_t>(nArea);
  return r;
}

void QELTCPServer_ReleaseReply(QELTCPSERVER_CLIENT* c) {
  std::free(c->pReply);
  c->pReply = nullptr;
  c->nReplyArea = 0;
}

QELTCP_REPLY* QELTCPServer_GetReply(QELTCPSERVER_CLIENT* c) {
  // A handler that never allocated gets an empty reply, so Send can still answer.
  if (c->pReply != nullptr) return c->pReply;
  return QELTCPServer_AllocReply(c, 0, 0);
}

int QELTCPServer_Shrink(QELTCP_VAR* pVar) {
  if (pVar->address == nullptr || pVar->length == 0) return 0;
  // Deflates into a scratch buffer the size of the input and copies back only a smaller result, so
  // the body shrinks in place and compression accumulates the bytes saved.
  QELTCPBlock<uint8_t> oDeflated(static_cast<uint8_t*>(std::malloc(pVar->length)));
  if (!oDeflated) return 0;
  const uint32_t nSmaller = QELTCPPayload_Deflate(pVar->address, pVar->length, oDeflated.get());
  if (nSmaller == 0) return 0;
  std::memcpy(pVar->address, oDeflated.get(), nSmaller);
  pVar->compression += pVar->length - nSmaller;
  pVar->length = nSmaller;
  return 1;
}
