// The volume attribute area: numbered short texts on volumes (row 25), each
// customer's table of attribute types (row 26), the history of changed values
// (row 27, old values as dictionary tokens) and the index of reference and
// unique values (row 68, kept by the database through its key extractor).
// Attribute number 0 is the volume's description.
#pragma once

#include <db.h>

#include <cstdint>
#include <type_traits>

#include "kadu10/KADUAttribute.h"

struct KADU10CORE_CONTROL;
struct KADU10DB_CONTROL;
struct KADU10DICTIONARY_CONTROL;
struct KADU10SESSION;

inline constexpr uint32_t KADU10DB_ROW_ATTRIBUTE = 25;
inline constexpr uint32_t KADU10DB_ROW_ATTRIBUTETYPE = 26;
inline constexpr uint32_t KADU10DB_ROW_ATTRIBUTEHISTORY = 27;
inline constexpr uint32_t KADU10DB_ROW_ATTRIBUTEAIX = 68;

struct KADU10ATTRIBUTE_CONTROL {
  KADU10DB_CONTROL* pDBControl;
  DB* pAttribute;  // row 25
  DB* pType;       // row 26
  DB* pHistory;    // row 27
  DB* pIndex;      // row 68
  KADU10DICTIONARY_CONTROL* pDictionary;
  int (*term)(KADU10ATTRIBUTE_CONTROL* p);
  // One attribute of a volume (Customer-ID and Media-ID 4, serial 10
  // characters, each ended by a NUL or its width). Get: 1 and the 308-byte
  // record, zero-padded (pRecord may be NULL), when it exists, else 0.
  int (*get)(KADU10ATTRIBUTE_CONTROL* p, const char* psCustomerID, const char* psMediaID, const char* psSerial,
             uint32_t nNumber, void* pRecord, DB_TXN* pTxn);
  // Writes, changes or removes (empty value) one value by the customer's
  // type rules, with a history record for a change, in a transaction nested
  // under pParent when given. 0 (written, removed or unchanged);
  // DB_KEYEMPTY (mandatory value empty, write-once value already set);
  // DB_KEYEXIST (the unique value is held: with a session, its reply is then
  // 135 with the holder's key); else the Berkeley DB result.
  int (*put)(KADU10ATTRIBUTE_CONTROL* p, KADU10CORE_CONTROL* pCore, KADU10SESSION* pSession, const char* psCustomerID,
             const char* psMediaID, const char* psSerial, uint32_t nNumber, const void* pRecord, DB_TXN* pParent);
  // Deletes one record: 0, DB_NOTFOUND or the Berkeley DB result.
  int (*remove)(KADU10ATTRIBUTE_CONTROL* p, const char* psCustomerID, const char* psMediaID, const char* psSerial,
                uint32_t nNumber, DB_TXN* pTxn);
  // The customer's type table with byte 1 of entries 0-198 numbered 1-199
  // (pTable may be NULL): 1 when it exists, else 0.
  int (*gettype)(KADU10ATTRIBUTE_CONTROL* p, const char* psCustomerID, KADUATTRIBUTETYPES* pTable);
  // Stores the table, replacing any: 0 or the Berkeley DB result.
  int (*puttype)(KADU10ATTRIBUTE_CONTROL* p, const char* psCustomerID, const KADUATTRIBUTETYPES* pTable);
  // Stores an all-zero table for a new customer unless one exists, in pTxn
  // (NULL: a transaction of its own): 0 (stored or there already), else the
  // reply code, with the Berkeley DB result in *pnDBResult when given.
  uint32_t (*inittype)(KADU10ATTRIBUTE_CONTROL* p, DB_TXN* pTxn, const char* psCustomerID, int* pnDBResult);
};
static_assert(std::is_trivially_copyable_v<KADU10ATTRIBUTE_CONTROL>);

int KADU10AttributeControl_Init(KADU10ATTRIBUTE_CONTROL* p, KADU10DB_CONTROL* pDB,
                                KADU10DICTIONARY_CONTROL* pDictionary);
int KADU10AttributeControl_Term(KADU10ATTRIBUTE_CONTROL* p);
int KADU10AttributeControl_Get(KADU10ATTRIBUTE_CONTROL* p, const char* psCustomerID, const char* psMediaID,
                               const char* psSerial, uint32_t nNumber, void* pRecord, DB_TXN* pTxn);
int KADU10AttributeControl_Put(KADU10ATTRIBUTE_CONTROL* p, KADU10CORE_CONTROL* pCore, KADU10SESSION* pSession,
                               const char* psCustomerID, const char* psMediaID, const char* psSerial, uint32_t nNumber,
                               const void* pRecord, DB_TXN* pParent);
int KADU10AttributeControl_Remove(KADU10ATTRIBUTE_CONTROL* p, const char* psCustomerID, const char* psMediaID,
                                  const char* psSerial, uint32_t nNumber, DB_TXN* pTxn);
int KADU10AttributeControl_GetType(KADU10ATTRIBUTE_CONTROL* p, const char* psCustomerID, KADUATTRIBUTETYPES* pTable);
int KADU10AttributeControl_PutType(KADU10ATTRIBUTE_CONTROL* p, const char* psCustomerID,
                                   const KADUATTRIBUTETYPES* pTable);
uint32_t KADU10AttributeControl_InitType(KADU10ATTRIBUTE_CONTROL* p, DB_TXN* pTxn, const char* psCustomerID,
                                         int* pnDBResult);
// The records holding the record's value as their unique key (same number,
// customer and media), the record's own included; *pHolder (may be NULL)
// gets the first holder's volume key. In pTxn, or retried without one;
// *pnResult (may be NULL) the Berkeley DB result, 0 when counted.
uint32_t KADU10AttributeControl_CountUnique(KADU10ATTRIBUTE_CONTROL* p, const KADUATTRIBUTE* pRecord,
                                            const KADUATTRIBUTEKEY* pKey, KADUVOLSKey* pHolder, DB_TXN* pTxn,
                                            int* pnResult = nullptr);

// The key of one attribute, each part copied up to its NUL or width.
KADUATTRIBUTEKEY KADU10Attribute_Key(const char* psCustomerID, const char* psMediaID, const char* psSerial,
                                     uint32_t nNumber);
// The value's length: up to its first NUL, at most 256.
uint32_t KADU10Attribute_ValueLength(const KADUATTRIBUTE& oRecord);
