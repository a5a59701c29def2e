/*
 * Holds the home's lock as a non-blocking exclusive flock on an open descriptor, kept until
 * Release.
 */
#include "db/KADU10HomeLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>

int KADU10HomeLock_Take(const char* psHome) {
  const std::string sPath = std::string(psHome) + "/" + KADU10HOMELOCK_FILE;
  const int nFD = open(sPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (nFD < 0) return -1;
  if (flock(nFD, LOCK_EX | LOCK_NB) == 0) return nFD;
  // errno is saved across close so the caller still sees why flock failed.
  const int nError = errno;
  close(nFD);
  errno = nError;
  return nError == EWOULDBLOCK ? -2 : -1;
}

void KADU10HomeLock_Release(int nFD) {
  if (nFD < 0) return;
  flock(nFD, LOCK_UN);
  close(nFD);
}
