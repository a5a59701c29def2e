// Commits that share the log's flush, and what a reply may show. A write of
// a connection commits without waiting for the disk while its locks are
// held and raises the server-wide commit mark; every request, before its
// reply, flushes the log up to the mark it sees once its handler is done
// (or, for a request that reads by keys, up to the commits of the keys it
// read), so writers that wait for the disk at the same time ride one flush
// and no reply shows a write (its own or another session's) that is not on
// disk. A flush that fails turns the reply into that failure, and every
// later reply too until a flush succeeds; an I/O error is not retried: the
// server stops for recovery.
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
// commit (aborted) is judged as a failed flush. When the environment is set
// not to sync commits, it is a plain commit.
int KADU10DBCommit(DB_ENV* pEnv, DB_TXN* pTxn, KADU10SESSION* pSession);

// The flush road: every log flush of the server goes through one of these.
// An I/O error stops the server for recovery, and from then on every flush
// fails with EIO unmade; any other failure is logged and leaves the
// flushed mark behind, so that the next reply tries again and fails until
// a flush succeeds. 0 or the error.
// Up to nMark (a commit's position): one comparison when it is on disk.
int KADU10DBFlushLog(DB_ENV* pEnv, uint64_t nMark);
// Up to the commit mark as it stands now (the whole log while a commit is
// under way).
int KADU10DBFlushAll(DB_ENV* pEnv);
// Before a reply: to the request's own mark when it read by keys
// (KADU10DBKeyMarks.h), else KADU10DBFlushAll. A failure replaces the
// session's reply by a failed write.
int KADU10DBFlushCommits(DB_ENV* pEnv, KADU10SESSION* pSession);
// What the road does with a flush that failed elsewhere (a checkpoint's).
void KADU10DBFlushFailed(DB_ENV* pEnv, int nResult);
// A checkpoint whose log flush takes the road first; skipped once the
// process may no longer write (EIO). The checkpoint's own result otherwise.
int KADU10DBCheckpoint(DB_ENV* pEnv, uint32_t nKB, uint32_t nMinutes);

// Every fsync of the process: installed as Berkeley DB's before the
// environment opens, so that its own syncs (an auto-commit write's, a log
// switch's, a page written out ahead of its log, a checkpoint's) are judged
// with the road's. Any failure loses the log and stops the server before
// Berkeley DB sees it (KADU10DBWriteRight.h); after that every sync fails
// with EIO unmade. The first sync of a new log file syncs its folder too
// (KADU10DBLogFolder.h). Returns
// 0 or the error number, as Berkeley DB wants of it. Served for p from
// before its environment opens until it is closed (End).
void KADU10DBServeFsyncs(KADU10DB_CONTROL* p);
void KADU10DBEndFsyncs(KADU10DB_CONTROL* p);
int KADU10DBFsync(int nFD);

// Bytes the home's file system must keep available for a write to begin:
// the largest request's records (about 200 KB) and their log records, the
// log buffer's flush, and the pages the cache writes back meanwhile.
inline constexpr uint64_t KADU10DB_WRITE_RESERVE = 4ull << 20;

// 0 when a write may begin; ENOSPC (logged) while the home's file system
// has less than KADU10DB_WRITE_RESERVE available, so that the disk never
// fills under a commit. 0 when the space cannot be read.
int KADU10DBRoomToWrite(DB_ENV* pEnv);

// For one transaction whose size grows with what is stored (a file's
// sections, deleted together): 0 when the home's file system has the
// reserve, nBytes and, when the current log file may not hold nBytes more,
// a whole log file available, so that it cannot take the reserve; ENOSPC
// (logged) otherwise, before it begins. Whatever a grant says; EIO once the
// process may no longer write.
int KADU10DBRoomFor(DB_ENV* pEnv, uint64_t nBytes);

// The records one such transaction deletes and writes (a record rewritten,
// or moved to another key, counts in both), counted before it begins, and
// the first count that failed.
struct KADU10DB_JOB {
  uint64_t nDeleted;
  uint64_t nDeletedBytes;  // their keys and data
  uint64_t nWritten;
  uint64_t nWrittenBytes;
  int nResult;  // 0, or the Berkeley DB result of the first failed count
};
// Counts into pJob the records of pDB whose key begins with the nPrefix
// bytes (at most 64) at pPrefix, a whole key's duplicates included, as
// deleted, and as written as well when bRewrite. Read outside any
// transaction, each step under the retry rule, keeping no lock past it.
void KADU10DBJobCount(DB* pDB, const void* pPrefix, uint32_t nPrefix, bool bRewrite, KADU10DB_JOB* pJob);
// Bytes the job takes from the disk: the log records of its deletes and
// writes, the pages its writes split (logged whole) and add to the files.
uint64_t KADU10DBJobBytes(const KADU10DB_JOB& o);
// KADU10DBRoomFor the job: 0, ENOSPC or EIO; a job whose count failed has
// its failure, since its size is not known.
int KADU10DBRoomForJob(DB_ENV* pEnv, const KADU10DB_JOB& o);

// While one lives on a thread, the reserve is checked once: a request that
// writes in several transactions is refused before its first or not at
// all, never left half made. The reserve holds the largest request.
class KADU10DBRoomOnce {
 public:
  KADU10DBRoomOnce();
  ~KADU10DBRoomOnce();
  KADU10DBRoomOnce(const KADU10DBRoomOnce&) = delete;
  KADU10DBRoomOnce& operator=(const KADU10DBRoomOnce&) = delete;

 private:
  bool bOuter_;
};

// A loop over a set of unbounded size, one transaction per item, which the
// reserve cannot hold: while one lives on the thread, each transaction needs
// the reserve and KADU10DB_ITEM_ROOM above it (and a log file more when the
// current one is nearly full), despite any grant, so that the loop stops
// with the reserve still whole for the requests after it.
// The loop stops at the first refusal, keeps what it did and says so; the
// same request finishes the job once there is room.
inline constexpr uint64_t KADU10DB_ITEM_ROOM = 64ull << 10;
class KADU10DBRoomEach {
 public:
  KADU10DBRoomEach();
  ~KADU10DBRoomEach();
  KADU10DBRoomEach(const KADU10DBRoomEach&) = delete;
  KADU10DBRoomEach& operator=(const KADU10DBRoomEach&) = delete;

 private:
  bool bWas_;
};
