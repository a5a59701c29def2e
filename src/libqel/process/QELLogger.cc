#include "QEL/QELLogger.h"

#include <syslog.h>

#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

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

// A line on its way to the C library's syslog, on its caller's stack.
struct SyslogLine {
  int nPriority;
  std::string sText;
  std::condition_variable oChanged;
  bool bWritten = false;
  bool bWriter = false;  // handed the writing of the lines waiting
  SyslogLine* pNext = nullptr;
};

// Lines are written in the order they came, by one thread at a time, which
// writes every line waiting when its turn comes: a caller waits for the
// lines before its own, not for their threads to be scheduled one by one.
class SyslogQueue {
 public:
  void Write(SyslogLine* pLine) {
    std::unique_lock<std::mutex> oLock(m_);
    (pLast_ != nullptr ? pLast_->pNext : pFirst_) = pLine;
    pLast_ = pLine;
    if (bWriting_) pLine->oChanged.wait(oLock, [&] { return pLine->bWritten || pLine->bWriter; });
    if (pLine->bWritten) return;
    bWriting_ = true;
    // Its own line is among them: one batch and its turn is over.
    SyslogLine* pBatch = pFirst_;
    pFirst_ = pLast_ = nullptr;
    oLock.unlock();
    for (SyslogLine* p = pBatch; p != nullptr; p = p->pNext) Emit(p->nPriority, "%s", p->sText.c_str());
    oLock.lock();
    for (SyslogLine* p = pBatch; p != nullptr;) {
      SyslogLine* pNext = p->pNext;
      p->bWritten = true;  // p may be gone once the lock is let go
      if (p != pLine) p->oChanged.notify_one();
      p = pNext;
    }
    bWriting_ = pFirst_ != nullptr;
    if (bWriting_) {
      pFirst_->bWriter = true;
      pFirst_->oChanged.notify_one();
    }
  }

 private:
  static void Emit(int nPriority, const char* psFormat, ...) __attribute__((format(printf, 2, 3))) {
    va_list args;
    va_start(args, psFormat);
    vsyslog(nPriority, psFormat, args);
    va_end(args);
  }

  std::mutex m_;
  bool bWriting_ = false;
  SyslogLine* pFirst_ = nullptr;
  SyslogLine* pLast_ = nullptr;
};

// Never destroyed: threads may still log while the process exits.
SyslogQueue& Queue() {
  static SyslogQueue* p = new SyslogQueue;
  return *p;
}

}  // namespace

// Every syslog call of the process comes here before the C library's. Its
// lock is not fair, and without a syslog daemon each line goes to the
// console under it, which takes milliseconds on a serial console: threads
// that log line after line could keep another thread's line (and the reply
// behind it) waiting for a minute. Here lines are written in the order they
// came, and a masked line takes no lock at all.
extern "C" void syslog(int nPriority, const char* psFormat, ...) {
  if (!QELSyslogLogs(LOG_PRI(nPriority))) return;
  const int nError = errno;
  SyslogLine oLine{nPriority, {}, {}};
  // Made here, where errno is still the caller's (for %m).
  va_list args;
  va_start(args, psFormat);
  va_list argsAgain;
  va_copy(argsAgain, args);
  char sShort[256];
  const int nLength = std::vsnprintf(sShort, sizeof(sShort), psFormat, args);
  va_end(args);
  if (nLength >= static_cast<int>(sizeof(sShort))) {
    oLine.sText.resize(static_cast<size_t>(nLength) + 1);
    errno = nError;
    std::vsnprintf(oLine.sText.data(), oLine.sText.size(), psFormat, argsAgain);
    oLine.sText.resize(static_cast<size_t>(nLength));
  } else if (nLength > 0) {
    oLine.sText.assign(sShort, static_cast<size_t>(nLength));
  }
  va_end(argsAgain);
  Queue().Write(&oLine);
  errno = nError;
}
