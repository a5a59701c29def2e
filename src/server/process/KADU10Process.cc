/*
 * Carries out the PID-file and core-dump steps, each logging what it does and reporting 1 or 0 to
 * its caller.
 */
#include "process/KADU10Process.h"

#include <sys/resource.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int KADU10WritePIDFile(const char* psPath) {
  syslog(LOG_INFO, "Writing process PID to: %s", psPath);
  FILE* pFile = std::fopen(psPath, "w");
  if (pFile == nullptr) {
    syslog(LOG_ERR, "Error writing PID: %s", std::strerror(errno));
    return 0;
  }
  const bool bWritten = std::fprintf(pFile, "%u", static_cast<unsigned>(getpid())) > 0;
  // A full disk shows only at the close.
  if (std::fclose(pFile) != 0 || !bWritten) {
    syslog(LOG_ERR, "Error writing PID: %s", std::strerror(errno));
    return 0;
  }
  return 1;
}

int KADU10EnableCoreDumps() {
  syslog(LOG_INFO, "Enabling Core Dumps");
  const rlimit oLimit{RLIM_INFINITY, RLIM_INFINITY};
  // Raising the hard limit needs privilege, so an unprivileged process gets 0 here and keeps its
  // old limits.
  return setrlimit(RLIMIT_CORE, &oLimit) == 0 ? 1 : 0;
}
