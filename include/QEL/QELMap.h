// Key maps: small tables from a text key to a number, pointer or text, in
// rows that end with a row whose key is NULL. The first row whose key
// matches delivers its value.
#pragma once

#include <cstdint>

struct QELBATCH_CONTROL;

struct QELMAP_STRING2INT {
  const char* psKey;
  uint64_t nValue;
};

struct QELMAP_STRING2PTR {
  const char* psKey;
  void* pValue;
};

// A table filled by QELMap_String2String_Load owns its texts.
struct QELMAP_STRING2STRING {
  const char* psKey;
  const char* psValue;
};

// Match modes; any other value compares exactly.
inline constexpr int QELMAP_MODE_EXACT = 0;
inline constexpr int QELMAP_MODE_NOCASE = 2;
inline constexpr int QELMAP_MODE_FILTER = 3;  // the table's keys are QELFilter patterns

int QELMap_Compare(const char* psKey, const char* psTableKey, int nMode);

// 1 and the value of the first matching row; 0 and the out-value untouched
// when no row matches. The out-pointer may be NULL.
int QELMap_String2Int_Get(const QELMAP_STRING2INT* pTable, const char* psKey, uint64_t* pnValue, int nMode);
int QELMap_String2Ptr_Get(const QELMAP_STRING2PTR* pTable, const char* psKey, void** ppValue, int nMode);
int QELMap_String2String_Get(const QELMAP_STRING2STRING* pTable, const char* psKey, const char** ppsValue, int nMode);
