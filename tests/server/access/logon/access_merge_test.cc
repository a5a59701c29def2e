/*
 * Tests building a session's access list from three parts kept in order: a first list, the user's
 * entries capped at 20, and group entries capped at 200. The merge replaces the list and count
 * through their pointers; an earlier merged list is freed, but one that still points at the user's
 * entries is not. Make builds entries tagged by customer, and Tags renders each entry's first
 * customer character for comparison.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "access/logon/KADU10AccessMerge.h"
#include "kadu10/KADUAccess.h"

namespace {

using Entry = KADUACCESSENTRY;

// The customer is the tag, a digit from i % 10, and two zeros; access is i truncated to eight
// bits.
std::vector<Entry> Make(char cTag, uint32_t n) {
  std::vector<Entry> v(n);
  for (uint32_t i = 0; i < n; ++i) {
    v[i] = Entry{{cTag, static_cast<char>('0' + i % 10), 0, 0}, static_cast<uint8_t>(i)};
  }
  return v;
}

std::string Tags(const Entry* p, uint32_t n) {
  std::string s;
  for (uint32_t i = 0; i < n; ++i) s += p[i].customer[0];
  return s;
}

}  // namespace

TEST(AccessMerge, CountIsTheCappedSumOfTheParts) {
  struct Row {
    uint32_t n1, n2, n3;
    uint64_t nExpected;
  };
  // The first part is never capped; {7, 25, 0} gives 7 + 20 = 27, and UINT32_MAX plus 220 needs
  // the 64-bit result.
  const Row aRows[] = {
      {0, 0, 0, 0},
      {3, 0, 0, 3},
      {0, 20, 200, 220},
      {0, 21, 201, 220},
      {0, 255, 1000, 220},
      {7, 25, 0, 27},
      {UINT32_MAX, 20, 200, uint64_t{UINT32_MAX} + 220},
  };
  for (const Row& r : aRows) EXPECT_EQ(KADU10AccessMergedCount(r.n1, r.n2, r.n3), r.nExpected) << r.n1 << "/" << r.n2;
}

TEST(AccessMerge, PartsKeepTheirOrderAndCapsCutTheTails) {
  auto v1 = Make('D', 2);
  auto v2 = Make('U', 25);  // more than a user may hold
  auto v3 = Make('G', 230);
  Entry* pList = nullptr;
  uint32_t nCount = 99;
  // The starting count of 99 is replaced by the merged count.
  KADU10MergeAccessList(&pList, &nCount, 2, 25, 230, v1.data(), v2.data(), v3.data());
  ASSERT_NE(pList, nullptr);
  ASSERT_EQ(nCount, 2u + 20u + 200u);
  EXPECT_EQ(Tags(pList, nCount), std::string(2, 'D') + std::string(20, 'U') + std::string(200, 'G'));
  // Index 21 is the 20th user entry, whose access is 19.
  EXPECT_EQ(pList[2 + 19].access, 19);  // the 20th user entry, not the 21st
  EXPECT_EQ(pList[221].access, 199);    // the 200th group entry
  KADU10FreeAccessList(&pList, &nCount, v2.data());
  EXPECT_EQ(pList, nullptr);
  EXPECT_EQ(nCount, 0u);
}

TEST(AccessMerge, RebuildFreesTheOldListButNeverTheUserEntries) {
  auto vUser = Make('U', 3);
  auto vGroup = Make('G', 4);
  Entry* pList = vUser.data();  // a session that points at its user copy
  uint32_t nCount = 3;
  // The old list is the user's own entries, so a new list is allocated and the old one is not
  // freed.
  KADU10MergeAccessList<Entry>(&pList, &nCount, 0, 3, 4, nullptr, vUser.data(), vGroup.data());
  ASSERT_NE(pList, vUser.data());
  EXPECT_EQ(Tags(pList, nCount), "UUUGGGG");
  // Again from the allocated list (sanitizers catch a leak or double free).
  KADU10MergeAccessList<Entry>(&pList, &nCount, 0, 3, 0, nullptr, vUser.data(), nullptr);
  EXPECT_EQ(Tags(pList, nCount), "UUU");
  // Freeing is given the user entries so it can tell them apart from an allocated list; they are
  // left intact.
  KADU10FreeAccessList(&pList, &nCount, vUser.data());
  EXPECT_EQ(Tags(vUser.data(), 3), "UUU");
}

TEST(AccessMerge, SourceMayBeThePreviousList) {
  auto vUser = Make('U', 1);
  Entry* pList = nullptr;
  uint32_t nCount = 0;
  // The temporary group entries live until the end of this statement, long enough for the merge to
  // copy them.
  KADU10MergeAccessList<Entry>(&pList, &nCount, 0, 0, 2, nullptr, vUser.data(), Make('G', 2).data());
  Entry* pOld = pList;
  // The previous list is read as the first part before it is released.
  KADU10MergeAccessList<Entry>(&pList, &nCount, 2, 1, 0, pOld, vUser.data(), nullptr);
  EXPECT_EQ(Tags(pList, nCount), "GGU");
  KADU10FreeAccessList(&pList, &nCount, vUser.data());
}

TEST(AccessMerge, NothingToMergeLeavesTheUserEntriesWithTheirCappedCount) {
  auto vUser = Make('U', 30);
  Entry* pList = nullptr;
  uint32_t nCount = 5;
  // With all parts empty the list points back at the user entries and the count is 0.
  KADU10MergeAccessList<Entry>(&pList, &nCount, 0, 0, 0, nullptr, vUser.data(), nullptr);
  EXPECT_EQ(pList, vUser.data());
  EXPECT_EQ(nCount, 0u);
}
