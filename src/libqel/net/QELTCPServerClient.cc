// The connection record's road: receive one request, fill and send one reply.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "QEL/QELTCPServer.h"
#include "QEL/QELWipe.h"
#include "QELTCPPayload.h"
#include "QELTCPServerRoad.h"

namespace {

// The first receive of a request asks for this much: a small request comes
// whole in one call.
constexpr uint32_t kFirstRead = 4096;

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

int64_t Now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

QELTCPSERVER_ROAD* RoadOf(QELTCPSERVER_CLIENT* c) {
  if (c->pRoad == nullptr) c->pRoad = static_cast<QELTCPSERVER_ROAD*>(std::calloc(1, sizeof(QELTCPSERVER_ROAD)));
  return c->pRoad;
}

uint8_t* FrameOf(QELTCPSERVER_ROAD* o) { return o->pIn + QELTCPROAD_FRAME_AT; }
uint8_t* PayloadOf(QELTCP_REQUEST* r) { return reinterpret_cast<uint8_t*>(r + 1); }

// Wipes the request handed out and moves what arrived behind it (a request
// sent before this one's reply) to the front. Oversized buffers go.
void DropFrame(QELTCPSERVER_ROAD* o) {
  if (o->nWideUsed != 0) explicit_bzero(o->pWide, o->nWideUsed);
  o->nWideUsed = 0;
  if (o->nWideSize > QELTCPROAD_KEEP) {
    QELWipeFree(o->pWide);
    o->pWide = nullptr;
    o->nWideSize = 0;
  }
  if (o->nInFrame == 0) return;
  const uint32_t nRest = o->nInHave - o->nInFrame;
  uint8_t* pFrame = FrameOf(o);
  explicit_bzero(o->pIn, QELTCPROAD_FRAME_AT + o->nInFrame);
  if (nRest != 0) {
    std::memmove(pFrame, pFrame + o->nInFrame, nRest);
    explicit_bzero(pFrame + nRest, o->nInFrame);
  }
  o->nInHave = nRest;
  o->nInFrame = 0;
  if (o->nInSize > QELTCPROAD_KEEP && nRest <= kFirstRead) {
    uint8_t* pSmall = nullptr;
    uint32_t nSmall = 0;
    if (QELTCPRoad_Grow(&pSmall, &nSmall, QELTCPROAD_FRAME_AT + kFirstRead, 0)) {
      std::memcpy(pSmall + QELTCPROAD_FRAME_AT, pFrame, nRest);
      QELWipeFree(o->pIn);
      o->pIn = pSmall;
      o->nInSize = nSmall;
    }
  }
}

// One receive call of at most nRoom bytes behind what is there.
bool ReceiveSome(QELTCPSERVER_CLIENT* c, QELTCPSERVER_ROAD* o, uint32_t nRoom) {
  for (;;) {
    const ssize_t n = recv(c->nSocket, FrameOf(o) + o->nInHave, nRoom, 0);
    if (n > 0) {
      o->nInHave += static_cast<uint32_t>(n);
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      c->nError = errno;
      return Refused(c, QELTCPSERVER_CLIENT_RECVFAIL);
    }
    return Refused(c, QELTCPSERVER_CLIENT_HANGUP);
  }
}

// Reads until the length word is in and checks it before anything more is
// read.
bool ReadLength(QELTCPSERVER_CLIENT* c, QELTCPSERVER_ROAD* o, uint32_t* pnLength) {
  while (o->nInHave < 4)
    if (!ReceiveSome(c, o, o->nInSize - QELTCPROAD_FRAME_AT - o->nInHave)) return false;
  // Read by the idle pass in another thread.
  __atomic_store_n(&c->oStats.tLastTime, time(nullptr), __ATOMIC_RELAXED);
  c->tStart = Now();
  const uint8_t* p = FrameOf(o);
  const uint32_t nLength = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
  if (nLength < QELTCP_REQUEST_WIRE || uint64_t{nLength} > uint64_t{c->pServer->nMaxReceive} + 32 ||
      nLength > INT32_MAX - QELTCPROAD_FRAME_AT)
    return RefusedLength(c, nLength);
  // The request, byte and idle figures are read by other sessions' threads
  // (the list of connections): their owner changes them atomically.
  __atomic_fetch_add(&c->oStats.nQCount, 1u, __ATOMIC_RELAXED);
  *pnLength = nLength;
  return true;
}

// Receives the rest of the frame, never past its end.
bool ReadFrame(QELTCPSERVER_CLIENT* c, QELTCPSERVER_ROAD* o, uint32_t nLength) {
  if (!QELTCPRoad_Grow(&o->pIn, &o->nInSize, uint64_t{QELTCPROAD_FRAME_AT} + nLength,
                       QELTCPROAD_FRAME_AT + o->nInHave))
    return Refused(c, QELTCPSERVER_CLIENT_NOMEMORY);
  while (o->nInHave < nLength)
    if (!ReceiveSome(c, o, nLength - o->nInHave)) return false;
  return true;
}

// Replaces a compressed payload by its inflation, within the receive limit.
bool Expand(QELTCPSERVER_CLIENT* c, QELTCPSERVER_ROAD* o, QELTCP_REQUEST** ppRequest) {
  QELTCP_REQUEST* r = *ppRequest;
  const uint64_t nExpanded = uint64_t{r->var.length} + r->var.compression;
  if (nExpanded + 32 > c->pServer->nMaxReceive) return RefusedLength(c, r->length);
  if (!QELTCPRoad_Grow(&o->pWide, &o->nWideSize, sizeof(QELTCP_REQUEST) + nExpanded, 0))
    return Refused(c, QELTCPSERVER_CLIENT_NOMEMORY);
  auto* pWide = reinterpret_cast<QELTCP_REQUEST*>(o->pWide);
  *pWide = *r;
  o->nWideUsed = static_cast<uint32_t>(sizeof(QELTCP_REQUEST) + nExpanded);
  uint32_t nMade = 0;
  const int rc = QELTCPRoad_Inflate(o, PayloadOf(r), r->var.length, PayloadOf(pWide), nExpanded, &nMade);
  if (rc != QELTCPPAYLOAD_INFLATE_OK)
    return Refused(
        c, rc == QELTCPPAYLOAD_INFLATE_NOMEMORY ? QELTCPSERVER_CLIENT_NOMEMORY : QELTCPSERVER_CLIENT_INFLATEFAIL);
  c->oStats.nRZCount += r->var.compression;
  pWide->var.length = nMade;
  pWide->var.compression = 0;
  *ppRequest = pWide;
  return true;
}

// The library's own cipher works in place; an operation installed instead
// is called as the interface has it.
bool Decrypt(QELTCPSERVER_CLIENT* c, uint8_t* pData, uint32_t nPadded) {
  QELAES_CONTROL* pAES = &c->oAESControl;
  if (pAES->decrypt == QELAES_Decrypt) return QELAES_DecryptInPlace(pAES, pData, nPadded) != 0;
  void* pPlain = nullptr;
  if (!pAES->decrypt(pAES, pData, nPadded, &pPlain)) return false;
  std::memcpy(pData, pPlain, nPadded);
  QELWipeFree(pPlain);
  return true;
}

// Restores the payload: decrypt in place, then inflate. The announced sizes
// must lie within what arrived.
bool Restore(QELTCPSERVER_CLIENT* c, QELTCPSERVER_ROAD* o, QELTCP_REQUEST** ppRequest) {
  QELTCP_REQUEST* r = *ppRequest;
  const bool bEncrypted = r->version >= 3 && (r->flags & QELTCP_FLAG_AESREQUEST) && r->var.length != 0;
  const uint64_t nAnnounced = uint64_t{r->var.length} + (bEncrypted ? r->overhang : 0);
  if (nAnnounced > r->length - QELTCP_REQUEST_WIRE) return RefusedLength(c, r->length);
  if (bEncrypted && !Decrypt(c, PayloadOf(r), static_cast<uint32_t>(nAnnounced)))
    return Refused(c, QELTCPSERVER_CLIENT_DECRYPTFAIL);
  if (r->var.compression != 0 && !Expand(c, o, ppRequest)) return false;
  return true;
}

}  // namespace

QELTCP_REQUEST* QELTCPServer_Receive(QELTCPSERVER_CLIENT* c) {
  c->nProblem = QELTCPSERVER_CLIENT_OK;
  c->nError = 0;
  QELTCPSERVER_ROAD* o = RoadOf(c);
  if (o == nullptr) return Fail(c, QELTCPSERVER_CLIENT_NOMEMORY);
  DropFrame(o);  // a request its owner did not hand back
  if (!QELTCPRoad_Grow(&o->pIn, &o->nInSize, QELTCPROAD_FRAME_AT + kFirstRead, QELTCPROAD_FRAME_AT + o->nInHave))
    return Fail(c, QELTCPSERVER_CLIENT_NOMEMORY);
  uint32_t nLength = 0;
  if (!ReadLength(c, o, &nLength) || !ReadFrame(c, o, nLength)) return nullptr;
  QELTCP_REQUEST oHead;
  QELTCP_DecodeRequest(FrameOf(o), &oHead);
  c->nVersion = QELTCP_SERVER_VERSION;
  c->nLastFunction = oHead.function;
  c->bAESReply = (oHead.flags & QELTCP_FLAG_AESREPLY) ? 1 : 0;
  __atomic_fetch_add(&c->oStats.nRCount, nLength, __ATOMIC_RELAXED);
  // The record takes the place of the wire header, right before the payload.
  auto* r = reinterpret_cast<QELTCP_REQUEST*>(o->pIn);
  *r = oHead;
  o->nInFrame = nLength;
  if (!Restore(c, o, &r)) return nullptr;
  r->var.address = r->var.length != 0 ? PayloadOf(r) : nullptr;
  return r;
}

void QELTCPServer_FreeRequest(QELTCPSERVER_CLIENT* c, QELTCP_REQUEST*) {
  if (c->pRoad != nullptr) DropFrame(c->pRoad);
}

void QELTCPServer_Release(QELTCPSERVER_CLIENT* c) {
  QELTCPServer_ReleaseReply(c);
  QELTCPRoad_Free(c->pRoad);
  c->pRoad = nullptr;
}

namespace {

uint8_t* AreaOf(QELTCP_REPLY* r) { return reinterpret_cast<uint8_t*>(r + 1); }

// var.length from the items, never past the area the handler was given.
void SizeReply(QELTCP_REPLY* r, uint32_t nArea) {
  if (r->itemlength >= 10240) {
    if (r->var.length > nArea) r->var.length = nArea;
    return;
  }
  if (uint64_t{r->itemlength} * r->itemcount > nArea) r->itemcount = nArea / r->itemlength;
  r->var.length = r->itemlength * r->itemcount;
}

// The payload as it goes out: compressed with the connection's stream when
// allowed and smaller. Its buffer has room for the encryption padding.
uint8_t* CompressReply(QELTCPSERVER_CLIENT* c, QELTCP_REPLY* r, uint8_t* pBody) {
  if (!c->bCompressReply || r->var.length <= QELTCP_COMPRESS_ABOVE) return pBody;
  QELTCPSERVER_ROAD* o = RoadOf(c);
  if (o == nullptr || !QELTCPRoad_Grow(&o->pOut, &o->nOutSize, uint64_t{r->var.length} + QELTCP_AES_CHUNK, 0))
    return pBody;
  const uint32_t nSmaller = QELTCPRoad_Deflate(o, pBody, r->var.length, o->pOut);
  if (nSmaller == 0) return pBody;
  r->var.compression = r->var.length - nSmaller;
  r->var.length = nSmaller;
  return o->pOut;
}

// Encrypts the body where it lies (its buffer has room for the padding).
bool Encrypt(QELTCPSERVER_CLIENT* c, uint8_t* pBody, uint32_t nLength, uint32_t* pnPadded) {
  QELAES_CONTROL* pAES = &c->oAESControl;
  if (pAES->encrypt == QELAES_Encrypt) return QELAES_EncryptInPlace(pAES, pBody, nLength, pnPadded) != 0;
  void* pOut = nullptr;
  if (!pAES->encrypt(pAES, pBody, nLength, &pOut, pnPadded)) return false;
  const bool bFits = *pnPadded >= nLength && *pnPadded - nLength < QELTCP_AES_CHUNK;
  if (bFits) std::memcpy(pBody, pOut, *pnPadded);
  std::free(pOut);
  return bFits;
}

void TrimOut(QELTCPSERVER_ROAD* o) {
  if (o == nullptr || o->nOutSize <= QELTCPROAD_KEEP) return;
  QELWipeFree(o->pOut);
  o->pOut = nullptr;
  o->nOutSize = 0;
}

}  // namespace

int QELTCPServer_Send(QELTCPSERVER_CLIENT* c) {
  QELTCP_REPLY* r = QELTCPServer_GetReply(c);
  if (r == nullptr) {
    // No reply can be made: let the client see the end rather than wait.
    QELTCPServer_Shutdown(c, SHUT_RDWR);
    return 0;
  }
  SizeReply(r, c->nReplyArea);
  r->var.compression = 0;
  r->overhang = 0;
  uint8_t* pBody = CompressReply(c, r, AreaOf(r));
  if (c->bAESReply && r->var.length != 0) {
    uint32_t nPadded = 0;
    if (!Encrypt(c, pBody, r->var.length, &nPadded)) {
      // A plain payload would be taken for ciphertext: end the connection.
      QELTCPServer_ReleaseReply(c);
      QELTCPServer_Shutdown(c, SHUT_RDWR);
      return 0;
    }
    r->overhang = static_cast<uint8_t>(nPadded - r->var.length);
  }
  r->length = QELTCP_REPLY_WIRE + r->var.length + r->overhang;
  r->version = static_cast<uint8_t>(c->nVersion);
  uint8_t aWire[QELTCP_REPLY_WIRE];
  QELTCP_EncodeReply(r, aWire);
  const int64_t nSent = QELTCP_SendAll(c->nSocket, aWire, sizeof(aWire), pBody, r->var.length + r->overhang);
  if (nSent > 0) __atomic_fetch_add(&c->oStats.nSCount, static_cast<uint32_t>(nSent), __ATOMIC_RELAXED);
  c->oStats.nSZCount += r->var.compression;
  c->nProcessTime = static_cast<uint32_t>((Now() - c->tStart) / 1000000);
  const bool bAll = nSent == int64_t{r->length};
  QELTCPServer_ReleaseReply(c);
  TrimOut(c->pRoad);
  return bAll ? 1 : 0;
}

int QELTCPServer_Close(QELTCPSERVER_CLIENT* c) {
  QELLockGuard oGuard(&c->pServer->oLock);
  if (c->nSocket == -1) return 1;
  const int nSocket = c->nSocket;
  c->nSocket = -1;
  const linger oLinger{0, 0};
  setsockopt(nSocket, SOL_SOCKET, SO_LINGER, &oLinger, sizeof(oLinger));
  return close(nSocket) == 0 ? 1 : 0;
}

int QELTCPServer_Shutdown(QELTCPSERVER_CLIENT* c, int nHow) {
  QELLockGuard oGuard(&c->pServer->oLock);
  if (c->nSocket == -1) return 0;
  return shutdown(c->nSocket, nHow) == 0 ? 1 : 0;
}

QELTCP_REPLY* QELTCPServer_AllocReply(QELTCPSERVER_CLIENT* c, uint32_t nCount, uint32_t nSize) {
  QELTCPServer_ReleaseReply(c);
  const uint64_t nArea = uint64_t{nCount} * nSize;
  if (nArea > INT32_MAX - QELTCP_REPLY_WIRE - QELTCP_AES_CHUNK) return nullptr;
  // Spare room behind the items for the encryption padding.
  const uint64_t nBlock = sizeof(QELTCP_REPLY) + nArea + QELTCP_AES_CHUNK;
  QELTCPSERVER_ROAD* o = c->pRoad;
  QELTCP_REPLY* r = nullptr;
  if (o != nullptr && o->pReply != nullptr && o->nReplySize >= nBlock) {
    r = o->pReply;
    std::memset(r, 0, nBlock);
  } else {
    r = static_cast<QELTCP_REPLY*>(std::calloc(1, nBlock));
    if (r == nullptr) return nullptr;
    // Kept for the connection's next replies unless it is a large one.
    if (o != nullptr && nBlock <= QELTCPROAD_KEEP) {
      std::free(o->pReply);
      o->pReply = r;
      o->nReplySize = nBlock;
    }
  }
  r->itemcount = nCount;
  r->itemlength = nSize;
  r->var.length = static_cast<uint32_t>(nArea);
  r->var.address = nArea != 0 ? AreaOf(r) : nullptr;
  c->pReply = r;
  c->nReplyArea = static_cast<uint32_t>(nArea);
  return r;
}

void QELTCPServer_ReleaseReply(QELTCPSERVER_CLIENT* c) {
  if (c->pRoad == nullptr || c->pReply != c->pRoad->pReply) std::free(c->pReply);
  c->pReply = nullptr;
  c->nReplyArea = 0;
}

QELTCP_REPLY* QELTCPServer_GetReply(QELTCPSERVER_CLIENT* c) {
  if (c->pReply != nullptr) return c->pReply;
  return QELTCPServer_AllocReply(c, 0, 0);
}

int QELTCPServer_Shrink(QELTCP_VAR* pVar) {
  if (pVar->address == nullptr || pVar->length == 0) return 0;
  QELTCPBlock<uint8_t> oDeflated(static_cast<uint8_t*>(std::malloc(pVar->length)));
  if (!oDeflated) return 0;
  const uint32_t nSmaller = QELTCPPayload_Deflate(pVar->address, pVar->length, oDeflated.get());
  if (nSmaller == 0) return 0;
  std::memcpy(pVar->address, oDeflated.get(), nSmaller);
  pVar->compression += pVar->length - nSmaller;
  pVar->length = nSmaller;
  return 1;
}
