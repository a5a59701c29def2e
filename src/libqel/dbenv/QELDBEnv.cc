// Environment sizing from what DB_CONFIG leaves unset, and region files
// with their blocks.
#include "QEL/QELDBEnv.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace {

// ASCII case-insensitive equality; texts of different lengths never match.
bool SameWord(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t n = 0; n < a.size(); ++n)
    if (std::tolower(static_cast<unsigned char>(a[n])) != std::tolower(static_cast<unsigned char>(b[n]))) return false;
  return true;
}

// Reads the next word of the line as a number. A missing or unreadable one gives 0, and one above
// 32 bits saturates at UINT32_MAX.
uint32_t Number(std::istringstream& o) {
  unsigned long long n = 0;
  o >> n;
  return n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n);
}

// Records one DB_CONFIG directive. A name may hit several branches: set_mp_pagesize both marks
// bMutexes and sets nPageSize. A repeated directive overwrites the earlier one.
void Note(QELDBENV_CONFIG* p, std::string_view sName, std::istringstream& oValues) {
  if (SameWord(sName, "set_cachesize")) {
    p->bCacheSize = true;
    const uint64_t nGBytes = Number(oValues);
    // set_cachesize gives gigabytes, then bytes, then the cache count: "set_cachesize 1 52428800
    // 2" gives 1073741824 + 52428800 = 1126170624 bytes in 2 caches.
    p->nCacheBytes = (nGBytes << 30) + Number(oValues);
    p->nCaches = Number(oValues);
  }
  if (SameWord(sName, "rep_set_priority")) {
    p->bPriority = true;
    p->nPriority = Number(oValues);
  }
  // Any of these counts as sizing the mutex region, so QELDBEnv_Size leaves page size and mutex
  // increment alone.
  for (std::string_view s : {"mutex_set_max", "mutex_set_increment", "mutex_set_init", "set_mp_pagesize"})
    if (SameWord(sName, s)) p->bMutexes = true;
  const struct {
    std::string_view sName;
    // A pointer to member lets one loop fill whichever field the name selects.
    uint32_t QELDBENV_CONFIG::*pValue;
  } aNumbers[] = {
      {"set_mp_pagesize", &QELDBENV_CONFIG::nPageSize},    {"mutex_set_max", &QELDBENV_CONFIG::nMutexMax},
      {"mutex_set_increment", &QELDBENV_CONFIG::nMutexIncrement},
      {"set_lk_max_locks", &QELDBENV_CONFIG::nLocks},      {"set_lk_max_objects", &QELDBENV_CONFIG::nLockObjects},
      {"set_lk_max_lockers", &QELDBENV_CONFIG::nLockers},  {"set_tx_max", &QELDBENV_CONFIG::nTransactions},
      {"set_lg_bsize", &QELDBENV_CONFIG::nLogBuffer},      {"set_lg_regionmax", &QELDBENV_CONFIG::nLogRegion},
      {"set_lg_max", &QELDBENV_CONFIG::nLogFile},
  };
  for (const auto& n : aNumbers)
    if (SameWord(sName, n.sName)) p->*n.pValue = Number(oValues);
}

// Berkeley DB's own sizes where DB_CONFIG and QELDBEnv_Size set none.
constexpr uint32_t kDefaultPageSize = 4096;
constexpr uint32_t kDefaultLockEntries = 1000;  // locks, lock objects and lockers each
constexpr uint32_t kDefaultTransactions = 100;
constexpr uint32_t kDefaultLogBuffer = 32u << 10;
constexpr uint32_t kDefaultLogRegion = 130u << 10;
constexpr uint32_t kDefaultLogFile = 10u << 20;

// Bytes per entry as the region files grow with each setting (measured).
constexpr uint64_t kCacheTail = 8u << 10;  // per cache region
constexpr uint64_t kMutexBase = 200u << 10;
constexpr uint64_t kMutexPerPage = 190;  // a buffer's mutex and its share of the hash buckets'
constexpr uint64_t kMutexBytes = 136;
constexpr uint64_t kMutexPerLocker = 139;
constexpr uint64_t kMutexPerTransaction = 273;
constexpr uint64_t kMainBase = 1008u << 10;  // the environment, log and transaction regions
constexpr uint64_t kMainPerLock = 160;
constexpr uint64_t kMainPerLockObject = 484;
constexpr uint64_t kMainPerLocker = 295;
constexpr uint64_t kMainPerTransaction = 419;
constexpr uint64_t kMainReplication = 1u << 20;

// Only the excess over Berkeley DB's default costs extra region space: 1500 locks against 1000
// gives 500, and 800 gives 0.
uint64_t Above(uint32_t nValue, uint32_t nDefault) { return nValue > nDefault ? nValue - nDefault : 0; }

// A region file's name: "__db." and three digits.
bool IsRegionFile(std::string_view sName) {
  constexpr std::string_view kPrefix = "__db.";
  // Exactly the five prefix characters and three digits: "__db.001" matches, while "__db.0001" and
  // "__db.01" do not.
  if (sName.size() != kPrefix.size() + 3 || sName.substr(0, kPrefix.size()) != kPrefix) return false;
  for (char c : sName.substr(kPrefix.size()))
    if (c < '0' || c > '9') return false;
  return true;
}

// The kernel writes a newline in a mapped path as "\012"; nothing else.
std::string Unescaped(std::string_view s) {
  std::string r;
  for (size_t n = 0; n < s.size(); ++n) {
    // A compare whose count runs past the end compares a shorter piece and fails; after a match, n
    // skips the other three characters.
    if (s.compare(n, 4, "\\012") == 0) {
      r += '\n';
      n += 3;
    } else {
      r += s[n];
    }
  }
  return r;
}

struct Mapping {
  unsigned long long nEnd = 0;  // file offset where the mapping ends
  unsigned long nMajor = 0, nMinor = 0;
  unsigned long long nInode = 0;
  std::string sPath;  // the whole path field, blanks and escapes undone
};

// One line of /proc/self/maps; false for one that maps no file.
bool ParseMapping(const std::string& sLine, Mapping* p) {
  // %n records where the path field starts after its leading blanks. sscanf does not count it, so
  // nPath stays -1 when the line ends first. Inode 0 marks an anonymous mapping.
  unsigned long long nStart = 0, nEnd = 0, nOffset = 0;
  int nPath = -1;
  if (std::sscanf(sLine.c_str(), "%llx-%llx %*s %llx %lx:%lx %llu %n", &nStart, &nEnd, &nOffset, &p->nMajor,
                  &p->nMinor, &p->nInode, &nPath) < 6 || nPath < 0 || p->nInode == 0)
    return false;
  // The end as a file offset: a mapping of 0x3000 bytes at file offset 0x1000 reaches 0x4000.
  p->nEnd = nOffset + (nEnd - nStart);
  // The rest of the line is kept whole, so a path with blanks stays one path.
  p->sPath = Unescaped(std::string_view(sLine).substr(static_cast<size_t>(nPath)));
  return true;
}

struct Region {
  std::string sPath;
  struct stat oStat {};
  unsigned long long nLength = 0;  // mapped length; 0 while no mapping is found
};

// The region files of the home (sReal, no symbolic links) and how much of
// each this process maps. A mapping is matched by device and inode, or by its
// whole path where a layered file system shows the inode of the layer below.
std::vector<Region> MappedRegions(const std::string& sReal) {
  std::vector<Region> aRegions;
  std::error_code oError;
  // With the error code, a missing or unreadable home yields no entries instead of throwing.
  for (const auto& o : std::filesystem::directory_iterator(sReal, oError)) {
    Region r;
    r.sPath = o.path().string();
    // stat follows symbolic links, so st_dev and st_ino are those of the file itself.
    if (IsRegionFile(o.path().filename().string()) && stat(r.sPath.c_str(), &r.oStat) == 0)
      aRegions.push_back(std::move(r));
  }
  std::ifstream oMaps("/proc/self/maps");
  std::string sLine;
  Mapping m;
  // The maps are read once, and each file mapping is checked against every region.
  while (std::getline(oMaps, sLine)) {
    if (!ParseMapping(sLine, &m)) continue;
    for (Region& r : aRegions) {
      // The region's device is split into major and minor to match the hex pair in the maps line.
      const bool bSameFile = (major(r.oStat.st_dev) == m.nMajor && minor(r.oStat.st_dev) == m.nMinor &&
                              r.oStat.st_ino == m.nInode) ||
                             m.sPath == r.sPath;
      // When one file has several mappings, the furthest end among them is kept.
      if (bSameFile && m.nEnd > r.nLength) r.nLength = m.nEnd;
    }
  }
  return aRegions;
}

}  // namespace

// A missing DB_CONFIG reads as no lines and returns an all-zero config with every flag false.
QELDBENV_CONFIG QELDBEnv_ReadConfig(const char* psHome) {
  QELDBENV_CONFIG oConfig{};
  std::ifstream oFile(std::string(psHome) + "/DB_CONFIG");
  std::string sLine;
  while (std::getline(oFile, sLine)) {
    std::istringstream o(sLine);
    std::string sName;
    // A blank line fails the first read and is skipped, as is a line whose first word starts with
    // '#'.
    if (o >> sName && sName[0] != '#') Note(&oConfig, sName, o);
  }
  return oConfig;
}

// Lists "host port" for each repmgr_site line not marked as the local site; lines with fewer than
// three words are skipped.
std::vector<std::string> QELDBEnv_OtherSites(const char* psHome) {
  std::vector<std::string> aSites;
  std::ifstream oFile(std::string(psHome) + "/DB_CONFIG");
  for (std::string sLine; std::getline(oFile, sLine);) {
    std::istringstream o(sLine);
    std::string sName, sHost, sPort;
    if (!(o >> sName >> sHost >> sPort) || strcasecmp(sName.c_str(), "repmgr_site") != 0) continue;
    bool bLocal = false;
    // Options after the port are read in name and value pairs; a later db_local_site overrides an
    // earlier one.
    for (std::string sWhich, sValue; o >> sWhich >> sValue;)
      if (strcasecmp(sWhich.c_str(), "db_local_site") == 0)
        bLocal = strcasecmp(sValue.c_str(), "on") == 0 || std::atoi(sValue.c_str()) != 0;
    if (!bLocal) aSites.push_back(sHost + " " + sPort);
  }
  return aSites;
}

// Sets the cache, page size and mutex increment only where DB_CONFIG names none; Berkeley DB takes
// these settings only before the environment is opened. The returned config feeds
// QELDBEnv_RegionBytes and QELDBEnv_SizeNotes.
QELDBENV_CONFIG QELDBEnv_Size(DB_ENV* pEnv, const char* psHome) {
  const QELDBENV_CONFIG oConfig = QELDBEnv_ReadConfig(psHome);
  if (!oConfig.bCacheSize) pEnv->set_cachesize(pEnv, 0, QELDBENV_DEFAULT_CACHE, 1);
  if (!oConfig.bMutexes) {
    pEnv->set_mp_pagesize(pEnv, QELDBENV_SMALLEST_PAGE);
    pEnv->mutex_set_increment(pEnv, QELDBENV_MUTEX_INCREMENT);
  }
  return oConfig;
}

// Estimates the bytes of all region files from the settings. It adds the cache with its per-region
// tail, the mutex region, and the environment, lock, log and transaction regions. Each setting
// counts only above Berkeley DB's default, at a measured cost per entry.
uint64_t QELDBEnv_RegionBytes(const QELDBENV_CONFIG& o, bool bReplication) {
  // Below 500 MB Berkeley DB adds a quarter to the cache for its overhead.
  uint64_t nCache = o.bCacheSize ? o.nCacheBytes : QELDBENV_DEFAULT_CACHE;
  // 256 MB becomes 320 MB; 500 MB or more is taken as given.
  if (nCache < (500ull << 20)) nCache += nCache / 4;
  const uint64_t nCaches = o.bCacheSize && o.nCaches > 1 ? o.nCaches : 1;
  // An explicit set_mp_pagesize wins. Otherwise it is Berkeley DB's 4096 when DB_CONFIG sizes
  // mutexes, else the smallest page QELDBEnv_Size sets.
  const uint32_t nPageSize = o.nPageSize != 0 ? o.nPageSize : o.bMutexes ? kDefaultPageSize : QELDBENV_SMALLEST_PAGE;
  // May be 0 when DB_CONFIG sizes mutexes without mutex_set_increment.
  const uint32_t nIncrement = o.bMutexes ? o.nMutexIncrement : QELDBENV_MUTEX_INCREMENT;
  const uint64_t nLockers = Above(o.nLockers, kDefaultLockEntries);
  const uint64_t nTransactions = Above(o.nTransactions, kDefaultTransactions);
  // mutex_set_max fixes the region at 136 bytes per mutex. Otherwise one share is counted per
  // cache page, plus the base, the increment, and the extra lockers and transactions. For example,
  // an 80 MB cache of 4096-byte pages is 20480 pages, and 20480 × 190 = 3891200 bytes.
  const uint64_t nMutexes = o.nMutexMax != 0 ? kMutexBytes * o.nMutexMax
                                              : kMutexBase + kMutexPerPage * (nCache / nPageSize) +
                                                    kMutexBytes * nIncrement + kMutexPerLocker * nLockers +
                                                    kMutexPerTransaction * nTransactions;
  const uint64_t nMain = kMainBase + kMainPerLock * Above(o.nLocks, kDefaultLockEntries) +
                         kMainPerLockObject * Above(o.nLockObjects, kDefaultLockEntries) +
                         kMainPerLocker * nLockers + kMainPerTransaction * nTransactions +
                         Above(o.nLogBuffer, kDefaultLogBuffer) + Above(o.nLogRegion, kDefaultLogRegion) +
                         (bReplication ? kMainReplication : 0);
  // nCaches is at least 1, so one tail is always counted.
  return nCache + kCacheTail * nCaches + nMutexes + nMain;
}

uint64_t QELDBEnv_RestartBytes(const QELDBENV_CONFIG& o, bool bReplication) {
  // Adds one log file, which is Berkeley DB's 10 MB when set_lg_max is unset.
  return QELDBEnv_RegionBytes(o, bReplication) + (o.nLogFile != 0 ? o.nLogFile : kDefaultLogFile);
}

// Free blocks open to unprivileged users, plus the blocks the existing region files already hold.
// Returns false only when statvfs fails.
bool QELDBEnv_FreeBytes(const char* psHome, uint64_t* pFree) {
  struct statvfs oFS {};
  if (statvfs(psHome, &oFS) != 0) return false;
  *pFree = static_cast<uint64_t>(oFS.f_bavail) * oFS.f_frsize;
  std::error_code oError;
  for (const auto& e : std::filesystem::directory_iterator(psHome, oError)) {
    struct stat o {};
    // lstat with S_ISREG skips symbolic links and anything that is not a regular file; st_blocks
    // counts 512-byte units.
    if (IsRegionFile(e.path().filename().string()) && lstat(e.path().c_str(), &o) == 0 && S_ISREG(o.st_mode))
      *pFree += static_cast<uint64_t>(o.st_blocks) * 512;
  }
  return true;
}

// One note for each default QELDBEnv_Size applied.
std::vector<std::string> QELDBEnv_SizeNotes(const QELDBENV_CONFIG& o) {
  std::vector<std::string> a;
  char s[160];
  if (!o.bCacheSize) {
    std::snprintf(s, sizeof(s), "DB_CONFIG names no cache size: using %u MB", QELDBENV_DEFAULT_CACHE >> 20);
    a.emplace_back(s);
  }
  if (!o.bMutexes) {
    std::snprintf(s, sizeof(s), "DB_CONFIG sizes no mutexes: counting the cache's for %u-byte pages and %u more",
                  QELDBENV_SMALLEST_PAGE, QELDBENV_MUTEX_INCREMENT);
    a.emplace_back(s);
  }
  return a;
}

// Reserves disk blocks for each region file up to the length this process maps, so the regions
// must already be mapped. Returns 0, an errno value, or QELDBENV_REGION_UNMAPPED; psFailed names
// the region that failed and is emptied on success.
int QELDBEnv_AllocateRegions(const char* psHome, char* psFailed, unsigned nFailed) {
  char sReal[PATH_MAX];
  // The resolved path matches the paths the kernel shows in /proc/self/maps.
  if (realpath(psHome, sReal) == nullptr) return errno;
  for (const Region& r : MappedRegions(sReal)) {
    // Written before each step, so any failing return names this region.
    std::snprintf(psFailed, nFailed, "%s", r.sPath.c_str());
    // A region left unallocated would end the process at the next full disk.
    if (r.nLength == 0) return QELDBENV_REGION_UNMAPPED;
    const int nFD = open(r.sPath.c_str(), O_RDWR | O_CLOEXEC);
    // posix_fallocate returns its error number instead of setting errno, and it only adds blocks,
    // never shrinking the file.
    int nError = nFD < 0 ? errno : posix_fallocate(nFD, 0, static_cast<off_t>(r.nLength));
    if (nFD >= 0) close(nFD);
    if (nError != 0) return nError;
  }
  // With nFailed 0, nothing is written.
  if (nFailed > 0) *psFailed = '\0';
  return 0;
}
