// What a reply must wait for, by the keys its request read. A commit of a
// request enters the keys its request wrote in the table of unflushed
// commits before the commit frees its locks, as under way, and gives them
// its position after; any other commit of the road stands for every key.
// A request that reads by keys (KADU10DBRequest_Begin with bKeyed) raises
// its own mark to the positions of the keys it read and of its own
// commits, and flushes only that far before its reply; any read that is not
// tied to exact keys (a range step, a bulk read, statistics, a lookup
// through an index that finds nothing, a key written under way) makes it
// wait for the whole log as every other request does. Keys are hashed:
// a collision only makes a reply wait longer.
#pragma once

#include <db.h>

#include <cstdint>

struct KADU10DB_CONTROL;

// The thread's request begins: its write set is empty, and its reply waits
// by its reads only when bKeyed, for the whole log otherwise.
void KADU10DBRequest_Begin(bool bKeyed);
// The request is over: commits of the thread stand for every key again.
void KADU10DBRequest_End();
// True with the request's own mark when its reply may wait for that mark
// alone; false when it waits for the whole log.
bool KADU10DBRequest_Mark(uint64_t* pnMark);

// A read of the key in nSlot (KADU10DBKeySlot) of pEnv's databases.
void KADU10DBReadKey(DB_ENV* pEnv, uint32_t nSlot);
// A read that no key ties: the reply waits for the whole log. What a
// request shows from memory that a write changes goes this road too.
void KADU10DBReadUnkeyed();
// Writes of the thread's request, entered at its next commit.
void KADU10DBWroteKey(uint32_t nSlot);
// A write whose keys are not known: the commit stands for every key.
void KADU10DBWroteUnkeyed();
// Whether this thread's reads are being tied to keys.
bool KADU10DBTracking();
// Whether this thread's writes are being entered by key.
bool KADU10DBEntering();

// The slot of a key of a row; a coarse row has one slot for all its keys.
uint32_t KADU10DBKeySlot(uint32_t nRow, bool bCoarse, const void* pKey, uint32_t nKey);

// The commit road's side (KADU10DBCommitToMark): before the commit, the
// thread's write set is entered as under way; after it, given the commit's
// position (0 when it failed or logged nothing), the entries are marked
// and no longer under way. The thread's request mark takes the position.
void KADU10DBKeyMarks_Enter(KADU10DB_CONTROL* p);
void KADU10DBKeyMarks_Leave(KADU10DB_CONTROL* p, uint64_t nMark);

// From now on every reply waits for the whole log, and every commit stands
// for every key: a handle's reads or writes could not be followed.
void KADU10DBKeyMarks_Untrack();

// This thread's turn writes nothing (a handler sharing the serialising
// lock): while set, every write through a wrapped handle is refused with
// EACCES and logged.
void KADU10DBSetReadOnly(bool bReadOnly);

// Wraps a handle that the table opened so that its reads and writes go
// through the above, and every write's result to the rule that a failed
// one dooms its transaction (KADU10DBRetry.h). nRow is the table's row.
void KADU10DBTrackHandle(DB* pDB, uint32_t nRow);
