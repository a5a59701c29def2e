#include "db/KADU10DBWriteRight.h"

#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "db/KADU10DB.h"

namespace {

constexpr uint8_t kLost = KADU10DB_FLAG_LOGLOST | KADU10DB_FLAG_PANIC;

uint8_t Flags(const KADU10DB_CONTROL* p) { return __atomic_load_n(&p->nFlags, __ATOMIC_SEQ_CST); }

}  // namespace

bool KADU10DBMayWrite(const KADU10DB_CONTROL* p) { return p == nullptr || (Flags(p) & kLost) == 0; }

void KADU10DBLoseWrite(KADU10DB_CONTROL* p, KADU10DB_LOSS nCause, int nError) {
  if (p == nullptr) return;
  const uint8_t nFlag = nCause == KADU10DB_LOSS::Panic ? KADU10DB_FLAG_PANIC : KADU10DB_FLAG_LOGLOST;
  // The error first: the report reads it once it sees the flag.
  int nNone = 0;
  if (nCause == KADU10DB_LOSS::Sync)
    __atomic_compare_exchange_n(&p->nLossError, &nNone, nError, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  if ((__atomic_fetch_or(&p->nFlags, nFlag, __ATOMIC_SEQ_CST) & kLost) != 0) return;
  // To the process, not this thread: the stop signals are blocked in every
  // thread but the one that waits for them.
  kill(getpid(), SIGTERM);
}

void KADU10DBReportLoss(KADU10DB_CONTROL* p) {
  if (p == nullptr || KADU10DBMayWrite(p)) return;
  if (__atomic_exchange_n(&p->bLossReported, uint8_t{1}, __ATOMIC_SEQ_CST) != 0) return;
  const uint8_t nFlags = Flags(p);
  if ((nFlags & KADU10DB_FLAG_LOGLOST) != 0) {
    const int nError = __atomic_load_n(&p->nLossError, __ATOMIC_SEQ_CST);
    syslog(LOG_ERR, "Write Error: %s", db_strerror(nError));
    syslog(LOG_ERR, "The log could not be written to disk (%s): stopping; run recovery before the next start",
           nError == EIO ? "I/O error" : db_strerror(nError));
  }
  if ((nFlags & KADU10DB_FLAG_PANIC) != 0) syslog(LOG_ERR, "Berkeley DB panic: run recovery");
}
