#include "QEL/QELEnv.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

uint32_t QELGetEnvInit = 0;
uint32_t QELGetEnvTrace = 0;
// A CGI program's standard output is its answer: trace lines go to
// standard error there.
FILE* QELGetEnvTraceStream = nullptr;

namespace {

// Traced values of these are shown masked: they may carry a password or a
// webhook address that grants posting rights.
bool HoldsSecret(const char* psName) {
  return std::strcmp(psName, "KADUSERVERPROXY") == 0 || std::strcmp(psName, "KADUSLACKURL") == 0 ||
         std::strcmp(psName, "KADUPAYLOADKEY") == 0 ||
         std::strcmp(psName, "KADUCERTIFICATEKEY") == 0;
}

}  // namespace

const char* QELGetEnv(const char* psName) {
  // Decided at the first lookup; threads that make their first lookups
  // together decide alike, so the switch is only shared atomically.
  if (__atomic_load_n(&QELGetEnvInit, __ATOMIC_ACQUIRE) == 0) {
    __atomic_store_n(&QELGetEnvTrace, std::getenv("KADUENVTRACE") != nullptr ? 1u : 0u, __ATOMIC_RELAXED);
    __atomic_store_n(&QELGetEnvTraceStream, std::getenv("REQUEST_URI") != nullptr ? stderr : stdout,
                     __ATOMIC_RELAXED);
    __atomic_store_n(&QELGetEnvInit, 1u, __ATOMIC_RELEASE);
  }
  const char* psValue = std::getenv(psName);
  if (__atomic_load_n(&QELGetEnvTrace, __ATOMIC_RELAXED) != 0) {
    FILE* pStream = __atomic_load_n(&QELGetEnvTraceStream, __ATOMIC_RELAXED);
    if (psValue == nullptr)
      std::fprintf(pStream, "KADUENVTRACE: Name[%s]=NOTSET\n", psName);
    else
      std::fprintf(pStream, "KADUENVTRACE: Name[%s]=Value[%s]\n", psName, HoldsSecret(psName) ? "********" : psValue);
  }
  return psValue;
}
