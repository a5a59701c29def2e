/*
 * Manages one client TCP connection and prepares the request and reply blocks sent over it. Init
 * wires the control's function pointers and sets up AES. Connect opens an IPv4 socket to the first
 * resolved address and resets the statistics, and Close frees the road and the socket. The payload
 * helpers keep a header and its payload in one malloc'd block, with the payload right after the
 * header. Shrink, Encrypt and Expand swap in deflated, padded-encrypted or inflated payloads and
 * record the size changes in compression and overhang.
 */
#include "QEL/QELTCPClient.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "QEL/QELOS.h"
#include "QELTCPPayload.h"
#include "QELTCPServerRoad.h"

namespace {

// The payload starts at the first byte past the reply header in the same block.
uint8_t* PayloadOf(QELTCP_REPLY* r) { return reinterpret_cast<uint8_t*>(r + 1); }

}  // namespace

int QELTCPClient_Init(QELTCPCLIENT_CONTROL* p) {
  std::memset(p, 0, sizeof(*p));
  p->term = QELTCPClient_Term;
  p->shutdown = QELTCPClient_Shutdown;
  p->close = QELTCPClient_Close;
  p->send = QELTCPClient_Send;
  p->connect = QELTCPClient_Connect;
  p->connectviaproxy = QELTCPClient_ConnectViaProxy;
  p->nOS = GetOSVersion();
  // Init returns the result of the AES set-up.
  return QELAES_Init(&p->oAESControl);
}

int QELTCPClient_Term(QELTCPCLIENT_CONTROL* p) { return QELTCPClient_Close(p); }

int QELTCPClient_Connect(QELTCPCLIENT_CONTROL* p, const char* psServer, const char* psPort) {
  // A socket number of 0 is not treated as open here.
  if (p->nSocket > 0) QELTCPClient_Close(p);
  p->nSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (p->nSocket < 0) {
    p->nSocket = -1;
    return 0;
  }
  // Closing resets the connection at once instead of lingering.
  const linger oLinger{1, 0};
  setsockopt(p->nSocket, SOL_SOCKET, SO_LINGER, &oLinger, sizeof(oLinger));
  addrinfo oHints{};
  oHints.ai_family = AF_INET;
  oHints.ai_socktype = SOCK_STREAM;
  oHints.ai_protocol = IPPROTO_TCP;
  addrinfo* pFound = nullptr;
  p->nGetAddressResult = getaddrinfo(psServer, psPort, &oHints, &pFound);
  // The resolver's code stays in nGetAddressResult for the caller.
  if (p->nGetAddressResult != 0) return 0;
  const int rc = connect(p->nSocket, pFound->ai_addr, pFound->ai_addrlen);
  if (rc == 0) {
    std::memset(&p->oStats, 0, sizeof(p->oStats));
    // Statistics restart only on a successful connect, with the connect time also recorded as the
    // last activity time.
    p->oStats.tConnect = p->oStats.tLastTime = time(nullptr);
    const auto* pAddr = reinterpret_cast<const sockaddr_in*>(pFound->ai_addr);
    if (inet_ntop(AF_INET, &pAddr->sin_addr, p->sIPAddress, sizeof(p->sIPAddress)) == nullptr)
      std::strcpy(p->sIPAddress, "0.0.0.0");
  }
  freeaddrinfo(pFound);
  return rc == 0 ? 1 : 0;
}

int QELTCPClient_Shutdown(QELTCPCLIENT_CONTROL* p) {
  if (p->nSocket <= 0) return 0;
  return shutdown(p->nSocket, SHUT_RDWR);
}

int QELTCPClient_Close(QELTCPCLIENT_CONTROL* p) {
  QELTCPRoad_Free(p->pRoad);
  p->pRoad = nullptr;
  // The road is freed first on every call. Sockets 0 and -1 count as none and give 0.
  if (p->nSocket == 0 || p->nSocket == -1) return 0;
  shutdown(p->nSocket, SHUT_RDWR);
  const int rc = close(p->nSocket);
  p->nSocket = -1;
  return rc;
}

void QELTCPClient_Send_Progress(int32_t nReceived, void* pUser) {
  auto* p = static_cast<QELTCPCLIENT_CONTROL*>(pUser);
  // Adds the bytes of this step and counts the call before telling the receive callback.
  p->oCallStats.nProgress += static_cast<uint32_t>(nReceived);
  ++p->oCallStats.nCalls;
  if (p->recievecallback) p->recievecallback(p, 1);
}

// Shrinks the block to a bare header, which drops any payload. If realloc fails, the old block is
// freed and null is returned.
QELTCP_REPLY* QELTCPClient_AllocReply(QELTCP_REPLY* pReply, uint8_t nRC) {
  auto* r = static_cast<QELTCP_REPLY*>(std::realloc(pReply, sizeof(QELTCP_REPLY)));
  if (r == nullptr) {
    std::free(pReply);
    return nullptr;
  }
  std::memset(r, 0, sizeof(*r));
  r->rc = nRC;
  return r;
}

QELTCP_REQUEST* QELTCPClient_AllocRequest(QELTCP_REQUEST* pRequest) {
  const size_t nPayload = size_t{pRequest->var.length} + pRequest->overhang;
  // With no payload the given request is returned as is, not copied. Otherwise the copy holds
  // length plus overhang bytes right after the header.
  if (pRequest->var.length == 0 || pRequest->var.address == nullptr) return pRequest;
  auto* r = static_cast<QELTCP_REQUEST*>(std::malloc(sizeof(QELTCP_REQUEST) + nPayload));
  if (r == nullptr) return nullptr;
  *r = *pRequest;
  r->var.address = r + 1;
  std::memcpy(r->var.address, pRequest->var.address, nPayload);
  return r;
}

int QELTCPClient_Shrink(QELTCP_VAR* pVar) {
  if (pVar->address == nullptr || pVar->length == 0) return 0;
  QELTCPBlock<uint8_t> oDeflated(static_cast<uint8_t*>(std::malloc(pVar->length)));
  if (!oDeflated) return 0;
  const uint32_t nSmaller = QELTCPPayload_Deflate(pVar->address, pVar->length, oDeflated.get());
  if (nSmaller == 0) return 0;
  // Compression holds the bytes saved: 1000 deflated to 400 gives length 400 and compression 600.
  // The old address is not freed here.
  pVar->compression = pVar->length - nSmaller;
  pVar->length = nSmaller;
  pVar->address = oDeflated.release();
  return 1;
}

QELTCP_REPLY* QELTCPClient_Expand(QELTCP_REPLY* pReply) {
  // Length plus compression is the size before deflation, and it is checked before it sizes the
  // allocation.
  if (!QELTCPPayload_Plausible(pReply->var.length, pReply->var.compression)) return nullptr;
  const uint64_t nExpanded = uint64_t{pReply->var.length} + pReply->var.compression;
  auto* r = static_cast<QELTCP_REPLY*>(std::malloc(sizeof(QELTCP_REPLY) + nExpanded));
  if (r == nullptr) return nullptr;
  *r = *pReply;
  uint32_t nMade = 0;
  // Inflates from the old block's payload into the new one. On failure the new block is freed and
  // the old reply is left to the caller.
  if (QELTCPPayload_Inflate(PayloadOf(pReply), pReply->var.length, PayloadOf(r), nExpanded, &nMade) !=
      QELTCPPAYLOAD_INFLATE_OK) {
    std::free(r);
    return nullptr;
  }
  r->var.length = nMade;
  r->var.address = PayloadOf(r);
  std::free(pReply);
  return r;
}

int QELTCPClient_Encrypt(QELTCPCLIENT_CONTROL* p, QELTCP_REQUEST* pRequest) {
  if (pRequest->var.length == 0 || pRequest->var.address == nullptr) return 0;
  void* pOut = nullptr;
  uint32_t nPadded = 0;
  if (!p->oAESControl.encrypt(&p->oAESControl, pRequest->var.address, pRequest->var.length, &pOut, &nPadded)) return 0;
  // A nonzero compression marks an address that Shrink allocated, which the encrypted copy
  // replaces.
  if (pRequest->var.compression != 0) std::free(pRequest->var.address);
  pRequest->var.address = pOut;
  // Overhang counts the padding bytes: 100 bytes padded to 112 give 12.
  pRequest->overhang = static_cast<uint8_t>(nPadded - pRequest->var.length);
  pRequest->flags |= QELTCP_FLAG_AESREQUEST;
  return 1;
}
