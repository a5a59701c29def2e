/*
 * Looks up keys in static tables whose last row has a null key. Each lookup scans the rows in
 * order, and the first row that compares equal wins. The mode picks exact, case-insensitive or
 * pattern comparison. The value is stored only when the caller passes somewhere to put it.
 */
#include "QEL/QELMap.h"

#include <strings.h>

#include <cstring>

#include "QEL/QELFilter.h"

namespace {

template <typename Row>
const Row* FindRow(const Row* pTable, const char* psKey, int nMode) {
  if (pTable == nullptr || psKey == nullptr) return nullptr;
  for (const Row* p = pTable; p->psKey != nullptr; ++p)
    if (QELMap_Compare(psKey, p->psKey, nMode)) return p;
  return nullptr;
}

}  // namespace

int QELMap_Compare(const char* psKey, const char* psTableKey, int nMode) {
  // A null key on either side never matches.
  if (psKey == nullptr || psTableKey == nullptr) return 0;
  switch (nMode) {
    case QELMAP_MODE_NOCASE:
      return strcasecmp(psKey, psTableKey) == 0;
    case QELMAP_MODE_FILTER:
      // The table key is the pattern and the caller's key is the text, so a row keyed "*.txt"
      // matches "a.txt".
      return QELFilter(psTableKey, psKey, std::strlen(psTableKey), std::strlen(psKey));
    default:
      return std::strcmp(psKey, psTableKey) == 0;
  }
}

int QELMap_String2Int_Get(const QELMAP_STRING2INT* pTable, const char* psKey, uint64_t* pnValue, int nMode) {
  const QELMAP_STRING2INT* p = FindRow(pTable, psKey, nMode);
  if (p == nullptr) return 0;
  if (pnValue != nullptr) *pnValue = p->nValue;
  return 1;
}

int QELMap_String2Ptr_Get(const QELMAP_STRING2PTR* pTable, const char* psKey, void** ppValue, int nMode) {
  const QELMAP_STRING2PTR* p = FindRow(pTable, psKey, nMode);
  if (p == nullptr) return 0;
  if (ppValue != nullptr) *ppValue = p->pValue;
  return 1;
}

int QELMap_String2String_Get(const QELMAP_STRING2STRING* pTable, const char* psKey, const char** ppsValue, int nMode) {
  const QELMAP_STRING2STRING* p = FindRow(pTable, psKey, nMode);
  if (p == nullptr) return 0;
  if (ppsValue != nullptr) *ppsValue = p->psValue;
  return 1;
}
