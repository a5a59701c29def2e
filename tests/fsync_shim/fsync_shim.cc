// Preloaded into a server under test, below its own code: interposed
// fdatasync() and fsync(). KADU_FSYNC_SHIM_FAIL "<error> <count>" fails the
// first count calls (-1: every call) with that error, unmade, as a disk
// that drops a write would. KADU_FSYNC_SHIM_RECORD names a file that gets
// a line "<call> <result> <path>" for each call. KADU_FSYNC_SHIM_FAIL_WHILE
// names a file: while it exists every call fails with EIO, so a test can
// make the disk fail at a moment of its choosing;
// KADU_FSYNC_SHIM_FAIL_FOLDERS_WHILE does the same for syncs of folders
// only. KADU_FSYNC_SHIM_HOLD_WHILE
// names a file: while it exists every call waits (a minute at most) before
// it is made, as a disk busy with others' writes would, and the first call
// held creates "<file>.held" so a test knows one is.
// KADU_FSYNC_SHIM_FAIL_FROM "<error> <skip>" lets the first skip calls be
// made and fails every later one with that error. Beside the syncs,
// KADU_SHIM_SLOW_SIGNAL_READ_MS delays each read() of a signal descriptor
// by that many milliseconds, as a stop thread slowed by a loaded machine.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace {

using SyncCall = int (*)(int);
using ReadCall = ssize_t (*)(int, void*, size_t);

std::atomic<int> g_nFailsLeft{0};
int g_nError = 0;
int g_nRecord = -1;
const char* g_psWhile = nullptr;
const char* g_psFoldersWhile = nullptr;
const char* g_psHold = nullptr;
std::atomic<int> g_nSkipLeft{-1};  // -1: no KADU_FSYNC_SHIM_FAIL_FROM
int g_nFromError = 0;
long g_nSlowSignalReadMs = 0;

__attribute__((constructor)) void Load() {
  if (const char* ps = getenv("KADU_FSYNC_SHIM_FAIL"); ps != nullptr) {
    int nCount = 0;
    if (sscanf(ps, "%d %d", &g_nError, &nCount) == 2) g_nFailsLeft.store(nCount);
  }
  if (const char* ps = getenv("KADU_FSYNC_SHIM_FAIL_FROM"); ps != nullptr) {
    int nSkip = 0;
    if (sscanf(ps, "%d %d", &g_nFromError, &nSkip) == 2 && nSkip >= 0) g_nSkipLeft.store(nSkip);
  }
  if (const char* ps = getenv("KADU_SHIM_SLOW_SIGNAL_READ_MS"); ps != nullptr) g_nSlowSignalReadMs = atol(ps);
  g_psWhile = getenv("KADU_FSYNC_SHIM_FAIL_WHILE");
  g_psFoldersWhile = getenv("KADU_FSYNC_SHIM_FAIL_FOLDERS_WHILE");
  g_psHold = getenv("KADU_FSYNC_SHIM_HOLD_WHILE");
  if (const char* ps = getenv("KADU_FSYNC_SHIM_RECORD"); ps != nullptr)
    g_nRecord = open(ps, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

bool IsFolder(int nFD) {
  struct stat o {};
  return fstat(nFD, &o) == 0 && S_ISDIR(o.st_mode);
}

bool Fails(int nFD) {
  if ((g_psWhile != nullptr && access(g_psWhile, F_OK) == 0) ||
      (g_psFoldersWhile != nullptr && access(g_psFoldersWhile, F_OK) == 0 && IsFolder(nFD))) {
    g_nError = EIO;
    return true;
  }
  if (int nSkip = g_nSkipLeft.load(); nSkip >= 0) {
    while (nSkip > 0 && !g_nSkipLeft.compare_exchange_weak(nSkip, nSkip - 1)) {
    }
    if (nSkip == 0) {
      g_nError = g_nFromError;
      return true;
    }
  }
  int n = g_nFailsLeft.load();
  while (n != 0 && !g_nFailsLeft.compare_exchange_weak(n, n < 0 ? n : n - 1)) {
  }
  return n != 0;
}

void Record(const char* psCall, int nFD, int nResult) {
  if (g_nRecord < 0) return;
  char sLink[32], sPath[4096];
  snprintf(sLink, sizeof(sLink), "/proc/self/fd/%d", nFD);
  ssize_t n = readlink(sLink, sPath, sizeof(sPath) - 1);
  sPath[n < 0 ? 0 : n] = '\0';
  char sLine[4200];
  const int nLine = snprintf(sLine, sizeof(sLine), "%s %d %s\n", psCall, nResult, sPath);
  if (nLine > 0) (void)!write(g_nRecord, sLine, static_cast<size_t>(nLine));
}

// Waits while the hold file exists; marks the first call held.
void Hold() {
  if (g_psHold == nullptr || access(g_psHold, F_OK) != 0) return;
  const std::string sHeld = std::string(g_psHold) + ".held";
  const int nMarker = open(sHeld.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (nMarker >= 0) close(nMarker);
  for (int nTick = 0; nTick < 6000 && access(g_psHold, F_OK) == 0; ++nTick) {
    timespec oTick{0, 10 * 1000 * 1000};
    nanosleep(&oTick, nullptr);
  }
}

int Sync(const char* psCall, int nFD) {
  Hold();
  if (Fails(nFD)) {
    Record(psCall, nFD, g_nError);
    errno = g_nError;
    return -1;
  }
  static_assert(sizeof(void*) == sizeof(SyncCall));
  auto pReal = reinterpret_cast<SyncCall>(dlsym(RTLD_NEXT, psCall));
  const int nResult = pReal(nFD);
  Record(psCall, nFD, nResult == 0 ? 0 : errno);
  return nResult;
}

}  // namespace

extern "C" int fdatasync(int nFD) { return Sync("fdatasync", nFD); }
extern "C" int fsync(int nFD) { return Sync("fsync", nFD); }

namespace {

bool IsSignalDescriptor(int nFD) {
  char sLink[32], sPath[64];
  snprintf(sLink, sizeof(sLink), "/proc/self/fd/%d", nFD);
  const ssize_t n = readlink(sLink, sPath, sizeof(sPath) - 1);
  if (n < 0) return false;
  sPath[n] = '\0';
  return std::string(sPath) == "anon_inode:[signalfd]";
}

}  // namespace

extern "C" ssize_t read(int nFD, void* pBuffer, size_t nBytes) {
  static const auto pReal = reinterpret_cast<ReadCall>(dlsym(RTLD_NEXT, "read"));
  if (g_nSlowSignalReadMs > 0 && IsSignalDescriptor(nFD)) {
    timespec oDelay{g_nSlowSignalReadMs / 1000, (g_nSlowSignalReadMs % 1000) * 1000 * 1000};
    while (nanosleep(&oDelay, &oDelay) != 0 && errno == EINTR) {
    }
  }
  return pReal(nFD, pBuffer, nBytes);
}
