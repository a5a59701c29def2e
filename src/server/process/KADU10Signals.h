// Signals of the server. SIGTERM, SIGINT and SIGQUIT ask for a stop: they
// are blocked in every thread and one stop thread waits for them (a signal
// descriptor), logs "KADU10 Shutting Down after receiving signal: [%d] %s" and runs
// the stop routine, outside any signal handler. SIGPIPE is ignored.
// SIGSEGV, SIGBUS and SIGFPE log the crash and its stack, then end the
// process by the signal's default action (a core under -D, never status 0).
#pragma once

#include <sys/types.h>

// The stop routine; it may be called again for a later signal.
// A stop the process asks of itself is sent to the process (kill), never
// raised in one thread, where it would stay blocked.
using KADU10STOP_PROC = int (*)(void* pUser);

// Blocks the stop signals in the calling thread; main calls it before any
// thread starts, so that every thread inherits the block.
void KADU10Signals_Block();
// Installs the handlers and starts the stop thread (blocking the stop
// signals in the calling thread first). Signals of a process
// other than nPID (a forked child) are ignored. 1 installed, 0 not.
int KADU10Signals_Install(pid_t nPID, KADU10STOP_PROC pStop, void* pUser);
// Whether the handlers are installed (until KADU10Signals_Term).
bool KADU10Signals_Installed();
// Ignores the stop signals from now on and ends the stop thread (after a
// stop it is running). Returns 1.
int KADU10Signals_Term();

// The crash handler; reachable for tests that want its log lines.
void signal_abend(int nSignal);
