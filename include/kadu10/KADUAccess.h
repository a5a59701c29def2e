// The access entry, byte for byte as user and group records store it and
// as a session's access list holds it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

// A customer pattern (a filter over the 4-character Customer-ID) and its
// KADU_ACCESS bits. Lists of them are searched first match first.
struct KADUACCESSENTRY {
  char customer[4];
  uint8_t access;
};
static_assert(sizeof(KADUACCESSENTRY) == 5);
static_assert(offsetof(KADUACCESSENTRY, access) == 4);
static_assert(std::is_trivially_copyable_v<KADUACCESSENTRY>);
