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
  if (!QELGetEnvInit) {
    QELGetEnvInit = 1;
    QELGetEnvTrace = std::getenv("KADUENVTRACE") != nullptr;
    QELGetEnvTraceStream = std::getenv("REQUEST_URI") != nullptr ? stderr : stdout;
  }
  const char* psValue = std::getenv(psName);
  if (QELGetEnvTrace) {
    if (psValue == nullptr)
      std::fprintf(QELGetEnvTraceStream, "KADUENVTRACE: Name[%s]=NOTSET\n", psName);
    else
      std::fprintf(QELGetEnvTraceStream, "KADUENVTRACE: Name[%s]=Value[%s]\n", psName, HoldsSecret(psName) ? "********" : psValue);
  }
  return psValue;
}
