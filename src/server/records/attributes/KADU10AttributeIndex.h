// The key extractor of the attribute index and the word rules behind it:
// a reference value yields one key per volume its words name (at most 20,
// never the record's own volume), a unique value one key of its number,
// customer, media and text; other values none.
#pragma once

#include <db.h>

#include <cstddef>
#include <cstdint>

#include "kadu10/KADUAttribute.h"
#include "kadu10/KADUVolume.h"

// What reference extraction collects.
struct KADU10ATTRIBUTE_REFERENCES {
  const KADUVOLSKey* pOwn;  // the volume of the record being indexed
  uint32_t nCount;
  KADUVOLSKey aKey[KADUATTRIBUTE_MAXREFERENCES];
};

int KADU10AttributeControlControl_AIXCallBack(DB* pSecondary, const DBT* pKey, const DBT* pData, DBT* pResult);
// The word callback of reference extraction (pUser: the collector): 1 while
// fewer than 20 keys are collected.
int KADU10AttributeControlControl_ReferenceTokenCallBack(const char* psWord, void* pUser);

// Splits a word at "." into customer, media and serial (three parts), media
// and serial (two) or the serial (one); missing parts come from the
// defaults; empty parts are skipped; each part is cut to its width.
void KADU10QuickBarcodeParse(const char* psText, size_t nLength, KADUVOLSKey* pKey, const char* psCustomerID,
                             const char* psMediaID);
// 0: not a volume reference (4-20 characters of ".0-9A-Z-", at most two
// dots, a bare word at most 10); 2 qualified (with a dot); 1 bare serial.
int KADUValidateVolume(const char* psWord, size_t nLength);
