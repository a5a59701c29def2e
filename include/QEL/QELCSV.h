// Splitting one delimited line (the mail spool's ";"-separated texts) into
// fields in place. Only a line's first field can be protected by quotes; a
// field may open with " or with the spreadsheet form =" and a doubled quote
// inside stands for one quote.
#pragma once

#include <cstddef>

#include "QEL/QELArray.h"

// Initialises pArray (one char* per field) and fills it with pointers into
// pString, which is modified and must stay alive while the fields are used.
// Scans up to the NUL or nLength characters, whichever comes first; the
// buffer holds nLength + 1 bytes, as the last field is ended there. Returns
// the number of fields; an nLength of 0 gives none. The caller releases the
// array with its term operation.
size_t QELCSV_Parse(char* pString, size_t nLength, int cDelimiter, QELARRAY_CONTROL* pArray);

// Unquotes one NUL-terminated field in place and appends its address.
int QELCSV_Add(char* pField, QELARRAY_CONTROL* pArray);
