/*
 * Adds directory group names to a logon's set, creating the set on first use; each name becomes a
 * 64-byte NUL-padded key, so equal names compare equal.
 */
#include "access/groups/KADU10ADGroupSet.h"

#include <algorithm>
#include <cstring>
#include <new>

int KADU10ADGroupSet_Add(KADU10ADGROUPSET** ppSet, const char* psName, size_t nLength) {
  if (*ppSet == nullptr) {
    *ppSet = new (std::nothrow) KADU10ADGROUPSET;
    if (*ppSet == nullptr) return 0;
  }
  std::array<char, KADU10ADGROUP_NAME> aName{};
  // Copies the shortest of nLength, 64 and the string's length before any NUL: "Ops" with nLength
  // 10 copies 3 bytes.
  const size_t nCopy = std::min({nLength, aName.size(), strnlen(psName, aName.size())});
  memcpy(aName.data(), psName, nCopy);
  try {
    (*ppSet)->oNames.insert(aName);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  return 1;
}
