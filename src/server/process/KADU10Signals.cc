#include "process/KADU10Signals.h"

#include <execinfo.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/signalfd.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string_view>

#include "QEL/QELLogger.h"

namespace {

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGQUIT};
constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE};
constexpr int kEndThread = 0;  // written into the pipe to end the stop thread
constexpr int kMaxFrames = 100;

struct SignalState {
  std::atomic<pid_t> nPID{0};
  // The write end stays open for the life of the process once made, so a
  // late handler never writes into a descriptor number reused for a file.
  std::atomic<int> nWrite{-1};
  int nRead = -1;
  // The stop signals, blocked in every thread, are read here by the stop
  // thread: no handler has to run, which a sanitizer may defer until the
  // thread it struck makes a call.
  int nSignalFD = -1;
  pthread_t tThread{};
  bool bThread = false;
  KADU10STOP_PROC pStop = nullptr;
  void* pUser = nullptr;
};
SignalState g_oSignals;

void WriteSignal(int nSignal) {
  const int nFD = g_oSignals.nWrite.load();
  if (nFD < 0) return;
  const unsigned char c = static_cast<unsigned char>(nSignal);
  ssize_t n;
  do n = write(nFD, &c, 1);
  while (n < 0 && errno == EINTR);
}

void signal_stop(int nSignal) {
  if (getpid() != g_oSignals.nPID.load()) return;  // a forked child
  const int nSavedErrno = errno;
  WriteSignal(nSignal);
  errno = nSavedErrno;
}

sigset_t StopSet() {
  sigset_t o;
  sigemptyset(&o);
  for (int nSignal : kStopSignals) sigaddset(&o, nSignal);
  return o;
}

// The next stop signal: from the signal descriptor, or from the pipe (a
// handler that ran in a thread without the block; the end mark). 0 ends
// the thread.
int NextSignal() {
  for (;;) {
    pollfd aWait[2] = {{g_oSignals.nRead, POLLIN, 0}, {g_oSignals.nSignalFD, POLLIN, 0}};
    if (poll(aWait, g_oSignals.nSignalFD >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      return kEndThread;
    }
    if (aWait[1].revents != 0) {
      // A signal poll saw may be gone by the read (its disposition set to
      // ignore at the end): the descriptor never blocks, back to poll.
      signalfd_siginfo o{};
      if (read(g_oSignals.nSignalFD, &o, sizeof(o)) == static_cast<ssize_t>(sizeof(o)))
        return static_cast<int>(o.ssi_signo);
      continue;
    }
    unsigned char c = 0;
    const ssize_t n = read(g_oSignals.nRead, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    return n <= 0 ? kEndThread : c;
  }
}

void* StopThread(void*) {
  for (int nSignal; (nSignal = NextSignal()) != kEndThread;) {
    syslog(LOG_NOTICE, "KADU10 Shutting Down after receiving signal: [%d] %s", nSignal, strsignal(nSignal));
    g_oSignals.pStop(g_oSignals.pUser);
  }
  return nullptr;
}

// A forked child runs no stop thread, and a program it executes must hear
// the signals.
void UnblockInChild() {
  const sigset_t o = StopSet();
  pthread_sigmask(SIG_UNBLOCK, &o, nullptr);
}

bool MakePipe() {
  if (g_oSignals.nWrite.load() >= 0) return true;
  int aFD[2];
  if (pipe2(aFD, O_CLOEXEC) != 0) return false;
  // A full pipe must never block a handler; one pending byte is enough.
  fcntl(aFD[1], F_SETFL, fcntl(aFD[1], F_GETFL) | O_NONBLOCK);
  g_oSignals.nRead = aFD[0];
  g_oSignals.nWrite.store(aFD[1]);
  const sigset_t oStops = StopSet();
  g_oSignals.nSignalFD = signalfd(-1, &oStops, SFD_CLOEXEC | SFD_NONBLOCK);
  if (g_oSignals.nSignalFD < 0) {
    // Heard through the handler and the pipe instead, in the threads made
    // from now on.
    syslog(LOG_ERR, "Unable to create the signal descriptor: %s", std::strerror(errno));
    pthread_sigmask(SIG_UNBLOCK, &oStops, nullptr);
  }
  pthread_atfork(nullptr, nullptr, UnblockInChild);
  return true;
}

void SetHandler(int nSignal, void (*pHandler)(int), int nFlags) {
  struct sigaction oAction;
  std::memset(&oAction, 0, sizeof(oAction));
  oAction.sa_handler = pHandler;
  oAction.sa_flags = nFlags;
  sigemptyset(&oAction.sa_mask);
  sigaction(nSignal, &oAction, nullptr);
}

}  // namespace

namespace {

// Set when a crash is being logged: the watchdog ends the process by it.
std::atomic<int> g_nCrashSignal{0};
// The thread that writes the crash lines; 0 until a crash.
std::atomic<pid_t> g_nCrashingThread{0};
constexpr unsigned kCrashLogSeconds = 10;

// Made at install, where allocating is safe: a crash allocates nothing, as
// the faulting thread may hold malloc's lock.
struct CrashTexts {
  char aSignal[std::size(kCrashSignals)][64];  // strsignal of each
  // The frames' symbol texts are written here by the C library, which
  // allocates nothing for it, then read back line by line.
  int nSymbols = -1;
};
CrashTexts g_oCrash;

// The default action ends the process with the signal (and a core when
// allowed); a hardware fault also repeats when the instruction does.
[[noreturn]] void EndBySignal(int nSignal) {
  SetHandler(nSignal, SIG_DFL, 0);
  sigset_t o;
  sigemptyset(&o);
  sigaddset(&o, nSignal);
  pthread_sigmask(SIG_UNBLOCK, &o, nullptr);
  raise(nSignal);
  _exit(128 + nSignal);  // not reached: the default action ends the process
}

// Logging a crash may block for ever when the signal struck inside a lock
// the logging needs (the unwinder's, the loader's): then end by the signal anyway.
void abend_watchdog(int) { EndBySignal(g_nCrashSignal.load()); }

// A thread that faults while another writes the crash lines waits for that
// thread to end the process, holding nothing; should neither it nor the
// watchdog do so in time, this thread ends it.
[[noreturn]] void AwaitCrashingThread(int nSignal) {
  for (unsigned n = 0; n < 2 * kCrashLogSeconds * 10; ++n) {
    timespec oTick{0, 100 * 1000 * 1000};
    nanosleep(&oTick, nullptr);
  }
  EndBySignal(nSignal);
}

void PrepareCrashTexts() {
  for (size_t i = 0; i < std::size(kCrashSignals); ++i)
    std::snprintf(g_oCrash.aSignal[i], sizeof(g_oCrash.aSignal[i]), "%s", strsignal(kCrashSignals[i]));
  if (g_oCrash.nSymbols < 0) g_oCrash.nSymbols = memfd_create("kadu10-crash", MFD_CLOEXEC);
  // Load the unwinder now: its first use allocates.
  void* aWarm[1];
  backtrace(aWarm, 1);
}

std::string_view CrashSignalText(int nSignal) {
  for (size_t i = 0; i < std::size(kCrashSignals); ++i)
    if (kCrashSignals[i] == nSignal) return g_oCrash.aSignal[i];
  return "Unknown signal";
}

// The crash lines go straight out, never through the log queue: the
// faulting thread may be the one writing it or waiting in it.
void CrashLine(const QELFixedLine& o, QELSyslogRoads nRoads) { QELSyslogDirect(LOG_CRIT, o.View(), nRoads); }

void FirstCrashLine(int nSignal, QELSyslogRoads nRoads) {
  QELFixedLine oLine;
  CrashLine(oLine.Add("Unhandled Exception ").Add(CrashSignalText(nSignal)).Add(", Velmorand will now terminate"),
            nRoads);
}

bool WriteSymbols(void* const* aFrames, int nFrames) {
  const int nFile = g_oCrash.nSymbols;
  if (nFile < 0 || ftruncate(nFile, 0) != 0 || lseek(nFile, 0, SEEK_SET) != 0) return false;
  backtrace_symbols_fd(aFrames, nFrames, nFile);
  return lseek(nFile, 0, SEEK_CUR) > 0;
}

// One line per frame, numbered from 1, from the symbol file.
void LogSymbols(int nFrames, QELSyslogRoads nRoads) {
  QELFixedLine oLine;
  unsigned nFrame = 0;
  bool bInLine = false;
  char aBuffer[4096];
  off_t nOffset = 0;
  for (ssize_t n;
       nFrame < static_cast<unsigned>(nFrames) && (n = pread(g_oCrash.nSymbols, aBuffer, sizeof(aBuffer), nOffset)) > 0;
       nOffset += n) {
    for (ssize_t i = 0; i < n; ++i) {
      if (!bInLine) {
        oLine.Clear();
        oLine.Add("STACKTRACE(").AddNumber(++nFrame, 6).Add("): ");
        bInLine = true;
      }
      if (aBuffer[i] == '\n') {
        CrashLine(oLine, nRoads);
        bInLine = false;
      } else {
        oLine.Add(std::string_view(&aBuffer[i], 1));
      }
    }
  }
  if (bInLine) CrashLine(oLine, nRoads);
}

// The lines after the first: the count, a line per frame, the end.
void StackLines(int nFrames, bool bSymbols, QELSyslogRoads nRoads) {
  QELFixedLine oLine;
  CrashLine(oLine.Add("Stack Started with ").AddNumber(static_cast<unsigned>(nFrames)).Add(" entries"), nRoads);
  oLine.Clear();
  if (bSymbols)
    LogSymbols(nFrames, nRoads);
  else
    CrashLine(oLine.Add("backtrace_symbols failed to return data"), nRoads);
  oLine.Clear();
  CrashLine(oLine.Add("Stack Trace Ended"), nRoads);
}

}  // namespace

void signal_abend(int nSignal) {
  const pid_t nThread = gettid();
  pid_t nFirst = 0;
  if (!g_nCrashingThread.compare_exchange_strong(nFirst, nThread)) {
    // A fault inside the handler itself ends the process at once.
    if (nFirst == nThread) EndBySignal(nSignal);
    AwaitCrashingThread(nSignal);
  }
  g_nCrashSignal.store(nSignal);
  SetHandler(SIGALRM, abend_watchdog, 0);
  alarm(kCrashLogSeconds);
  // Standard error's copy first, whole: without a syslog daemon each syslog
  // copy goes to the console, which may stall past the watchdog.
  FirstCrashLine(nSignal, QELSyslogRoads::kStderr);
  void* aFrames[kMaxFrames];
  const int nFrames = backtrace(aFrames, kMaxFrames);
  const bool bSymbols = WriteSymbols(aFrames, nFrames);
  StackLines(nFrames, bSymbols, QELSyslogRoads::kStderr);
  FirstCrashLine(nSignal, QELSyslogRoads::kSyslog);
  StackLines(nFrames, bSymbols, QELSyslogRoads::kSyslog);
  EndBySignal(nSignal);
}

void KADU10Signals_Block() {
  const sigset_t o = StopSet();
  pthread_sigmask(SIG_BLOCK, &o, nullptr);
}

int KADU10Signals_Install(pid_t nPID, KADU10STOP_PROC pStop, void* pUser) {
  if (g_oSignals.bThread) return 1;
  // Before the stop thread: it and every thread made later inherit the block.
  KADU10Signals_Block();
  if (!MakePipe()) {
    syslog(LOG_ERR, "Unable to create the signal pipe: %s", std::strerror(errno));
    return 0;
  }
  g_oSignals.nPID.store(nPID);
  g_oSignals.pStop = pStop;
  g_oSignals.pUser = pUser;
  const int nRC = pthread_create(&g_oSignals.tThread, nullptr, StopThread, nullptr);
  if (nRC != 0) {
    syslog(LOG_ERR, "Unable to create the signal thread: %s", std::strerror(nRC));
    return 0;
  }
  pthread_setname_np(g_oSignals.tThread, "Velmorand Stop");
  g_oSignals.bThread = true;
  for (int nSignal : kStopSignals) SetHandler(nSignal, signal_stop, SA_RESTART);
  SetHandler(SIGPIPE, SIG_IGN, 0);
  PrepareCrashTexts();
  // The handler stays while a crash is logged, so a fault in a second thread
  // waits for the first one's lines; the signal stays deliverable, so a
  // fault inside the handler itself still ends the process.
  for (int nSignal : kCrashSignals) SetHandler(nSignal, signal_abend, SA_NODEFER);
  return 1;
}

bool KADU10Signals_Installed() { return g_oSignals.bThread; }

int KADU10Signals_Term() {
  if (!g_oSignals.bThread) return 1;
  for (int nSignal : kStopSignals) SetHandler(nSignal, SIG_IGN, 0);
  WriteSignal(kEndThread);
  pthread_join(g_oSignals.tThread, nullptr);
  g_oSignals.bThread = false;
  // Drop bytes that arrived after the end mark, so a later Install starts clean.
  int nFlags = fcntl(g_oSignals.nRead, F_GETFL);
  fcntl(g_oSignals.nRead, F_SETFL, nFlags | O_NONBLOCK);
  unsigned char c;
  while (read(g_oSignals.nRead, &c, 1) > 0) {
  }
  fcntl(g_oSignals.nRead, F_SETFL, nFlags);
  return 1;
}
