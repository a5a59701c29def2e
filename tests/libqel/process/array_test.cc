/*
 * Tests a growable array of fixed-size items, driven through function pointers on a
 * QELARRAY_CONTROL that QELArray_Init fills in. The cases cover how storage grows, reads and
 * writes past the used count, failed growth, sorting and binary search on a byte slice of each
 * item, and freeing item-owned pointers at term. Most tests use the Array fixture, whose Init and
 * At wrap the control `o`. Other tests set up their own control directly.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "QEL/QELArray.h"

namespace {

struct Item {
  uint32_t nID;
  unsigned char sKey[4];  // the key slice
  uint32_t nValue;
};

Item MakeItem(uint32_t nID, const char* psKey) {
  Item o{};
  o.nID = nID;
  std::memcpy(o.sKey, psKey, 4);
  return o;
}

class Array : public ::testing::Test {
 protected:
  // `o` starts zeroed, so term is null until Init has run. Tests that call term in a loop rely on
  // a repeated term being harmless, as ArrayTerm checks.
  void TearDown() override {
    if (o.term) o.term(&o);
  }
  void Init(uint32_t nInitial, uint32_t nGrowBy) {
    // The sort key is the four sKey bytes of each Item. sort and the bsearch with no comparator
    // both use this slice.
    ASSERT_EQ(QELArray_Init(&o, sizeof(Item), nInitial, nGrowBy, offsetof(Item, sKey), sizeof(Item::sKey)), 1);
  }
  void AppendIDs(uint32_t nCount) {
    for (uint32_t i = 0; i < nCount; ++i) {
      const Item oItem = MakeItem(i, "kkkk");
      ASSERT_EQ(o.append(&o, &oItem, __func__, __LINE__), 1);
    }
  }
  // Passes 0 as the grow flag, so At never enlarges the array and reads only inside the
  // allocation.
  const Item* At(uint32_t n) { return static_cast<const Item*>(o.get(&o, n, 0)); }
  QELARRAY_CONTROL o{};
};

// The cases show that a grow step of 0 becomes 1, and that a nonzero initial size rounds up to the
// next multiple of nGrowBy above it. For example, 99 with 10 gives 100, 100 with 10 gives 110, and
// 1 with 1 gives 2. An initial size of 0 allocates nothing.
TEST_F(Array, InitialStorage) {
  const struct {
    uint32_t nInitial, nGrowBy, nGrowByAfter, nAllocated;
  } cases[] = {
      {0, 10, 10, 0},     {0, 0, 1, 0},      {1, 1, 1, 2},       {1, 0, 1, 2},
      {100, 10, 10, 110}, {99, 10, 10, 100}, {5, 100, 100, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.nInitial << "/" << c.nGrowBy);
    Init(c.nInitial, c.nGrowBy);
    EXPECT_EQ(o.nGrowBy, c.nGrowByAfter);
    EXPECT_EQ(o.oAttr.nAllocated, c.nAllocated);
    EXPECT_EQ(o.oAttr.nUsed, 0u);
    EXPECT_EQ(o.pArray == nullptr, c.nAllocated == 0);
    for (uint32_t n : o.nAutoFree) EXPECT_EQ(n, QELARRAY_AUTOFREE_UNUSED);
    o.term(&o);
  }
}

// Appends grow by whole steps only when the array is full. From 0 with a step of 10, ten appends
// fit in 10 slots and the eleventh moves the array to 20.
TEST_F(Array, AppendGrowsToTheNextMultiple) {
  const struct {
    uint32_t nInitial, nGrowBy, nAppends, nAllocated;
  } cases[] = {
      {0, 10, 10, 10}, {0, 10, 11, 20}, {0, 100, 100, 100},  {0, 100, 101, 200},
      {0, 1, 5, 5},    {1, 1, 3, 3},    {100, 10, 110, 110}, {100, 10, 111, 120},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.nInitial << "/" << c.nGrowBy << "/" << c.nAppends);
    Init(c.nInitial, c.nGrowBy);
    AppendIDs(c.nAppends);
    EXPECT_EQ(o.oAttr.nAllocated, c.nAllocated);
    EXPECT_EQ(o.oAttr.nUsed, c.nAppends);
    for (uint32_t i = 0; i < c.nAppends; ++i) ASSERT_EQ(At(i)->nID, i);  // contents survive each move
    o.term(&o);
  }
}

TEST_F(Array, GetBeyondTheAllocation) {
  Init(0, 10);
  AppendIDs(3);
  // With the grow flag 0, get answers for any index below nAllocated, even past nUsed, and returns
  // null at nAllocated.
  EXPECT_NE(o.get(&o, 9, 0), nullptr);  // allocated, not used
  EXPECT_EQ(o.get(&o, 10, 0), nullptr);
  EXPECT_EQ(o.oAttr.nAllocated, 10u);

  // With the grow flag 1, index 25 grows the array to 30, the next multiple of 10 above 25. nUsed
  // is left at 3.
  auto* pItem = static_cast<Item*>(o.get(&o, 25, 1));
  ASSERT_NE(pItem, nullptr);
  EXPECT_EQ(o.oAttr.nAllocated, 30u);
  EXPECT_EQ(o.oAttr.nUsed, 3u);
  EXPECT_EQ(pItem->nID, 0u);  // new slots read as zero
  EXPECT_EQ(At(2)->nID, 2u);
}

// Both indexes are near UINT32_MAX, so growing to the next multiple of 10 cannot fit in 32 bits.
// The array must stay exactly as it was, including its pointer.
TEST_F(Array, GrowthThatWouldOverflowFailsAndChangesNothing) {
  Init(0, 10);
  AppendIDs(3);
  void* pBefore = o.pArray;
  const Item oItem = MakeItem(7, "zzzz");
  for (uint32_t nIndex : {UINT32_MAX, UINT32_MAX - 5}) {
    EXPECT_EQ(o.get(&o, nIndex, 1), nullptr);
    EXPECT_EQ(o.set(&o, nIndex, 1, &oItem), 0);
  }
  EXPECT_EQ(o.pArray, pBefore);
  EXPECT_EQ(o.oAttr.nAllocated, 10u);
  EXPECT_EQ(o.oAttr.nUsed, 3u);
  EXPECT_EQ(At(2)->nID, 2u);
}

TEST_F(Array, SetBeyondUsedCountsUpToTheIndex) {
  Init(0, 10);
  const Item oItem = MakeItem(42, "aaaa");
  // With nothing allocated and no leave to grow, set has no slot to write and returns 0.
  EXPECT_EQ(o.set(&o, 5, 0, &oItem), 0);  // nothing allocated yet
  EXPECT_EQ(o.oAttr.nUsed, 0u);

  // Growing to reach index 5 raises nUsed to 6, which is the index plus one. Slots 3 and 4 are
  // zero-filled.
  ASSERT_EQ(o.set(&o, 5, 1, &oItem), 1);
  EXPECT_EQ(o.oAttr.nUsed, 6u);
  EXPECT_EQ(o.oAttr.nAllocated, 10u);
  EXPECT_EQ(At(5)->nID, 42u);
  EXPECT_EQ(At(4)->nID, 0u);  // skipped slots are zero

  ASSERT_EQ(o.set(&o, 2, 0, &oItem), 1);  // inside: the count stays
  EXPECT_EQ(o.oAttr.nUsed, 6u);
  ASSERT_EQ(o.set(&o, 5, 0, &oItem), 1);  // overwrite: the count stays
  EXPECT_EQ(o.oAttr.nUsed, 6u);
  // Index 9 is the last allocated slot, so set succeeds without growing and nUsed becomes 10.
  // Index 10 is past the allocation and fails with the grow flag 0.
  ASSERT_EQ(o.set(&o, 9, 0, &oItem), 1);
  EXPECT_EQ(o.oAttr.nUsed, 10u);
  EXPECT_EQ(o.set(&o, 10, 0, &oItem), 0);
  EXPECT_EQ(o.oAttr.nUsed, 10u);

  const Item oNext = MakeItem(43, "bbbb");
  ASSERT_EQ(o.append(&o, &oNext, __func__, __LINE__), 1);
  EXPECT_EQ(At(10)->nID, 43u);
}

// Returns 1 when the left ID is smaller, so a qsort with this comparator puts the largest ID
// first.
int ByIDDescending(const void* pLeft, const void* pRight) {
  const uint32_t a = static_cast<const Item*>(pLeft)->nID;
  const uint32_t b = static_cast<const Item*>(pRight)->nID;
  return a < b ? 1 : (a > b ? -1 : 0);
}

// The key slices are compared as unsigned bytes. A slice starting with 0x80 sorts after one
// starting with 0x7f, and both sort after the ASCII slices. "abcc" comes before "abcd" on the last
// byte, giving IDs 5, 4, 2, 3, 1.
TEST_F(Array, SortComparesTheKeySliceAsUnsignedBytes) {
  Init(0, 4);
  const Item items[] = {MakeItem(1, "\x80zzz"), MakeItem(2, "bbbb"),
                        MakeItem(3,
                                 "\x7f"
                                 "aaa"),
                        MakeItem(4, "abcd"), MakeItem(5, "abcc")};
  for (const Item& oItem : items) ASSERT_EQ(o.append(&o, &oItem, __func__, __LINE__), 1);
  ASSERT_EQ(o.sort(&o), 1);
  const uint32_t nExpected[] = {5, 4, 2, 3, 1};
  for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(At(i)->nID, nExpected[i]) << i;

  ASSERT_EQ(o.qsort(&o, ByIDDescending), 1);
  for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(At(i)->nID, 5 - i);
}

TEST_F(Array, BSearchFindsEveryItemAndNothingElse) {
  for (uint32_t nCount : {0u, 1u, 2u, 3u, 7u, 100u}) {
    SCOPED_TRACE(nCount);
    Init(0, 10);
    for (uint32_t i = 0; i < nCount; ++i) {
      char sKey[5];
      // 37 shares no factor with 1000, so for fewer than 1000 items every key is distinct. Because
      // of this, bsearch must return exactly At(i) and not just an equal item.
      std::snprintf(sKey, sizeof(sKey), "%04u", (i * 37) % 1000 * 2);  // even keys, out of order
      const Item oItem = MakeItem(i, sKey);
      ASSERT_EQ(o.append(&o, &oItem, __func__, __LINE__), 1);
    }
    o.sort(&o);
    for (uint32_t i = 0; i < nCount; ++i) {
      Item oKey{};
      std::memcpy(oKey.sKey, At(i)->sKey, 4);
      EXPECT_EQ(o.bsearch(&o, &oKey, nullptr), At(i));
      std::memcpy(oKey.sKey, "0001", 4);  // odd: never present
      EXPECT_EQ(o.bsearch(&o, &oKey, nullptr), nullptr);
    }
    o.qsort(&o, ByIDDescending);
    for (uint32_t i = 0; i < nCount; ++i) {
      const Item oKey = MakeItem(i, "????");
      const auto* pFound = static_cast<const Item*>(o.bsearch(&o, &oKey, ByIDDescending));
      ASSERT_NE(pFound, nullptr);
      EXPECT_EQ(pFound->nID, i);
    }
    const Item oMissing = MakeItem(nCount, "????");
    EXPECT_EQ(o.bsearch(&o, &oMissing, ByIDDescending), nullptr);
    o.term(&o);
  }
}

// Each thread sorts its own array by its own key slice at the same time.
TEST(ArrayThreads, ByteWiseSortsOnTwoThreadsKeepTheirSlices) {
  // Each thread sorts 8-byte items whose key sits at its own offset, with unrelated noise in the
  // other half. It checks only that adjacent items are in memcmp order on its own slice.
  auto worker = [](uint32_t nOffset, bool* pOk) {
    for (int nRound = 0; nRound < 200; ++nRound) {
      QELARRAY_CONTROL o;
      QELArray_Init(&o, 8, 64, 16, nOffset, 4);
      for (uint32_t i = 0; i < 64; ++i) {
        unsigned char sItem[8];
        // Swapping the key to big-endian makes memcmp order match numeric order.
        const uint32_t nKey = __builtin_bswap32((i * 2654435761u) % 1000);  // big-endian: memcmp order
        const uint32_t nNoise = (i * 40503u) % 977;
        std::memcpy(sItem + nOffset, &nKey, 4);
        std::memcpy(sItem + (4 - nOffset), &nNoise, 4);
        o.append(&o, sItem, "worker", __LINE__);
      }
      o.sort(&o);
      for (uint32_t i = 1; i < 64; ++i)
        if (std::memcmp(static_cast<unsigned char*>(o.get(&o, i - 1, 0)) + nOffset,
                        static_cast<unsigned char*>(o.get(&o, i, 0)) + nOffset, 4) > 0)
          *pOk = false;
      o.term(&o);
    }
  };
  bool bOk0 = true;
  bool bOk4 = true;
  std::thread t0(worker, 0u, &bOk0);
  std::thread t4(worker, 4u, &bOk4);
  t0.join();
  t4.join();
  EXPECT_TRUE(bOk0);
  EXPECT_TRUE(bOk4);
}

struct Owned {
  uint32_t nID;
  char* psName;
  char* psNote;
  char* psBorrowed;  // not listed: stays with the caller
};

// Each nAutoFree entry holds the offset of a pointer field that term frees in every used item.
// Entries left unused are skipped, so psBorrowed is never freed.
TEST(ArrayTerm, FreesAutoFreePointersOfUsedItems) {
  QELARRAY_CONTROL o;
  ASSERT_EQ(QELArray_Init(&o, sizeof(Owned), 0, 2, 0, 0), 1);
  o.nAutoFree[0] = offsetof(Owned, psName);
  o.nAutoFree[3] = offsetof(Owned, psNote);
  static char sBorrowed[] = "mine";
  for (uint32_t i = 0; i < 5; ++i) {
    const Owned oItem{i, strdup("name"), i % 2 ? strdup("note") : nullptr, sBorrowed};
    ASSERT_EQ(o.append(&o, &oItem, __func__, __LINE__), 1);
  }
  const Owned oLate{9, strdup("late"), nullptr, nullptr};
  ASSERT_EQ(o.set(&o, 8, 1, &oLate), 1);  // slots 5-7 skipped: zero, nothing to free
  EXPECT_EQ(o.term(&o), 1);               // the leak checker sees what is left
  EXPECT_EQ(o.pArray, nullptr);
  EXPECT_EQ(o.oAttr.nAllocated, 0u);
  // term keeps nUsed at 9 while dropping the storage.
  EXPECT_EQ(o.oAttr.nUsed, 9u);
  EXPECT_STREQ(sBorrowed, "mine");
  EXPECT_EQ(o.term(&o), 1);  // a second term finds nothing to free
  EXPECT_EQ(o.get(&o, 0, 0), nullptr);
}

// term on an array that never allocated still returns 1. The same control can then be initialised
// again, and search and sort on the empty array succeed without finding anything.
TEST(ArrayTerm, NeverAllocated) {
  QELARRAY_CONTROL o;
  ASSERT_EQ(QELArray_Init(&o, 16, 0, 100, 0, 0), 1);
  EXPECT_EQ(o.term(&o), 1);
  EXPECT_EQ(o.oAttr.nAllocated, 0u);
  Item oKey{};
  ASSERT_EQ(QELArray_Init(&o, sizeof(Item), 0, 10, offsetof(Item, sKey), 4), 1);
  EXPECT_EQ(o.bsearch(&o, &oKey, nullptr), nullptr);
  EXPECT_EQ(o.sort(&o), 1);
  EXPECT_EQ(o.term(&o), 1);
}

TEST(ArrayDeathTest, ZeroItemSizeStopsTheProgram) {
  QELARRAY_CONTROL o;
  EXPECT_DEATH(QELArray_Init(&o, 0, 10, 10, 0, 0), "nEntSize");
  // An item of 8 bytes cannot hold a 4-byte key at offset 6, so Init stops the process with a
  // message naming nSortOffset.
  EXPECT_DEATH(QELArray_Init(&o, 8, 0, 10, 6, 4), "nSortOffset");
}

}  // namespace
