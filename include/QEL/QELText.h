// Text and number helpers shared by every program.
// Helpers without the R suffix that return text write one static buffer of
// their own, overwritten by their next call: one thread at a time. The R
// variants write into the caller's buffer. "alloc" results are malloc'd and
// the caller frees them with free().
#pragma once

#include <cstddef>
#include <cstdint>

enum QEL_STRUPPER_MODE {
  QEL_STRUPPER_MODE_NOP = 0,
  QEL_STRUPPER_MODE_LOWER = 1,
  QEL_STRUPPER_MODE_UPPER = 2,
  QEL_STRUPPER_MODE_CAPITALIZED = 3,
  QEL_STRUPPER_MODE_INVERT = 4,
};

// Flags of QELInt2StringR. Without either, numbers get thousands separators;
// with any flag set, 0 prints as a single blank.
inline constexpr uint32_t QEL_INT2STRING_PLAIN = 2;  // plain decimal
inline constexpr uint32_t QEL_INT2STRING_SIZE = 4;   // "%.2f GB", "MB" or "Bytes"

// Size of each caller buffer of QELGetPathFile.
inline constexpr size_t QEL_PATHFILE_SIZE = 4097;

// Numbers, durations, truth words and check texts.
char* QELInt2StringR(uint64_t nNum, char* psBuffer, size_t nSize, uint32_t nFlags);
const char* QELInt2String(uint64_t nNum, uint32_t nFlags);
const char* QELInt2Duration(uint64_t nSeconds);        // "D1:00:00:00", "H..", "M..", "S59"
const char* QELGetPercent(double nHigh, double nLow);  // nLow of nHigh, "ERR%" for nHigh 0
int QELString2Bool(const char* psText);                // 1, 0, or -1 for unknown words
const char* QELBool2String(int bValue);
const char* QELString2Hash(const void* pData, size_t nLength);  // "X-%08X" of the CRC-32
char QELStrnModulo43(const char* psText, size_t nLength);       // Code 39 check character

// Copies. QELStrSafe writes every non-printable byte as two hex digits, so
// its result is 2 * nLength + 1 bytes at most (alloc; NULL when out of memory).
char* QELStrSafe(const char* psText, size_t nLength);
const char* QELFixedToChar(const char* psField, size_t nWidth);
char* QELStrPrintable(const char* psText, char* psResult);                 // psResult NULL: alloc
char* QELStrStrip(const char* psText, char* psResult, const char* psSet);  // psResult NULL: alloc
char* QELStrRemoveChars(char* psText, char cRemove);
char* QELStrCase(char* psText, int nMode);                          // nMode is a QEL_STRUPPER_MODE
size_t QELStrDiff(const void* p1, const void* p2, size_t nLength);  // prints each difference
unsigned char* QELStrHex2Bin(const char* psHex, size_t nLength);    // alloc; NULL for odd or 0 length

// Trims: a byte is blank when, read as signed, it is at most 0x20; that
// includes the control characters and every byte from 0x80 to 0xFF.
char* QELStrTrimRight(char* psText);
char* QELStrTrimLeft(char* psText);
char* QELStrTrim(char* psText);
// Cuts the text at the first occurrence of the first terminator of the set
// that occurs at all; returns that position, or NULL.
char* QELStrTrimAtFirst(char* psText, const char* psTerminators);

// Template copies: "*" the whole input, "~" the next input character ("?"
// past its end), "^" skips one, a backslash makes the next character literal,
// a literal restarts the input. "#" alone gives the hash text. Alloc.
char* QELStrWildReplace(const char* psInput, const char* psTemplate);
// Token by token between "." (at most 10 tokens a side; more are ignored).
char* QELStrWildReplaceToken(const char* psInput, const char* psTemplate);

// Items and pairs.
const char* QELStrCommaItem(const char* psLine, unsigned nItem);  // nItem from 1
char* QELGetValue(const char* psText, const char* psKey);         // "k=v;k2=v2"; alloc or NULL

// Paths. QELSplitPath: static texts, "./" as the directory of a bare name.
// QELGetPathFile: caller buffers of QEL_PATHFILE_SIZE bytes; a path without
// separator goes whole into psDirectory and leaves psFile untouched.
int QELSplitPath(const char* psPath, const char** ppsDirectory, const char** ppsFile);
int QELGetPathFile(const char* psPath, char* psDirectory, char* psFile);

// Word splitter. The sentence is first made safe with QELStrSafe, so tab,
// carriage return, line feed and bytes 0x80-0xFF turn into hex digits and
// never split words. psDelimiters NULL or empty: the default set of 26.
// The callback returning 0 stops the walk after that word. Returns the
// number of words handed over.
using QELFOREACHWORD_PROC = int (*)(const char* psWord, void* pUser);
uint32_t QELForEachWord(const char* psSentence, size_t nLength, QELFOREACHWORD_PROC proc, void* pUser,
                        const char* psDelimiters);
