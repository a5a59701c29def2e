// The inventory area's lifecycle, its thread and the pass rhythm.
#include "KADU10LockOrder.h"
#include "records/library/KADU10Inventory.h"

#include <syslog.h>

#include <cerrno>
#include <cstring>

#include "db/KADU10DB.h"
#include "inventory/site/KADU10Repository.h"
#include "records/movement/KADU10Consignment.h"

namespace {

// File mode passed to the open of the in-memory table.
constexpr int kTableMode = 0664;

// Waits nSleep seconds, or less when Term wakes it. Caller holds the lock.
void Sleep(KADU10INVENTORY_CONTROL* p) {
  // The deadline is absolute on the monotonic clock that Open gives the condition, so changes to
  // the wall clock do not stretch or cut the wait. The wait gives the lock up while sleeping, and
  // any wake-up other than a timeout goes back to waiting unless the stop flag is set.
  timespec tEnd{};
  clock_gettime(CLOCK_MONOTONIC, &tEnd);
  tEnd.tv_sec += p->nSleep;
  while (!KADU10InventoryControl_Stopping(p) &&
         pthread_cond_timedwait(&p->oWake, &p->oLock.mLock, &tEnd) != ETIMEDOUT) {
  }
}

// The pass itself; the caller holds the lock.
void PassLocked(KADU10INVENTORY_CONTROL* p, time_t tNow) {
  const KADU10DBWorkGuard oWork(p->pDB);
  // An interval below 1 is taken as 1, so every pass is full. With 60, passes 0, 60, 120 and so on
  // are full.
  const uint32_t nInterval = p->nFullInterval < 1 ? 1u : static_cast<uint32_t>(p->nFullInterval);
  const bool bFull = p->nPass % nInterval == 0;
  p->inventory(p, bFull ? 1 : 0);
  // A stop during the walk skips the consignment count and the full-pass steps.
  if (KADU10InventoryControl_Stopping(p)) return;
  if (p->pConsignment != nullptr && p->pConsignment->count != nullptr)
    __atomic_store_n(&p->nOpenConsignments, p->pConsignment->count(p->pConsignment), __ATOMIC_SEQ_CST);
  if (!bFull) return;
  p->stat(p);
  if (!KADU10InventoryControl_Stopping(p)) KADU10InventoryControl_WriteUsage(p, tNow);
}

void* Thread(void* pArg) {
  auto* p = static_cast<KADU10INVENTORY_CONTROL*>(pArg);
  // The lock is held for the thread's whole life except while Sleep waits, so Pass and Term's
  // broadcast get it only between passes.
  QELLockGuard oGuard(&p->oLock);
  while (!KADU10InventoryControl_Stopping(p)) {
    syslog(LOG_INFO, "Inventory Thread Iteration");
    PassLocked(p, time(nullptr));
    Sleep(p);
    // Counted after the pass, so the first pass is number 0 and is full.
    ++p->nPass;
  }
  return nullptr;
}

// The count items live in memory only: a B-tree with no file and no
// environment, which only this area touches.
int CreateTable(KADU10INVENTORY_CONTROL* p) {
  DB* pTable = nullptr;
  // Has no environment and, below, no file or database name, which keeps the table in memory. A
  // handle whose open failed is closed, so nothing is left open.
  int nRC = db_create(&pTable, nullptr, 0);
  if (nRC == 0) {
    nRC = pTable->open(pTable, nullptr, nullptr, nullptr, DB_BTREE, DB_CREATE | DB_THREAD, kTableMode);
    if (nRC != 0) pTable->close(pTable, 0);
  }
  if (nRC != 0) {
    syslog(LOG_ERR, "%s: %s (%s)", "KADU10InventoryControl_Init", db_strerror(nRC), "In-memory table");
    return 0;
  }
  p->pTable = pTable;
  return 1;
}

}  // namespace

int KADU10InventoryControl_Open(KADU10INVENTORY_CONTROL* p, KADU10DB_CONTROL* pDB, KADU10CUSTOMER_CONTROL* pCustomer,
                                KADU10DRSTRATEGY_CONTROL* pDRStrategy, KADU10MEDIA_CONTROL* pMedia,
                                KADU10REPOSITORY_CONTROL* pRepository, KADU10VOLUME_CONTROL* pVolume,
                                KADU10CONSIGNMENT_CONTROL* pConsignment, KADU10JOURNAL_CONTROL* pJournal) {
  // Zeroed first, and zeroed again when the table cannot be made, so Term then finds pTable NULL
  // and does nothing.
  std::memset(p, 0, sizeof(*p));
  p->pCustomer = pCustomer;
  p->pMedia = pMedia;
  p->pDRStrategy = pDRStrategy;
  p->pRepository = pRepository;
  p->pVolume = pVolume;
  p->pConsignment = pConsignment;
  p->pJournal = pJournal;
  p->pDB = pDB;
  p->nFullInterval = KADU10INVENTORY_FULLINTERVAL;
  p->nSleep = KADU10INVENTORY_SLEEP;
  p->nBatch = KADU10INVENTORY_BATCH;
  KADU10LibraryHealth_Init(&p->oHealth);
  if (!CreateTable(p)) {
    std::memset(p, 0, sizeof(*p));
    return 0;
  }
  QELLock_Init(&p->oLock);
  QELLock_SetRank(&p->oLock, &kadu10lock::kInventory);
  pthread_condattr_t oAttr;
  pthread_condattr_init(&oAttr);
  // The condition times its waits on the monotonic clock that Sleep reads its deadline from.
  pthread_condattr_setclock(&oAttr, CLOCK_MONOTONIC);
  pthread_cond_init(&p->oWake, &oAttr);
  pthread_condattr_destroy(&oAttr);
  p->stat = KADU10InventoryControl_Stat;
  p->term = KADU10InventoryControl_Term;
  p->inventory = KADU10InventoryControl_Inventory;
  p->pMediaTotals = pDB->open(pDB, nullptr, KADU10DB_ROW_MEDIATOTALS);
  // Returns 1 only when the media-totals row opened too. Otherwise the table, lock and condition
  // stay set up for Term.
  return p->pMediaTotals != nullptr ? 1 : 0;
}

int KADU10InventoryControl_Init(KADU10INVENTORY_CONTROL* p, KADU10DB_CONTROL* pDB, KADU10CUSTOMER_CONTROL* pCustomer,
                                KADU10DRSTRATEGY_CONTROL* pDRStrategy, KADU10MEDIA_CONTROL* pMedia,
                                KADU10REPOSITORY_CONTROL* pRepository, KADU10VOLUME_CONTROL* pVolume,
                                KADU10CONSIGNMENT_CONTROL* pConsignment, KADU10JOURNAL_CONTROL* pJournal) {
  syslog(LOG_INFO, "Initiating Real-Time Inventory Subsystem");
  // A failed Open returns -1. A failed thread start returns 0 with bThread still 0, so Term does
  // not join.
  if (!KADU10InventoryControl_Open(p, pDB, pCustomer, pDRStrategy, pMedia, pRepository, pVolume, pConsignment,
                                   pJournal))
    return -1;
  if (const int nRC = pthread_create(&p->tThread, nullptr, Thread, p); nRC != 0) {
    syslog(LOG_ERR, "Failed to create Inventory Thread: RC(%d)", nRC);
    return 0;
  }
  // Thread names hold at most 15 characters.
  pthread_setname_np(p->tThread, "KADU10Inventory");
  p->bThread = 1;
  syslog(LOG_INFO, "Successfully Created Inventory Thread");
  return 1;
}

int KADU10InventoryControl_Term(KADU10INVENTORY_CONTROL* p) {
  // NULL after Term or a failed Open, so Term on such a block, or a second Term, returns 1 without
  // touching anything.
  if (p->pTable == nullptr) return 1;
  syslog(LOG_INFO, "Terminating Real-Time Inventory subsystem");
  // The flag first: a pass under way sees it at its next batch and gives
  // the lock up without finishing.
  __atomic_store_n(&p->nStop, 1u, __ATOMIC_SEQ_CST);
  {
    // Broadcasts under the lock: the thread checks the flag and starts waiting while holding it,
    // so the wake-up cannot fall between that check and the wait.
    QELLockGuard oGuard(&p->oLock);
    pthread_cond_broadcast(&p->oWake);
  }
  // The thread is joined before the tables close, so no pass uses a closed handle.
  if (p->bThread != 0) pthread_join(p->tThread, nullptr);
  p->bThread = 0;
  p->pTable->close(p->pTable, 0);
  p->pTable = nullptr;
  KADU10DBClose(p->pMediaTotals);
  p->pMediaTotals = nullptr;
  pthread_cond_destroy(&p->oWake);
  p->oLock.term(&p->oLock);
  syslog(LOG_INFO, "Real-Time Inventory subsystem now closed");
  return 1;
}

void KADU10InventoryControl_Pass(KADU10INVENTORY_CONTROL* p, time_t tNow) {
  // For blocks set up with Open alone: the same pass under the same lock, at the caller's time.
  QELLockGuard oGuard(&p->oLock);
  PassLocked(p, tNow);
}

uint32_t KADU10InventoryControl_Total(const KADU10INVENTORY_CONTROL* p, uint32_t nTotal) {
  // An index out of range reads as 0.
  return nTotal < KADU10INVENTORY_TOTALS ? __atomic_load_n(&p->aTotals[nTotal], __ATOMIC_RELAXED) : 0;
}

uint32_t KADU10InventoryControl_OpenConsignments(const KADU10INVENTORY_CONTROL* p) {
  return __atomic_load_n(&p->nOpenConsignments, __ATOMIC_RELAXED);
}
