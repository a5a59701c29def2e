/*
 * Reports the size of a file system and the resident memory of the process. Every output pointer
 * may be null, and all are zeroed first, so a failed call (returning 0) leaves zeros.
 */
#include "QEL/QELSystemInfo.h"

#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>

namespace {

void Clear(uint64_t* p) {
  if (p != nullptr) *p = 0;
}

void Set(uint64_t* p, uint64_t n) {
  if (p != nullptr) *p = n;
}

// Resident pages are the second figure of /proc/self/statm.
bool ResidentBytes(uint64_t& nBytes) {
  FILE* pFile = std::fopen("/proc/self/statm", "r");
  if (pFile == nullptr) return false;
  unsigned long long nPages = 0, nResident = 0;
  const bool bRead = std::fscanf(pFile, "%llu %llu", &nPages, &nResident) == 2;
  std::fclose(pFile);
  const long nPageSize = sysconf(_SC_PAGESIZE);
  if (!bRead || nPageSize <= 0) return false;
  // For example, 300 resident pages of 4096 bytes give 1228800 bytes.
  nBytes = nResident * static_cast<uint64_t>(nPageSize);
  return true;
}

}  // namespace

int QELGetDiskSpace(const char* psPath, uint64_t* pnTotal, uint64_t* pnFree, uint64_t* pnAvailable) {
  Clear(pnTotal);
  Clear(pnFree);
  Clear(pnAvailable);
  struct statvfs s {};
  // A null path fails like a failed statvfs.
  if (psPath == nullptr || statvfs(psPath, &s) != 0) return 0;
  // Block counts are in fragment units, whatever the preferred block size.
  const uint64_t nUnit = s.f_frsize;
  Set(pnTotal, nUnit * s.f_blocks);
  Set(pnFree, nUnit * s.f_bfree);
  Set(pnAvailable, nUnit * s.f_bavail);
  return 1;
}

int QELGetMemeoryUsage(uint64_t* pnSize, uint64_t* pnPeakSize) {
  Clear(pnSize);
  Clear(pnPeakSize);
  struct rusage u {};
  uint64_t nResident = 0;
  // Both sources must be read, or nothing is reported.
  if (getrusage(RUSAGE_SELF, &u) != 0 || !ResidentBytes(nResident)) return 0;
  // Linux reports the peak resident set in kilobytes.
  const uint64_t nPeak = static_cast<uint64_t>(u.ru_maxrss) * 1024;
  Set(pnSize, nResident);
  // The peak is never reported below the current size.
  Set(pnPeakSize, nPeak < nResident ? nResident : nPeak);
  return 1;
}
