// Commits that share the log's flush, and what a reply may show. A write of
// a connection commits without waiting for the disk while its locks are
// held and raises the server-wide commit mark; every request, before its
// reply, flushes the log up to the mark it sees once its handler is done
// (or, for a request that reads by keys, up to the commits of the keys it
// read), so writers that wait for the disk at the same time ride one flush
// and no reply shows a write (its own or another session's) that is not on
// disk. A flush that fails leaves its commits neither made nor refused: no
// reply is sent for them, and the server stops for the next start's
// recovery to decide.
#pragma once

#include <db.h>

#include <cstdint>

struct KADU10SESSION;
struct KADU10DB_CONTROL;

// Whether the environment's commits wait for the disk (no NOSYNC flag set).
bool KADU10DBSyncsCommits(DB_ENV* pEnv);

// The commit road: every commit of the server goes through one of these.
// Commits pTxn to the log without waiting for the disk, counted as under
// way until its position (*pnMark, 0 when it logged nothing) is in the
// commit mark, so that no reply shows it before a flush has passed it.
// Once the process may no longer write (KADU10DBWriteRight.h) the
// transaction is aborted instead: EIO.
int KADU10DBCommitToMark(DB_ENV* pEnv, DB_TXN* pTxn, uint64_t* pnMark);
// Commits pTxn. For a session whose thread flushes before its reply, as
// KADU10DBCommitToMark; for anyone else it waits for the disk, and a failed
// commit is judged as a failed flush: the server stops. When the environment is set
// not to sync commits, it is a plain commit.
int KADU10DBCommit(DB_ENV* pEnv, DB_TXN* pTxn, KADU10SESSION* pSession);

// The flush road: every log flush of the server goes through one of these.
// Any failure (a full disk as an I/O error) stops the server for recovery
// (KADU10DBWriteRight.h), and from then on every flush fails with EIO
// unmade. 0 or the error.
// Up to nMark (a commit's position): one comparison when it is on disk.
int KADU10DBFlushLog(DB_ENV* pEnv, uint64_t nMark);
// Up to the commit mark as it stands now (the whole log while a commit is
// under way).
int KADU10DBFlushAll(DB_ENV* pEnv);
// Before a reply: to the request's own mark when it read by keys
// (KADU10DBKeyMarks.h), else KADU10DBFlushAll. After a failure the reply
// must not be sent, whatever it says: its commit, or one it could show, is
// neither made nor refused until recovery.
int KADU10DBFlushCommits(DB_ENV* pEnv);
// What the road does with a flush that failed elsewhere (a checkpoint's).
void KADU10DBFlushFailed(DB_ENV* pEnv, int nResult);
// A checkpoint whose log flush takes the road first; skipped once the
// process may no longer write (EIO). The checkpoint's own result otherwise,
// and a checkpoint that failed (its record's log write, a page it wrote
// out) is a failed flush, whatever its errno.
int KADU10DBCheckpoint(DB_ENV* pEnv, uint32_t nKB, uint32_t nMinutes);

// Every fsync of the process: installed as Berkeley DB's before the
// environment opens, so that its own syncs (an auto-commit write's, a log
// switch's, a page written out ahead of its log, a checkpoint's) are judged
// with the road's. Any failure loses the log and stops the server before
// Berkeley DB sees it (KADU10DBWriteRight.h); after that every sync fails
// with EIO unmade. The first sync of a new log file syncs its folder too
// (below). Returns
// 0 or the error number, as Berkeley DB wants of it. Served for p from
// before its environment opens until it is closed (End).
void KADU10DBServeFsyncs(KADU10DB_CONTROL* p);
void KADU10DBEndFsyncs(KADU10DB_CONTROL* p);
int KADU10DBFsync(int nFD);

// A new log file's name reaches the disk with its folder, not with the
// file's own sync, on file systems that do not journal names: commits in
// that file would go with the name at a power failure. The fsync function
// syncs the folder once, after the first sync of each new log file
// (KADU10DBLogFolder.cc).
// After a successful sync of nFD: when nFD is a Berkeley DB log file
// ("log.NNNNNNNNNN") newer than any seen, syncs its folder. 0, or the
// folder sync's error (a failed sync like any other).
int KADU10DBSyncNewLogFolder(int nFD);
// Forgets the log files seen: a new environment's are new.
void KADU10DBLogFolder_Reset();
