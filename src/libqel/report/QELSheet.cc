// Spreadsheet books: cells are encoded as BIFF8 records when written, and
// the workbook stream is assembled at save time.
#include "QEL/QELSheet.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "QELSheetFormat.h"

using qelsheet::Bytes;

struct QELSHEET_SHEET {
  QELSHEET_BOOK* pBook;
  std::string sName;
  Bytes oCells;  // LABEL and NUMBER records in the order written
  // A first row of UINT32_MAX means no cell has been written yet; Sheet then writes zero
  // dimensions.
  uint32_t nFirstRow = UINT32_MAX, nLastRow = 0, nFirstColumn = UINT32_MAX, nLastColumn = 0;
};

struct QELSHEET_BOOK {
  std::vector<std::unique_ptr<QELSHEET_SHEET>> oSheets;
  std::string sError = "ok";
  // oSaved holds the bytes from QELSheet_SaveRaw, so the pointer it returns stays valid until the
  // next SaveRaw call or the book's release.
  std::vector<uint8_t> oSaved;
};

namespace {

using namespace qelsheet;

// BIFF8 "short" (8-bit length) or long (16-bit length) text, uncompressed
// flag clear: one byte per character, which is Latin-1.
void Text(Bytes& b, std::string_view s, bool bLong) {
  if (bLong)
    b.u16(static_cast<uint16_t>(s.size()));
  else
    b.u8(static_cast<uint8_t>(s.size()));
  b.u8(0);
  b.put({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}

void Bof(Bytes& b, uint16_t nKind) {
  Bytes d;
  d.u16(kBiff8);
  d.u16(nKind);
  d.u16(0x0DBB);  // build
  d.u16(1996);    // year
  d.u32(0);
  d.u32(0x0006);  // lowest version that reads the file: BIFF8
  b.record(kBOF, d.v);
}

void Font(Bytes& b) {
  Bytes d;
  d.u16(200);     // 10 points, in twentieths
  d.u16(0);       // options
  d.u16(0x7FFF);  // window text colour
  d.u16(400);     // normal weight
  d.u16(0);       // escapement
  d.u8(0);        // underline
  d.u8(0);        // family
  d.u8(0);        // character set
  d.u8(0);
  Text(d, "Arial", false);
  b.record(kFont, d.v);
}

void Xf(Bytes& b, bool bStyle) {
  Bytes d;
  d.u16(0);                         // font
  d.u16(0);                         // number format: General
  d.u16(bStyle ? 0xFFF5 : 0x0001);  // style XF, or cell XF of parent style 0 (locked)
  d.u8(0x20);                       // bottom aligned
  d.u8(0);
  d.u8(0);
  d.u8(bStyle ? 0 : 0xF8);          // cell XFs use their own attributes
  d.u32(0);
  d.u32(0);
  d.u16(0x20C0);                    // pattern colours: automatic
  b.record(kXF, d.v);
}

// The workbook globals substream; the first call passes no offsets only to measure its size, which
// does not depend on the offset values because each one takes a fixed 4 bytes.
void Globals(Bytes& b, const QELSHEET_BOOK& o, const std::vector<uint32_t>& nOffsets) {
  Bof(b, kBofGlobals);
  // The code page is stored little-endian, low byte first.
  b.record(kCodepage, std::vector<uint8_t>{kCodepageUTF16 & 0xFF, kCodepageUTF16 >> 8});
  for (int i = 0; i < 4; ++i) Font(b);  // readers expect four, index 4 being skipped
  for (int i = 0; i < 15; ++i) Xf(b, true);
  Xf(b, false);
  b.record(kStyle, std::vector<uint8_t>{0x00, 0x80, 0x00, 0xFF});  // built-in Normal on XF 0
  for (size_t i = 0; i < o.oSheets.size(); ++i) {
    Bytes d;
    d.u32(nOffsets.empty() ? 0 : nOffsets[i]);
    d.u8(0);  // visible
    d.u8(0);  // worksheet
    Text(d, o.oSheets[i]->sName, false);
    b.record(kBoundSheet, d.v);
  }
  b.record(kEOF, {});
}

void Sheet(Bytes& b, const QELSHEET_SHEET& s) {
  Bof(b, kBofWorksheet);
  Bytes d;
  const bool bEmpty = s.nFirstRow == UINT32_MAX;
  d.u32(bEmpty ? 0 : s.nFirstRow);
  // The last row and column are stored one past the end, e.g. rows 2 to 5 give 2 and 6.
  d.u32(bEmpty ? 0 : s.nLastRow + 1);
  d.u16(static_cast<uint16_t>(bEmpty ? 0 : s.nFirstColumn));
  d.u16(static_cast<uint16_t>(bEmpty ? 0 : s.nLastColumn + 1));
  d.u16(0);
  b.record(kDimensions, d.v);
  b.put(s.oCells.v);
  b.record(kEOF, {});
}

std::vector<uint8_t> WorkbookStream(const QELSHEET_BOOK& o) {
  Bytes sizing;
  Globals(sizing, o, {});
  std::vector<uint32_t> nOffsets;
  size_t nAt = sizing.v.size();
  for (const auto& s : o.oSheets) {
    nOffsets.push_back(static_cast<uint32_t>(nAt));
    // These fixed parts match what Sheet writes: BOF has 16 data bytes, DIMENSIONS 14, EOF none,
    // each behind a 4-byte header.
    nAt += (4 + 16) + (4 + 14) + s->oCells.v.size() + 4;  // BOF, DIMENSIONS, cells, EOF
  }
  Bytes b;
  b.v.reserve(std::max(nAt, kMiniStreamCutoff));
  Globals(b, o, nOffsets);
  for (const auto& s : o.oSheets) Sheet(b, *s);
  // The stream is padded with zeros to at least kMiniStreamCutoff bytes before CompoundDocument
  // wraps it.
  if (b.v.size() < kMiniStreamCutoff) b.v.resize(kMiniStreamCutoff, 0);
  return std::move(b.v);
}

// A name must have 1 to QELSHEET_MAX_NAME characters, none of the listed ones, and differ from
// every other sheet's name ignoring case; failures leave a message in sError.
bool ValidName(const QELSHEET_BOOK& o, std::string_view sName, std::string& sError) {
  if (sName.empty() || sName.size() > QELSHEET_MAX_NAME) {
    sError = "sheet name must have 1 to 31 characters";
    return false;
  }
  if (sName.find_first_of("[]:*?/\\") != std::string_view::npos) {
    sError = "sheet name contains one of []:*?/\\";
    return false;
  }
  for (const auto& s : o.oSheets) {
    // The size check makes "Data" clash with "data" but not with "Data2".
    if (strncasecmp(s->sName.c_str(), sName.data(), sName.size()) == 0 && s->sName.size() == sName.size()) {
      sError = "a sheet of that name exists";
      return false;
    }
  }
  return true;
}

// Checks the limits and widens the sheet's bounds; a null sheet fails without setting an error,
// since there is no book to hold it.
bool Place(QELSHEET_SHEET* p, uint32_t nRow, uint32_t nColumn) {
  if (p == nullptr) return false;
  if (nRow >= QELSHEET_MAX_ROWS || nColumn >= QELSHEET_MAX_COLUMNS) {
    p->pBook->sError = "cell out of range";
    return false;
  }
  p->nFirstRow = std::min(p->nFirstRow, nRow);
  p->nLastRow = std::max(p->nLastRow, nRow);
  p->nFirstColumn = std::min(p->nFirstColumn, nColumn);
  p->nLastColumn = std::max(p->nLastColumn, nColumn);
  return true;
}

// Writes the record type and length, then row, column and the cell XF index; the 16-bit casts hold
// because Place has already checked the limits.
void CellHead(Bytes& b, uint16_t nType, uint16_t nLength, uint32_t nRow, uint32_t nColumn) {
  b.u16(nType);
  b.u16(nLength);
  b.u16(static_cast<uint16_t>(nRow));
  b.u16(static_cast<uint16_t>(nColumn));
  b.u16(kCellXF);
}

}  // namespace

QELSHEET_BOOK* QELSheet_CreateBook() { return new (std::nothrow) QELSHEET_BOOK(); }

QELSHEET_SHEET* QELSheet_AddSheet(QELSHEET_BOOK* pBook, const char* psName) {
  if (pBook == nullptr) return nullptr;
  const std::string_view sName = psName ? psName : "";
  if (!ValidName(*pBook, sName, pBook->sError)) return nullptr;
  auto p = std::make_unique<QELSHEET_SHEET>();
  p->pBook = pBook;
  p->sName = sName;
  pBook->oSheets.push_back(std::move(p));
  return pBook->oSheets.back().get();
}

const char* QELSheet_ErrorMessage(const QELSHEET_BOOK* pBook) { return pBook ? pBook->sError.c_str() : "no book"; }

int QELSheet_WriteText(QELSHEET_SHEET* pSheet, uint32_t nRow, uint32_t nColumn, const char* psText) {
  if (!Place(pSheet, nRow, nColumn)) return 0;
  const std::string_view s(psText ? psText : "", psText ? strnlen(psText, QELSHEET_MAX_TEXT) : 0);
  Bytes& b = pSheet->oCells;
  // The length is 6 for row, column and XF, 3 for the 16-bit count and flag byte, plus the
  // characters: "abc" gives 12. Text is cut at QELSHEET_MAX_TEXT.
  CellHead(b, kLabel, static_cast<uint16_t>(6 + 3 + s.size()), nRow, nColumn);
  Text(b, s, true);
  return 1;
}

int QELSheet_WriteNumber(QELSHEET_SHEET* pSheet, uint32_t nRow, uint32_t nColumn, double fValue) {
  if (!Place(pSheet, nRow, nColumn)) return 0;
  Bytes& b = pSheet->oCells;
  CellHead(b, kNumber, 6 + 8, nRow, nColumn);
  b.f64(fValue);
  return 1;
}

int QELSheet_Save(QELSHEET_BOOK* pBook, const char* psPath) {
  if (pBook == nullptr || psPath == nullptr) return 0;
  const std::vector<uint8_t> oFile = CompoundDocument(WorkbookStream(*pBook));
  FILE* f = std::fopen(psPath, "wb");
  if (f == nullptr) {
    pBook->sError = std::string("cannot open ") + psPath + ": " + std::strerror(errno);
    return 0;
  }
  const bool bWritten = std::fwrite(oFile.data(), 1, oFile.size(), f) == oFile.size();
  // errno is taken right after fwrite because fclose may change it.
  const int nErrno = errno;
  if (std::fclose(f) != 0 || !bWritten) {
    pBook->sError = std::string("cannot write ") + psPath + ": " + std::strerror(bWritten ? errno : nErrno);
    return 0;
  }
  return 1;
}

int QELSheet_SaveRaw(QELSHEET_BOOK* pBook, const char** ppData, uint32_t* pnSize) {
  if (pBook == nullptr || ppData == nullptr || pnSize == nullptr) return 0;
  pBook->oSaved = CompoundDocument(WorkbookStream(*pBook));
  *ppData = reinterpret_cast<const char*>(pBook->oSaved.data());
  *pnSize = static_cast<uint32_t>(pBook->oSaved.size());
  return 1;
}

// Deleting the book frees its sheets through their unique_ptrs and any SaveRaw bytes.
void QELSheet_ReleaseBook(QELSHEET_BOOK* pBook) { delete pBook; }
