// The option loader: run once at start, after the options area's Init. It
// loads the run-time options, stores the start's counter and time, settles
// the TCP port, computes the server ID and registers every request handler.
#pragma once

#include <cstdint>

#include "kadu10/KADUBarcode.h"
#include "kadu10/KADUHoliday.h"
#include "kadu10/KADUStock.h"
#include "process/KADU10Server.h"

struct KADU10CORE_CONTROL;
struct KADU10OPTION_CONTROL;

inline constexpr const char* KADU10_SERVICE_NAME = "velmorand";

// 1 started; 0 (logged) when a stored record could not be read for another
// reason than its absence: the server must not start on defaults then, and
// nothing has been written.
int LoadOptions(KADU10CORE_CONTROL* pCore);

// Loads the stored "Options" into the live record; a missing record gets the
// defaults, stored unless read-only. 0 (logged, nothing written) when the
// record exists but cannot be read.
int KADU10LoadRunTimeOptions(KADU10OPTION_CONTROL* p);

// Reads the stored "Barcodes" into *pTable; a missing record leaves it as it
// is and sets *pbMissing. 0 (logged, nothing written) when the record exists
// but cannot be read.
int KADU10ReadBarcodes(KADU10OPTION_CONTROL* p, KADUBARCODETABLE* pTable, bool* pbMissing);
// Logs what was loaded; a missing record becomes the starter definitions,
// stored unless read-only.
void KADU10SettleBarcodes(KADU10OPTION_CONTROL* p, KADUBARCODETABLE* pTable, bool bMissing);
// Reads the stored "Holidays" into *pTable; a missing record leaves it as it
// is and sets *pbMissing. 0 (logged, nothing written) when the record exists
// but cannot be read.
int KADU10ReadHolidays(KADU10OPTION_CONTROL* p, KADUHOLIDAYTABLE* pTable, bool* pbMissing);
// Logs what was loaded; a missing record is stored as *pTable unless
// read-only.
void KADU10SettleHolidays(KADU10OPTION_CONTROL* p, const KADUHOLIDAYTABLE* pTable, bool bMissing);

// Reads the stored "Stock" into *pTable; a missing record gives an empty,
// sized table and is not stored. 0 (logged, nothing written) when the record
// exists but cannot be read or has the wrong size.
int KADU10LoadStock(KADU10OPTION_CONTROL* p, KADUSTOCKTABLE* pTable);

// The port to listen on: nArgPort when -p gave one (nonzero), else the
// services entry psService/tcp, else 5000.
uint16_t KADU10SettlePort(uint16_t nArgPort, const char* psService);
