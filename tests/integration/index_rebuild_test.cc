// A start that finds a volume index file missing rebuilds it from the
// volume database, on a home whose DB_CONFIG names only a cache size:
// Berkeley DB's default lock table runs out of entries in one transaction
// over tens of thousands of volumes, as its own rebuild would take.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "integration/server_process.h"
#include "integration/volume_seeder.h"

namespace {

namespace fs = std::filesystem;

// Berkeley DB's one transaction over the volumes of a home (without
// DB_CONFIG lock lines) runs out of lock entries from some 13,000 volumes
// written through requests; these, written densely, need more.
constexpr int kVolumes = 40000;
constexpr int kPerTransaction = 250;

// Volumes of two customers in four repositories, every tenth one scratch,
// added in no order.
void Seed(const std::string& sHome) {
  itest::VolumeSeeder v(sHome);
  ASSERT_TRUE(v.Open());
  DB_ENV* pEnv = v.volumes()->pVolume->get_env(v.volumes()->pVolume);
  for (int nFirst = 0; nFirst < kVolumes; nFirst += kPerTransaction) {
    DB_TXN* pTxn = nullptr;
    ASSERT_EQ(pEnv->txn_begin(pEnv, nullptr, &pTxn, 0), 0);
    for (int n = nFirst; n < std::min(kVolumes, nFirst + kPerTransaction); ++n) {
      // In no order, as volumes come: pages split and stay part full.
      const int i = static_cast<int>((n * 7919L) % kVolumes);
      KADUVOLSKey k{};
      std::memcpy(k.customerID, i % 2 == 0 ? "ACME" : "ZED", i % 2 == 0 ? 4 : 3);
      std::memcpy(k.mediaID, "LTO", 3);
      std::snprintf(k.volumeID, sizeof(k.volumeID), "V%05d", i);
      KADUVOLS r{};
      const char sRepository[] = {'L', 'I', 'B', static_cast<char>('0' + i % 4)};  // NUL-padded, may be full
      std::memcpy(r.location[0].co.repositoryID, sRepository, sizeof(sRepository));
      r.location[0].co.slot = static_cast<uint32_t>(i + 1);
      if (i % 10 == 0) KADU10VolumeHelper_SetFlags(&r.flags, KADUVOLFLAGS_SCRATCH);
      ASSERT_EQ(v.Put(k, r, pTxn), 0) << i;
    }
    ASSERT_EQ(pTxn->commit(pTxn, 0), 0);
  }
}

// The index's key/data pairs, sorted: duplicates may come back in another
// order than the writes left them.
std::vector<std::string> Entries(const std::string& sFile) {
  FILE* p = popen(("db5.3_dump '" + sFile + "' 2>&1").c_str(), "r");
  std::string s;
  char sBuffer[65536];
  for (size_t n; p != nullptr && (n = fread(sBuffer, 1, sizeof(sBuffer), p)) > 0;) s.append(sBuffer, n);
  if (p != nullptr) pclose(p);
  std::vector<std::string> a;
  std::istringstream o(s.substr(std::min(s.size(), s.find("HEADER=END\n") + 11)));
  for (std::string sKey, sData; std::getline(o, sKey) && sKey != "DATA=END" && std::getline(o, sData);)
    a.push_back(sKey + sData);
  std::sort(a.begin(), a.end());
  return a;
}

// Starts the server on the home and stops it; its log lines.
std::string StartAndStop(const itest::TempHome& oHome) {
  uint16_t nPort = 0;
  bool bListening = false;
  auto p = itest::StartOnFreePort(oHome, &nPort, &bListening, {}, {"KADUSYSLOGSTDERR=1", "KADUSYSLOGUPTO=info"});
  EXPECT_TRUE(bListening) << p->Err();
  EXPECT_TRUE(p->Terminate());
  EXPECT_TRUE(p->ExitedWith(0)) << p->Err();
  return p->Err();
}

TEST(IndexRebuild, AMissingVolumeIndexIsRebuiltWithinTheDefaultLockTable) {
  itest::TempHome oHome;  // DB_CONFIG: a cache size and stand-alone, no lock lines
  ASSERT_NO_FATAL_FAILURE(Seed(oHome.Home()));
  // The log files that created the index files go, as an operator's removal
  // takes them: recovery cannot bring a removed file back from them.
  StartAndStop(oHome);
  ASSERT_EQ(std::system(("db5.3_archive -d -h '" + oHome.Home() + "'").c_str()), 0);
  ASSERT_FALSE(fs::exists(oHome.Home() + "/log.0000000001"));
  for (const char* psIndex : {"KADU10.volume-media", "KADU10.volume-customer", "KADU10.volume-repository-scratch"}) {
    SCOPED_TRACE(psIndex);
    const std::string sFile = oHome.Home() + "/" + psIndex;
    const std::vector<std::string> aBefore = Entries(sFile);
    ASSERT_GE(aBefore.size(), static_cast<size_t>(kVolumes / 10));
    // The last one as a start that was stopped while it rebuilt leaves it:
    // the index missing, what it had built under the build's own name.
    const bool bStale = std::string(psIndex) == "KADU10.volume-repository-scratch";
    if (bStale) fs::copy_file(sFile, sFile + ".build");
    ASSERT_TRUE(fs::remove(sFile));
    const std::string sErr = StartAndStop(oHome);
    EXPECT_FALSE(fs::exists(sFile + ".build"));
    EXPECT_NE(sErr.find(std::string("Rebuilding the index ") + psIndex + " from its database"), std::string::npos)
        << sErr;
    EXPECT_EQ(sErr.find("Cannot allocate memory"), std::string::npos) << sErr;
    EXPECT_EQ(sErr.find("failed"), std::string::npos) << sErr;
    EXPECT_TRUE(Entries(sFile) == aBefore) << "the rebuilt index differs from the one written volume by volume";
  }
}

}  // namespace
