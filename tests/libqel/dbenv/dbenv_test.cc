// What a home's DB_CONFIG sets itself, and the region files' blocks.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "QEL/QELDBEnv.h"

namespace {

// A temporary home, in a folder of the given name when there is one.
class Home {
 public:
  explicit Home(const std::string& sName = "") {
    char s[] = "/tmp/qeldbenv-XXXXXX";
    if (mkdtemp(s) != nullptr) sTop_ = s;
    sPath_ = sName.empty() ? sTop_ : sTop_ + "/" + sName;
    std::filesystem::create_directories(sPath_);
  }
  ~Home() { std::filesystem::remove_all(sTop_); }
  const char* Path() const { return sPath_.c_str(); }
  void Config(const std::string& s) const { std::ofstream(sPath_ + "/DB_CONFIG") << s; }

 private:
  std::string sTop_;
  std::string sPath_;
};

constexpr uint32_t kOpenFlags = DB_CREATE | DB_RECOVER | DB_THREAD | DB_INIT_LOCK | DB_INIT_LOG | DB_INIT_MPOOL |
                                DB_INIT_TXN;

// An environment opened on a home as the server opens it, without replication.
class Environment {
 public:
  explicit Environment(const Home& o) {
    if (db_env_create(&pEnv_, 0) != 0) return;
    QELDBEnv_Size(pEnv_, o.Path());
    bOpen_ = pEnv_->open(pEnv_, o.Path(), kOpenFlags, 0) == 0;
  }
  ~Environment() {
    if (pEnv_ != nullptr) pEnv_->close(pEnv_, 0);
  }
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;
  bool Open() const { return bOpen_; }
  DB_ENV* Env() const { return pEnv_; }

 private:
  DB_ENV* pEnv_ = nullptr;
  bool bOpen_ = false;
};

bool IsRegionFile(const std::filesystem::path& o) {
  const std::string s = o.filename().string();
  return s.size() == 8 && s.rfind("__db.", 0) == 0 && s.find_first_not_of("0123456789", 5) == std::string::npos;
}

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

// The last rep_set_priority decides whether a home is stand-alone.
TEST(DBEnvConfig, TheLastPriorityIsTheOneRead) {
  struct Case {
    const char* psText;
    bool bSet;
    uint32_t nPriority;
  } aCases[] = {
      {"set_cachesize 0 16777216 1\n", false, 0},
      {"# rep_set_priority 0\n", false, 0},
      {"rep_set_priority 100\n", true, 100},
      {"REP_SET_PRIORITY 0\nrep_set_priority 100\n", true, 100},
      {"rep_set_priority 100\nrep_set_priority 0\n", true, 0},
      {"rep_set_priority\n", true, 0},
  };
  for (const Case& c : aCases) {
    Home o;
    o.Config(c.psText);
    const QELDBENV_CONFIG r = QELDBEnv_ReadConfig(o.Path());
    EXPECT_EQ(r.bPriority, c.bSet) << c.psText;
    EXPECT_EQ(r.nPriority, c.nPriority) << c.psText;
  }
}

// The replication sites a home names besides its own, which a client that
// waits for its master names.
TEST(DBEnvConfig, OtherSitesLeaveOutTheLocalOne) {
  struct Case {
    const char* psText;
    std::vector<std::string> aSites;
  } aCases[] = {
      {"rep_set_priority 100\n", {}},
      {"repmgr_site 192.0.2.2 5100 db_local_site on\nrepmgr_site 192.0.2.1 5100 db_bootstrap_helper on\n",
       {"192.0.2.1 5100"}},
      {"REPMGR_SITE a.example 7 db_local_site off\n# repmgr_site c.example 9\nrepmgr_site b.example 8\n",
       {"a.example 7", "b.example 8"}},
      {"repmgr_site 127.0.0.1 1 db_bootstrap_helper on db_local_site 1\nrepmgr_site 127.0.0.1\n", {}},
  };
  for (const Case& c : aCases) {
    Home o;
    o.Config(c.psText);
    EXPECT_EQ(QELDBEnv_OtherSites(o.Path()), c.aSites) << c.psText;
  }
  Home oMissing;
  EXPECT_TRUE(QELDBEnv_OtherSites(oMissing.Path()).empty());
}

// Berkeley DB maps its regions at their largest size over files that grow
// with holes; after the allocation every mapped byte has its block, whatever
// the home's path holds (the kernel shows a newline in it as "\\012").
TEST(DBEnvRegions, EveryMappedRegionFileGetsItsBlocks) {
  for (const char* psName : {"", "a home", "new\nline"}) {
    SCOPED_TRACE(psName);
    Home o(psName);
    o.Config("set_cachesize 0 8388608 1\n");
    Environment e(o);
    ASSERT_TRUE(e.Open());
    char sFailed[256] = "";
    EXPECT_EQ(QELDBEnv_AllocateRegions(o.Path(), sFailed, sizeof(sFailed)), 0) << sFailed;
    int nRegions = 0;
    uintmax_t nLargest = 0;
    for (const auto& f : std::filesystem::directory_iterator(o.Path())) {
      if (!IsRegionFile(f.path())) continue;
      struct stat s {};
      ASSERT_EQ(stat(f.path().c_str(), &s), 0);
      EXPECT_GE(static_cast<off_t>(s.st_blocks) * 512, s.st_size) << f.path();
      nLargest = std::max(nLargest, f.file_size());
      ++nRegions;
    }
    EXPECT_GE(nRegions, 3);
    // The cache region is as large as the cache, not the little it started with.
    uint32_t nGBytes = 0, nBytes = 0;
    int nCaches = 0;
    e.Env()->get_cachesize(e.Env(), &nGBytes, &nBytes, &nCaches);
    EXPECT_GE(nLargest, nBytes);
  }
}

// A region file that the environment does not map cannot be given its
// blocks: the allocation names it. Other "__db." files are not regions.
TEST(DBEnvRegions, ARegionFileWithNoMappingIsNamed) {
  Home o;
  o.Config("set_cachesize 0 8388608 1\n");
  Environment e(o);
  ASSERT_TRUE(e.Open());
  std::ofstream(std::string(o.Path()) + "/__db.rep.gen") << "1";
  char sFailed[256] = "";
  EXPECT_EQ(QELDBEnv_AllocateRegions(o.Path(), sFailed, sizeof(sFailed)), 0) << sFailed;
  std::ofstream(std::string(o.Path()) + "/__db.009") << "stale";
  EXPECT_EQ(QELDBEnv_AllocateRegions(o.Path(), sFailed, sizeof(sFailed)), QELDBENV_REGION_UNMAPPED);
  EXPECT_EQ(std::filesystem::path(sFailed).filename(), "__db.009");
}

// The figure a start checks the free space against is what the region files
// take once allocated, for the settings that size them.
TEST(DBEnvRegions, TheRegionSizeFollowsTheSettingsThatMakeIt) {
  const char* aConfigs[] = {
      "set_cachesize 0 8388608 1\n",
      "",  // the 64 MB default, a mutex for every 2 KB page
      "set_cachesize 0 8388608 2\nset_mp_pagesize 4096\nmutex_set_increment 2000\n",
      "set_cachesize 0 8388608 1\nmutex_set_max 40000\n",
      // make run's lock table
      "set_cachesize 0 8388608 1\nset_lk_max_locks 50000\nset_lk_max_objects 50000\nset_lk_max_lockers 2000\n",
      "set_cachesize 0 8388608 1\nset_tx_max 500\nset_lg_bsize 2097152\nset_lg_regionmax 1048576\n",
  };
  for (const char* psConfig : aConfigs) {
    SCOPED_TRACE(psConfig);
    Home o;
    o.Config(psConfig);
    const uint64_t nEstimate = QELDBEnv_RegionBytes(QELDBEnv_ReadConfig(o.Path()), false);
    Environment e(o);
    ASSERT_TRUE(e.Open());
    char sFailed[256] = "";
    ASSERT_EQ(QELDBEnv_AllocateRegions(o.Path(), sFailed, sizeof(sFailed)), 0) << sFailed;
    uint64_t nFiles = 0;
    for (const auto& f : std::filesystem::directory_iterator(o.Path()))
      if (IsRegionFile(f.path())) nFiles += f.file_size();
    EXPECT_NEAR(static_cast<double>(nEstimate), static_cast<double>(nFiles), 0.05 * static_cast<double>(nFiles));
  }
}

}  // namespace
