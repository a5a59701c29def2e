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

// What a home's DB_CONFIG sets itself.
struct QELDBENV_CONFIG {
  bool bCacheSize;  // set_cachesize
  bool bMutexes;    // mutex_set_max, mutex_set_increment, mutex_set_init or set_mp_pagesize
};

// Reads psHome/DB_CONFIG; a file that cannot be read sets nothing.
QELDBENV_CONFIG QELDBEnv_ReadConfig(const char* psHome);

// Sets on pEnv, not yet open, the cache and mutex sizes that the home's
// DB_CONFIG leaves unset, and answers what DB_CONFIG sets. Berkeley DB reads
// DB_CONFIG after these calls, so its values win in any case.
QELDBENV_CONFIG QELDBEnv_Size(DB_ENV* pEnv, const char* psHome);

// The lines that say what QELDBEnv_Size chose for o, for the caller's log.
std::vector<std::string> QELDBEnv_SizeNotes(const QELDBENV_CONFIG& o);

// Gives every region file of psHome that this process maps real blocks for
// its whole mapped length. Answers 0, or the errno of the first file that
// failed (ENOSPC on a full file system), whose path goes to psFailed.
int QELDBEnv_AllocateRegions(const char* psHome, char* psFailed, unsigned nFailed);
