// Connection threads that, their connection ended, wait for the next one
// instead of ending, and a starter thread that keeps some waiting. The
// accept loop hands a connection's slot over and goes back to accept: it
// never creates a thread itself, whose start may wait for its stack's
// mappings and for a processor while other connections wait behind it.
#pragma once

#include "session/KADU10Thread.h"

// Starts the starter thread once per process; the first waiting threads
// follow at once. 0 when it runs, else pthread_create's error number.
int KADU10ConnectionThreads_Start();

// Gives a filled slot to a waiting thread, which runs KADU10SessionThread
// on it. Waits for no more than a short lock. When no thread can be had the
// starter refuses the connection: "Unable to create thread for connection",
// its write side shut, the slot freed.
void KADU10ConnectionThreads_Hand(KADU10THREAD_SLOT* pSlot);
