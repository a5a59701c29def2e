// A transaction's rules: the doom ledger, the commit road's refusal, and
// the disk watermark: a write begins only while the home's file system has
// the reserve available, so a full disk refuses writes before they start
// instead of stranding a commit whose log cannot reach the disk.
#include "db/KADU10DBTxnRules.h"

#include <sys/statvfs.h>
#include <syslog.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "QEL/QELLockOrder.h"
#include "db/KADU10DB.h"
#include "db/KADU10DBWriteRight.h"

namespace {

// The thread's doomed transactions. A transaction ended off the roads
// leaves its mark behind until one begins at its address; the id keeps it
// from a later one begun there off the roads, and a full table gives up
// its oldest mark.
struct DoomedTxn {
  const DB_TXN* pTxn;
  uint32_t nID;
  int nResult;
};
constexpr uint32_t kDoomedTxns = 16;
struct DoomedTxns {
  DoomedTxn a[kDoomedTxns];
  uint32_t nUsed;  // marks in a
  uint32_t nNext;  // the slot a full table gives up next
};
thread_local DoomedTxns tDoomed;

// By address and id, never through the handle: it may have ended.
DoomedTxn* FindMark(const DB_TXN* pTxn, uint32_t nID) {
  if (tDoomed.nUsed == 0 || pTxn == nullptr) return nullptr;
  for (DoomedTxn& o : tDoomed.a)
    if (o.pTxn == pTxn && o.nID == nID) return &o;
  return nullptr;
}

DoomedTxn* FindDoomed(DB_TXN* pTxn) { return pTxn == nullptr ? nullptr : FindMark(pTxn, pTxn->id(pTxn)); }

void Doom(DB_TXN* pTxn, int nResult) {
  if (FindDoomed(pTxn) != nullptr) return;  // the first failure is the answer
  DoomedTxn* pSlot = nullptr;
  for (DoomedTxn& o : tDoomed.a)
    if (o.pTxn == nullptr) {
      pSlot = &o;
      break;
    }
  if (pSlot == nullptr) {
    pSlot = &tDoomed.a[tDoomed.nNext++ % kDoomedTxns];
  } else {
    ++tDoomed.nUsed;
  }
  *pSlot = {pTxn, pTxn->id(pTxn), nResult};
}

void Forget(DoomedTxn* p) {
  if (p == nullptr) return;
  *p = DoomedTxn{};
  --tDoomed.nUsed;
}

}  // namespace

void KADU10DBNoteWrite(DB_TXN* pTxn, int nResult) {
  if (!KADU10DBWriteDooms(nResult)) return;
  for (DB_TXN* p = pTxn; p != nullptr; p = p->parent) Doom(p, nResult);
}

int KADU10DBDoomOf(DB_TXN* pTxn) {
  const DoomedTxn* p = FindDoomed(pTxn);
  return p != nullptr ? p->nResult : 0;
}

KADU10DBTxnMark::KADU10DBTxnMark(DB_TXN* pTxn) : pTxn_(pTxn), nID_(pTxn->id(pTxn)) {
  if (tDoomed.nUsed == 0) return;
  for (DoomedTxn& o : tDoomed.a)
    if (o.pTxn == pTxn) Forget(&o);
}

KADU10DBTxnMark::~KADU10DBTxnMark() { Forget(FindMark(pTxn_, nID_)); }

int KADU10DBRefuseDoomed(DB_TXN* pTxn) {
  const int nDoom = KADU10DBDoomOf(pTxn);
  if (nDoom == 0) return 0;
  if (QELLockOrder_Checked()) {
    fprintf(stderr, "Commit of a transaction whose write failed (%s)\n", db_strerror(nDoom));
    fflush(stderr);
    abort();
  }
  syslog(LOG_ERR, "%s: %s (%s)", "KADU10DBCommit", db_strerror(nDoom), "a write of the transaction failed: aborted");
  pTxn->abort(pTxn);
  return nDoom;
}

namespace {

// Available bytes (what programs other than root may use); false when the
// file system cannot be read.
bool Available(const KADU10DB_CONTROL* p, DB_ENV* pEnv, uint64_t* pnBytes) {
  struct statvfs o {};
  int nResult = -1;
  if ((__atomic_load_n(&p->nFlags, __ATOMIC_SEQ_CST) & KADU10DB_FLAG_HOMELOCKED) != 0 && p->nHomeLockFD >= 0) {
    nResult = fstatvfs(p->nHomeLockFD, &o);
  } else {
    const char* psHome = nullptr;
    if (pEnv->get_home(pEnv, &psHome) == 0 && psHome != nullptr) nResult = statvfs(psHome, &o);
  }
  if (nResult != 0) return false;
  *pnBytes = static_cast<uint64_t>(o.f_bavail) * o.f_frsize;
  return true;
}

// A whole log file when the current one may not hold nBytes more, since
// Berkeley DB may allocate the next log file whole; else 0.
uint64_t NextLogFile(DB_ENV* pEnv, uint64_t nBytes) {
  uint32_t nFile = 0;
  DB_LOG_STAT* pStat = nullptr;
  if (pEnv->get_lg_max(pEnv, &nFile) != 0) return 0;
  if (pEnv->log_stat(pEnv, &pStat, 0) != 0) return nFile;
  const uint64_t nLeft = pStat->st_cur_offset < nFile ? nFile - pStat->st_cur_offset : 0;
  free(pStat);
  return nLeft < nBytes ? nFile : 0;
}

// What one item of a loop may take: its records, and a log file when the
// current one may not hold them.
uint64_t ItemRoom(DB_ENV* pEnv) { return KADU10DB_ITEM_ROOM + NextLogFile(pEnv, KADU10DB_ITEM_ROOM); }

// Set while a KADU10DBRoomOnce lives on the thread; then whether its
// request was found room for.
thread_local bool tl_bOnce = false;
thread_local bool tl_bGranted = false;
// Set while a KADU10DBRoomEach lives on the thread: no grant holds.
thread_local bool tl_bEach = false;

}  // namespace

KADU10DBRoomOnce::KADU10DBRoomOnce() : bOuter_(!tl_bOnce) {
  if (!bOuter_) return;
  tl_bOnce = true;
  tl_bGranted = false;
}

KADU10DBRoomOnce::~KADU10DBRoomOnce() {
  if (bOuter_) tl_bOnce = tl_bGranted = false;
}

KADU10DBRoomEach::KADU10DBRoomEach() : bWas_(tl_bEach) { tl_bEach = true; }

KADU10DBRoomEach::~KADU10DBRoomEach() { tl_bEach = bWas_; }

int KADU10DBRoomToWrite(DB_ENV* pEnv) {
  KADU10DB_CONTROL* p = KADU10DBControl_FromEnv(pEnv);
  // Once the right to write is lost no write may begin: its reply could not tell.
  if (!KADU10DBMayWrite(p)) return EIO;
  if (tl_bGranted && !tl_bEach) return 0;
  uint64_t nAvailable = 0;
  if (p == nullptr || !Available(p, pEnv, &nAvailable)) return 0;
  const uint8_t bShort = nAvailable < KADU10DB_WRITE_RESERVE ? 1 : 0;
  const uint8_t bWasShort = __atomic_exchange_n(&p->bShortOfSpace, bShort, __ATOMIC_SEQ_CST);
  const auto nKB = static_cast<unsigned long long>(nAvailable >> 10);
  if (bShort && !bWasShort)
    syslog(LOG_WARNING, "Writes refused: %llu KB available in the database home, %llu KB kept in reserve", nKB,
           static_cast<unsigned long long>(KADU10DB_WRITE_RESERVE >> 10));
  if (!bShort && bWasShort) syslog(LOG_NOTICE, "Writes accepted again: %llu KB available in the database home", nKB);
  if (!bShort && tl_bOnce) tl_bGranted = true;
  if (bShort) return ENOSPC;
  // Refused without the writes' state: others still have their room.
  return tl_bEach && nAvailable < KADU10DB_WRITE_RESERVE + ItemRoom(pEnv) ? ENOSPC : 0;
}

int KADU10DBRoomFor(DB_ENV* pEnv, uint64_t nBytes, KADU10DB_ROOM* pRoom) {
  KADU10DB_CONTROL* p = KADU10DBControl_FromEnv(pEnv);
  if (!KADU10DBMayWrite(p)) return EIO;
  uint64_t nAvailable = 0;
  if (p == nullptr || !Available(p, pEnv, &nAvailable)) return 0;
  const uint64_t nNeed = KADU10DB_WRITE_RESERVE + nBytes + NextLogFile(pEnv, nBytes);
  if (nAvailable >= nNeed) return 0;
  if (pRoom != nullptr) *pRoom = {nAvailable, nNeed};
  syslog(LOG_WARNING,
         "A write of %llu KB refused: %llu KB available in the database home, %llu KB needed with the reserve",
         static_cast<unsigned long long>(nBytes >> 10), static_cast<unsigned long long>(nAvailable >> 10),
         static_cast<unsigned long long>(nNeed >> 10));
  return ENOSPC;
}

namespace {

// What deleting or writing one record logs beyond its key and data: the
// log records of its key and data items (their headers, the page and file
// they name, the items' own headers), with room to spare. Measured: about
// 180 bytes for a key with empty data, less for a duplicate.
constexpr uint64_t kLogRecord = 256;

}  // namespace

uint64_t KADU10DBJobBytes(const KADU10DB_JOB& o) {
  const uint64_t nDeletes = o.nDeletedBytes + o.nDeleted * kLogRecord;
  const uint64_t nWrites = o.nWrittenBytes + o.nWritten * kLogRecord;
  // A write's log record, and about as much again for the pages it fills:
  // split, each logged whole, and added to the database files. An eighth
  // more for what is logged by the page (a large item's overflow pages).
  return (nDeletes + 2 * nWrites) / 8 * 9;
}

int KADU10DBRoomForJob(DB_ENV* pEnv, const KADU10DB_JOB& o) {
  return o.nResult != 0 ? o.nResult : KADU10DBRoomFor(pEnv, KADU10DBJobBytes(o));
}

