// The request/reply frame shared by the protocol's server and client ends.
//
// A message is a fixed header (28 bytes for a request, 44 for a reply)
// followed by an optional payload. In memory each header ends in the payload
// descriptor QELTCP_VAR, whose pointer never travels: the headers are encoded
// and decoded field by field, and the four reserved wire bytes are zeros.
// Payload records are never touched by the transport (they are little-endian
// by their own layouts).
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

inline constexpr uint32_t QELTCP_REQUEST_WIRE = 28;  // request header on the wire
inline constexpr uint32_t QELTCP_REPLY_WIRE = 44;    // reply header on the wire

inline constexpr uint32_t QELTCP_FLAG_COMPRESSREPLY = 0x2000;  // client accepts a compressed reply
inline constexpr uint32_t QELTCP_FLAG_AESREPLY = 0x4000;       // client accepts an encrypted reply
inline constexpr uint32_t QELTCP_FLAG_AESREQUEST = 0x8000;     // this request's payload is encrypted

inline constexpr uint32_t QELTCP_COMPRESS_ABOVE = 64;  // payloads this size or smaller go as they are
inline constexpr uint32_t QELTCP_AES_CHUNK = 32;       // encrypted payloads are padded to this
inline constexpr uint8_t QELTCP_SERVER_VERSION = 4;    // the version every reply carries

// The payload descriptor that ends both in-memory headers.
struct QELTCP_VAR {
  uint32_t length;       // payload bytes as sent: after compression, before padding
  uint32_t compression;  // bytes compression saved; 0 = not compressed
  void* address;         // the payload; never sent
};
static_assert(sizeof(QELTCP_VAR) == 16);

struct QELTCP_REQUEST {
  uint32_t length;  // whole message: 28 + payload + pad bytes
  uint8_t function;
  uint8_t overhang;  // pad bytes that encryption appended (0..31)
  uint8_t os;
  uint8_t version;
  uint32_t flags;
  uint32_t optargs;
  QELTCP_VAR var;
};
static_assert(sizeof(QELTCP_REQUEST) == 32);
static_assert(offsetof(QELTCP_REQUEST, function) == 4);
static_assert(offsetof(QELTCP_REQUEST, version) == 7);
static_assert(offsetof(QELTCP_REQUEST, flags) == 8);
static_assert(offsetof(QELTCP_REQUEST, var) == 16);

struct QELTCP_REPLY {
  uint32_t length;  // whole message: 44 + payload + pad bytes
  uint8_t rc;
  uint8_t feedback;
  uint8_t overhang;
  uint8_t version;
  uint32_t processtime;
  uint32_t itemlength;
  uint32_t itemavailable;
  uint32_t itemcount;
  uint32_t itemexcluded;
  uint32_t misc;
  QELTCP_VAR var;
};
static_assert(sizeof(QELTCP_REPLY) == 48);
static_assert(offsetof(QELTCP_REPLY, rc) == 4);
static_assert(offsetof(QELTCP_REPLY, overhang) == 6);
static_assert(offsetof(QELTCP_REPLY, processtime) == 8);
static_assert(offsetof(QELTCP_REPLY, misc) == 28);
static_assert(offsetof(QELTCP_REPLY, var) == 32);

// Per-connection counters kept by both ends.
struct QELTCP_STATS {
  time_t tConnect;
  time_t tLastTime;
  uint32_t nQCount;   // requests (server) or replies (client) received
  uint32_t nSCount;   // bytes sent
  uint32_t nRCount;   // bytes received
  uint32_t nSZCount;  // bytes saved by compressing sent payloads
  uint32_t nRZCount;  // bytes saved by the compression of received payloads
};
static_assert(sizeof(QELTCP_STATS) == 40);

// Header coding. Requests of version 0 and 1 carry only `length` big-endian;
// their other 32-bit fields are read little-endian. Everything else is
// big-endian. Decoding leaves `var.address` NULL.
void QELTCP_EncodeRequest(const QELTCP_REQUEST* pRequest, uint8_t pWire[QELTCP_REQUEST_WIRE]);
void QELTCP_DecodeRequest(const uint8_t pWire[QELTCP_REQUEST_WIRE], QELTCP_REQUEST* pRequest);
void QELTCP_EncodeReply(const QELTCP_REPLY* pReply, uint8_t pWire[QELTCP_REPLY_WIRE]);
void QELTCP_DecodeReply(const uint8_t pWire[QELTCP_REPLY_WIRE], QELTCP_REPLY* pReply);

// length / (length + compression); 0 when both are 0.
float QELTCP_GetCompression(const QELTCP_VAR* pVar);

// Called after every chunk that QELTCP_Receive reads.
using QELTCP_PROGRESSPROC = void (*)(int32_t nChunk, void* pUser);

// Reads exactly nLength bytes (EINTR repeats). Returns nLength, the bytes
// read before the end of the stream, or -1 on a receive error. A length of
// 0 or a negative one is returned at once.
int32_t QELTCP_Receive(int nSocket, void* pBuffer, int32_t nLength, QELTCP_PROGRESSPROC pProgress, void* pUser);

// Sends head and body (either may be empty) with one gathered send call,
// repeated until every byte is out; never raises SIGPIPE. Returns the bytes
// sent, or -1 when a send failed.
int64_t QELTCP_SendAll(int nSocket, const void* pHead, size_t nHead, const void* pBody, size_t nBody);

// Reads one line a byte at a time (never past cBreak, so the stream stays in
// step). The delimiter, and a non-printable byte before it inside the buffer,
// become NUL. Returns 1 when cBreak came, 2 on an error or end of stream,
// 3 when nLength - 1 bytes came without it, 0 for a zero-length buffer.
int QELTCP_ReceiveUntil(int nSocket, char* pBuffer, size_t nLength, char cBreak);

// Standard Base64 with "=" padding into a new NUL-terminated text (free()).
// Returns its length, 0 for empty input (nothing allocated), -1 without memory.
int QELTCP_Encode_Base64(const void* pData, size_t nLength, char** ppCode);
