// The reporting file wrapper: open, file information, load and close.
#include "QEL/QELFile.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <span>
#include <string_view>

#include "QEL/QELDate.h"
#include "QEL/QELText.h"

namespace {

constexpr int kMessageID = 1;

// The GNU strerror_r: thread-safe, returns the text to use.
const char* ErrorText(int nError, std::span<char> oBuffer) {
  return strerror_r(nError, oBuffer.data(), oBuffer.size());
}

// A null description becomes empty; a long one is cut to the field and always terminated.
void CopyDescription(QELFILE_CONTROL* p, const char* psDescription) {
  const std::string_view sText = psDescription ? psDescription : "";
  const size_t nCopy = std::min(sText.size(), sizeof(p->sDescription) - 1);
  std::memcpy(p->sDescription, sText.data(), nCopy);
  p->sDescription[nCopy] = '\0';
}

const char* StandardStreamLine(const FILE* pFile) {
  if (pFile == stdin) return "\tFile is STDIN";
  if (pFile == stdout) return "\tFile is STDOUT";
  if (pFile == stderr) return "\tFile is STDERR";
  return nullptr;
}

// Uses the stats that fstat last filled in.
void PrintStatus(QELFILE_CONTROL* p) {
  QELBATCH_CONTROL* b = p->pBatch;
  std::array<char, 64> sSize{};
  QELInt2StringR(static_cast<uint64_t>(p->stats.st_size), sSize.data(), sSize.size(), 0);
  b->print(b, QELBATCH_PRINT_INFO, kMessageID, "\tFile Size: %s", sSize.data());
  b->print(b, QELBATCH_PRINT_INFO, kMessageID, "\tFile Created: %s", QELTimeAsString64(p->stats.st_ctime, nullptr));
  b->print(b, QELBATCH_PRINT_INFO, kMessageID, "\tFile Last Accessed: %s",
           QELTimeAsString64(p->stats.st_atime, nullptr));
}

}  // namespace

// Zeroes the control, so no stream is open, and installs the function pointers the other calls go
// through; QELFILE_fopen reports through p->printfstat. Always returns 1.
int QELFILE_Init(QELFILE_CONTROL* p, QELBATCH_CONTROL* pBatch) {
  std::memset(p, 0, sizeof(*p));
  p->pBatch = pBatch;
  p->printfstat = QELFILE_PrintFSTAT;
  p->loadtostorage = QELFILE_LoadToStorage;
  p->fopen = QELFILE_fopen;
  p->fclose = QELFILE_fclose;
  return 1;
}

FILE* QELFILE_fopen(QELFILE_CONTROL* p, const char* psName, const char* psMode, const char* psDescription) {
  if (p->pFile) QELFILE_fclose(p);  // never lose an open stream
  QELBATCH_CONTROL* b = p->pBatch;
  if (b)
    b->print(b, QELBATCH_PRINT_INFO, kMessageID, "Opening %s file: %s", psDescription ? psDescription : "",
             psName ? psName : "");
  FILE* pFile = nullptr;
  // A missing name or mode sets EINVAL, so the error line below has a cause.
  if (!psName || !psMode) {
    errno = EINVAL;
  } else if (strcasecmp(psName, "stdin") == 0) {
    pFile = stdin;
  } else {
    pFile = std::fopen(psName, psMode);
  }
  if (!pFile) {
    std::array<char, 256> sError{};
    const char* psError = ErrorText(errno, sError);
    if (b) b->print(b, QELBATCH_PRINT_ERROR, kMessageID, "Error opening file: %s", psError);
    return nullptr;
  }
  // Only a stream that opened is kept and described.
  p->pFile = pFile;
  CopyDescription(p, psDescription);
  p->printfstat(p);
  return pFile;
}

// Without a batch, nothing is printed and the stats are not refreshed. Standard streams print one
// line and are not passed to fstat. Returns 1 once the information is printed.
int QELFILE_PrintFSTAT(QELFILE_CONTROL* p) {
  QELBATCH_CONTROL* b = p->pBatch;
  if (!b) return 0;
  b->print(b, QELBATCH_PRINT_INFO, kMessageID, "File Information for: %s", p->sDescription);
  if (const char* psLine = p->pFile ? StandardStreamLine(p->pFile) : nullptr) {
    b->print(b, QELBATCH_PRINT_INFO, kMessageID, "%s", psLine);
    return 1;
  }
  if (!p->pFile || fstat(fileno(p->pFile), &p->stats) != 0) {
    // errno comes from fstat; with no stream, EBADF is reported.
    const int nError = p->pFile ? errno : EBADF;
    std::array<char, 256> sError{};
    b->print(b, QELBATCH_PRINT_NOTICE, kMessageID, "Failed to obtain file information: %s", ErrorText(nError, sError));
    return 0;
  }
  PrintStatus(p);
  return 1;
}

// pFile is cleared first, so a second call returns 0. Standard input is let go but never closed.
// Otherwise returns fclose's 0 or EOF.
int QELFILE_fclose(QELFILE_CONTROL* p) {
  FILE* pFile = p->pFile;
  p->pFile = nullptr;
  if (!pFile || pFile == stdin) return 0;
  if (p->pBatch) p->pBatch->print(p->pBatch, QELBATCH_PRINT_INFO, kMessageID, "Closing file: %s", p->sDescription);
  return std::fclose(pFile);
}

// The size in the statistics may be stale (a silent wrapper never reads
// it) and streams have no size: read until the end or the buffer is full.
size_t QELFILE_LoadToStorage(QELFILE_CONTROL* p, char* psBuffer, size_t nBufferLength) {
  // The buffer is zeroed and at most nBufferLength - 1 bytes are read, so the content is always
  // NUL-terminated; returns the bytes read.
  if (!psBuffer || nBufferLength == 0) return 0;
  std::memset(psBuffer, 0, nBufferLength);
  if (!p->pFile) return 0;
  return std::fread(psBuffer, 1, nBufferLength - 1, p->pFile);
}

// Opens the file for reading only to log its information, then closes it; returns 0 when it cannot
// be opened.
int QELFILE_PrintFileInfo(const char* psName, QELBATCH_CONTROL* pBatch, const char* psDescription) {
  QELFILE_CONTROL o;
  QELFILE_Init(&o, pBatch);
  if (!o.fopen(&o, psName, "r", psDescription)) return 0;
  o.fclose(&o);
  return 1;
}

// Bytes of the nReadCount-th read, counted from 1: chunk 100 and total 250 give 100, 100, 50, then
// 0. With a total of 200, the third read gives 0, as the remainder is 0.
uint64_t QELFILE_GetReadLength(uint64_t nChunkSize, uint64_t nTotalDataSize, uint64_t nReadCount) {
  if (nChunkSize == 0 || nReadCount == 0) return 0;
  const uint64_t nWhole = nTotalDataSize / nChunkSize;
  if (nReadCount <= nWhole) return nChunkSize;
  if (nReadCount == nWhole + 1) return nTotalDataSize % nChunkSize;
  return 0;
}
