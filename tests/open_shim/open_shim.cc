// Preloaded into a shell under test and everything it starts: an open that
// creates a file whose path ends with KADU_OPEN_SHIM_SLOW waits
// KADU_OPEN_SHIM_MS milliseconds first, as a create can on a loaded machine
// or a slow disk. Opens that only read are not touched, so a reader started
// meanwhile meets the file as it stands.
#include <dlfcn.h>
#include <fcntl.h>
#include <time.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

const char* g_psSlow = nullptr;
long g_nMilliseconds = 0;

__attribute__((constructor)) void Load() {
  g_psSlow = getenv("KADU_OPEN_SHIM_SLOW");
  const char* ps = getenv("KADU_OPEN_SHIM_MS");
  g_nMilliseconds = ps != nullptr ? atol(ps) : 0;
  if (g_psSlow != nullptr && *g_psSlow == '\0') g_psSlow = nullptr;
}

void MaybeWait(const char* psPath, int nFlags) {
  if (g_psSlow == nullptr || (nFlags & O_CREAT) == 0 || psPath == nullptr) return;
  const size_t nPath = strlen(psPath), nSlow = strlen(g_psSlow);
  if (nPath < nSlow || strcmp(psPath + nPath - nSlow, g_psSlow) != 0) return;
  timespec o{g_nMilliseconds / 1000, (g_nMilliseconds % 1000) * 1000000};
  while (nanosleep(&o, &o) != 0) {
  }
}

mode_t ModeOf(int nFlags, va_list args) {
  return (nFlags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

template <typename F>
F Next(const char* psName) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, psName));
}

}  // namespace

extern "C" {

int open(const char* psPath, int nFlags, ...) {
  va_list args;
  va_start(args, nFlags);
  const mode_t nMode = ModeOf(nFlags, args);
  va_end(args);
  MaybeWait(psPath, nFlags);
  static auto real = Next<int (*)(const char*, int, ...)>("open");
  return real(psPath, nFlags, nMode);
}

int open64(const char* psPath, int nFlags, ...) {
  va_list args;
  va_start(args, nFlags);
  const mode_t nMode = ModeOf(nFlags, args);
  va_end(args);
  MaybeWait(psPath, nFlags);
  static auto real = Next<int (*)(const char*, int, ...)>("open64");
  return real(psPath, nFlags, nMode);
}

int openat(int nDir, const char* psPath, int nFlags, ...) {
  va_list args;
  va_start(args, nFlags);
  const mode_t nMode = ModeOf(nFlags, args);
  va_end(args);
  MaybeWait(psPath, nFlags);
  static auto real = Next<int (*)(int, const char*, int, ...)>("openat");
  return real(nDir, psPath, nFlags, nMode);
}

int openat64(int nDir, const char* psPath, int nFlags, ...) {
  va_list args;
  va_start(args, nFlags);
  const mode_t nMode = ModeOf(nFlags, args);
  va_end(args);
  MaybeWait(psPath, nFlags);
  static auto real = Next<int (*)(int, const char*, int, ...)>("openat64");
  return real(nDir, psPath, nFlags, nMode);
}

int creat(const char* psPath, mode_t nMode) {
  MaybeWait(psPath, O_CREAT);
  static auto real = Next<int (*)(const char*, mode_t)>("creat");
  return real(psPath, nMode);
}

}  // extern "C"
