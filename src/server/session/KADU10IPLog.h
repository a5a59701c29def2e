// The IP connection log's counts: one record per address, rewritten by
// every connection from it in one try (KADU10ThreadControl_LogConnect), so
// that no connection waits for it. A count that meets the record held by
// another program is kept in memory and written later: with the address's
// next connection, by the supervisor's next pass, or by the stop's last
// try. A count that none of them can write is logged as not counted, with
// its address and number; none is dropped without a line.
#pragma once

#include <cstdint>

struct KADU10THREAD_CONTROL;

// Forgets the counts of an earlier table: called by the table's Init.
void KADU10IPLog_Open();
// Writes the counts kept for later, one try per address. With bLast (the
// stop's) a count still unwritten is logged as not counted, and from then
// on a count that cannot be written is logged at once, not kept.
void KADU10IPLog_WriteKept(KADU10THREAD_CONTROL* p, bool bLast);
// Logs every count kept as not counted without writing it, and keeps none
// from then on: a stop that leaves the areas open to requests still running.
void KADU10IPLog_DropKept();
