// Turns at the serialising lock. A handler that reads for long under it (a
// list of every volume of a large home) lets the requests waiting for it in
// between its steps, so that a write does not wait the seconds the list
// takes. The lock is still held while any step runs.
#pragma once

#include "QEL/QELLock.h"

// Takes the serialising lock for this thread's handler, and lets it go.
void KADU10SerialTurn_Take(QELLOCK_CONTROL* pLock);
void KADU10SerialTurn_Leave(QELLOCK_CONTROL* pLock);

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

// Holds the serialising lock around a short write made outside the
// handlers it serialises, unless this thread holds it already: the logon's
// and logoff's journal records lock the journal's tail as every serialised
// write does, and a serialised write that waited for them past the
// environment's short lock time-out would pause 100 ms or more.
class KADU10SerialTurnGuard {
 public:
  explicit KADU10SerialTurnGuard(QELLOCK_CONTROL* pLock);
  ~KADU10SerialTurnGuard();
  KADU10SerialTurnGuard(const KADU10SerialTurnGuard&) = delete;
  KADU10SerialTurnGuard& operator=(const KADU10SerialTurnGuard&) = delete;

 private:
  QELLOCK_CONTROL* pLock_;  // nullptr: not taken here
};
