// QELARRAY_CONTROL: a growable array of fixed-size items with in-place
// sorting and binary search. Every list reply is collected in one.
// Slots never written read as zero bytes. No lock: one owner at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

struct QELARRAY_BOUNDS {
  uint32_t nItemSize;   // bytes per item, never 0
  uint32_t nAllocated;  // items the storage can hold
  uint32_t nUsed;       // slots 0 .. nUsed - 1 are in use
};

// Three-way comparison of two item addresses, as for qsort/bsearch.
using QELARRAY_COMPARE = int (*)(const void* pLeft, const void* pRight);

inline constexpr uint32_t QELARRAY_AUTOFREE_UNUSED = 0xFFFFFFFFu;
inline constexpr size_t QELARRAY_AUTOFREE_COUNT = 10;

struct QELARRAY_CONTROL {
  QELARRAY_BOUNDS oAttr;
  uint32_t nGrowBy;      // growth step in items, at least 1
  uint32_t nSortOffset;  // key slice that sort and bsearch compare byte-wise
  uint32_t nSortLength;
  void* pArray;  // owned; realloc'd as the array grows
  // Offsets of pointer members inside an item that term frees (malloc'd
  // blocks); QELARRAY_AUTOFREE_UNUSED marks a free entry.
  uint32_t nAutoFree[QELARRAY_AUTOFREE_COUNT];
  int (*term)(QELARRAY_CONTROL* p);
  void* (*get)(QELARRAY_CONTROL* p, uint32_t nIndex, int bGrow);
  int (*set)(QELARRAY_CONTROL* p, uint32_t nIndex, int bGrow, const void* pElement);
  int (*sort)(QELARRAY_CONTROL* p);
  int (*qsort)(QELARRAY_CONTROL* p, QELARRAY_COMPARE pCompare);
  void* (*bsearch)(QELARRAY_CONTROL* p, const void* pKey, QELARRAY_COMPARE pCompare);
  int (*append)(QELARRAY_CONTROL* p, const void* pElement, const char* psFunction, int nLine);
};
static_assert(std::is_trivially_copyable_v<QELARRAY_CONTROL>);
static_assert(offsetof(QELARRAY_CONTROL, oAttr) == 0);

// The key slice of the byte-wise sort or search in progress on this thread.
extern thread_local uint32_t QELArray_SortOffset;
extern thread_local uint32_t QELArray_SortLength;

// Returns 1, or 0 when the initial storage cannot be taken. nGrowBy 0 counts
// as 1. A zero nEntSize, or a key slice outside the item, stops the program.
int QELArray_Init(QELARRAY_CONTROL* p, uint32_t nEntSize, uint32_t nInitial, uint32_t nGrowBy, uint32_t nSortOffset,
                  uint32_t nSortLength);
// Frees the nAutoFree pointers of the used items and the storage; nUsed is
// kept. The control may be initialised again afterwards.
int QELArray_Term(QELARRAY_CONTROL* p);
// Address of slot nIndex, growing the storage when bGrow is set; nUsed is
// not changed. NULL when out of range (bGrow 0) or when growth fails.
void* QELArray_Get(QELARRAY_CONTROL* p, uint32_t nIndex, int bGrow);
// Copies the item into slot nIndex; nUsed becomes at least nIndex + 1.
int QELArray_Set(QELARRAY_CONTROL* p, uint32_t nIndex, int bGrow, const void* pElement);
// Copies the item into slot nUsed. On failure the array is unchanged.
// psFunction and nLine name the caller and change nothing.
int QELArray_Append(QELARRAY_CONTROL* p, const void* pElement, const char* psFunction, int nLine);
int QELArray_Sort(QELARRAY_CONTROL* p);
int QELArray_QSort(QELARRAY_CONTROL* p, QELARRAY_COMPARE pCompare);  // NULL compares the key slice
// A used item equal to pKey, or NULL. The items must be sorted in the same
// order. Without a comparator pKey is laid out like an item.
void* QELArray_BSearch(QELARRAY_CONTROL* p, const void* pKey, QELARRAY_COMPARE pCompare);
// Byte-wise (memcmp) comparison of the key slice of two items.
int QELArray_SortProc(const void* pLeft, const void* pRight);
