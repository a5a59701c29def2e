// Payload records are little-endian on the wire and on disk.
// glibc's <endian.h> gives htole16/32/64 and le16/32/64toh as macros; the
// letoh names and bswap32 are the ones it lacks.
#pragma once

#include <endian.h>
#include <cstdint>

inline uint16_t letoh16(uint16_t n) { return le16toh(n); }
inline uint32_t letoh32(uint32_t n) { return le32toh(n); }
inline uint64_t letoh64(uint64_t n) { return le64toh(n); }
inline uint32_t bswap32(uint32_t n) { return __builtin_bswap32(n); }
