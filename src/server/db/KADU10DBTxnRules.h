// A transaction's rules, apart from the roads that apply them: the doom
// ledger (a write that failed inside a transaction dooms it), the commit
// road's refusal of a doomed transaction, and the room judge (no write
// begins without the disk's reserve; a job whose one transaction grows with
// what is stored is judged for its room before it begins). The retry road
// (KADU10DBRetry.h) and the commit road (KADU10DBCommit.h) use these; these
// use neither, nor write a session's reply (a job's count and refusal are
// KADU10DBJobRoom.h's, above the retry road).
#pragma once

#include <db.h>

#include <cstdint>

// ---- The doom ledger.
// Berkeley DB leaves a transaction whose put or delete failed fit only to
// be aborted, and a commit of it may keep half a change or a page the
// failure left behind. The table's handles (KADU10DBTrackHandle) report
// every write here, the transaction road ends a doomed attempt with its
// first failure (a deadlock is redone), and the commit road refuses a
// doomed transaction; the test builds abort there instead, as the caller
// that asked for the commit let a failure go. The answers a caller expects
// of a write (not found, already exists, an emptied record) doom nothing.
// A transaction's mark is its thread's, as the transaction is: the thread
// that began it writes in it and ends it. A child's failure dooms its
// parents too.
inline bool KADU10DBWriteDooms(int nResult) {
  return nResult != 0 && nResult != DB_NOTFOUND && nResult != DB_KEYEXIST && nResult != DB_KEYEMPTY;
}
// A write in pTxn (nullptr: a write of its own) answered nResult.
void KADU10DBNoteWrite(DB_TXN* pTxn, int nResult);
// 0 while no write of pTxn failed, else the first failure's result.
int KADU10DBDoomOf(DB_TXN* pTxn);

// Held by whoever begins a transaction, made at once after its begin and
// gone after its end (commit or abort): no mark of an ended transaction at
// the same address holds for it, and its own mark goes with it. It never
// touches the handle once the transaction may have ended. A transaction
// ended off the roads leaves its mark until another begins at its address.
class KADU10DBTxnMark {
 public:
  explicit KADU10DBTxnMark(DB_TXN* pTxn);
  ~KADU10DBTxnMark();
  KADU10DBTxnMark(const KADU10DBTxnMark&) = delete;
  KADU10DBTxnMark& operator=(const KADU10DBTxnMark&) = delete;

 private:
  const DB_TXN* pTxn_;
  uint32_t nID_;
};

// The commit road's check: 0 when pTxn may be committed; else it is
// aborted (logged) and its doom is the answer.
int KADU10DBRefuseDoomed(DB_TXN* pTxn);

// ---- The room judge.
// Bytes the home's file system must keep available for a write to begin:
// the largest request's records (about 200 KB) and their log records, the
// log buffer's flush, and the pages the cache writes back meanwhile.
inline constexpr uint64_t KADU10DB_WRITE_RESERVE = 4ull << 20;

// 0 when a write may begin; ENOSPC (logged) while the home's file system
// has less than KADU10DB_WRITE_RESERVE available, so that the disk never
// fills under a commit. 0 when the space cannot be read; EIO once the
// process may no longer write (KADU10DBWriteRight.h).
int KADU10DBRoomToWrite(DB_ENV* pEnv);

// What a judge of room found: bytes available and bytes needed.
struct KADU10DB_ROOM {
  uint64_t nAvailable;
  uint64_t nNeeded;
};

// For one transaction whose size grows with what is stored (a file's
// sections, deleted together): 0 when the home's file system has the
// reserve, nBytes and, when the current log file may not hold nBytes more,
// a whole log file available, so that it cannot take the reserve; ENOSPC
// (logged) otherwise, before it begins. Whatever a grant says; EIO once the
// process may no longer write. With pRoom, a refusal's figures go there.
int KADU10DBRoomFor(DB_ENV* pEnv, uint64_t nBytes, KADU10DB_ROOM* pRoom = nullptr);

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
