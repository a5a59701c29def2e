// Fills a secondary index from its primary in transactions of a few hundred
// records, so that a large primary needs no more of the lock table than any
// request does: Berkeley DB's own fill (associate with DB_CREATE) walks the
// whole primary in one transaction, a lock per record, beyond its default
// lock table of 1,000 locks.
#pragma once

#include <db.h>

#include <cstdint>

// Records per transaction: their primary and index pages stay well inside
// Berkeley DB's default lock table.
inline constexpr uint32_t KADU10DB_FILLBATCH = 250;

using KADU10DB_EXTRACTOR = int (*)(DB*, const DBT*, const DBT*, DBT*);

// Puts the keys extract() gives for every record of pPrimary into pIndex,
// which is not associated yet. It counts them first, writing nothing, and
// puts none without room for them all beside the disk's reserve (ENOSPC,
// with a line saying how much is needed where); with psAnnounce, logs that
// it rebuilds that index before the first; *pnEntries gets how many it
// put. 0, or the Berkeley DB result that stopped it.
int KADU10DBIndex_Fill(DB* pPrimary, DB* pIndex, KADU10DB_EXTRACTOR extract, const char* psAnnounce = nullptr,
                       uint64_t* pnEntries = nullptr);

// Before an associate that would fill pIndex (the handle of row nRow): when
// pIndex is empty beside records that give it keys, or a fill of it was cut
// short, fills it as KADU10DBIndex_Fill does. A mark (a database named as
// the index with ".fill") stands from before its first entry to after its
// last, so the next start empties a partly filled index and fills it again
// rather than taking it as whole; an index without the mark is whole, and
// one that is whole is read, never written (an empty one whose records give
// no keys included). 0 when the index is whole, or the result that stopped
// the fill.
int KADU10DBIndex_Build(DB* pPrimary, DB* pIndex, uint32_t nRow, KADU10DB_EXTRACTOR extract);

// Whether a file of that name is in the home of pEnv.
bool KADU10DBIndex_InHome(DB_ENV* pEnv, const char* psFile);

struct KADU10DB_CONTROL;

// The form of an index file: one made by an older form of its row (its keys
// with duplicates, or of another length, where the row has neither now)
// cannot be read by the row's settings, and is made again from its primary.
// Removes the file of row nRow when its duplicate settings or the length of
// its keys are not the row's, with a line saying so; its area's associate
// then fills it anew. 0 (nothing to do, or removed), or the Berkeley DB
// result, which is a failed step of the start (KADU10DBStartFailed).
int KADU10DBIndex_Reform(KADU10DB_CONTROL* pDB, uint32_t nRow);
