// One request out, one reply in.
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "QEL/QELTCPClient.h"
#include "QELTCPPayload.h"

namespace {

// Failure codes handed to QELTCPClient_AllocReply: the first when the reply could not be received
// or restored, the second when the request could not be sent.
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

// Builds the outgoing header from a copy of the caller's request, which is never written to.
// Compression and overhang start at zero so only the steps below can set them. The reply is
// flagged to come back compressed and encrypted.
void Prepare(QELTCPCLIENT_CONTROL* p, const QELTCP_REQUEST* pCaller, Outgoing& o) {
  o.oHead = *pCaller;
  o.oHead.var.compression = 0;
  o.oHead.overhang = 0;
  o.oHead.flags |= QELTCP_FLAG_COMPRESSREPLY | QELTCP_FLAG_AESREPLY;
  o.oHead.os = p->nOS;
  o.pBody = pCaller->var.address;
  // Shrink works on a copy of var, so a failed attempt leaves the header and the body pointing at
  // the caller's data.
  QELTCP_VAR oVar = o.oHead.var;
  if (oVar.length > QELTCP_COMPRESS_ABOVE && QELTCPClient_Shrink(&oVar)) {
    o.oDeflated.reset(oVar.address);
    o.oHead.var = oVar;
    o.pBody = oVar.address;
  }
  // bAESOK follows the version of the previous reply (see QELTCPClient_Send), so encryption is
  // tried only against a server that has shown it decrypts.
  if (!p->bAESOK) return;
  // Encryption runs on a trial copy; on failure o.oHead and o.pBody still describe the plain or
  // deflated body.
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
  // The wire length counts the encoded header, the body and the encryption padding. It is summed
  // in 64 bits and capped at INT32_MAX, so the 32-bit length field cannot wrap. Example: 100 body
  // bytes and 28 padding give QELTCP_REQUEST_WIRE + 128.
  const uint64_t nLength = uint64_t{QELTCP_REQUEST_WIRE} + r.var.length + r.overhang;
  if (nLength > INT32_MAX || (r.var.length != 0 && o.pBody == nullptr)) return false;
  r.length = static_cast<uint32_t>(nLength);
  uint8_t aWire[QELTCP_REQUEST_WIRE];
  QELTCP_EncodeRequest(&r, aWire);
  const int64_t nSent = QELTCP_SendAll(p->nSocket, aWire, sizeof(aWire), o.pBody, r.var.length + r.overhang);
  if (nSent < 0) return false;
  p->oStats.nSCount += static_cast<uint32_t>(nSent);
  // var.compression is zero unless Prepare's deflation set it, so only compressed requests add to
  // nSZCount.
  p->oStats.nSZCount += r.var.compression;
  return true;
}

bool ReceivePart(QELTCPCLIENT_CONTROL* p, void* pBuffer, int32_t nLength, QELTCP_PROGRESSPROC pProgress) {
  // Only a receive of exactly nLength counts as success; the bytes of a partial receive are still
  // added to nRCount.
  const int32_t n = QELTCP_Receive(p->nSocket, pBuffer, nLength, pProgress, p);
  if (n > 0) p->oStats.nRCount += static_cast<uint32_t>(n);
  return n == nLength;
}

bool ReceivePayload(QELTCPCLIENT_CONTROL* p, ReplyBlock& oReply, uint32_t nPayload) {
  // The payload goes directly behind the reply struct, where Restore finds it as r + 1. If realloc
  // fails, oReply still owns the original block.
  auto* r = static_cast<QELTCP_REPLY*>(std::realloc(oReply.get(), sizeof(QELTCP_REPLY) + nPayload));
  if (r == nullptr) return false;
  (void)oReply.release();
  oReply.reset(r);
  QELTCP_CALLSTATS& s = p->oCallStats;
  // Call statistics cover only this reply; the receive callback sees 0 before the payload and 2
  // after it.
  std::memset(&s, 0, sizeof(s));
  s.nLength = nPayload;
  s.tStart = time(nullptr);
  if (p->recievecallback) p->recievecallback(p, 0);
  const bool bAll = ReceivePart(p, r + 1, static_cast<int32_t>(nPayload), QELTCPClient_Send_Progress);
  s.tEnd = time(nullptr);
  if (p->recievecallback) p->recievecallback(p, 2);
  return bAll;
}

// The reply header, in one receive when it has come whole. A length word out
// of bounds fails as soon as it is in, without waiting for more bytes.
bool ReceiveHeader(QELTCPCLIENT_CONTROL* p, uint8_t (&aWire)[QELTCP_REPLY_WIRE], uint32_t* pnLength) {
  // bHadLength tells whether an earlier pass already had the length word, so the word is checked
  // exactly once. Example: receives of 2 then 5 bytes; the first leaves nHave at 2 and skips the
  // check, the second raises it to 7 and checks.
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
    // A length below QELTCP_REPLY_WIRE would make the payload size in ReceiveReply wrap around.
    if (*pnLength < QELTCP_REPLY_WIRE || *pnLength > INT32_MAX) return false;
  }
  return true;
}

// Header and payload, as they arrived; the header decoded.
bool ReceiveReply(QELTCPCLIENT_CONTROL* p, ReplyBlock& oReply) {
  uint8_t aWire[QELTCP_REPLY_WIRE];
  uint32_t nLength = 0;
  if (!ReceiveHeader(p, aWire, &nLength)) return false;
  const uint32_t nPayload = nLength - QELTCP_REPLY_WIRE;
  if (nPayload > 0 && !ReceivePayload(p, oReply, nPayload)) return false;
  // Decoding waits until after the payload because ReceivePayload may move the reply block.
  QELTCP_DecodeReply(aWire, oReply.get());
  return true;
}

// A payload that does not decrypt stays as it arrived.
void Decrypt(QELTCPCLIENT_CONTROL* p, QELTCP_REPLY* r) {
  const time_t tStart = time(nullptr);
  void* pPlain = nullptr;
  // decrypt gets the padded length var.length + overhang; only var.length bytes of the plaintext
  // replace the ciphertext.
  if (p->oAESControl.decrypt(&p->oAESControl, r + 1, r->var.length + r->overhang, &pPlain)) {
    std::memcpy(r + 1, pPlain, r->var.length);
    std::free(pPlain);
  }
  p->oCallStats.nDecryptTime = static_cast<uint32_t>(time(nullptr) - tStart);
}

// Decrypts and inflates the payload in place; false when it cannot be had.
bool Restore(QELTCPCLIENT_CONTROL* p, ReplyBlock& oReply) {
  QELTCP_REPLY* r = oReply.get();
  const uint32_t nPayload = r->length - QELTCP_REPLY_WIRE;
  // Only replies of version 4 or later with a nonempty body count as encrypted. The announced
  // sizes are checked against the bytes that arrived before the payload is read.
  const bool bEncrypted = r->version > 3 && r->var.length != 0;
  if (uint64_t{r->var.length} + (bEncrypted ? r->overhang : 0) > nPayload) return false;
  if (bEncrypted) Decrypt(p, r);
  r->var.address = r->var.length != 0 ? r + 1 : nullptr;
  if (r->var.compression == 0) return true;
  const time_t tStart = time(nullptr);
  // Expand returns a new block, which replaces the reply only on success; a failure leaves oReply
  // owning the received block.
  QELTCP_REPLY* pWide = QELTCPClient_Expand(r);
  if (pWide == nullptr) return false;
  (void)oReply.release();
  oReply.reset(pWide);
  p->oStats.nRZCount += pWide->var.compression;
  p->oCallStats.nDecompressTime = static_cast<uint32_t>(time(nullptr) - tStart);
  return true;
}

}  // namespace

QELTCP_REPLY* QELTCPClient_Send(QELTCPCLIENT_CONTROL* p, const QELTCP_REQUEST* pRequest) {
  // calloc gives a zeroed reply, so a reply without payload decodes into clean fields.
  ReplyBlock oReply(static_cast<QELTCP_REPLY*>(std::calloc(1, sizeof(QELTCP_REPLY))));
  if (!oReply) return nullptr;
  {
    Outgoing o{};
    Prepare(p, pRequest, o);
    if (!SendRequest(p, o)) return QELTCPClient_AllocReply(oReply.release(), kSendFailed);
  }
  if (!ReceiveReply(p, oReply)) return QELTCPClient_AllocReply(oReply.release(), kReceiveIncomplete);
  // Each reply decides whether the next request may be encrypted.
  p->bAESOK = oReply->version > 3 ? 1 : 0;
  if (!Restore(p, oReply)) return QELTCPClient_AllocReply(oReply.release(), kReceiveIncomplete);
  ++p->oStats.nQCount;
  p->oStats.tLastTime = time(nullptr);
  if (p->sendcallback) p->sendcallback(p, oReply.get());
  // The caller takes ownership of the restored reply.
  return oReply.release();
}
