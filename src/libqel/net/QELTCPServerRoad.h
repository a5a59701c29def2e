// What one server connection keeps across its requests: the receive buffer,
// the room for an inflated request, one deflate and one inflate stream, the
// room for a compressed reply and a reply block. Made by the record's owner
// thread on first use and released with the connection
// (QELTCPServer_Release). Buffers that held a request are wiped between
// requests and when released.
#pragma once

#include <zlib.h>

#include <cstdint>

#include "QEL/QELTCP.h"

// Where a frame starts in the receive buffer: the 32-byte request record is
// decoded over its 28-byte header, so the payload stays right behind it.
inline constexpr uint32_t QELTCPROAD_FRAME_AT = sizeof(QELTCP_REQUEST) - QELTCP_REQUEST_WIRE;
// Buffers up to this size are kept for the next request; larger ones go.
inline constexpr uint32_t QELTCPROAD_KEEP = 256 * 1024;
inline constexpr int QELTCPROAD_INFLATE_BLOCKS = 4;

struct QELTCPSERVER_ROAD {
  uint8_t* pIn;       // frames from QELTCPROAD_FRAME_AT on
  uint32_t nInSize;   // bytes of pIn
  uint32_t nInHave;   // bytes received behind QELTCPROAD_FRAME_AT
  uint32_t nInFrame;  // bytes of those that belong to the request handed out; 0 = none

  uint8_t* pWide;  // an inflated request: its record, then its payload
  uint32_t nWideSize;
  uint32_t nWideUsed;

  z_stream oInflate;
  bool bInflate;
  void* aInflateBlocks[QELTCPROAD_INFLATE_BLOCKS];  // what inflate allocated; [0] is its state
  uint32_t aInflateSizes[QELTCPROAD_INFLATE_BLOCKS];

  z_stream oDeflate;
  bool bDeflate;
  uint8_t* pOut;  // a compressed reply, with room for the encryption padding
  uint32_t nOutSize;

  QELTCP_REPLY* pReply;  // the kept reply block
  uint64_t nReplySize;
};

// Grows *ppBuffer to at least nNeed bytes, keeping its first nKeep bytes and
// wiping the old block. False without memory (the old block stays).
bool QELTCPRoad_Grow(uint8_t** ppBuffer, uint32_t* pnSize, uint64_t nNeed, uint32_t nKeep);

// Inflates nIn bytes into pOut (nOut bytes) with the connection's stream;
// the stream's window is wiped afterwards. Results as QELTCPPayload_Inflate.
int QELTCPRoad_Inflate(QELTCPSERVER_ROAD* pRoad, const void* pIn, uint32_t nIn, void* pOut, uint64_t nOut,
                       uint32_t* pnProduced);

// zlib at QELTCPPayload_Level of nIn bytes into pOut (nIn bytes) with the
// connection's stream: the same bytes as compress2. Returns the compressed
// size when it is strictly smaller, else 0.
uint32_t QELTCPRoad_Deflate(QELTCPSERVER_ROAD* pRoad, const void* pIn, uint32_t nIn, void* pOut);

// Ends both streams and frees every buffer, wiped.
void QELTCPRoad_Free(QELTCPSERVER_ROAD* pRoad);
