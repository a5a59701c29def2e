// Commits that share the log's flush, and what a reply may show. A write of
// a connection commits without waiting for the disk while its locks are
// held and raises the server-wide commit mark; every request, before its
// reply, flushes the log up to the mark it sees once its handler is done,
// so writers that wait for the disk at the same time ride one flush and no
// reply shows a write (its own or another session's) that is not on disk.
// A flush that fails turns the reply into that failure, and every later
// reply too until a flush succeeds; an I/O error is not retried: the server
// stops for recovery.
#pragma once

#include <db.h>

#include <cstdint>

struct KADU10SESSION;
struct KADU10DB_CONTROL;

// Whether the environment's commits wait for the disk (no NOSYNC flag set).
bool KADU10DBSyncsCommits(DB_ENV* pEnv);

// Commits pTxn. For a session whose thread flushes before its reply, the
// commit goes to the log without the disk and raises the commit mark;
// otherwise, and when the environment is set not to sync commits, it is a
// plain commit.
int KADU10DBCommit(DB_ENV* pEnv, DB_TXN* pTxn, KADU10SESSION* pSession);

// Flushes the log up to the commit mark as it stands now: one comparison
// when it is on disk already. 0, or the error, which is logged and replaces
// the session's reply by a failed write.
int KADU10DBFlushCommits(DB_ENV* pEnv, KADU10SESSION* pSession);

// 1 once a log flush failed with an I/O error: the server was told to stop
// and must not start again without recovery.
int KADU10DBControl_LostLog(const KADU10DB_CONTROL* p);

// Bytes the home's file system must keep available for a write to begin:
// the largest request's records (about 200 KB) and their log records, the
// log buffer's flush, and the pages the cache writes back meanwhile.
inline constexpr uint64_t KADU10DB_WRITE_RESERVE = 4ull << 20;

// 0 when a write may begin; ENOSPC (logged) while the home's file system
// has less than KADU10DB_WRITE_RESERVE available, so that the disk never
// fills under a commit. 0 when the space cannot be read.
int KADU10DBRoomToWrite(DB_ENV* pEnv);
