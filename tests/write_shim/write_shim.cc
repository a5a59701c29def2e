// Preloaded into a server under test, below Berkeley DB: interposed write(),
// pwrite() and writev(), so that a disk can fill in the middle of a request
// and then have room again. KADU_WRITE_SHIM_FAIL "<pass> <fail> <error>"
// with KADU_WRITE_SHIM_ARM naming a file and KADU_WRITE_SHIM_PATH a part of
// a path: once the file exists, of the writes to files whose path holds the
// part, the first <pass> are made, the next <fail> fail unmade with
// <error> (28: ENOSPC), and every later one is made again. The first
// failure creates "<arm file>.hit", so a test knows the fault was met.
// With KADU_WRITE_SHIM_LEAST "<bytes>", writes of fewer bytes are neither
// counted nor failed, as on a disk whose last blocks still hold a small
// write but not a large one.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::atomic<long> g_nCalls{0};  // matching writes since the arm file appeared
std::atomic<bool> g_bArmed{false};
long g_nPass = 0, g_nFail = 0;
int g_nError = ENOSPC;
size_t g_nLeast = 0;
const char* g_psArm = nullptr;
const char* g_psPath = nullptr;

__attribute__((constructor)) void Load() {
  g_psArm = getenv("KADU_WRITE_SHIM_ARM");
  g_psPath = getenv("KADU_WRITE_SHIM_PATH");
  const char* ps = getenv("KADU_WRITE_SHIM_FAIL");
  if (ps == nullptr || sscanf(ps, "%ld %ld %d", &g_nPass, &g_nFail, &g_nError) != 3) g_psArm = nullptr;
  if (const char* psLeast = getenv("KADU_WRITE_SHIM_LEAST"); psLeast != nullptr)
    g_nLeast = strtoul(psLeast, nullptr, 10);
}

bool Matches(int nFD) {
  char sLink[32], sPath[4096];
  snprintf(sLink, sizeof(sLink), "/proc/self/fd/%d", nFD);
  const ssize_t n = readlink(sLink, sPath, sizeof(sPath) - 1);
  if (n <= 0) return false;
  sPath[n] = '\0';
  return strstr(sPath, g_psPath) != nullptr;
}

void MarkHit() {
  const std::string sHit = std::string(g_psArm) + ".hit";
  const int nFD = open(sHit.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (nFD >= 0) close(nFD);
}

// Whether this write fails unmade.
bool Fails(int nFD, size_t nBytes) {
  if (g_psArm == nullptr || g_psPath == nullptr || nBytes < g_nLeast) return false;
  if (!g_bArmed.load()) {
    if (access(g_psArm, F_OK) != 0) return false;
    g_bArmed.store(true);
  }
  if (g_nCalls.load() >= g_nPass + g_nFail || !Matches(nFD)) return false;
  const long nCall = g_nCalls.fetch_add(1);
  if (nCall < g_nPass || nCall >= g_nPass + g_nFail) return false;
  if (nCall == g_nPass) MarkHit();
  errno = g_nError;
  return true;
}

template <class Fn>
Fn Real(const char* psName) {
  static_assert(sizeof(void*) == sizeof(Fn));
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, psName));
}

}  // namespace

extern "C" ssize_t write(int nFD, const void* p, size_t n) {
  static const auto real = Real<ssize_t (*)(int, const void*, size_t)>("write");
  return Fails(nFD, n) ? -1 : real(nFD, p, n);
}

extern "C" ssize_t pwrite(int nFD, const void* p, size_t n, off_t nOffset) {
  static const auto real = Real<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  return Fails(nFD, n) ? -1 : real(nFD, p, n, nOffset);
}

extern "C" ssize_t writev(int nFD, const struct iovec* p, int n) {
  static const auto real = Real<ssize_t (*)(int, const struct iovec*, int)>("writev");
  size_t nBytes = 0;
  for (int i = 0; i < n; ++i) nBytes += p[i].iov_len;
  return Fails(nFD, nBytes) ? -1 : real(nFD, p, n);
}
