#include "db/KADU10DBCommit.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

constexpr char kPrefix[] = "log.";
constexpr size_t kDigits = 10;

// The highest log file whose folder was synced. The process serves one
// environment at a time; a number lower than one seen is never new.
uint32_t g_nSynced = 0;

// The log file's number when sPath names one, else 0.
uint32_t LogNumber(const char* psName) {
  if (std::strncmp(psName, kPrefix, sizeof(kPrefix) - 1) != 0) return 0;
  const char* psDigits = psName + sizeof(kPrefix) - 1;
  if (std::strlen(psDigits) != kDigits) return 0;
  uint32_t n = 0;
  for (size_t i = 0; i < kDigits; ++i) {
    if (psDigits[i] < '0' || psDigits[i] > '9') return 0;
    n = n * 10 + static_cast<uint32_t>(psDigits[i] - '0');
  }
  return n;
}

int SyncFolder(const char* psFolder) {
  const int nFD = open(psFolder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (nFD < 0) return errno;
  int nResult = 0;
  while (nResult == 0 && fsync(nFD) != 0) {
    if (errno != EINTR) nResult = errno;
  }
  close(nFD);
  return nResult;
}

}  // namespace

int KADU10DBSyncNewLogFolder(int nFD) {
  char sLink[32], sPath[4096];
  std::snprintf(sLink, sizeof(sLink), "/proc/self/fd/%d", nFD);
  const ssize_t n = readlink(sLink, sPath, sizeof(sPath) - 1);
  if (n <= 0) return 0;
  sPath[n] = '\0';
  char* psSlash = std::strrchr(sPath, '/');
  if (psSlash == nullptr) return 0;
  const uint32_t nLog = LogNumber(psSlash + 1);
  uint32_t nSeen = __atomic_load_n(&g_nSynced, __ATOMIC_SEQ_CST);
  do {
    if (nLog <= nSeen) return 0;
  } while (!__atomic_compare_exchange_n(&g_nSynced, &nSeen, nLog, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST));
  *(psSlash == sPath ? psSlash + 1 : psSlash) = '\0';
  return SyncFolder(sPath);
}

void KADU10DBLogFolder_Reset() { __atomic_store_n(&g_nSynced, 0u, __ATOMIC_SEQ_CST); }
