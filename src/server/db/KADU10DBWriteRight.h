// Whether this process may still write. A failed sync (the kernel may have
// dropped pages that a later sync would report written), a failed log
// flush (its commits are neither made nor refused) or a Berkeley DB panic
// takes that right away for the rest of the process's life: no write
// begins or commits, no flush is trusted, no reply to a write is 0, and the
// server stops with status 1; only recovery at the next start can tell what
// stands.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct KADU10DB_CONTROL;

enum class KADU10DB_LOSS : uint8_t { Sync, Panic };

// true while neither loss happened; true for NULL (an environment that is
// not the server's).
bool KADU10DBMayWrite(const KADU10DB_CONTROL* p);

// Takes the right away. The first loss asks the process to stop (SIGTERM to
// the process, so the stop thread hears it). Safe inside Berkeley DB's sync
// and event calls: no lock and no log line here (a slow syslog would hold
// the log's flush); KADU10DBReportLoss writes the lines.
void KADU10DBLoseWrite(KADU10DB_CONTROL* p, KADU10DB_LOSS nCause, int nError);

// Logs, once, why the right was lost; nothing while it holds. Called by the
// stop and before the exit.
void KADU10DBReportLoss(KADU10DB_CONTROL* p);

// Berkeley DB names the reason of a failed open (a DB_CONFIG line, a file
// past the end of the log) only on the environment's error channel; a
// start that fails on it says it among its own lines. While pKept is set
// (NULL ends it), the error channel's messages of this thread are also
// kept there, the first 20.
void KADU10DBControl_KeepErrors(std::vector<std::string>* pKept);
