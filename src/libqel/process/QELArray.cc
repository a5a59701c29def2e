#include "QEL/QELArray.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

thread_local uint32_t QELArray_SortOffset = 0;
thread_local uint32_t QELArray_SortLength = 0;

namespace {

// Holds in release builds too: a zero item size or a key slice outside the
// item would corrupt memory long before anything noticed.
[[noreturn]] void RequireFailed(const char* psExpr, const char* psFile, int nLine, const char* psFunction) {
  std::fprintf(stderr, "%s:%d: %s: Assertion `%s' failed.\n", psFile, nLine, psFunction, psExpr);
  std::abort();
}

#define QELARRAY_REQUIRE(expr) ((expr) ? void(0) : RequireFailed(#expr, __FILE__, __LINE__, __func__))

unsigned char* Slot(const QELARRAY_CONTROL* p, uint32_t nIndex) {
  return static_cast<unsigned char*>(p->pArray) + static_cast<size_t>(nIndex) * p->oAttr.nItemSize;
}

// Items that hold data: after term nUsed outlives the storage.
uint32_t LiveItems(const QELARRAY_CONTROL* p) { return p->pArray ? std::min(p->oAttr.nUsed, p->oAttr.nAllocated) : 0; }

// Resizes the storage to the next multiple of nGrowBy above nIndex. New slots
// are zeroed, so a slot skipped by set never hands term a stray pointer.
// Overflow fails like an allocation failure; either leaves the array as it was.
bool GrowAbove(QELARRAY_CONTROL* p, uint32_t nIndex) {
  const uint64_t nStep = std::max<uint32_t>(p->nGrowBy, 1);
  const uint64_t nItems = nStep * (nIndex / nStep + 1);
  if (nItems > UINT32_MAX) return false;
  size_t nBytes = 0;
  if (__builtin_mul_overflow(static_cast<size_t>(nItems), static_cast<size_t>(p->oAttr.nItemSize), &nBytes))
    return false;
  // A first block comes zeroed from calloc, which for a large one touches
  // no page: a list sized for a million items costs nothing until filled.
  void* pNew = p->pArray == nullptr ? std::calloc(1, nBytes) : std::realloc(p->pArray, nBytes);
  if (pNew == nullptr) return false;
  const size_t nOldBytes = p->pArray ? static_cast<size_t>(p->oAttr.nAllocated) * p->oAttr.nItemSize : 0;
  if (p->pArray != nullptr && nBytes > nOldBytes)
    std::memset(static_cast<unsigned char*>(pNew) + nOldBytes, 0, nBytes - nOldBytes);
  p->pArray = pNew;
  p->oAttr.nAllocated = static_cast<uint32_t>(nItems);
  return true;
}

void FreeAutoPointers(QELARRAY_CONTROL* p) {
  const uint32_t nItemSize = p->oAttr.nItemSize;
  const uint32_t nItems = LiveItems(p);
  for (uint32_t nOffset : p->nAutoFree) {
    if (nOffset == QELARRAY_AUTOFREE_UNUSED || nItemSize < sizeof(void*) || nOffset > nItemSize - sizeof(void*))
      continue;
    for (uint32_t i = 0; i < nItems; ++i) {
      unsigned char* pField = Slot(p, i) + nOffset;
      void* pBlock = nullptr;
      std::memcpy(&pBlock, pField, sizeof(pBlock));  // the member may be unaligned in a packed item
      std::free(pBlock);
      pBlock = nullptr;
      std::memcpy(pField, &pBlock, sizeof(pBlock));
    }
  }
}

// Sets the thread's key slice for the byte-wise comparator and restores it
// afterwards, so a nested use on the same thread keeps its own slice.
class SortSlice {
 public:
  explicit SortSlice(const QELARRAY_CONTROL* p) : nOffset_(QELArray_SortOffset), nLength_(QELArray_SortLength) {
    QELArray_SortOffset = p->nSortOffset;
    QELArray_SortLength = p->nSortLength;
  }
  ~SortSlice() {
    QELArray_SortOffset = nOffset_;
    QELArray_SortLength = nLength_;
  }
  SortSlice(const SortSlice&) = delete;
  SortSlice& operator=(const SortSlice&) = delete;

 private:
  uint32_t nOffset_;
  uint32_t nLength_;
};

}  // namespace

int QELArray_Init(QELARRAY_CONTROL* p, uint32_t nEntSize, uint32_t nInitial, uint32_t nGrowBy, uint32_t nSortOffset,
                  uint32_t nSortLength) {
  QELARRAY_REQUIRE(nEntSize != 0);
  QELARRAY_REQUIRE(static_cast<uint64_t>(nSortOffset) + nSortLength <= nEntSize);
  std::memset(p, 0, sizeof(*p));
  std::fill(std::begin(p->nAutoFree), std::end(p->nAutoFree), QELARRAY_AUTOFREE_UNUSED);
  p->oAttr.nItemSize = nEntSize;
  p->nGrowBy = nGrowBy == 0 ? 1 : nGrowBy;
  p->nSortOffset = nSortOffset;
  p->nSortLength = nSortLength;
  p->term = QELArray_Term;
  p->get = QELArray_Get;
  p->set = QELArray_Set;
  p->sort = QELArray_Sort;
  p->qsort = QELArray_QSort;
  p->bsearch = QELArray_BSearch;
  p->append = QELArray_Append;
  if (nInitial == 0) return 1;
  return GrowAbove(p, nInitial) ? 1 : 0;
}

int QELArray_Term(QELARRAY_CONTROL* p) {
  FreeAutoPointers(p);
  std::free(p->pArray);
  p->pArray = nullptr;
  p->oAttr.nAllocated = 0;
  return 1;
}

void* QELArray_Get(QELARRAY_CONTROL* p, uint32_t nIndex, int bGrow) {
  if (p->pArray != nullptr && nIndex < p->oAttr.nAllocated) return Slot(p, nIndex);
  if (!bGrow || !GrowAbove(p, nIndex)) return nullptr;
  return Slot(p, nIndex);
}

int QELArray_Set(QELARRAY_CONTROL* p, uint32_t nIndex, int bGrow, const void* pElement) {
  void* pSlot = QELArray_Get(p, nIndex, bGrow);
  if (pSlot == nullptr) return 0;
  std::memcpy(pSlot, pElement, p->oAttr.nItemSize);
  p->oAttr.nUsed = std::max(p->oAttr.nUsed, nIndex + 1);
  return 1;
}

int QELArray_Append(QELARRAY_CONTROL* p, const void* pElement, [[maybe_unused]] const char* psFunction,
                    [[maybe_unused]] int nLine) {
  const uint32_t nIndex = p->oAttr.nUsed;
  if (p->pArray == nullptr || nIndex >= p->oAttr.nAllocated) {
    if (!GrowAbove(p, nIndex)) return 0;
  }
  std::memcpy(Slot(p, nIndex), pElement, p->oAttr.nItemSize);
  p->oAttr.nUsed = nIndex + 1;
  return 1;
}

int QELArray_SortProc(const void* pLeft, const void* pRight) {
  return std::memcmp(static_cast<const unsigned char*>(pLeft) + QELArray_SortOffset,
                     static_cast<const unsigned char*>(pRight) + QELArray_SortOffset, QELArray_SortLength);
}

int QELArray_Sort(QELARRAY_CONTROL* p) { return QELArray_QSort(p, nullptr); }

int QELArray_QSort(QELARRAY_CONTROL* p, QELARRAY_COMPARE pCompare) {
  const uint32_t nItems = LiveItems(p);
  if (nItems < 2) return 1;
  if (pCompare != nullptr) {
    std::qsort(p->pArray, nItems, p->oAttr.nItemSize, pCompare);
    return 1;
  }
  SortSlice slice(p);
  std::qsort(p->pArray, nItems, p->oAttr.nItemSize, QELArray_SortProc);
  return 1;
}

void* QELArray_BSearch(QELARRAY_CONTROL* p, const void* pKey, QELARRAY_COMPARE pCompare) {
  SortSlice slice(p);
  const QELARRAY_COMPARE pCmp = pCompare != nullptr ? pCompare : QELArray_SortProc;
  uint32_t nLow = 0;
  uint32_t nHigh = LiveItems(p);
  while (nLow < nHigh) {
    const uint32_t nMiddle = nLow + (nHigh - nLow) / 2;
    unsigned char* pItem = Slot(p, nMiddle);
    const int nResult = pCmp(pKey, pItem);
    if (nResult == 0) return pItem;
    if (nResult < 0)
      nHigh = nMiddle;
    else
      nLow = nMiddle + 1;
  }
  return nullptr;
}
