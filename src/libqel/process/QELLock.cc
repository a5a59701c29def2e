#include "QEL/QELLock.h"

#include <cstring>

int QELLock_Init(QELLOCK_CONTROL* p) {
  std::memset(p, 0, sizeof(*p));
  pthread_mutex_init(&p->mLock, nullptr);
  p->bLockInit = 1;
  p->term = QELLock_Term;
  p->lock = QELLock_Lock;
  p->unlock = QELLock_UnLock;
  p->count = QELLock_Count;
  return 1;
}

int QELLock_Term(QELLOCK_CONTROL*) { return 1; }

// A plain mutex: on a busy host, waiters that spun beside the holder took
// its core and lengthened the waits they meant to shorten.
int QELLock_Lock(QELLOCK_CONTROL* p) {
  pthread_mutex_lock(&p->mLock);
  return 1;
}

int QELLock_UnLock(QELLOCK_CONTROL* p) {
  pthread_mutex_unlock(&p->mLock);
  return 1;
}

uint32_t QELLock_Count(QELLOCK_CONTROL* p, int32_t nDifference) {
  QELLockGuard guard(p);
  p->nCount += static_cast<uint32_t>(nDifference);
  return p->nCount;
}
