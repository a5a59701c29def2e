// The inventory area: one background thread that walks the whole volume
// database each minute. It keeps the volumes per customer, media type and
// actual repository in an in-memory table, five server-wide totals and the
// number of open consignments; on a full pass (at start, then every 60th)
// it journals the counts, adds the day's usage rows to "media-totals" and
// stores each customer's library-health score for the hour.
//
// Started last and only on a writable database; Term runs first. The
// totals and the consignment count are atomic words that readers take
// without the area's lock.
#pragma once

#include <db.h>
#include <pthread.h>

#include <cstdint>
#include <ctime>
#include <type_traits>

#include "QEL/QELLock.h"
#include "kadu10/KADU10LibraryHealth.h"

struct KADU10CONSIGNMENT_CONTROL;
struct KADU10CUSTOMER_CONTROL;
struct KADU10DB_CONTROL;
struct KADU10DRSTRATEGY_CONTROL;
struct KADU10INVENTORY_CONTROL;
struct KADU10JOURNAL_CONTROL;
struct KADU10MEDIA_CONTROL;
struct KADU10REPOSITORY_CONTROL;
struct KADU10VOLUME_CONTROL;

inline constexpr int32_t KADU10INVENTORY_FULLINTERVAL = 60;  // every 60th pass is full
inline constexpr uint32_t KADU10INVENTORY_SLEEP = 60;        // seconds between passes
inline constexpr uint32_t KADU10INVENTORY_BATCH = 1000;      // volumes read per cursor
inline constexpr uint32_t KADU10INVENTORY_TOTALS = 5;

// Indexes of the five totals.
enum KADU10INVENTORY_TOTAL : uint32_t {
  KADU10INVENTORY_TOTAL_VOLUMES = 0,    // counted by the last pass
  KADU10INVENTORY_TOTAL_OFFSITE = 1,    // actual repository off-site
  KADU10INVENTORY_TOTAL_MOVEREQ = 2,    // a move is required
  KADU10INVENTORY_TOTAL_LEAVING = 3,    // target off-site, actual not
  KADU10INVENTORY_TOTAL_RETURNING = 4,  // actual off-site, target not
};

// Bits of KADU10INVENTORY_ITEM::flags.
inline constexpr uint8_t KADU10INVENTORY_ITEM_OFFSITE = 1;

// Key of a count item: Customer-ID, Media-ID, Repository-ID, NUL-padded.
struct KADU10INVENTORY_KEY {
  char customerID[4];
  char mediaID[4];
  char repositoryID[4];
};
static_assert(sizeof(KADU10INVENTORY_KEY) == 12);

struct KADU10INVENTORY_ITEM {
  char repositoryID[4];
  uint32_t count;
  uint32_t highslot;  // highest actual slot, compared unsigned
  uint8_t flags;      // KADU10INVENTORY_ITEM_*
  uint8_t filler[7];
};
static_assert(sizeof(KADU10INVENTORY_ITEM) == 20);
static_assert(std::is_trivially_copyable_v<KADU10INVENTORY_ITEM>);

// One "media-totals" row (data, 20 bytes, little-endian; sum unaligned).
#pragma pack(push, 1)
struct KADU10INVENTORY_USAGE {
  uint32_t samples;
  uint32_t minimum;
  uint32_t maximum;
  uint64_t sum;
};
#pragma pack(pop)
static_assert(sizeof(KADU10INVENTORY_USAGE) == 20);

struct KADU10INVENTORY_CONTROL {
  DB* pTable;        // in-memory count items, no file
  DB* pMediaTotals;  // row 47
  KADU10CUSTOMER_CONTROL* pCustomer;
  KADU10MEDIA_CONTROL* pMedia;
  KADU10DRSTRATEGY_CONTROL* pDRStrategy;
  KADU10REPOSITORY_CONTROL* pRepository;
  KADU10VOLUME_CONTROL* pVolume;
  KADU10CONSIGNMENT_CONTROL* pConsignment;
  KADU10JOURNAL_CONTROL* pJournal;
  uint32_t aTotals[KADU10INVENTORY_TOTALS];  // atomic words
  uint32_t nPass;                            // passes so far, 0 at start
  QELLOCK_CONTROL oLock;                     // held for a whole pass
  uint32_t nStop;                            // atomic; set by Term
  int32_t nFullInterval;
  KADU10LIBRARYHEALTH_CONTROL oHealth;
  int (*stat)(KADU10INVENTORY_CONTROL* p);
  int (*term)(KADU10INVENTORY_CONTROL* p);
  int (*inventory)(KADU10INVENTORY_CONTROL* p, int nFull);
  uint32_t nOpenConsignments;  // atomic word: the last consignment count
  uint32_t nSleep;             // seconds between passes
  uint32_t nBatch;             // volumes per cursor batch
  uint32_t nWalked;            // atomic: volumes walked by the pass under way
  // The thread sleeps on this condition, so Term can wake it and wait for it.
  pthread_cond_t oWake;
  pthread_t tThread;
  uint32_t bThread;
  KADU10DB_CONTROL* pDB;  // a pass is its work under way
};
static_assert(std::is_trivially_copyable_v<KADU10INVENTORY_CONTROL>);

// Sets the block up and starts the thread: 1 when it runs, 0 when it could
// not start (the area then stays without passes, totals 0), -1 when the
// in-memory table could not be made (nothing left open: the start stops).
int KADU10InventoryControl_Init(KADU10INVENTORY_CONTROL* p, KADU10DB_CONTROL* pDB, KADU10CUSTOMER_CONTROL* pCustomer,
                                KADU10DRSTRATEGY_CONTROL* pDRStrategy, KADU10MEDIA_CONTROL* pMedia,
                                KADU10REPOSITORY_CONTROL* pRepository, KADU10VOLUME_CONTROL* pVolume,
                                KADU10CONSIGNMENT_CONTROL* pConsignment, KADU10JOURNAL_CONTROL* pJournal);
// The same without the thread: passes are driven by the caller.
int KADU10InventoryControl_Open(KADU10INVENTORY_CONTROL* p, KADU10DB_CONTROL* pDB, KADU10CUSTOMER_CONTROL* pCustomer,
                                KADU10DRSTRATEGY_CONTROL* pDRStrategy, KADU10MEDIA_CONTROL* pMedia,
                                KADU10REPOSITORY_CONTROL* pRepository, KADU10VOLUME_CONTROL* pVolume,
                                KADU10CONSIGNMENT_CONTROL* pConsignment, KADU10JOURNAL_CONTROL* pJournal);
// Stops the thread (a pass under way ends at its next batch, without its
// journal and usage steps), waits for it, then closes the tables. Nothing
// on a block that Init never set up.
int KADU10InventoryControl_Term(KADU10INVENTORY_CONTROL* p);

// One pass at tNow, full when the pass counter modulo the interval is 0:
// Inventory, the consignment count, and on a full pass Stat and WriteUsage,
// all under the area's lock.
void KADU10InventoryControl_Pass(KADU10INVENTORY_CONTROL* p, time_t tNow);
// One walk over all volumes; returns 1.
int KADU10InventoryControl_Inventory(KADU10INVENTORY_CONTROL* p, int nFull);
// A SNAP journal record and a debug line for every count item; returns 1.
int KADU10InventoryControl_Stat(KADU10INVENTORY_CONTROL* p);
// The day's usage rows and the hour's library-health entries at tNow.
int KADU10InventoryControl_WriteUsage(KADU10INVENTORY_CONTROL* p, time_t tNow);
// The count item of the key: 1 from the table or built from the repository
// record (off-site bit, counts 0), else 0 with only the Repository-ID.
int KADU10InventoryControl_GetItem(KADU10INVENTORY_CONTROL* p, const char* psCustomerID, const char* psMediaID,
                                   const char* psRepositoryID, KADU10INVENTORY_ITEM* pItem,
                                   KADU10REPOSITORY_CONTROL* pRepository);
int KADU10InventoryControl_PutItem(KADU10INVENTORY_CONTROL* p, const char* psCustomerID, const char* psMediaID,
                                   const char* psRepositoryID, const KADU10INVENTORY_ITEM* pItem);
// Whether Term has asked the pass under way to end.
inline bool KADU10InventoryControl_Stopping(const KADU10INVENTORY_CONTROL* p) {
  return __atomic_load_n(&p->nStop, __ATOMIC_SEQ_CST) != 0;
}
// Total i (KADU10INVENTORY_TOTAL_*) and the open consignments, read without
// the lock; 0 on a block that never started.
uint32_t KADU10InventoryControl_Total(const KADU10INVENTORY_CONTROL* p, uint32_t nTotal);
uint32_t KADU10InventoryControl_OpenConsignments(const KADU10INVENTORY_CONTROL* p);
