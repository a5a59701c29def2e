// The barcode area: the live definition table, loaded at start by the option
// loader and replaced whole by PUTBARCODE, the label translations (row 13),
// and Lookup, which turns a scanned label into a volume key. Parses run in
// any thread while a store replaces the table: oGuard lets a parse see the
// old or the new table whole, never a mixture.
#pragma once

#include <db.h>
#include <pthread.h>

#include <cstdint>
#include <type_traits>

#include "QEL/QELDate.h"
#include "kadu10/KADUBarcode.h"

struct KADU10CUSTOMER_CONTROL;
struct KADU10DB_CONTROL;
struct KADU10MEDIA_CONTROL;
struct KADU10SESSION;

inline constexpr uint32_t KADU10DB_ROW_BARCODE = 13;
// What Lookup answers when no definition matches.
inline constexpr int KADU10BARCODE_NOMATCH = -1;

struct KADU10BARCODE_CONTROL {
  KADUBARCODETABLE oTable;  // the live table, under oGuard once Init has run
  DB* pTranslation;         // 13
  pthread_rwlock_t oGuard;
  // The index of the matching definition, or KADU10BARCODE_NOMATCH. Fills
  // the key, nRuleID, sDescription and the flags of the label, the
  // translation, the defaults and the hash; nFlags and nRuleID in host
  // order, for the caller to finish and convert.
  int (*lookup)(KADU10BARCODE_CONTROL* p, const KADU10BARCODERAW* pRequest, KADU10BARCODEPARSED* pOut,
                KADU10SESSION* pSession, KADU10CUSTOMER_CONTROL* pCustomer, KADU10MEDIA_CONTROL* pMedia);
  int (*term)(KADU10BARCODE_CONTROL* p);
  // Replaces the live table whole.
  void (*replace)(KADU10BARCODE_CONTROL* p, const KADUBARCODETABLE* pTable);
  // The live table's stamp time, as stored.
  timeval32 (*stamptime)(KADU10BARCODE_CONTROL* p);
};
static_assert(std::is_trivially_copyable_v<KADU10BARCODE_CONTROL>);

// Keeps the table the loader read, zeroes the rest of the block, opens row
// 13 and installs the operations. Returns 1.
int KADU10BarcodeControl_Init(KADU10BARCODE_CONTROL* p, KADU10DB_CONTROL* pDBControl);
int KADU10BarcodeControl_Term(KADU10BARCODE_CONTROL* p);
int KADU10BarcodeControl_Lookup(KADU10BARCODE_CONTROL* p, const KADU10BARCODERAW* pRequest, KADU10BARCODEPARSED* pOut,
                                KADU10SESSION* pSession, KADU10CUSTOMER_CONTROL* pCustomer,
                                KADU10MEDIA_CONTROL* pMedia);
void KADU10BarcodeControl_Replace(KADU10BARCODE_CONTROL* p, const KADUBARCODETABLE* pTable);
timeval32 KADU10BarcodeControl_StampTime(KADU10BARCODE_CONTROL* p);

// Appends a definition at index count (User-ID pattern "*", in use); a part
// whose start is 0 keeps an empty constant. Returns the new entry, or NULL
// when the table is full.
KADUBARCODEDEF* AddStarterBarcode(KADUBARCODETABLE* pTable, const char* psDescription, const char* psPattern,
                                  uint8_t nCustomerStart, uint8_t nCustomerEnd, uint8_t nMediaStart, uint8_t nMediaEnd,
                                  uint8_t nVolumeStart, uint8_t nVolumeEnd);
// The definitions a new home starts with, the head's sizes left 0.
void KADU10BarcodeTable_Starter(KADUBARCODETABLE* pTable);
// Sets the head's sizes and each part's length as a store keeps them: 0
// for a good table, else 67 (too many entries, an end before its start or
// beyond position 28, a volume part with neither positions nor "#").
uint32_t KADU10BarcodeTable_Settle(KADUBARCODETABLE* pTable);
