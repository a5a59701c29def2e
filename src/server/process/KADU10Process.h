// Small steps of the server's start: the PID file and the core-dump limit.
// Failures are logged and the server runs on without them.
#pragma once

// Writes the process id as "%u" (no newline). 1 written, 0 not.
int KADU10WritePIDFile(const char* psPath);
// Sets RLIMIT_CORE to unlimited, soft and hard. 1 set, 0 not.
int KADU10EnableCoreDumps();
