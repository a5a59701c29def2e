// The session's access list is built from up to three lists of access
// entries: all of the first, at most 20 of the second (a user's own) and at
// most 200 of the third (a group's). Entries are searched first match first,
// so the order of the parts is the order of precedence.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>

inline constexpr uint32_t KADU10ACCESS_SECONDMAX = 20;
inline constexpr uint32_t KADU10ACCESS_THIRDMAX = 200;

// How many entries the merged list holds. The caps are applied here so that
// the count never exceeds what is allocated and copied.
constexpr uint64_t KADU10AccessMergedCount(uint32_t nFirst, uint32_t nSecond, uint32_t nThird) {
  return uint64_t{nFirst} + std::min(nSecond, KADU10ACCESS_SECONDMAX) + std::min(nThird, KADU10ACCESS_THIRDMAX);
}

// Copies the three parts into pOut, which has room for
// KADU10AccessMergedCount entries; returns the number copied.
template <class Entry>
uint64_t KADU10AccessMergeInto(Entry* pOut, const Entry* pFirst, uint32_t nFirst, const Entry* pSecond,
                               uint32_t nSecond, const Entry* pThird, uint32_t nThird) {
  static_assert(std::is_trivially_copyable_v<Entry>);
  const uint32_t aCounts[] = {nFirst, std::min(nSecond, KADU10ACCESS_SECONDMAX),
                              std::min(nThird, KADU10ACCESS_THIRDMAX)};
  const Entry* aParts[] = {pFirst, pSecond, pThird};
  uint64_t nDone = 0;
  for (size_t i = 0; i < 3; ++i) {
    if (aCounts[i] == 0 || aParts[i] == nullptr) continue;
    std::memcpy(pOut + nDone, aParts[i], size_t{aCounts[i]} * sizeof(Entry));
    nDone += aCounts[i];
  }
  return nDone;
}

// Replaces *ppList with a newly allocated merge of the three parts and sets
// *pnCount to its length. The previous list is freed unless it is pSecond
// (a user copy's own entries, which the session may point at). Without
// memory, or with nothing to merge, the list becomes pSecond itself with its
// capped count. Sources may alias the previous list: it is freed last.
template <class Entry>
void KADU10MergeAccessList(Entry** ppList, uint32_t* pnCount, uint32_t nFirst, uint32_t nSecond, uint32_t nThird,
                           const Entry* pFirst, Entry* pSecond, const Entry* pThird) {
  if (pFirst == nullptr) nFirst = 0;
  if (pSecond == nullptr) nSecond = 0;
  if (pThird == nullptr) nThird = 0;
  const uint64_t nTotal = KADU10AccessMergedCount(nFirst, nSecond, nThird);
  Entry* pOld = *ppList;
  Entry* pNew = nullptr;
  if (nTotal > 0 && nTotal <= UINT32_MAX) pNew = static_cast<Entry*>(std::malloc(nTotal * sizeof(Entry)));
  if (pNew != nullptr) {
    KADU10AccessMergeInto(pNew, pFirst, nFirst, pSecond, nSecond, pThird, nThird);
    *ppList = pNew;
    *pnCount = static_cast<uint32_t>(nTotal);
  } else {
    *ppList = pSecond;
    *pnCount = std::min(nSecond, KADU10ACCESS_SECONDMAX);
  }
  if (pOld != nullptr && pOld != pSecond) std::free(pOld);
}

// Frees a list that KADU10MergeAccessList allocated; pOwn is the user copy's
// own entries, which are never freed.
template <class Entry>
void KADU10FreeAccessList(Entry** ppList, uint32_t* pnCount, const Entry* pOwn) {
  if (*ppList != nullptr && *ppList != pOwn) std::free(*ppList);
  *ppList = nullptr;
  *pnCount = 0;
}
