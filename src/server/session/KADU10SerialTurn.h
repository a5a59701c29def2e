// Turns at the serialising lock. A handler that reads for long under it (a
// list of every volume of a large home) lets the requests waiting for it in
// between its steps, so that a write does not wait the seconds the list
// takes. The lock is still held while any step runs.
#pragma once

#include <db.h>

#include <functional>

#include "QEL/QELLock.h"

// When this thread's handler has held the lock for a turn and another
// request waits for it: lets it go until a waiter has had it, then takes it
// again. Else, or outside a serialised handler, does nothing. Call it only
// between steps that keep no database cursor or lock across the call: a
// waiter may write what the caller reads.
void KADU10SerialTurn_LetIn();
// Lets the lock go for the rest of this thread's handler, which then only
// works on what it has read (builds its reply). Outside a serialised
// handler does nothing.
void KADU10SerialTurn_LetGo();
// Whether KADU10SerialTurn_LetIn would let the lock go now: a caller that
// keeps a cursor closes it first.
bool KADU10SerialTurn_Due();

// Runs work() under the lock, as a serialised handler runs. With bRedo, a
// deadlock makes the work give up at once (KADU10DB_REDO); the rule's pause
// is then slept without the lock, drop() called, and the work run again
// from its start, unless it had committed; after the last attempt gave up,
// fnGaveUp() turns its outcome into the deadlock. Work already under the
// lock on this thread, or with no lock set up, just runs. Any other pause
// of the rule under the lock is slept without it (KADU10DB_HELDLOCK).
void KADU10SerialTurn_Run(QELLOCK_CONTROL* pLock, DB_ENV* pEnv, bool bRedo, const std::function<void()>& fnWork,
                          const std::function<void()>& fnDrop = nullptr,
                          const std::function<void()>& fnGaveUp = nullptr);
// As KADU10SerialTurn_Run; with bShared, the work (a handler that writes
// nothing) runs beside other such work, never beside one that holds the
// lock itself, and any write it tries is refused (KADU10DBSetReadOnly).
void KADU10SerialTurn_RunAs(QELLOCK_CONTROL* pLock, DB_ENV* pEnv, bool bRedo, bool bShared,
                            const std::function<void()>& fnWork, const std::function<void()>& fnDrop = nullptr,
                            const std::function<void()>& fnGaveUp = nullptr);
// Runs wait() without the lock, which a serialised handler takes again
// afterwards for the rest of its turn: for a handler that must wait for
// another that needs the lock to finish. Outside one just runs wait().
void KADU10SerialTurn_Outside(const std::function<void()>& fnWait);
