#include "QEL/QELLogger.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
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

namespace {

// What QELSyslogOpen gave openlog, for the direct road.
char g_sDirectIdent[64];
int g_nDirectOptions = 0;
int g_nDirectFacility = LOG_USER;
// Seconds east of UTC at the open: reading the zone later takes a lock.
long g_nDirectUTCOffset = 0;
// Our own connection to the syslog socket; -1 while none is made. Taken
// out while in use, so two writers never share one.
std::atomic<int> g_nDirectSocket{-1};
// Its type: on a stream each message ends with a NUL, as the C library's
// syslog sends it.
std::atomic<int> g_nDirectType{SOCK_DGRAM};

constexpr const char* kSyslogPath = "/dev/log";
constexpr const char* kConsolePath = "/dev/console";

// A socket connected to the syslog socket, datagram or stream as the daemon
// made it; -1 when there is none to connect to.
int ConnectSyslog(int* pType) {
  sockaddr_un oAddress{};
  oAddress.sun_family = AF_UNIX;
  std::memcpy(oAddress.sun_path, kSyslogPath, std::strlen(kSyslogPath) + 1);
  for (int nType : {SOCK_DGRAM, SOCK_STREAM}) {
    const int nSocket = socket(AF_UNIX, nType | SOCK_CLOEXEC, 0);
    if (nSocket < 0) return -1;
    if (connect(nSocket, reinterpret_cast<const sockaddr*>(&oAddress), sizeof(oAddress)) == 0) {
      *pType = nType;
      return nSocket;
    }
    const int nError = errno;
    close(nSocket);
    if (nError != EPROTOTYPE) return -1;
  }
  return -1;
}

bool WriteWhole(int nFile, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = write(nFile, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool SendOnce(int nSocket, int nType, std::string_view sMessage) {
  const size_t nLength = sMessage.size() + (nType == SOCK_STREAM ? 1 : 0);  // the NUL after the text
  return send(nSocket, sMessage.data(), nLength, MSG_NOSIGNAL) == static_cast<ssize_t>(nLength);
}

// Sends on our connection; a daemon that restarted since is connected to
// again once.
bool SendSyslog(const QELFixedLine& oMessage) {
  int nSocket = g_nDirectSocket.exchange(-1);
  int nType = g_nDirectType.load();
  bool bSent = nSocket >= 0 && SendOnce(nSocket, nType, oMessage.View());
  if (!bSent) {
    if (nSocket >= 0) close(nSocket);
    nSocket = ConnectSyslog(&nType);
    bSent = nSocket >= 0 && SendOnce(nSocket, nType, oMessage.View());
  }
  if (nSocket >= 0) {
    g_nDirectType.store(nType);
    const int nOther = g_nDirectSocket.exchange(nSocket);
    if (nOther >= 0) close(nOther);  // another writer made one meanwhile
  }
  return bSent;
}

// "Mmm dd hh:mm:ss" of local time, as syslog's header has it.
void AddTimestamp(QELFixedLine* pLine) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  timespec oNow{};
  clock_gettime(CLOCK_REALTIME, &oNow);
  const long long nSeconds = static_cast<long long>(oNow.tv_sec) + g_nDirectUTCOffset;
  long long nDays = nSeconds / 86400;
  long long nOfDay = nSeconds % 86400;
  if (nOfDay < 0) nOfDay += 86400, --nDays;
  // The civil date of a day count from 1970-01-01.
  nDays += 719468;
  const long long nEra = (nDays >= 0 ? nDays : nDays - 146096) / 146097;
  const long long nOfEra = nDays - nEra * 146097;
  const long long nYearOfEra = (nOfEra - nOfEra / 1460 + nOfEra / 36524 - nOfEra / 146096) / 365;
  const long long nDayOfYear = nOfEra - (365 * nYearOfEra + nYearOfEra / 4 - nYearOfEra / 100);
  const long long nMonthIndex = (5 * nDayOfYear + 2) / 153;  // from March
  const long long nDay = nDayOfYear - (153 * nMonthIndex + 2) / 5 + 1;
  const long long nMonth = nMonthIndex < 10 ? nMonthIndex + 3 : nMonthIndex - 9;
  pLine->Add(kMonths[nMonth - 1]).Add(nDay < 10 ? "  " : " ").AddNumber(static_cast<unsigned long long>(nDay));
  pLine->Add(" ").AddNumber(static_cast<unsigned long long>(nOfDay / 3600), 2);
  pLine->Add(":").AddNumber(static_cast<unsigned long long>(nOfDay / 60 % 60), 2);
  pLine->Add(":").AddNumber(static_cast<unsigned long long>(nOfDay % 60), 2);
}

}  // namespace

void QELSyslogOpen(const char* psIdent, int nOptions, int nFacility) {
  openlog(psIdent, nOptions, nFacility);
  const char* psName = psIdent != nullptr ? psIdent : program_invocation_short_name;
  std::strncpy(g_sDirectIdent, psName, sizeof(g_sDirectIdent) - 1);
  g_nDirectOptions = nOptions;
  g_nDirectFacility = nFacility;
  const time_t tNow = std::time(nullptr);
  tm oLocal{};
  g_nDirectUTCOffset = localtime_r(&tNow, &oLocal) != nullptr ? oLocal.tm_gmtoff : 0;
  // Made now, so a crash with every descriptor in use still has one.
  if (g_nDirectSocket.load() < 0) {
    int nType = SOCK_DGRAM;
    const int nSocket = ConnectSyslog(&nType);
    if (nSocket >= 0) {
      g_nDirectType.store(nType);
      if (const int nOther = g_nDirectSocket.exchange(nSocket); nOther >= 0) close(nOther);
    }
  }
}

void QELSyslogDirect(int nPriority, std::string_view sText, QELSyslogRoads nRoads) {
  if (!QELSyslogLogs(LOG_PRI(nPriority))) return;
  const int nError = errno;
  if ((nPriority & LOG_FACMASK) == 0) nPriority |= g_nDirectFacility;
  // "ident[pid]: text", the part every road writes.
  QELFixedLine oBody;
  oBody.Add(g_sDirectIdent);
  if ((g_nDirectOptions & LOG_PID) != 0) oBody.Add("[").AddNumber(static_cast<unsigned>(getpid())).Add("]");
  oBody.Add(": ").Add(sText);
  if ((g_nDirectOptions & LOG_PERROR) != 0 && nRoads != QELSyslogRoads::kSyslog) {
    QELFixedLine oLine;
    oLine.Add(oBody.View()).Add(sText.ends_with('\n') ? "" : "\n");
    WriteWhole(STDERR_FILENO, oLine.View());
  }
  if (nRoads == QELSyslogRoads::kStderr) {
    errno = nError;
    return;
  }
  QELFixedLine oMessage;
  oMessage.Add("<").AddNumber(static_cast<unsigned>(nPriority)).Add(">");
  AddTimestamp(&oMessage);
  oMessage.Add(" ").Add(oBody.View());
  if (!SendSyslog(oMessage) && (g_nDirectOptions & LOG_CONS) != 0) {
    const int nConsole = open(kConsolePath, O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (nConsole >= 0) {
      QELFixedLine oLine;
      oLine.Add(oBody.View()).Add("\r\n");
      WriteWhole(nConsole, oLine.View());
      close(nConsole);
    }
  }
  errno = nError;
}
