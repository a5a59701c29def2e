// The logon request's argument. The older 44-byte form is its first 44
// bytes, completed with zeros. Text fields are NUL-padded and may be full.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "kadu10/KADUIdentity.h"

inline constexpr uint32_t KADULOGON_FLAG_PASSWORDTEXT = 0x20;  // the password comes as text

struct KADULOGON {
  KADUPGMID program;
  char userid[16];  // may be empty when email is given
  char passwd[16];  // digest, or the password text with KADULOGON_FLAG_PASSWORDTEXT
  uint32_t flags;
  char email[320];
  char password[256];
};
static_assert(sizeof(KADULOGON) == 620);
static_assert(offsetof(KADULOGON, userid) == 8);
static_assert(offsetof(KADULOGON, passwd) == 24);
static_assert(offsetof(KADULOGON, flags) == 40);
static_assert(offsetof(KADULOGON, email) == 44);
static_assert(offsetof(KADULOGON, password) == 364);
static_assert(std::is_trivially_copyable_v<KADULOGON>);
