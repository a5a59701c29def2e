#include "QEL/QELLogger.h"

#include <syslog.h>

#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "QEL/QELDate.h"

const char* QELLoggerFormat = "%H:%M:%S";

void QELLogger(const char* psFormat, ...) {
  std::fputs(QELTimeAsString64(std::time(nullptr), QELLoggerFormat), stdout);
  std::fputs(": ", stdout);
  va_list args;
  va_start(args, psFormat);
  std::vprintf(psFormat, args);
  va_end(args);
}

void QELLoggerSetFormat(const char* psFormat) { QELLoggerFormat = psFormat; }

namespace {
int g_nSyslogMask = 0xff;
}  // namespace

void QELSyslogSetMask(int nMask) {
  __atomic_store_n(&g_nSyslogMask, nMask, __ATOMIC_RELAXED);
  setlogmask(nMask);
}

bool QELSyslogLogs(int nPriority) {
  return (__atomic_load_n(&g_nSyslogMask, __ATOMIC_RELAXED) & LOG_MASK(nPriority)) != 0;
}

namespace {

// Turns in arrival order: the line that ends hands the turn to the oldest
// waiting line, which alone is woken.
class SyslogTurns {
 public:
  void Take() {
    std::unique_lock<std::mutex> oLock(m_);
    if (!bTaken_) {
      bTaken_ = true;
      return;
    }
    Waiter oMe;
    (pLast_ != nullptr ? pLast_->pNext : pFirst_) = &oMe;
    pLast_ = &oMe;
    oMe.oGo.wait(oLock, [&] { return oMe.bGo; });
  }
  void Give() {
    const std::lock_guard<std::mutex> oLock(m_);
    Waiter* p = pFirst_;
    if (p == nullptr) {
      bTaken_ = false;
      return;
    }
    pFirst_ = p->pNext;
    if (pFirst_ == nullptr) pLast_ = nullptr;
    p->bGo = true;  // the turn passes to it without being let go
    p->oGo.notify_one();
  }

 private:
  struct Waiter {
    std::condition_variable oGo;
    bool bGo = false;
    Waiter* pNext = nullptr;
  };
  std::mutex m_;
  bool bTaken_ = false;
  Waiter* pFirst_ = nullptr;
  Waiter* pLast_ = nullptr;
};

// Never destroyed: threads may still log while the process exits.
SyslogTurns& Turns() {
  static SyslogTurns* p = new SyslogTurns;
  return *p;
}

}  // namespace

// Every syslog call of the process comes here before the C library's. Its
// lock is not fair, and without a syslog daemon each line goes to the
// console under it, which takes milliseconds on a serial console: threads
// that log line after line could keep another thread's line (and the reply
// behind it) waiting for a minute. Here lines take turns in arrival order,
// and a masked line takes no lock at all.
extern "C" void syslog(int nPriority, const char* psFormat, ...) {
  if (!QELSyslogLogs(LOG_PRI(nPriority))) return;
  const int nError = errno;  // for %m, which the turn's lock may change
  Turns().Take();
  errno = nError;
  va_list args;
  va_start(args, psFormat);
  vsyslog(nPriority, psFormat, args);
  va_end(args);
  Turns().Give();
  errno = nError;
}
