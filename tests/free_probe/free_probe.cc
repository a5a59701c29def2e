// Preloaded into a server under test: an interposed free() that looks into
// every block before it goes back to the allocator. KADU_FREE_PROBE_NEEDLES
// names byte strings in hexadecimal, comma-separated; each freed block that
// holds one adds a line "<needle index> <block size>" to the file
// KADU_FREE_PROBE_REPORT. Nothing here allocates.
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" void __libc_free(void* p);

namespace {

constexpr size_t kMaxNeedles = 4;
constexpr size_t kMaxNeedle = 256;

unsigned char g_aNeedles[kMaxNeedles][kMaxNeedle];
size_t g_aLengths[kMaxNeedles];
size_t g_nNeedles = 0;
int g_nReport = -1;

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

__attribute__((constructor)) void Load() {
  const char* ps = getenv("KADU_FREE_PROBE_NEEDLES");
  const char* psReport = getenv("KADU_FREE_PROBE_REPORT");
  if (ps == nullptr || psReport == nullptr) return;
  while (*ps != '\0' && g_nNeedles < kMaxNeedles) {
    size_t n = 0;
    while (Hex(ps[0]) >= 0 && Hex(ps[1]) >= 0 && n < kMaxNeedle) {
      g_aNeedles[g_nNeedles][n++] = static_cast<unsigned char>(Hex(ps[0]) << 4 | Hex(ps[1]));
      ps += 2;
    }
    if (n > 0) g_aLengths[g_nNeedles++] = n;
    while (*ps != '\0' && *ps != ',') ++ps;
    if (*ps == ',') ++ps;
  }
  g_nReport = open(psReport, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

void Look(void* p) {
  const size_t nSize = malloc_usable_size(p);
  for (size_t i = 0; i < g_nNeedles; ++i) {
    if (memmem(p, nSize, g_aNeedles[i], g_aLengths[i]) == nullptr) continue;
    char sLine[64];
    const int n = snprintf(sLine, sizeof(sLine), "%zu %zu\n", i, nSize);
    if (n > 0) (void)!write(g_nReport, sLine, static_cast<size_t>(n));
  }
}

}  // namespace

extern "C" void free(void* p) {
  if (p != nullptr && g_nReport >= 0) Look(p);
  __libc_free(p);
}
