// The directory groups of one logon: a set of group names, each a 64-byte
// NUL-padded key. The session holds a pointer to it; a null pointer is the
// empty set. Its logon owns it and releases it with the AD control's
// UnloadMap.
#pragma once

#include <array>
#include <cstddef>
#include <set>

inline constexpr size_t KADU10ADGROUP_NAME = 64;

struct KADU10ADGROUPSET {
  std::set<std::array<char, KADU10ADGROUP_NAME>> oNames;
};

// Adds a name (cut to 64 bytes, NUL-padded), creating the set when the
// pointer is null. 1 added or already there, 0 without storage.
int KADU10ADGroupSet_Add(KADU10ADGROUPSET** ppSet, const char* psName, size_t nLength);
