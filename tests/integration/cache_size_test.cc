// The start's warning when the volume database and its indexes do not fit
// in the cache, on the built server.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "integration/server_process.h"
#include "integration/volume_seeder.h"

namespace {

constexpr char kWarning[] = "is smaller than the volume database and its indexes";

// Bytes of the volume database and every file of its indexes.
uint64_t VolumeBytes(const std::string& sHome) {
  uint64_t n = 0;
  for (const auto& o : std::filesystem::directory_iterator(sHome)) {
    const std::string s = o.path().filename().string();
    if (s == "KADU10.volume" || (s.rfind("KADU10.volume-", 0) == 0 && s != "KADU10.volume-container-tag"))
      n += std::filesystem::file_size(o.path());
  }
  return n;
}

// A home of 4,000 volumes, some megabytes with their indexes.
void Seed(const std::string& sHome) {
  itest::VolumeSeeder v(sHome);
  ASSERT_TRUE(v.Open());
  DB_ENV* pEnv = v.volumes()->pVolume->get_env(v.volumes()->pVolume);
  for (int nBatch = 0; nBatch < 8; ++nBatch) {
    DB_TXN* pTxn = nullptr;
    ASSERT_EQ(pEnv->txn_begin(pEnv, nullptr, &pTxn, 0), 0);
    for (int i = 0; i < 500; ++i) {
      KADUVOLSKey k{};
      std::memcpy(k.customerID, "ACME", 4);
      std::memcpy(k.mediaID, "LTO", 3);
      std::snprintf(k.volumeID, sizeof(k.volumeID), "V%05d", nBatch * 500 + i);
      KADUVOLS r{};
      std::memcpy(r.location[0].co.repositoryID, "LIB", 3);
      r.location[0].co.slot = static_cast<uint32_t>(i + 1);
      ASSERT_EQ(v.Put(k, r, pTxn), 0);
    }
    ASSERT_EQ(pTxn->commit(pTxn, 0), 0);
  }
}

// The warning names both sizes and the DB_CONFIG line to raise, and only
// when the cache is the smaller.
TEST(CacheSizeTest, StartWarnsWhenTheVolumesDoNotFitTheCache) {
  itest::TempHome oHome;
  ASSERT_NO_FATAL_FAILURE(Seed(oHome.Home()));
  const uint64_t nVolumes = VolumeBytes(oHome.Home());
  ASSERT_GT(nVolumes, 2u << 20);
  struct Case {
    const char* psCache;
    bool bWarns;
  } aCases[] = {{"set_cachesize 0 1048576 1", true}, {"set_cachesize 0 67108864 1", false}};
  for (const Case& c : aCases) {
    std::ofstream(oHome.Home() + "/DB_CONFIG", std::ios::trunc) << c.psCache << "\nrep_set_priority 100\n";
    uint16_t nPort = 0;
    bool bListening = false;
    auto p = itest::StartOnFreePort(oHome, &nPort, &bListening, {}, itest::kNoRequestLines);
    ASSERT_TRUE(bListening) << c.psCache << "\n" << p->Err();
    // The volume area opens before the server listens.
    const std::string sErr = p->Err();
    const size_t nAt = sErr.find(kWarning);
    EXPECT_EQ(nAt != std::string::npos, c.bWarns) << c.psCache << "\n" << sErr;
    if (nAt != std::string::npos) {
      const std::string sLine = sErr.substr(sErr.rfind('\n', nAt) + 1, sErr.find('\n', nAt) - sErr.rfind('\n', nAt));
      unsigned long long nCacheMB = 0, nVolumesMB = 0, nG = 0, nB = 0;
      int nCaches = 0;
      const size_t nOpen = sLine.find("The cache (");
      ASSERT_NE(nOpen, std::string::npos) << sLine;
      ASSERT_EQ(std::sscanf(sLine.c_str() + nOpen,
                            "The cache (%llu MB) is smaller than the volume database and its indexes (%llu MB)",
                            &nCacheMB, &nVolumesMB),
                2)
          << sLine;
      EXPECT_LE(nCacheMB, 2u) << sLine;
      EXPECT_EQ(nVolumesMB, nVolumes >> 20) << sLine;
      const size_t nSet = sLine.find("\"set_cachesize ");
      ASSERT_NE(nSet, std::string::npos) << sLine;
      ASSERT_EQ(std::sscanf(sLine.c_str() + nSet, "\"set_cachesize %llu %llu %d\"", &nG, &nB, &nCaches), 3) << sLine;
      EXPECT_GE((nG << 30) + nB, nVolumes) << sLine;
      EXPECT_EQ(nCaches, 1) << sLine;
    }
    EXPECT_TRUE(p->Terminate());
  }
}

}  // namespace
