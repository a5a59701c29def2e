#include "db/KADU10DBCommit.h"

#include <arpa/inet.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "db/KADU10DB.h"
#include "db/KADU10DBKeyMarks.h"
#include "db/KADU10DBRecordKey.h"
#include "db/KADU10DBTxnRules.h"
#include "db/KADU10DBWriteRight.h"
#include "kadu10/KADU10Codes.h"
#include "request/KADU10Session.h"

namespace {

// The commit token holds five big-endian words; the last two are the
// commit record's log file and offset.
constexpr size_t kTokenFile = 12;
constexpr size_t kTokenOffset = 16;

uint32_t Word(const DB_TXN_TOKEN& o, size_t nAt) {
  uint32_t n;
  memcpy(&n, o.buf + nAt, sizeof(n));
  return ntohl(n);
}

uint64_t Load(const uint64_t* p) { return __atomic_load_n(p, __ATOMIC_SEQ_CST); }

void RaiseTo(uint64_t* p, uint64_t nTo) {
  uint64_t nNow = Load(p);
  while (nNow < nTo && !__atomic_compare_exchange_n(p, &nNow, nTo, true, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
  }
}

// Test hook, off unless KADUFLUSHFAULT names a file: while that file exists
// a flush waits for it to go (empty file), or fails with the error number
// it holds. Bounded at 30 seconds. Read at each flush, so that a process
// that flushed before setting it (a test after others) still follows it.
int InjectedFault() {
  const char* const psFile = std::getenv("KADUFLUSHFAULT");
  if (psFile == nullptr) return 0;
  for (int nTick = 0; nTick < 3000; ++nTick) {
    FILE* pFile = std::fopen(psFile, "r");
    if (pFile == nullptr) return 0;
    int nError = 0;
    const bool bError = std::fscanf(pFile, "%d", &nError) == 1 && nError != 0;
    std::fclose(pFile);
    if (bError) return nError;
    usleep(10000);
  }
  return 0;
}

// The block whose environment Berkeley DB's fsyncs serve: the replacement
// is the process's, not one environment's.
KADU10DB_CONTROL* g_pFsyncOwner = nullptr;

// Whether the file open as nFD has a path that contains psPart.
bool PathHas(int nFD, const char* psPart) {
  char sLink[32], sPath[4096];
  snprintf(sLink, sizeof(sLink), "/proc/self/fd/%d", nFD);
  const ssize_t n = readlink(sLink, sPath, sizeof(sPath) - 1);
  if (n < 0) return false;
  sPath[n] = '\0';
  return std::strstr(sPath, psPart) != nullptr;
}

// Test hook, off unless KADUFSYNCFAULT names a file: while that file holds
// "<error number> always|once [milliseconds [path part]]", each fsync (of a
// file whose path contains the part; with "once" only the one that takes
// the file away) waits that long, at most 30 seconds, and fails with the
// number unmade, as a disk that drops a write would.
int InjectedFsyncFault(int nFD) {
  const char* const psFile = std::getenv("KADUFSYNCFAULT");
  if (psFile == nullptr) return 0;
  FILE* pFile = std::fopen(psFile, "r");
  if (pFile == nullptr) return 0;
  int nError = 0, nDelay = 0;
  char sHow[8] = {}, sPart[256] = {};
  const int nRead = std::fscanf(pFile, "%d %7s %d %255s", &nError, sHow, &nDelay, sPart);
  std::fclose(pFile);
  if (nRead < 2 || nError == 0 || (sPart[0] != '\0' && !PathHas(nFD, sPart))) return 0;
  if (std::strcmp(sHow, "once") == 0 && unlink(psFile) != 0) return 0;
  if (nDelay > 0) {
    const long nMs = nDelay < 30000 ? nDelay : 30000;
    struct timespec oDelay = {nMs / 1000, (nMs % 1000) * 1000 * 1000};
    while (nanosleep(&oDelay, &oDelay) != 0) {
    }
  }
  return nError;
}

// A commit that takes no road: refused once the process may no longer
// write (its reply could not tell), plain where commits do not wait for the
// disk. false when the road applies.
bool CommitsOffRoad(KADU10DB_CONTROL* p, DB_ENV* pEnv, DB_TXN* pTxn, int* pnResult) {
  if (!KADU10DBMayWrite(p)) {
    pTxn->abort(pTxn);
    *pnResult = EIO;
    return true;
  }
  if (p != nullptr && KADU10DBSyncsCommits(pEnv)) return false;
  *pnResult = pTxn->commit(pTxn, 0);
  return true;
}

// To nMark, or the whole log when a commit under way may not be in it yet.
int Flush(DB_ENV* pEnv, uint64_t nMark, bool bWhole) {
  if (int nFault = InjectedFault(); nFault != 0) return nFault;
  if (bWhole) return pEnv->log_flush(pEnv, nullptr);
  DB_LSN oLSN = {};
  oLSN.file = static_cast<uint32_t>(nMark >> 32);
  oLSN.offset = static_cast<uint32_t>(nMark);
  return pEnv->log_flush(pEnv, &oLSN);
}

// A commit that waits for the disk, which keeps its locks until then: a
// commit that fails stands for nothing. Its failure is the flush road's to
// judge; one that succeeded after the log was lost proves nothing.
int CommitDurably(KADU10DB_CONTROL* p, DB_ENV* pEnv, DB_TXN* pTxn) {
  int nResult = InjectedFault();
  if (nResult != 0)
    pTxn->abort(pTxn);
  else
    nResult = pTxn->commit(pTxn, 0);
  if (nResult == 0 && !KADU10DBMayWrite(p)) nResult = EIO;
  if (nResult != 0) KADU10DBFlushFailed(pEnv, nResult);
  return nResult;
}

int FlushTo(KADU10DB_CONTROL* p, DB_ENV* pEnv, uint64_t nMark, bool bWhole) {
  if (!KADU10DBMayWrite(p)) return EIO;
  int nResult = Flush(pEnv, nMark, bWhole);
  // A flush that waited behind a failed one may find the disk willing again
  // (the kernel reports a lost write once): it answers the failure.
  if (nResult == 0 && !KADU10DBMayWrite(p)) nResult = EIO;
  if (nResult == 0) {
    RaiseTo(&p->nFlushedMark, nMark);
    return 0;
  }
  KADU10DBFlushFailed(pEnv, nResult);
  return nResult;
}

}  // namespace

bool KADU10DBSyncsCommits(DB_ENV* pEnv) {
  uint32_t nFlags = 0;
  if (pEnv->get_flags(pEnv, &nFlags) != 0) return true;
  return (nFlags & (DB_TXN_NOSYNC | DB_TXN_WRITE_NOSYNC)) == 0;
}

void KADU10DBFlushFailed(DB_ENV* pEnv, int nResult) {
  KADU10DB_CONTROL* p = KADU10DBControl_FromEnv(pEnv);
  if (p == nullptr || nResult == 0) return;
  // The commits it was to carry are neither made nor refused (a full disk
  // may take the log's tail later, an I/O error may have dropped its
  // pages): no reply can tell, and only recovery can decide.
  KADU10DBLoseWrite(p, KADU10DB_LOSS::Sync, nResult);
}

int KADU10DBCommitToMark(DB_ENV* pEnv, DB_TXN* pTxn, uint64_t* pnMark) {
  *pnMark = 0;
  if (int nDoom = KADU10DBRefuseDoomed(pTxn); nDoom != 0) return nDoom;
  KADU10DB_CONTROL* p = KADU10DBControl_FromEnv(pEnv);
  if (int nResult = 0; CommitsOffRoad(p, pEnv, pTxn, &nResult)) return nResult;
  DB_TXN_TOKEN oToken = {};
  // Without its position the commit cannot be left to a reply's flush.
  if (pTxn->set_commit_token(pTxn, &oToken) != 0) return CommitDurably(p, pEnv, pTxn);
  // Counted, and its keys entered, before the commit frees its locks: a
  // request that reads the write before its position is in the mark sees
  // the count instead.
  __atomic_add_fetch(&p->nCommitsUnderWay, 1, __ATOMIC_SEQ_CST);
  KADU10DBKeyMarks_Enter(p);
  const int nResult = pTxn->commit(pTxn, DB_TXN_NOSYNC);
  const uint32_t nFile = Word(oToken, kTokenFile), nOffset = Word(oToken, kTokenOffset);
  // A transaction that wrote nothing logs no commit.
  if (nResult == 0 && nFile != 0) {
    *pnMark = (static_cast<uint64_t>(nFile) << 32) | nOffset;
    RaiseTo(&p->nCommitMark, *pnMark);
  }
  KADU10DBKeyMarks_Leave(p, *pnMark);
  __atomic_sub_fetch(&p->nCommitsUnderWay, 1, __ATOMIC_SEQ_CST);
  return nResult;
}

int KADU10DBFlushLog(DB_ENV* pEnv, uint64_t nMark) {
  KADU10DB_CONTROL* p = KADU10DBControl_FromEnv(pEnv);
  if (p == nullptr || !KADU10DBSyncsCommits(pEnv)) return 0;
  if (KADU10DBMayWrite(p) && nMark <= Load(&p->nFlushedMark)) return 0;
  return FlushTo(p, pEnv, nMark, false);
}

int KADU10DBFlushAll(DB_ENV* pEnv) {
  KADU10DB_CONTROL* p = KADU10DBControl_FromEnv(pEnv);
  if (p == nullptr) return 0;
  // The count first: a commit seen gone from it is in the mark.
  const bool bUnderWay = __atomic_load_n(&p->nCommitsUnderWay, __ATOMIC_SEQ_CST) != 0;
  const uint64_t nMark = Load(&p->nCommitMark);
  if (KADU10DBMayWrite(p) && !bUnderWay && nMark <= Load(&p->nFlushedMark)) return 0;
  return FlushTo(p, pEnv, nMark, bUnderWay);
}

int KADU10DBCommit(DB_ENV* pEnv, DB_TXN* pTxn, KADU10SESSION* pSession) {
  uint64_t nMark = 0;
  if (int nDoom = KADU10DBRefuseDoomed(pTxn); nDoom != 0) return nDoom;
  // A session's thread flushes before its reply.
  if (pSession != nullptr && pSession->bFlushBeforeReply) return KADU10DBCommitToMark(pEnv, pTxn, &nMark);
  KADU10DB_CONTROL* p = KADU10DBControl_FromEnv(pEnv);
  if (int nResult = 0; CommitsOffRoad(p, pEnv, pTxn, &nResult)) return nResult;
  // Anyone else waits for the disk inside the commit.
  return CommitDurably(p, pEnv, pTxn);
}

int KADU10DBFlushCommits(DB_ENV* pEnv) {
  uint64_t nMark = 0;
  return KADU10DBRequest_Mark(&nMark) ? KADU10DBFlushLog(pEnv, nMark) : KADU10DBFlushAll(pEnv);
}

int KADU10DBCheckpoint(DB_ENV* pEnv, uint32_t nKB, uint32_t nMinutes) {
  KADU10DB_CONTROL* p = KADU10DBControl_FromEnv(pEnv);
  if (!KADU10DBMayWrite(p)) return EIO;
  // The checkpoint flushes the log too: first on the road that judges a failure.
  if (int nFlush = KADU10DBFlushAll(pEnv); nFlush != 0) return nFlush;
  // It writes the log (its own record, and up to each page it writes out):
  // a failure is a failed flush whatever its errno. A panic has its own road.
  const int nResult = pEnv->txn_checkpoint(pEnv, nKB, nMinutes, 0);
  if (nResult != 0 && nResult != DB_RUNRECOVERY) KADU10DBFlushFailed(pEnv, nResult);
  return nResult == 0 && !KADU10DBMayWrite(p) ? EIO : nResult;
}

void KADU10DBServeFsyncs(KADU10DB_CONTROL* p) {
  __atomic_store_n(&g_pFsyncOwner, p, __ATOMIC_SEQ_CST);
  KADU10DBLogFolder_Reset();
  db_env_set_func_fsync(KADU10DBFsync);
}

void KADU10DBEndFsyncs(KADU10DB_CONTROL* p) {
  KADU10DB_CONTROL* pOwner = p;
  __atomic_compare_exchange_n(&g_pFsyncOwner, &pOwner, nullptr, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

int KADU10DBFsync(int nFD) {
  KADU10DB_CONTROL* p = __atomic_load_n(&g_pFsyncOwner, __ATOMIC_SEQ_CST);
  // After a failure the kernel may have dropped pages that a later sync
  // would report written: none is trusted again.
  if (!KADU10DBMayWrite(p)) return EIO;
  int nResult = InjectedFsyncFault(nFD);
  while (nResult == 0 && fdatasync(nFD) != 0) {
    if (errno != EINTR) nResult = errno;
  }
  if (nResult == 0) nResult = KADU10DBSyncNewLogFolder(nFD);
  // Before Berkeley DB lets the next flusher in; the lines are written by
  // the stop, outside Berkeley DB's flush mutex.
  if (nResult != 0) KADU10DBLoseWrite(p, KADU10DB_LOSS::Sync, nResult);
  return nResult;
}
