// Delimited-line splitting.
#include "QEL/QELCSV.h"

#include <cstring>

// Unquotes the field in place before appending a pointer to it. A leading quote or =" is dropped,
// each doubled quote becomes one, and a quoted field loses its final quote, so "a""b" becomes a"b.
// An empty field is appended as is.
int QELCSV_Add(char* pField, QELARRAY_CONTROL* pArray) {
  if (pField[0] != '\0') {
    size_t nRead = 0;
    size_t nWrite = 0;
    bool bQuoted = false;
    if (pField[0] == '"') {
      bQuoted = true;
      nRead = 1;
    } else if (pField[0] == '=' && pField[1] == '"') {
      bQuoted = true;
      nRead = 2;
    }
    bool bEscaped = false;  // the last character written stood for a doubled quote
    for (; pField[nRead] != '\0'; ++nRead) {
      // Right after a pair, a further quote is copied as itself instead of starting another pair.
      if (pField[nRead] == '"' && pField[nRead + 1] == '"' && !bEscaped) {
        pField[nWrite++] = '"';
        ++nRead;
        bEscaped = true;
        continue;
      }
      bEscaped = false;
      pField[nWrite++] = pField[nRead];
    }
    if (bQuoted && nWrite > 0 && pField[nWrite - 1] == '"') --nWrite;
    pField[nWrite] = '\0';
  }
  return pArray->append(pArray, &pField, "QELCSV_Add", __LINE__);
}

// Splits in place: delimiters become NULs, and the array holds pointers into pString, which must
// outlive it. Returns the field count; empty input gives 0 fields.
size_t QELCSV_Parse(char* pString, size_t nLength, int cDelimiter, QELARRAY_CONTROL* pArray) {
  QELArray_Init(pArray, sizeof(char*), 0, 100, 0, 0);
  if (nLength == 0) return 0;
  size_t nPosition = 0;
  char cPrevious = ' ';
  bool bQuoted = false;
  char* pField = pString;
  size_t n = 0;
  for (; n < nLength && pString[n] != '\0'; ++n) {
    const char c = pString[n];
    if (c == '"') {
      if (nPosition == 0)
        bQuoted = true;
      else if (nPosition > 1 && cPrevious != '"')
        bQuoted = false;
      ++nPosition;
      cPrevious = c;
    } else if (c == static_cast<char>(cDelimiter) && !bQuoted) {
      pString[n] = '\0';
      QELCSV_Add(pField, pArray);
      pField = pString + n + 1;
      cPrevious = '\0';
      nPosition = 1;
    } else {
      ++nPosition;
      cPrevious = c;
    }
  }
  pString[n] = '\0';  // the last field ends at nLength even without a NUL there
  QELCSV_Add(pField, pArray);
  return pArray->oAttr.nUsed;
}
