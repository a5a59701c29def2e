/*
 * Packs request and reply headers into fixed big-endian byte layouts and unpacks them, independent
 * of the host's byte order. Encoding writes each field at a fixed offset and zeroes a trailing
 * four-byte word. Decoding clears the whole struct first, so fields without a wire slot, such as
 * the payload address, come out zero. Requests from version 2 on carry their 32-bit words
 * big-endian and older ones little-endian, while replies are always big-endian.
 */
#include "QEL/QELTCP.h"

#include <cstring>

namespace {

// Reads four bytes most significant first: bytes 12 34 56 78 give 0x12345678.
uint32_t GetBE(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// Reads the same four bytes least significant first, giving 0x78563412.
uint32_t GetLE(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

void PutBE(uint8_t* p, uint32_t n) {
  p[0] = static_cast<uint8_t>(n >> 24);
  p[1] = static_cast<uint8_t>(n >> 16);
  p[2] = static_cast<uint8_t>(n >> 8);
  p[3] = static_cast<uint8_t>(n);
}

}  // namespace

void QELTCP_EncodeRequest(const QELTCP_REQUEST* pRequest, uint8_t pWire[QELTCP_REQUEST_WIRE]) {
  PutBE(pWire + 0, pRequest->length);
  pWire[4] = pRequest->function;
  pWire[5] = pRequest->overhang;
  pWire[6] = pRequest->os;
  pWire[7] = pRequest->version;
  PutBE(pWire + 8, pRequest->flags);
  PutBE(pWire + 12, pRequest->optargs);
  PutBE(pWire + 16, pRequest->var.length);
  PutBE(pWire + 20, pRequest->var.compression);
  // Bytes 24 to 27 are written as zero.
  PutBE(pWire + 24, 0);
}

void QELTCP_DecodeRequest(const uint8_t pWire[QELTCP_REQUEST_WIRE], QELTCP_REQUEST* pRequest) {
  std::memset(pRequest, 0, sizeof(*pRequest));
  // The length word and the single-byte fields read the same for every version; only the words
  // from offset 8 on depend on it.
  pRequest->length = GetBE(pWire + 0);
  pRequest->function = pWire[4];
  pRequest->overhang = pWire[5];
  pRequest->os = pWire[6];
  pRequest->version = pWire[7];
  // Old clients sent these fields in their own (little-endian) order.
  auto get = pRequest->version >= 2 ? GetBE : GetLE;
  pRequest->flags = get(pWire + 8);
  pRequest->optargs = get(pWire + 12);
  pRequest->var.length = get(pWire + 16);
  pRequest->var.compression = get(pWire + 20);
}

void QELTCP_EncodeReply(const QELTCP_REPLY* pReply, uint8_t pWire[QELTCP_REPLY_WIRE]) {
  PutBE(pWire + 0, pReply->length);
  pWire[4] = pReply->rc;
  pWire[5] = pReply->feedback;
  pWire[6] = pReply->overhang;
  pWire[7] = pReply->version;
  PutBE(pWire + 8, pReply->processtime);
  PutBE(pWire + 12, pReply->itemlength);
  PutBE(pWire + 16, pReply->itemavailable);
  PutBE(pWire + 20, pReply->itemcount);
  PutBE(pWire + 24, pReply->itemexcluded);
  PutBE(pWire + 28, pReply->misc);
  PutBE(pWire + 32, pReply->var.length);
  PutBE(pWire + 36, pReply->var.compression);
  PutBE(pWire + 40, 0);
}

void QELTCP_DecodeReply(const uint8_t pWire[QELTCP_REPLY_WIRE], QELTCP_REPLY* pReply) {
  std::memset(pReply, 0, sizeof(*pReply));
  pReply->length = GetBE(pWire + 0);
  pReply->rc = pWire[4];
  pReply->feedback = pWire[5];
  pReply->overhang = pWire[6];
  pReply->version = pWire[7];
  pReply->processtime = GetBE(pWire + 8);
  pReply->itemlength = GetBE(pWire + 12);
  pReply->itemavailable = GetBE(pWire + 16);
  pReply->itemcount = GetBE(pWire + 20);
  pReply->itemexcluded = GetBE(pWire + 24);
  pReply->misc = GetBE(pWire + 28);
  pReply->var.length = GetBE(pWire + 32);
  pReply->var.compression = GetBE(pWire + 36);
}

// Gives the ratio of sent size to original size: length 300 with compression 700 saved gives 0.3.
// When both are zero it returns 0 instead of dividing by zero.
float QELTCP_GetCompression(const QELTCP_VAR* pVar) {
  const double nWhole = static_cast<double>(pVar->length) + pVar->compression;
  if (nWhole == 0) return 0;
  return static_cast<float>(pVar->length / nWhole);
}
