// The server's lifecycle: the areas come up in a fixed order (KADU10Init),
// the TCP phase runs in the main thread (KADU10Start) until a stop
// (KADU10Stop), and the areas go down in a fixed order (KADU10Term).
#pragma once

#include <netinet/in.h>

#include <cstdint>

struct KADU10CORE_CONTROL;
struct KADU10COMMANDLINE;
struct QELTCPMONITOR_IP;

inline constexpr uint16_t KADU10_DEFAULT_PORT = 5000;
// How long the shutdown waits for running handlers before the areas close.
inline constexpr uint32_t KADU10_HANDLER_WAIT_MS = 30000;

// Zeroes the core and sets the defaults that come before the command line.
void KADU10Core_Reset(KADU10CORE_CONTROL* pCore);
// Takes the parsed command line into the core (heap copies of the texts).
void KADU10Core_Apply(KADU10CORE_CONTROL* pCore, const KADU10COMMANDLINE& oCommandLine);

// 1 started (the database is ready), 0 failed (logged, console message).
int KADU10Init(KADU10CORE_CONTROL* pCore);
// The TCP phase; returns the TCP server's start result (0: bind, listen or
// accept failed).
int KADU10Start(KADU10CORE_CONTROL* pCore);
// 1 when this call performed the stop, 0 when one was already under way.
int KADU10Stop(KADU10CORE_CONTROL* pCore);
// Stops the supervisor, writes the STOP record and ends every area (only
// after a start that completed), frees the command-line texts and closes
// syslog. 1 released and the files closed cleanly ("KADU10 Shut Down"); 0
// gave up on handlers still running, or the files need the next start's
// recovery (a failed close or last checkpoint, a lost right to write; logged).
int KADU10Term(KADU10CORE_CONTROL* pCore);
// KADU10Term waiting at most nHandlerWaitMS for running handlers; when they
// do not end, the areas are left open (never closed under a handler) and
// it returns 0.
int KADU10TermWithin(KADU10CORE_CONTROL* pCore, uint32_t nHandlerWaitMS);
// Makes the TCP server's block and installs the signal handlers, so that a
// stop signal during the start (a client site waiting for its master) ends
// it in order. Called before KADU10Init; again (while they are installed)
// changes nothing.
void KADU10CatchStops(KADU10CORE_CONTROL* pCore);
// Whether a stop has been asked for.
bool KADU10StopAsked(const KADU10CORE_CONTROL* pCore);
// Installs the signal handlers (when KADU10CatchStops has not) and runs
// KADU10Start; returns its result.
int ServerStartUp(KADU10CORE_CONTROL* pCore);

// The eBPF block list through the core.
int tulvo_map_attach(KADU10CORE_CONTROL* pCore, const char* psPath);
int tulvo_map_add_sockaddr(KADU10CORE_CONTROL* pCore, const sockaddr_in* pAddr);
int tulvo_map_del_sockaddr(KADU10CORE_CONTROL* pCore, const QELTCPMONITOR_IP* pMonitor);
