// Signals of the server. SIGTERM, SIGINT and SIGQUIT ask for a stop: their
// handler only writes the signal number into a pipe; one stop thread reads
// it, logs "KADU10 Shutting Down after receiving signal: [%d] %s" and runs
// the stop routine, outside any signal handler. SIGPIPE is ignored.
// SIGSEGV, SIGBUS and SIGFPE log the crash and its stack, then end the
// process by the signal's default action (a core under -D, never status 0).
#pragma once

#include <sys/types.h>

// The stop routine; it may be called again for a later signal.
using KADU10STOP_PROC = int (*)(void* pUser);

// Installs the handlers and starts the stop thread. Signals of a process
// other than nPID (a forked child) are ignored. 1 installed, 0 not.
int KADU10Signals_Install(pid_t nPID, KADU10STOP_PROC pStop, void* pUser);
// Whether the handlers are installed (until KADU10Signals_Term).
bool KADU10Signals_Installed();
// Ignores the stop signals from now on and ends the stop thread (after a
// stop it is running). Returns 1.
int KADU10Signals_Term();

// The crash handler; reachable for tests that want its log lines.
void signal_abend(int nSignal);
