// Payload steps shared by both ends of the protocol: compression (always
// before encryption on sending) and inflation (always after decryption).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>

struct QELTCPFree {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using QELTCPBlock = std::unique_ptr<T, QELTCPFree>;

// Payloads up to this size are deflated at zlib's best level, larger ones at
// its fastest: a large list then costs little more compressed than plain,
// and small payloads stay as small as ever. Peers inflate any level.
inline constexpr uint32_t QELTCPPAYLOAD_BEST_UPTO = 64 * 1024;
inline int QELTCPPayload_Level(uint32_t nIn) { return nIn <= QELTCPPAYLOAD_BEST_UPTO ? 9 : 1; }

// zlib at QELTCPPayload_Level of nIn bytes into pOut, which holds nIn bytes.
// Returns the compressed size when it is strictly smaller, else 0 (pOut is
// then junk).
uint32_t QELTCPPayload_Deflate(const void* pIn, uint32_t nIn, void* pOut);

enum QELTCPPAYLOAD_INFLATE {
  QELTCPPAYLOAD_INFLATE_OK = 0,
  QELTCPPAYLOAD_INFLATE_NOMEMORY = 1,
  QELTCPPAYLOAD_INFLATE_CORRUPT = 2,  // bad data, or more bytes than announced
};

// Inflates nIn bytes into pOut (nOut bytes); *pnProduced gets the bytes made.
QELTCPPAYLOAD_INFLATE QELTCPPayload_Inflate(const void* pIn, uint32_t nIn, void* pOut, uint64_t nOut,
                                            uint32_t* pnProduced);

// Whether nLength deflated bytes can expand to nLength + nCompression at all
// (deflate never exceeds about 1032:1); refuses absurd sizes before allocating.
bool QELTCPPayload_Plausible(uint32_t nLength, uint32_t nCompression);
