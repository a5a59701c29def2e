// One request out, one reply in.
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "QEL/QELTCPClient.h"
#include "QEL/QELWipe.h"
#include "QELTCPPayload.h"
#include "QELTCPServerRoad.h"

namespace {

constexpr uint8_t kReceiveIncomplete = 15;
constexpr uint8_t kSendFailed = 25;

using ReplyBlock = QELTCPBlock<QELTCP_REPLY>;

// The request as it goes out; the copies made for it free themselves.
struct Outgoing {
  QELTCP_REQUEST oHead;
  const void* pBody;
  QELTCPBlock<void> oDeflated;
  QELTCPBlock<void> oEncrypted;
};

void Prepare(QELTCPCLIENT_CONTROL* p, const QELTCP_REQUEST* pCaller, Outgoing& o) {
  o.oHead = *pCaller;
  o.oHead.var.compression = 0;
  o.oHead.overhang = 0;
  o.oHead.flags |= QELTCP_FLAG_COMPRESSREPLY | QELTCP_FLAG_AESREPLY;
  o.oHead.os = p->nOS;
  o.pBody = pCaller->var.address;
  QELTCP_VAR oVar = o.oHead.var;
  if (oVar.length > QELTCP_COMPRESS_ABOVE && QELTCPClient_Shrink(&oVar)) {
    o.oDeflated.reset(oVar.address);
    o.oHead.var = oVar;
    o.pBody = oVar.address;
  }
  if (!p->bAESOK) return;
  QELTCP_REQUEST oTry = o.oHead;
  oTry.var.address = const_cast<void*>(o.pBody);
  if (!QELTCPClient_Encrypt(p, &oTry)) return;  // sent plain
  (void)o.oDeflated.release();                  // freed by the encryption
  o.oEncrypted.reset(oTry.var.address);
  o.oHead = oTry;
  o.pBody = oTry.var.address;
}

bool SendRequest(QELTCPCLIENT_CONTROL* p, Outgoing& o) {
  QELTCP_REQUEST& r = o.oHead;
  const uint64_t nLength = uint64_t{QELTCP_REQUEST_WIRE} + r.var.length + r.overhang;
  if (nLength > INT32_MAX || (r.var.length != 0 && o.pBody == nullptr)) return false;
  r.length = static_cast<uint32_t>(nLength);
  uint8_t aWire[QELTCP_REQUEST_WIRE];
  QELTCP_EncodeRequest(&r, aWire);
  const int64_t nSent = QELTCP_SendAll(p->nSocket, aWire, sizeof(aWire), o.pBody, r.var.length + r.overhang);
  if (nSent < 0) return false;
  p->oStats.nSCount += static_cast<uint32_t>(nSent);
  p->oStats.nSZCount += r.var.compression;
  return true;
}

bool ReceivePart(QELTCPCLIENT_CONTROL* p, void* pBuffer, int32_t nLength, QELTCP_PROGRESSPROC pProgress) {
  const int32_t n = QELTCP_Receive(p->nSocket, pBuffer, nLength, pProgress, p);
  if (n > 0) p->oStats.nRCount += static_cast<uint32_t>(n);
  return n == nLength;
}

// nPayload bytes into pBuffer, with the transfer's statistics and hooks.
bool ReceivePayload(QELTCPCLIENT_CONTROL* p, void* pBuffer, uint32_t nPayload) {
  QELTCP_CALLSTATS& s = p->oCallStats;
  std::memset(&s, 0, sizeof(s));
  s.nLength = nPayload;
  s.tStart = time(nullptr);
  if (p->recievecallback) p->recievecallback(p, 0);
  const bool bAll = ReceivePart(p, pBuffer, static_cast<int32_t>(nPayload), QELTCPClient_Send_Progress);
  s.tEnd = time(nullptr);
  if (p->recievecallback) p->recievecallback(p, 2);
  return bAll;
}

// The reply header, in one receive when it has come whole. A length word out
// of bounds fails as soon as it is in, without waiting for more bytes.
bool ReceiveHeader(QELTCPCLIENT_CONTROL* p, uint8_t (&aWire)[QELTCP_REPLY_WIRE], uint32_t* pnLength) {
  uint32_t nHave = 0;
  while (nHave < QELTCP_REPLY_WIRE) {
    const ssize_t n = recv(p->nSocket, aWire + nHave, QELTCP_REPLY_WIRE - nHave, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    const bool bHadLength = nHave >= 4;
    nHave += static_cast<uint32_t>(n);
    p->oStats.nRCount += static_cast<uint32_t>(n);
    if (bHadLength || nHave < 4) continue;
    *pnLength = (uint32_t{aWire[0]} << 24) | (uint32_t{aWire[1]} << 16) | (uint32_t{aWire[2]} << 8) | aWire[3];
    if (*pnLength < QELTCP_REPLY_WIRE || *pnLength > INT32_MAX) return false;
  }
  return true;
}

// A reply that came whole says whether the next request may go encrypted,
// even when its payload then cannot be restored.
void Arrived(QELTCPCLIENT_CONTROL* p, const QELTCP_REPLY& r) { p->bAESOK = r.version > 3 ? 1 : 0; }

bool Encrypted(const QELTCP_REPLY& r) { return r.version > 3 && r.var.length != 0; }

// Whether the payload's announced lengths fit the bytes that came.
bool Fits(const QELTCP_REPLY& r, uint32_t nPayload) {
  return uint64_t{r.var.length} + (Encrypted(r) ? r.overhang : 0) <= nPayload;
}

// A payload that does not decrypt stays as it arrived.
void Decrypt(QELTCPCLIENT_CONTROL* p, const QELTCP_REPLY& r, void* pPayload) {
  const time_t tStart = time(nullptr);
  (void)QELAES_DecryptInPlace(&p->oAESControl, pPayload, r.var.length + r.overhang);
  p->oCallStats.nDecryptTime = static_cast<uint32_t>(time(nullptr) - tStart);
}

// A compressed payload arrives in the connection's kept room, is decrypted
// there and inflated with the connection's stream straight into the reply
// block handed out: one allocation per reply. The room is wiped afterwards.
QELTCP_REPLY* ReceiveCompressed(QELTCPCLIENT_CONTROL* p, const QELTCP_REPLY& oHead, uint32_t nPayload) {
  if (p->pRoad == nullptr) p->pRoad = static_cast<QELTCPSERVER_ROAD*>(std::calloc(1, sizeof(QELTCPSERVER_ROAD)));
  QELTCPSERVER_ROAD* o = p->pRoad;
  if (o == nullptr || !QELTCPRoad_Grow(&o->pIn, &o->nInSize, nPayload, 0)) return nullptr;
  QELTCP_REPLY* r = nullptr;
  const bool bAll = ReceivePayload(p, o->pIn, nPayload);
  if (bAll) Arrived(p, oHead);
  if (bAll && Fits(oHead, nPayload) && QELTCPPayload_Plausible(oHead.var.length, oHead.var.compression)) {
    if (Encrypted(oHead)) Decrypt(p, oHead, o->pIn);
    const time_t tStart = time(nullptr);
    const uint64_t nExpanded = uint64_t{oHead.var.length} + oHead.var.compression;
    r = static_cast<QELTCP_REPLY*>(std::malloc(sizeof(QELTCP_REPLY) + nExpanded));
    uint32_t nMade = 0;
    if (r != nullptr &&
        QELTCPRoad_Inflate(o, o->pIn, oHead.var.length, r + 1, nExpanded, &nMade) == QELTCPPAYLOAD_INFLATE_OK) {
      *r = oHead;
      r->var.length = nMade;
      r->var.address = r + 1;
      p->oStats.nRZCount += r->var.compression;
      p->oCallStats.nDecompressTime = static_cast<uint32_t>(time(nullptr) - tStart);
    } else {
      std::free(r);
      r = nullptr;
    }
  }
  explicit_bzero(o->pIn, nPayload);
  if (o->nInSize > QELTCPROAD_KEEP) {
    QELWipeFree(o->pIn);
    o->pIn = nullptr;
    o->nInSize = 0;
  }
  return r;
}

// Header and payload, decrypted and inflated; nullptr when the reply cannot
// be had whole.
QELTCP_REPLY* ReceiveReply(QELTCPCLIENT_CONTROL* p) {
  uint8_t aWire[QELTCP_REPLY_WIRE];
  uint32_t nLength = 0;
  if (!ReceiveHeader(p, aWire, &nLength)) return nullptr;
  QELTCP_REPLY oHead;
  QELTCP_DecodeReply(aWire, &oHead);
  const uint32_t nPayload = nLength - QELTCP_REPLY_WIRE;
  if (oHead.var.compression != 0 && nPayload > 0) return ReceiveCompressed(p, oHead, nPayload);
  ReplyBlock oReply(static_cast<QELTCP_REPLY*>(std::malloc(sizeof(QELTCP_REPLY) + nPayload)));
  if (!oReply) return nullptr;
  *oReply = oHead;
  if (nPayload > 0 && !ReceivePayload(p, oReply.get() + 1, nPayload)) return nullptr;
  Arrived(p, oHead);
  if (!Fits(oHead, nPayload) || oHead.var.compression != 0) return nullptr;
  if (Encrypted(oHead)) Decrypt(p, oHead, oReply.get() + 1);
  oReply->var.address = oHead.var.length != 0 ? oReply.get() + 1 : nullptr;
  return oReply.release();
}

}  // namespace

QELTCP_REPLY* QELTCPClient_Send(QELTCPCLIENT_CONTROL* p, const QELTCP_REQUEST* pRequest) {
  {
    Outgoing o{};
    Prepare(p, pRequest, o);
    if (!SendRequest(p, o)) return QELTCPClient_AllocReply(nullptr, kSendFailed);
  }
  ReplyBlock oReply(ReceiveReply(p));
  if (!oReply) return QELTCPClient_AllocReply(nullptr, kReceiveIncomplete);
  ++p->oStats.nQCount;
  p->oStats.tLastTime = time(nullptr);
  if (p->sendcallback) p->sendcallback(p, oReply.get());
  return oReply.release();
}
