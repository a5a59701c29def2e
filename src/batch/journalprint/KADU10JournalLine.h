// The Type and Data columns of one journal record as the journal print shows
// them. The payload is read within nLength bytes of pPayload, which must hold
// KADU10_STATDATA_MAX bytes (the reader's record buffer: bytes past what was
// read are zero).
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t KADU10JOURNALLINE_DATASIZE = 1024;

// The label of a printed record type, or NULL for a type the print leaves out.
const char* KADU10JournalLine_Label(uint16_t nType);

// Formats the Data text into psData (KADU10JOURNALLINE_DATASIZE bytes), cut
// to fit. Bars in it stand as 0x02, so the text stays one report field.
void KADU10JournalLine_Data(uint16_t nType, const char* pPayload, uint16_t nLength, char* psData);
