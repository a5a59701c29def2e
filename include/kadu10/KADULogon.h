// The logon request and the access entry, byte for byte as they travel and
// as user and group records store them. Numbers are little-endian; char
// fields are NUL-padded and not terminated when full.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "kadu10/KADUIdentity.h"

// The LOGON request. The older 44-byte form is its first 44 bytes.
struct KADULOGON {
  KADUPGMID program;  // the client program
  char userid[16];    // may be empty when email is given
  char passwd[16];    // password digest, or password text with flags 0x20
  uint32_t flags;
  char email[320];     // used when userid is empty
  char password[256];  // password text, used with flags 0x20
};
static_assert(sizeof(KADULOGON) == 620);
static_assert(offsetof(KADULOGON, program) == 0);
static_assert(offsetof(KADULOGON, userid) == 8);
static_assert(offsetof(KADULOGON, passwd) == 24);
static_assert(offsetof(KADULOGON, flags) == 40);
static_assert(offsetof(KADULOGON, email) == 44);
static_assert(offsetof(KADULOGON, password) == 364);
inline constexpr size_t KADULOGON_SHORT_SIZE = 44;
inline constexpr uint32_t KADULOGON_FLAG_PASSWORDTEXT = 0x20;

// One access entry: a customer pattern (a filter over the 4-character
// Customer-ID) and its KADU_ACCESS bits. Lists of them are searched first
// match first.
struct KADUACCESSENTRY {
  char customer[4];
  uint8_t access;
};
static_assert(sizeof(KADUACCESSENTRY) == 5);
static_assert(offsetof(KADUACCESSENTRY, access) == 4);

static_assert(std::is_trivially_copyable_v<KADULOGON> && std::is_trivially_copyable_v<KADUACCESSENTRY>);
