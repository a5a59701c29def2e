// The records of the options database: their index, stored name and fixed
// size, and the rules applied to them whatever the request: the defaults,
// the bytes an unprivileged reader does not see, and the bytes a store
// always forces.
#pragma once

#include <cstdint>

#include "kadu10/KADUOptions.h"

enum KADU10_OPTION : uint32_t {
  KADU10_OPTION_SESSIONID = 0,    // server-start counter, u32
  KADU10_OPTION_SESSIONTIME = 1,  // time of the latest start, u32
  // 2 is reserved: no record
  KADU10_OPTION_BARCODES = 3,
  KADU10_OPTION_OPTIONS = 4,  // KADUOPTIONS
  KADU10_OPTION_HOLIDAYS = 5,
  KADU10_OPTION_JOURNALLIST = 6,  // KADUJOURNALLIST
  KADU10_OPTION_ADSECURITY = 7,   // KADUADSECURITY
  KADU10_OPTION_STOCK = 8,
  KADU10_OPTION_ATTRIBUTELIST = 9,  // KADUATTRIBUTELIST
};
inline constexpr uint32_t KADU10_OPTION_COUNT = 10;

// Sizes of the table records whose layouts belong to their own areas.
inline constexpr uint32_t KADU10_OPTION_BARCODES_SIZE = 147500;
inline constexpr uint32_t KADU10_OPTION_HOLIDAYS_SIZE = 212020;
inline constexpr uint32_t KADU10_OPTION_STOCK_SIZE = 36044;

// The stored name (the key, without its NUL), or NULL for the reserved index
// and any index above 9.
const char* KADU10OptionName(uint32_t nIndex);
// The record's fixed size, 0 where KADU10OptionName is NULL.
uint32_t KADU10OptionSize(uint32_t nIndex);

// The default extra ID characters "@_" with their NUL; the rest of the record
// is left as it is. Returns 1.
int KADU10SetDefaultOptions(KADUOPTIONS* p);

// Zeroes what a session without the built-in privilege may not see: the
// stamp and the privileged setting.
void KADU10HideOptions(KADUOPTIONS* p);

// What every store of the options forces: the extra ID characters end in NUL.
void KADU10SealOptions(KADUOPTIONS* p);
// What every store of the attribute list forces: its last byte is NUL.
void KADU10SealAttributeList(KADUATTRIBUTELIST* p);
