// Sizing a Berkeley DB environment for what its home's DB_CONFIG leaves
// unset, before the open, and giving its region files real blocks after it:
// a region mapped over a hole in its file ends the process with SIGBUS when
// the file system fills, where a file with its blocks keeps working and the
// database calls answer ENOSPC instead.
#pragma once

#include <db.h>

#include <cstdint>
#include <string>
#include <vector>

// A cache large enough for the server's files with their 64 KB pages.
inline constexpr uint32_t QELDBENV_DEFAULT_CACHE = 64u << 20;
// The smallest page size among the server's files: the cache's mutexes are
// counted for pages of this size, so a cache full of them still has one each.
inline constexpr uint32_t QELDBENV_SMALLEST_PAGE = 2048;
// Mutexes beyond the cache's: database and file handles, lockers of cursors
// and transactions, replication.
inline constexpr uint32_t QELDBENV_MUTEX_INCREMENT = 10000;

// What a home's DB_CONFIG sets itself; a number is 0 where it is not set.
struct QELDBENV_CONFIG {
  bool bCacheSize;  // set_cachesize
  bool bMutexes;    // mutex_set_max, mutex_set_increment, mutex_set_init or set_mp_pagesize
  uint64_t nCacheBytes;
  uint32_t nCaches;
  uint32_t nPageSize;  // set_mp_pagesize
  uint32_t nMutexMax;
  uint32_t nMutexIncrement;
  uint32_t nLocks, nLockObjects, nLockers;  // set_lk_max_locks, _objects, _lockers
  uint32_t nTransactions;                   // set_tx_max
  uint32_t nLogBuffer, nLogRegion;          // set_lg_bsize, set_lg_regionmax
  uint32_t nLogFile;                        // set_lg_max
  bool bPriority;                           // rep_set_priority, the last one
  uint32_t nPriority;
};

// Reads psHome/DB_CONFIG; a file that cannot be read sets nothing.
QELDBENV_CONFIG QELDBEnv_ReadConfig(const char* psHome);

// The replication sites psHome/DB_CONFIG names other than its local one
// (repmgr_site lines without db_local_site on), as "host port", in order.
std::vector<std::string> QELDBEnv_OtherSites(const char* psHome);

// Sets on pEnv, not yet open, the cache and mutex sizes that the home's
// DB_CONFIG leaves unset, and answers what DB_CONFIG sets. Berkeley DB reads
// DB_CONFIG after these calls, so its values win in any case.
QELDBENV_CONFIG QELDBEnv_Size(DB_ENV* pEnv, const char* psHome);

// The bytes the region files of a home whose DB_CONFIG is o take once the
// environment is open, by Berkeley DB 5.3.28's sizing as measured: the cache
// and a quarter more below 500 MB, a mutex of about 190 bytes for every page
// of it, the lock table and the rest, and 1 MB for replication. Within a few
// per cent of the files: 402 MB for make run's 256 MB cache. Berkeley DB's
// lock object table does not grow in step with its count: the figure per
// object is make run's, up to a fifth too high for other counts.
uint64_t QELDBEnv_RegionBytes(const QELDBENV_CONFIG& o, bool bReplication);

// The bytes a start after a full disk needs: the regions, and a log file
// (10 MB unless set_lg_max says otherwise) for the pages and records that
// recovery writes.
uint64_t QELDBEnv_RestartBytes(const QELDBENV_CONFIG& o, bool bReplication);

// The bytes the file system of psHome can give its environment: what this
// process may use (f_bavail) plus the blocks of the home's region files,
// which an open with recovery removes before it makes them again. Answers
// false when the file system cannot be read.
bool QELDBEnv_FreeBytes(const char* psHome, uint64_t* pFree);

// The lines that say what QELDBEnv_Size chose for o, for the caller's log.
std::vector<std::string> QELDBEnv_SizeNotes(const QELDBENV_CONFIG& o);

// What QELDBEnv_AllocateRegions answers for a region file of the home that
// this process does not map: its length, and so its blocks, are unknown.
inline constexpr int QELDBENV_REGION_UNMAPPED = -1;

// Gives every region file ("__db." and three digits) of psHome, whatever its
// path holds, real blocks for the whole length this process maps. Answers 0,
// the errno of the first file that failed (ENOSPC on a full file system) or
// QELDBENV_REGION_UNMAPPED; that file's path goes to psFailed.
int QELDBEnv_AllocateRegions(const char* psHome, char* psFailed, unsigned nFailed);
