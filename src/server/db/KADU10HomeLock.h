// The advisory lock a running server holds on its database home. The reload
// takes the same lock, so it never rebuilds files under a live server; the
// batch programs, which may share the environment, do not take it. The lock
// goes with the process, so a crashed server leaves none behind.
#pragma once

inline constexpr const char* KADU10HOMELOCK_FILE = "KADU10.lock";

// Takes the lock of the home psHome (created when missing). Returns the
// descriptor that holds it, -2 when another process holds it, -1 when the
// lock file cannot be opened (errno says why).
int KADU10HomeLock_Take(const char* psHome);
// Releases a lock that Take returned; negative descriptors are ignored.
void KADU10HomeLock_Release(int nFD);
