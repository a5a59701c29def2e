// The certificate header and item, byte for byte as the certificate
// database stores them and replies carry them. Little-endian; char fields
// NUL-padded and not terminated when full.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "kadu10/KADUIdentity.h"

inline constexpr uint32_t KADUCERTIFICATE_STATE_CLEAR = 0;      // failed-audit clear
inline constexpr uint32_t KADUCERTIFICATE_STATE_FAILED = 1;     // failed-audit set, not confirmed
inline constexpr uint32_t KADUCERTIFICATE_STATE_CONFIRMED = 2;  // failed-audit and confirmed set

// The key of the certificate database: who, where and when, with the counts
// and the two checksums over the items.
struct KADUCERTIFICATE {
  char customerID[4];
  char mediaID[4];
  char repositoryID[4];
  uint32_t seconds;  // creation time
  uint32_t microseconds;
  KADUUPDATEID update;  // the creating session
  char description[40];
  uint32_t reserved96;
  uint32_t count;   // items
  uint32_t count1;  // items in state 1
  uint32_t count2;  // items in state 2
  uint32_t stored;  // seconds: when the certificate was stored
  uint32_t checksumA;
  uint32_t checksumB;
  uint8_t reserved124[252];
};
static_assert(sizeof(KADUCERTIFICATE) == 376);
static_assert(offsetof(KADUCERTIFICATE, mediaID) == 4);
static_assert(offsetof(KADUCERTIFICATE, repositoryID) == 8);
static_assert(offsetof(KADUCERTIFICATE, seconds) == 12);
static_assert(offsetof(KADUCERTIFICATE, microseconds) == 16);
static_assert(offsetof(KADUCERTIFICATE, update) == 20);
static_assert(offsetof(KADUCERTIFICATE, description) == 56);
static_assert(offsetof(KADUCERTIFICATE, count) == 100);
static_assert(offsetof(KADUCERTIFICATE, count1) == 104);
static_assert(offsetof(KADUCERTIFICATE, count2) == 108);
static_assert(offsetof(KADUCERTIFICATE, stored) == 112);
static_assert(offsetof(KADUCERTIFICATE, checksumA) == 116);
static_assert(offsetof(KADUCERTIFICATE, checksumB) == 120);
static_assert(std::is_trivially_copyable_v<KADUCERTIFICATE>);

// One volume of a certificate.
struct KADUCERTIFICATEITEM {
  uint16_t state;  // KADUCERTIFICATE_STATE_*
  char volumeID[10];
};
static_assert(sizeof(KADUCERTIFICATEITEM) == 12);
static_assert(offsetof(KADUCERTIFICATEITEM, volumeID) == 2);
static_assert(std::is_trivially_copyable_v<KADUCERTIFICATEITEM>);

// ADDCERTIFICATE's argument; LISTCERTIFICATE takes its first 12 bytes.
struct KADUCERTIFICATEADD {
  char customerID[4];
  char mediaID[4];
  char repositoryID[4];
  char description[40];
};
static_assert(sizeof(KADUCERTIFICATEADD) == 52);
static_assert(offsetof(KADUCERTIFICATEADD, description) == 12);
