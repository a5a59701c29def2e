// Line reading of the library's list and map files: fgets into a fixed
// buffer, telling a line that did not fit from one that did, so that the
// rest of an overlong line is never read as a line of its own.
#pragma once

#include <cstdio>
#include <cstring>

// Reads the next line (line end included when it fits) into psLine, which
// holds nSize > 1 bytes. False at the end of the file or on a read error.
// *pbCut tells whether the line was longer than nSize - 1 bytes; its rest
// has then been read and dropped.
inline bool QELReadLine(FILE* pFile, char* psLine, size_t nSize, bool* pbCut) {
  // Zeroed first: a full buffer then shows in its last byte but one, even
  // when the line holds NUL bytes.
  std::memset(psLine, 0, nSize);
  *pbCut = false;
  if (std::fgets(psLine, static_cast<int>(nSize), pFile) == nullptr) return false;
  const char cLast = psLine[nSize - 2];
  if (cLast == '\0' || cLast == '\n') return true;
  int c = std::fgetc(pFile);
  if (c == EOF || c == '\n') return true;  // the line filled the buffer exactly
  *pbCut = true;
  while ((c = std::fgetc(pFile)) != EOF && c != '\n') {
  }
  return true;
}
