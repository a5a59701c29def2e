// QELFILE_CONTROL: a stdio stream that reports its open, its file
// information and its close through the caller's batch record (message
// number 1). Without a batch record it is silent. One thread at a time.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <type_traits>

#include "QEL/QELBatch.h"

inline constexpr size_t QELFILE_DESCRIPTION_SIZE = 128;

struct QELFILE_CONTROL;

struct QELFILE_CONTROL {
  FILE* pFile;                                  // the open stream, or NULL
  QELBATCH_CONTROL* pBatch;                     // print target; NULL keeps the wrapper silent
  struct stat stats;                            // filled when the file information is read
  uint32_t nUserCounter;                        // free for the caller
  char sDescription[QELFILE_DESCRIPTION_SIZE];  // "Customer Map File" etc.
  size_t nBufferLength;                         // free for the caller
  int (*printfstat)(QELFILE_CONTROL* p);
  size_t (*loadtostorage)(QELFILE_CONTROL* p, char* psBuffer, size_t nBufferLength);
  FILE* (*fopen)(QELFILE_CONTROL* p, const char* psName, const char* psMode, const char* psDescription);
  int (*fclose)(QELFILE_CONTROL* p);
};
static_assert(std::is_trivially_copyable_v<QELFILE_CONTROL>);

// Zeroes the control, keeps pBatch and installs the operations; returns 1.
int QELFILE_Init(QELFILE_CONTROL* p, QELBATCH_CONTROL* pBatch);

// Opens psName ("stdin" in any case means standard input) and prints the
// file information; NULL on failure, after an error message. A stream still
// open in the control is closed first.
FILE* QELFILE_fopen(QELFILE_CONTROL* p, const char* psName, const char* psMode, const char* psDescription);

// Prints the description, size and times of the open stream; 1 when printed.
int QELFILE_PrintFSTAT(QELFILE_CONTROL* p);

// Closes the stream and clears pFile; standard input is released, never
// closed. Returns fclose's result, 0 when nothing was closed.
int QELFILE_fclose(QELFILE_CONTROL* p);

// Reads from the current position at most nBufferLength - 1 bytes into the
// zeroed buffer, so it stays terminated; returns the bytes read (0 for a
// buffer length of 0 or no open stream).
size_t QELFILE_LoadToStorage(QELFILE_CONTROL* p, char* psBuffer, size_t nBufferLength);

// Opens psName for reading with the messages of QELFILE_fopen, then closes
// it; 1 when it could be opened.
int QELFILE_PrintFileInfo(const char* psName, QELBATCH_CONTROL* pBatch, const char* psDescription);

// The peer of a socket descriptor: "host:port" (IPv4), "[host]:port" (IPv6),
// "" for other families, or the failing call with its error text. Static
// buffer of 256 bytes, overwritten by the next call.
const char* QELFILE_GetConnectionFromFile(int nDescriptor);

// Length of chunk nReadCount (from 1) when nTotalDataSize bytes are read in
// chunks of nChunkSize: full chunks, then the remainder, then 0. A chunk size
// of 0 or chunk number 0 gives 0.
uint64_t QELFILE_GetReadLength(uint64_t nChunkSize, uint64_t nTotalDataSize, uint64_t nReadCount);
