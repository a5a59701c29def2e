// A small writer of binary .xls spreadsheet books (a BIFF8 workbook stream
// in a compound document): sheets of 8-bit (Latin-1) text cells and number
// cells, saved to a file or to memory. One thread per book.
#pragma once

#include <cstddef>
#include <cstdint>

struct QELSHEET_BOOK;
struct QELSHEET_SHEET;

inline constexpr uint32_t QELSHEET_MAX_ROWS = 65536;    // rows 0..65535
inline constexpr uint32_t QELSHEET_MAX_COLUMNS = 256;   // columns 0..255
inline constexpr size_t QELSHEET_MAX_NAME = 31;         // characters of a sheet name
inline constexpr size_t QELSHEET_MAX_TEXT = 8215;       // bytes of one text cell; longer is cut

// A new empty book; NULL only when out of memory.
QELSHEET_BOOK* QELSheet_CreateBook();
// Appends a sheet; NULL on failure (bad or duplicate name), and then the
// book's error message says why. The sheet lives as long as its book.
QELSHEET_SHEET* QELSheet_AddSheet(QELSHEET_BOOK* pBook, const char* psName);
// The last failure of the book or of one of its sheets; "ok" when none.
const char* QELSheet_ErrorMessage(const QELSHEET_BOOK* pBook);
// Cell writes: 1, or 0 for a row or column out of range (or no sheet).
// A cell written twice keeps its last value.
int QELSheet_WriteText(QELSHEET_SHEET* pSheet, uint32_t nRow, uint32_t nColumn, const char* psText);
int QELSheet_WriteNumber(QELSHEET_SHEET* pSheet, uint32_t nRow, uint32_t nColumn, double fValue);
// Writes the book to a file; 1, or 0 with the error message set.
int QELSheet_Save(QELSHEET_BOOK* pBook, const char* psPath);
// The book's bytes in memory, owned by the book until the next save to
// memory or the release; nonzero on success.
int QELSheet_SaveRaw(QELSHEET_BOOK* pBook, const char** ppData, uint32_t* pnSize);
// Frees the book, its sheets and its saved bytes; NULL is ignored.
void QELSheet_ReleaseBook(QELSHEET_BOOK* pBook);
