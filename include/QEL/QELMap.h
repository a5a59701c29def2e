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

// Fills nItems rows from a file of "KEY=VALUE" or "KEY VALUE" lines ("#"
// lines and empty lines skipped); at most nItems - 1 entries, the last row
// stays the terminator. A name beginning with "-" names the file after the
// hyphen and lists the entries after loading. Messages go through pBatch.
// Returns 1, or 0 when the file cannot be read, memory runs out (nothing
// stays loaded) or the file holds more entries (those stored stay loaded).
// The rows are cleared first: unload a loaded table before loading it again.
int QELMap_String2String_Load(const char* psFileName, const char* psDescription, QELBATCH_CONTROL* pBatch,
                              QELMAP_STRING2STRING* pTable, uint32_t nItems);
// Frees the texts of a loaded table and clears its rows; returns 0.
int QELMap_String2String_UnLoad(QELMAP_STRING2STRING* pTable);
