// Environment sizing from what DB_CONFIG leaves unset, and region files
// with their blocks.
#include "QEL/QELDBEnv.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>

namespace {

bool SameWord(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t n = 0; n < a.size(); ++n)
    if (std::tolower(static_cast<unsigned char>(a[n])) != std::tolower(static_cast<unsigned char>(b[n]))) return false;
  return true;
}

void Note(QELDBENV_CONFIG* p, std::string_view sName) {
  if (SameWord(sName, "set_cachesize")) p->bCacheSize = true;
  for (std::string_view s : {"mutex_set_max", "mutex_set_increment", "mutex_set_init", "set_mp_pagesize"})
    if (SameWord(sName, s)) p->bMutexes = true;
}

// The mapped length of every region file of the home, by path.
std::map<std::string, unsigned long long> MappedRegions(const std::string& sPrefix) {
  std::map<std::string, unsigned long long> oRegions;
  std::ifstream oMaps("/proc/self/maps");
  std::string sLine;
  while (std::getline(oMaps, sLine)) {
    std::istringstream o(sLine);
    std::string sRange, sPerms, sOffset, sDevice, sInode, sPath;
    if (!(o >> sRange >> sPerms >> sOffset >> sDevice >> sInode >> sPath)) continue;
    if (sPath.compare(0, sPrefix.size(), sPrefix) != 0 || sPath.find('/', sPrefix.size()) != std::string::npos) continue;
    const unsigned long long nStart = std::strtoull(sRange.c_str(), nullptr, 16);
    const unsigned long long nEnd = std::strtoull(sRange.c_str() + sRange.find('-') + 1, nullptr, 16);
    const unsigned long long nOffset = std::strtoull(sOffset.c_str(), nullptr, 16);
    unsigned long long& nLength = oRegions[sPath];
    if (nOffset + (nEnd - nStart) > nLength) nLength = nOffset + (nEnd - nStart);
  }
  return oRegions;
}

}  // namespace

QELDBENV_CONFIG QELDBEnv_ReadConfig(const char* psHome) {
  QELDBENV_CONFIG oConfig{};
  std::ifstream oFile(std::string(psHome) + "/DB_CONFIG");
  std::string sLine;
  while (std::getline(oFile, sLine)) {
    std::istringstream o(sLine);
    std::string sName;
    if (o >> sName && sName[0] != '#') Note(&oConfig, sName);
  }
  return oConfig;
}

QELDBENV_CONFIG QELDBEnv_Size(DB_ENV* pEnv, const char* psHome) {
  const QELDBENV_CONFIG oConfig = QELDBEnv_ReadConfig(psHome);
  if (!oConfig.bCacheSize) pEnv->set_cachesize(pEnv, 0, QELDBENV_DEFAULT_CACHE, 1);
  if (!oConfig.bMutexes) {
    pEnv->set_mp_pagesize(pEnv, QELDBENV_SMALLEST_PAGE);
    pEnv->mutex_set_increment(pEnv, QELDBENV_MUTEX_INCREMENT);
  }
  return oConfig;
}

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

int QELDBEnv_AllocateRegions(const char* psHome, char* psFailed, unsigned nFailed) {
  char sReal[PATH_MAX];
  if (realpath(psHome, sReal) == nullptr) return errno;
  for (const auto& [sPath, nLength] : MappedRegions(std::string(sReal) + "/__db.")) {
    const int nFD = open(sPath.c_str(), O_RDWR | O_CLOEXEC);
    int nError = nFD < 0 ? errno : posix_fallocate(nFD, 0, static_cast<off_t>(nLength));
    if (nFD >= 0) close(nFD);
    if (nError != 0) {
      std::snprintf(psFailed, nFailed, "%s", sPath.c_str());
      return nError;
    }
  }
  return 0;
}
