// The text dictionary: every distinct text stored once (row 2, a record-number
// database whose record number is the text's token) and found again by its
// whole bytes (row 3, a secondary index the database keeps). Other records
// store a 32-bit token instead of a long text; tokens are never reused or
// removed, and token 0 means no text.
#pragma once

#include <db.h>

#include <cstdint>
#include <type_traits>

struct KADU10DB_CONTROL;

inline constexpr uint32_t KADU10DB_ROW_DICTIONARY = 2;
inline constexpr uint32_t KADU10DB_ROW_DICTIONARYDATA = 3;

struct KADU10DICTIONARY_CONTROL {
  DB* pDictionary;  // row 2
  DB* pIndex;       // row 3
  KADU10DB_CONTROL* pDBControl;
  int (*term)(KADU10DICTIONARY_CONTROL* p);
  // The token of exactly these bytes; with bCreate a new text is added in a
  // transaction of its own. 0 for an empty text, an unknown text without
  // bCreate, or a failure.
  uint32_t (*lookup)(KADU10DICTIONARY_CONTROL* p, const void* pText, uint32_t nLength, int bCreate);
  // Clears nBuffer bytes, then copies as much of the token's text as fits
  // (no NUL when the text fills the buffer). 1 when the token exists.
  int (*reverselookup)(KADU10DICTIONARY_CONTROL* p, uint32_t nToken, char* psBuffer, uint32_t nBuffer);
};
static_assert(std::is_trivially_copyable_v<KADU10DICTIONARY_CONTROL>);

int KADU10DictionaryControl_Init(KADU10DICTIONARY_CONTROL* p, KADU10DB_CONTROL* pDB);
int KADU10DictionaryControl_Term(KADU10DICTIONARY_CONTROL* p);
uint32_t KADU10DictionaryControl_Lookup(KADU10DICTIONARY_CONTROL* p, const void* pText, uint32_t nLength, int bCreate);
int KADU10DictionaryControl_ReverseLookup(KADU10DICTIONARY_CONTROL* p, uint32_t nToken, char* psBuffer,
                                          uint32_t nBuffer);

// Key extractor of the index: the whole text.
int KADU10DictionaryControl_Callback(DB* pSecondary, const DBT* pKey, const DBT* pData, DBT* pResult);
