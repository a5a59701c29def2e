// The LOGON reply item and the INHERITACCESS argument, byte for byte as they
// travel. Numbers are little-endian; the statistics describe the logons
// before the one being answered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

// Byte 16 of KADULOGONSTAT.
inline constexpr uint8_t KADULOGONSTAT_FAILEDMASK = 0x1F;  // consecutive failures, modulo 32
inline constexpr uint8_t KADULOGONSTAT_NOSCANNER = 0x20;
inline constexpr uint8_t KADULOGONSTAT_BRINDLECOT = 0x40;  // the session is privileged
inline constexpr uint8_t KADULOGONSTAT_ADMINISTRATOR = 0x80;
// Byte 17 of KADULOGONSTAT.
inline constexpr uint8_t KADULOGONSTAT_READONLY = 0x04;  // the database runs read-only
inline constexpr uint8_t KADULOGONSTAT_ALLOWINHERIT = 0x08;

struct KADULOGONSTAT {
  uint32_t ldate;   // previous good logon, seconds; 0 = none
  uint32_t fdate;   // previous failed logon
  uint32_t lastip;  // IPv4 of the previous good logon, network order
  uint32_t failip;  // IPv4 of the previous failed logon, network order
  uint8_t bits16;   // KADULOGONSTAT_FAILEDMASK and the three bits above it
  uint8_t bits17;   // KADULOGONSTAT_READONLY, KADULOGONSTAT_ALLOWINHERIT
  uint8_t reserved18[2];
  uint8_t os;            // the os byte of the request's program identity
  uint8_t messagecount;  // messages waiting for this user's answer, modulo 256
  char failedcountrycode[2];
  uint8_t reserved24[4];
  char otpkey[16];  // only while the one-time password is unconfirmed
  uint8_t reserved44[20];
};
static_assert(sizeof(KADULOGONSTAT) == 64);
static_assert(offsetof(KADULOGONSTAT, fdate) == 4);
static_assert(offsetof(KADULOGONSTAT, lastip) == 8);
static_assert(offsetof(KADULOGONSTAT, failip) == 12);
static_assert(offsetof(KADULOGONSTAT, bits16) == 16);
static_assert(offsetof(KADULOGONSTAT, bits17) == 17);
static_assert(offsetof(KADULOGONSTAT, os) == 20);
static_assert(offsetof(KADULOGONSTAT, messagecount) == 21);
static_assert(offsetof(KADULOGONSTAT, failedcountrycode) == 22);
static_assert(offsetof(KADULOGONSTAT, otpkey) == 28);
static_assert(offsetof(KADULOGONSTAT, reserved44) == 44);

// INHERITACCESS: whose group access the session takes over.
struct KADUINHERITACCESS {
  char userid[16];
};
static_assert(sizeof(KADUINHERITACCESS) == 16);

static_assert(std::is_trivially_copyable_v<KADULOGONSTAT> && std::is_trivially_copyable_v<KADUINHERITACCESS>);
