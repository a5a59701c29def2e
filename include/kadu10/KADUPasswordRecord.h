// The password record: one per User-ID, byte for byte as the password
// database stores it. The password-reset program reads and rewrites it
// directly. Numbers are little-endian; a record that does not exist reads as
// all zeros.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "kadu10/KADUIdentity.h"

inline constexpr size_t KADUPASSWORD_OTPKEYSIZE = 16;  // base-32 characters, no terminator

// Bits of KADUPASSWORD::flags.
inline constexpr uint8_t KADUPASSWORD_FLAG_OTPCONFIRMED = 0x01;

// Consecutive failures beyond this lock the account until a reset.
inline constexpr int32_t KADUPASSWORD_FAILURELIMIT = 5;

struct KADUPASSWORD {
  uint8_t digest[16];  // KADUEncryptPassword of the password
  uint8_t reserved16[24];
  uint32_t lastgood;  // seconds
  uint32_t lastfailed;
  uint32_t goodip;  // IPv4, network order
  uint32_t failip;
  int32_t failures;  // consecutive; 0 after a good logon and after every reset
  uint8_t flags;
  uint8_t reserved61[3];
  uint32_t goodcount;
  uint32_t failcount;
  KADUUPDATEID update;                   // of the last reset made through a session
  char otpkey[KADUPASSWORD_OTPKEYSIZE];  // all zero when the user has none
  uint8_t reserved124[48];
};
static_assert(sizeof(KADUPASSWORD) == 172);
static_assert(offsetof(KADUPASSWORD, lastgood) == 40);
static_assert(offsetof(KADUPASSWORD, lastfailed) == 44);
static_assert(offsetof(KADUPASSWORD, goodip) == 48);
static_assert(offsetof(KADUPASSWORD, failip) == 52);
static_assert(offsetof(KADUPASSWORD, failures) == 56);
static_assert(offsetof(KADUPASSWORD, flags) == 60);
static_assert(offsetof(KADUPASSWORD, goodcount) == 64);
static_assert(offsetof(KADUPASSWORD, failcount) == 68);
static_assert(offsetof(KADUPASSWORD, update) == 72);
static_assert(offsetof(KADUPASSWORD, otpkey) == 108);
static_assert(std::is_trivially_copyable_v<KADUPASSWORD>);
