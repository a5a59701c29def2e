// The disk watermark: a write begins only while the home's file system has
// the reserve available, so a full disk refuses writes before they start
// instead of stranding a commit whose log cannot reach the disk.
#include <sys/statvfs.h>
#include <syslog.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "db/KADU10DB.h"
#include "db/KADU10DBCommit.h"
#include "db/KADU10DBWriteRight.h"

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

// What one item of a loop may take: its records, and a whole log file when
// the current one may not hold them, since Berkeley DB may allocate a new
// log file whole.
uint64_t ItemRoom(DB_ENV* pEnv) {
  uint32_t nFile = 0;
  DB_LOG_STAT* pStat = nullptr;
  if (pEnv->get_lg_max(pEnv, &nFile) != 0) return KADU10DB_ITEM_ROOM;
  if (pEnv->log_stat(pEnv, &pStat, 0) != 0) return KADU10DB_ITEM_ROOM + nFile;
  const uint64_t nLeft = pStat->st_cur_offset < nFile ? nFile - pStat->st_cur_offset : 0;
  free(pStat);
  return KADU10DB_ITEM_ROOM + (nLeft < KADU10DB_ITEM_ROOM ? nFile : 0);
}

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

int KADU10DBRoomFor(DB_ENV* pEnv, uint64_t nBytes) {
  KADU10DB_CONTROL* p = KADU10DBControl_FromEnv(pEnv);
  if (!KADU10DBMayWrite(p)) return EIO;
  uint64_t nAvailable = 0;
  if (p == nullptr || !Available(p, pEnv, &nAvailable)) return 0;
  // Berkeley DB may allocate the next log file whole.
  uint32_t nFile = 0;
  if (pEnv->get_lg_max(pEnv, &nFile) != 0) nFile = 0;
  const uint64_t nNeed = KADU10DB_WRITE_RESERVE + nBytes + nFile;
  if (nAvailable >= nNeed) return 0;
  syslog(LOG_WARNING,
         "A write of %llu KB refused: %llu KB available in the database home, %llu KB needed with the reserve",
         static_cast<unsigned long long>(nBytes >> 10), static_cast<unsigned long long>(nAvailable >> 10),
         static_cast<unsigned long long>(nNeed >> 10));
  return ENOSPC;
}
