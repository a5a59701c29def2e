// What a home's DB_CONFIG sets itself, and the region files' blocks.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "QEL/QELDBEnv.h"

namespace {

class Home {
 public:
  Home() {
    char s[] = "/tmp/qeldbenv-XXXXXX";
    if (mkdtemp(s) != nullptr) sPath_ = s;
  }
  ~Home() { std::filesystem::remove_all(sPath_); }
  const char* Path() const { return sPath_.c_str(); }
  void Config(const std::string& s) const { std::ofstream(sPath_ + "/DB_CONFIG") << s; }

 private:
  std::string sPath_;
};

TEST(DBEnvConfig, NamesOnlyWhatItSetsInAnyCase) {
  struct Case {
    const char* psText;
    bool bCache;
    bool bMutexes;
  } aCases[] = {
      {"rep_set_priority 100\n", false, false},
      {"set_cachesize 0 16777216 1\n", true, false},
      {"  SET_CACHESIZE 0 16777216 1\n", true, false},
      {"# set_cachesize 0 16777216 1\nmutex_set_max 50000\n", false, true},
      {"set_cachesize_not 1\nmutex_set_increment 10\n", false, true},
      {"set_mp_pagesize 2048\nset_cachesize 0 1 1", true, true},
      {"mutex_set_init 100\n", false, true},
  };
  for (const Case& c : aCases) {
    Home o;
    o.Config(c.psText);
    const QELDBENV_CONFIG r = QELDBEnv_ReadConfig(o.Path());
    EXPECT_EQ(r.bCacheSize, c.bCache) << c.psText;
    EXPECT_EQ(r.bMutexes, c.bMutexes) << c.psText;
  }
  Home oMissing;
  const QELDBENV_CONFIG r = QELDBEnv_ReadConfig(oMissing.Path());
  EXPECT_FALSE(r.bCacheSize || r.bMutexes);
}

// Berkeley DB maps its regions at their largest size over files that grow
// with holes; after the allocation every mapped byte has its block.
TEST(DBEnvRegions, EveryMappedRegionFileGetsItsBlocks) {
  Home o;
  o.Config("set_cachesize 0 8388608 1\n");
  DB_ENV* pEnv = nullptr;
  ASSERT_EQ(db_env_create(&pEnv, 0), 0);
  QELDBEnv_Size(pEnv, o.Path());
  ASSERT_EQ(pEnv->open(pEnv, o.Path(), DB_CREATE | DB_INIT_LOCK | DB_INIT_LOG | DB_INIT_MPOOL | DB_INIT_TXN, 0), 0);
  char sFailed[256] = "";
  EXPECT_EQ(QELDBEnv_AllocateRegions(o.Path(), sFailed, sizeof(sFailed)), 0) << sFailed;
  int nRegions = 0;
  for (const auto& e : std::filesystem::directory_iterator(o.Path())) {
    if (e.path().filename().string().rfind("__db.", 0) != 0) continue;
    struct stat s {};
    ASSERT_EQ(stat(e.path().c_str(), &s), 0);
    EXPECT_GE(static_cast<off_t>(s.st_blocks) * 512, s.st_size) << e.path();
    ++nRegions;
  }
  EXPECT_GE(nRegions, 3);
  // The cache region is as large as the cache, not the little it started with.
  uint32_t nGBytes = 0, nBytes = 0;
  int nCaches = 0;
  pEnv->get_cachesize(pEnv, &nGBytes, &nBytes, &nCaches);
  uintmax_t nLargest = 0;
  for (const auto& e : std::filesystem::directory_iterator(o.Path()))
    if (e.path().filename().string().rfind("__db.", 0) == 0) nLargest = std::max(nLargest, e.file_size());
  EXPECT_GE(nLargest, nBytes);
  pEnv->close(pEnv, 0);
}

}  // namespace
