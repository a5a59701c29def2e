// A start that finds an index file missing rebuilds it from its database,
// on a home whose DB_CONFIG names only a cache size: Berkeley DB's default
// lock table runs out of entries in one transaction over tens of thousands
// of records, as its own rebuild would take. A stock-id index of the older
// form (the id alone, its records as duplicates) is converted once, by the
// same rebuild.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "KADU10Core.h"
#include "QEL/QELByteOrder.h"
#include "dbenv/small_disk.h"
#include "integration/logon_support.h"
#include "integration/server_process.h"
#include "integration/stock_home.h"
#include "integration/verify_files.h"
#include "integration/volume_seeder.h"
#include "kadu10/KADU10Codes.h"
#include "kadu10/KADUCatalog.h"
#include "kadu10/KADUStock.h"
#include "kadu10/KADUUser.h"
#include "records/catalog/KADU10Catalog.h"
#include "records/movement/KADU10Stock.h"

namespace {

namespace fs = std::filesystem;
using stest::Entries;
using stest::ExpectStockListed;
using stest::MakeHome;
using stest::SeedStock;
using stest::StartAndStop;
using stest::StockSeed;

// Berkeley DB's one transaction over the volumes of a home (without
// DB_CONFIG lock lines) runs out of lock entries from some 13,000 volumes
// written through requests; these, written densely, need more.
constexpr int kVolumes = 40000;
constexpr int kPerTransaction = 250;
// What a small disk keeps free when an index must be rebuilt on it: room
// for the start's own files, well under what writes keep in reserve.
constexpr unsigned long long kLeft = 512ull << 10;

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

// The names of the files made or removed in a folder while it is watched.
class Made {
 public:
  explicit Made(const std::string& sFolder) : nFD_(inotify_init1(IN_NONBLOCK)) {
    if (nFD_ >= 0) inotify_add_watch(nFD_, sFolder.c_str(), IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM);
  }
  ~Made() {
    if (nFD_ >= 0) close(nFD_);
  }
  bool Watching() const { return nFD_ >= 0; }
  std::set<std::string> Names() {
    alignas(inotify_event) char aBuffer[65536];
    for (ssize_t n; (n = read(nFD_, aBuffer, sizeof(aBuffer))) > 0;)
      for (ssize_t i = 0; i < n;) {
        const auto* p = reinterpret_cast<const inotify_event*>(aBuffer + i);
        if (p->len > 0) aNames_.insert(p->name);
        i += static_cast<ssize_t>(sizeof(inotify_event) + p->len);
      }
    return aNames_;
  }

 private:
  int nFD_;
  std::set<std::string> aNames_;
};

// A start on a home as its clean stop left it changes no index file and
// makes no mark beside one: a whole index stays whole, the empty e-mail
// index of users without an address among them. (A count of an index's
// records stores Berkeley DB's own totals in its first page: the same
// bytes again.)
TEST(IndexRebuild, AStartOnAnUnchangedHomeChangesNoIndexFile) {
  itest::TempHome oHome;
  ASSERT_NO_FATAL_FAILURE(MakeHome(oHome));
  std::vector<std::string> aIndexes;
  for (uint32_t nRow = 0; nRow < KADU10DB_ROWS; ++nRow) {
    char sName[64];
    if (KADU10DBControl_DBTable[nRow].nSecondary != 0 && KADU10DBGetName(nRow, sName, sizeof(sName)) == 1)
      aIndexes.emplace_back(sName);
  }
  std::vector<std::string> aBefore;
  for (const std::string& s : aIndexes) aBefore.push_back(itest::ReadFile(oHome.Home() + "/" + s));
  Made oMade(oHome.Home());
  ASSERT_TRUE(oMade.Watching());
  const std::string sErr = StartAndStop(oHome);
  const std::set<std::string> aMade = oMade.Names();
  std::string sAll;
  for (const std::string& s : aMade) sAll += s + " ";
  for (size_t n = 0; n < aIndexes.size(); ++n) {
    const std::string& s = aIndexes[n];
    EXPECT_FALSE(aBefore[n].empty()) << s;
    EXPECT_TRUE(itest::ReadFile(oHome.Home() + "/" + s) == aBefore[n]) << s << " changed";
    for (const std::string& sMade : {s, s + ".fill", s + ".build"})
      EXPECT_EQ(aMade.count(sMade), 0u) << sMade << " made or removed; all made or removed: " << sAll;
  }
  EXPECT_EQ(sErr.find("Rebuil"), std::string::npos) << sErr;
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

// A volume index that cannot be rebuilt for want of room on the home's own
// small disk ends the start, naming it and the room it needs, with no port
// opened; once that room is there the next start rebuilds it and serves.
TEST(IndexRebuild, AVolumeIndexWithoutRoomToBeRebuiltEndsTheStartUntilTheRoomIsBack) {
  itest::TempHome oHome(false);
  if (const std::string s = MountSmallDisk(oHome.Home(), "256m"); !s.empty())
    GTEST_SKIP() << "cannot mount a 256 MB tmpfs here: " << s;
  struct Unmount {
    std::string s;
    ~Unmount() { umount2(s.c_str(), MNT_DETACH); }
  } oUnmount{oHome.Home()};
  std::ofstream(oHome.Home() + "/DB_CONFIG") << "set_cachesize 0 16777216 1\nrep_set_priority 100\n";
  ASSERT_NO_FATAL_FAILURE(Seed(oHome.Home()));
  StartAndStop(oHome);
  ASSERT_EQ(std::system(("db5.3_archive -d -h '" + oHome.Home() + "'").c_str()), 0);
  const std::string sFile = oHome.Home() + "/KADU10.volume-customer";
  const std::vector<std::string> aBefore = Entries(sFile);
  ASSERT_GE(aBefore.size(), static_cast<size_t>(kVolumes));
  ASSERT_TRUE(fs::remove(sFile));
  const std::string sFiller = oHome.Home() + "/filler";
  ASSERT_NO_FATAL_FAILURE(FillAllBut(oHome.Home(), sFiller, kLeft));

  int nNeeded = 0, nFree = 0;
  {
    const uint16_t nPort = itest::FreePort();
    itest::ServerProcess oRefused(oHome.Path(), {"-h", oHome.Home(), "-p", std::to_string(nPort), "-X"},
                                  {"KADUSYSLOGSTDERR=1", "KADUSYSLOGUPTO=info"});
    const auto tStart = std::chrono::steady_clock::now();
    ASSERT_TRUE(oRefused.Wait());
    EXPECT_LT(std::chrono::steady_clock::now() - tStart, std::chrono::seconds(20));
    const std::string sErr = oRefused.Err();
    EXPECT_TRUE(oRefused.ExitedWith(1)) << oRefused.Status() << "\n" << sErr;
    EXPECT_NE(sErr.find("Rebuilding the index KADU10.volume-customer failed"), std::string::npos) << sErr;
    EXPECT_NE(sErr.find("The database KADU10.volume-customer: rebuild: No space left on device: the server cannot "
                        "start; free room on the file system of the home and start it again"),
              std::string::npos)
        << sErr;
    EXPECT_EQ(sErr.find("restore the home"), std::string::npos) << sErr;
    EXPECT_EQ(sErr.find("ready for business"), std::string::npos) << sErr;
    EXPECT_EQ(sErr.find("Server Starting TCP/IP Phase"), std::string::npos) << sErr;
    EXPECT_FALSE(fs::exists(sFile + ".build"));
    // Before it writes anything, the rebuild says how much room it needs, and where.
    const std::string sHead = "Not enough space for the database environment in " + oHome.Home() + ": ";
    const size_t nAt = sErr.find(sHead);
    ASSERT_NE(nAt, std::string::npos) << sErr;
    ASSERT_EQ(std::sscanf(sErr.c_str() + nAt + sHead.size(), "%d MB needed, %d MB free", &nNeeded, &nFree), 2);
    EXPECT_LE(nFree, static_cast<int>(kLeft >> 20));
    EXPECT_GT(nNeeded, nFree);
  }

  // The room it named is enough.
  ASSERT_TRUE(fs::remove(sFiller));
  ASSERT_NO_FATAL_FAILURE(FillAllBut(oHome.Home(), sFiller, static_cast<unsigned long long>(nNeeded) << 20));
  const std::string sErr = StartAndStop(oHome);
  EXPECT_NE(sErr.find("Rebuilding the index KADU10.volume-customer from its database"), std::string::npos) << sErr;
  EXPECT_TRUE(Entries(sFile) == aBefore) << "the rebuilt index differs from the one written volume by volume";
}

// The index as a start stopped half way through its fill leaves it: its
// mark, and some entries (one of which no complete index holds).
void LeaveStockFillCutShort(const std::string& sHome) {
  auto pCore = std::make_unique<KADU10CORE_CONTROL>();
  KADU10CORE_CONTROL* c = pCore.get();
  std::memset(c, 0, sizeof(*c));
  c->psHome = strdup(sHome.c_str());
  c->nFlags = KADU10CORE_FLAG_NOREPLICATION;
  ASSERT_EQ(KADU10DBControl_Init(&c->oDB, c), 1);
  DB_ENV* pEnv = c->oDB.pEnv;
  KADU10DBClose(c->oDB.open(&c->oDB, "KADU10.stock-id.fill", KADU10DB_ROW_STOCKID));
  ASSERT_EQ(pEnv->dbremove(pEnv, nullptr, "KADU10.stock-id", nullptr, DB_AUTO_COMMIT), 0);
  DB* pIndex = c->oDB.open(&c->oDB, nullptr, KADU10DB_ROW_STOCKID);
  ASSERT_NE(pIndex, nullptr);
  for (db_recno_t nRecord : {1u, 2u, 3u, 4000000000u}) {
    KADU10STOCK_INDEXKEY oKey = KADU10StockControl_IndexKey(htole16(1), nRecord);
    DBT k{}, d{};
    k.data = &oKey;
    k.size = sizeof(oKey);
    d.data = &nRecord;
    d.size = sizeof(nRecord);
    ASSERT_EQ(pIndex->put(pIndex, nullptr, &k, &d, DB_AUTO_COMMIT), 0);
  }
  KADU10DBClose(pIndex);
  KADU10DBControl_Term(&c->oDB);
  free(c->psHome);
}

TEST(IndexRebuild, AnOldStockIndexIsConvertedOnceAndAMissingOneRebuilt) {
  itest::TempHome oHome;
  ASSERT_NO_FATAL_FAILURE(MakeHome(oHome));
  uint32_t nBalance = 0;
  ASSERT_NO_FATAL_FAILURE(SeedStock(oHome.Home(), StockSeed::OldIndex, &nBalance));
  const std::string sIndex = oHome.Home() + "/KADU10.stock-id";
  // The first start converts; the second finds the index in its form.
  for (const bool bConverts : {true, false}) {
    SCOPED_TRACE(bConverts ? "converting start" : "start after");
    const std::string sErr = StartAndStop(oHome);
    EXPECT_EQ(sErr.find("Converting the index KADU10.stock-id to its present form") != std::string::npos, bConverts)
        << sErr;
    EXPECT_EQ(sErr.find("Rebuilt the index KADU10.stock-id") != std::string::npos, bConverts) << sErr;
    EXPECT_EQ(sErr.find("Cannot allocate memory"), std::string::npos) << sErr;
    EXPECT_FALSE(fs::exists(sIndex + ".fill"));
    ASSERT_NO_FATAL_FAILURE(ExpectStockListed(oHome, nBalance));
    // Berkeley DB's own tool, which compares keys byte by byte, finds the
    // id's 100,000 records in order after the clean stop.
    EXPECT_EQ(itest::VerifyFile(oHome.Home(), "KADU10.stock-id", false), "");
  }
  // Removed with the log files that made it, as an operator's removal
  // leaves it: the start rebuilds it within the default lock table.
  ASSERT_EQ(std::system(("db5.3_archive -d -h '" + oHome.Home() + "'").c_str()), 0);
  ASSERT_TRUE(fs::remove(sIndex));
  const std::string sErr = StartAndStop(oHome);
  EXPECT_NE(sErr.find("Rebuilt the index KADU10.stock-id"), std::string::npos) << sErr;
  EXPECT_EQ(sErr.find("Converting"), std::string::npos) << sErr;
  EXPECT_EQ(sErr.find("Cannot allocate memory"), std::string::npos) << sErr;
  ASSERT_NO_FATAL_FAILURE(ExpectStockListed(oHome, nBalance));
  // A fill cut short is not taken as whole: the next start fills it again.
  ASSERT_NO_FATAL_FAILURE(LeaveStockFillCutShort(oHome.Home()));
  const std::string sAgain = StartAndStop(oHome);
  EXPECT_NE(sAgain.find("Emptying the index KADU10.stock-id: a rebuild before was cut short"), std::string::npos) << sAgain;
  EXPECT_FALSE(fs::exists(sIndex + ".fill"));
  ASSERT_NO_FATAL_FAILURE(ExpectStockListed(oHome, nBalance));
}

// Catalog entries of four data-set names, in no order: their pages are
// many more than Berkeley DB's default lock table has entries.
constexpr uint32_t kCatalogEntries = 100000;
constexpr uint32_t kCatalogNames = 4;

void SeedCatalog(const std::string& sHome) {
  auto pCore = std::make_unique<KADU10CORE_CONTROL>();
  KADU10CORE_CONTROL* c = pCore.get();
  std::memset(c, 0, sizeof(*c));
  c->psHome = strdup(sHome.c_str());
  c->nFlags = KADU10CORE_FLAG_NOREPLICATION;
  ASSERT_EQ(KADU10DBControl_Init(&c->oDB, c), 1);
  DB_ENV* pEnv = c->oDB.pEnv;
  DB* pCatalog = c->oDB.open(&c->oDB, nullptr, KADU10DB_ROW_CATALOG);
  ASSERT_NE(pCatalog, nullptr);
  for (uint32_t nFirst = 0; nFirst < kCatalogEntries; nFirst += kPerTransaction) {
    DB_TXN* pTxn = nullptr;
    ASSERT_EQ(pEnv->txn_begin(pEnv, nullptr, &pTxn, 0), 0);
    for (uint32_t n = nFirst; n < std::min(kCatalogEntries, nFirst + kPerTransaction); ++n) {
      const uint32_t i = static_cast<uint32_t>((n * 7919ull) % kCatalogEntries);
      KADUCATALOGKEY oKey{};
      std::memcpy(oKey.customerID, "ACME", 4);
      oKey.id = static_cast<int64_t>(htole64(i + 1));
      oKey.name = htole32(1 + i % kCatalogNames);
      KADUCATALOG oEntry{};
      DBT k{}, d{};
      k.data = &oKey;
      k.size = sizeof(oKey);
      d.data = &oEntry;
      d.size = sizeof(oEntry);
      ASSERT_EQ(pCatalog->put(pCatalog, pTxn, &k, &d, 0), 0) << i;
    }
    ASSERT_EQ(pTxn->commit(pTxn, 0), 0);
  }
  KADU10DBClose(pCatalog);
  KADU10DBControl_Term(&c->oDB);
  free(c->psHome);
}

TEST(IndexRebuild, AMissingCatalogIndexIsRebuiltWithinTheDefaultLockTable) {
  itest::TempHome oHome;  // DB_CONFIG: a cache size and stand-alone, no lock lines
  ASSERT_NO_FATAL_FAILURE(MakeHome(oHome));
  ASSERT_NO_FATAL_FAILURE(SeedCatalog(oHome.Home()));
  StartAndStop(oHome);
  ASSERT_EQ(std::system(("db5.3_archive -d -h '" + oHome.Home() + "'").c_str()), 0);
  const std::string sIndex = oHome.Home() + "/KADU10.catalog-id";
  ASSERT_TRUE(fs::remove(sIndex));
  uint16_t nPort = 0;
  bool bListening = false;
  auto p = itest::StartOnFreePort(oHome, &nPort, &bListening, {}, {"KADUSYSLOGSTDERR=1", "KADUSYSLOGUPTO=info"});
  ASSERT_TRUE(bListening) << p->Err();
  EXPECT_NE(p->Err().find("Rebuilt the index KADU10.catalog-id"), std::string::npos) << p->Err();
  EXPECT_EQ(p->Err().find("Cannot allocate memory"), std::string::npos) << p->Err();
  EXPECT_FALSE(fs::exists(sIndex + ".fill"));
  {
    itest::Client c(nPort);
    ASSERT_EQ(c.Logon(itest::LogonRequest(KADUUSER_BRINDLECOT, itest::kAdminPassword)), 0);
    for (uint32_t nName = 1; nName <= kCatalogNames; ++nName) {
      SCOPED_TRACE(nName);
      KADUCATALOGNAMEKEY oWanted{};
      std::memcpy(oWanted.customerID, "ACME", 4);
      oWanted.name = htole32(nName);
      itest::ReplyPtr r = c.Send(KADU10_SRVREQ_LISTCATALOGBYID, &oWanted, sizeof(oWanted));
      ASSERT_TRUE(r);
      ASSERT_EQ(r->rc, 0);
      ASSERT_EQ(r->var.length, kCatalogEntries / kCatalogNames * sizeof(int64_t));
      std::vector<uint64_t> aIDs(kCatalogEntries / kCatalogNames);
      std::memcpy(aIDs.data(), r->var.address, r->var.length);
      for (uint64_t& n : aIDs) n = le64toh(n);
      std::sort(aIDs.begin(), aIDs.end());
      uint32_t nWrong = 0;
      for (uint32_t n = 0; n < aIDs.size(); ++n) nWrong += aIDs[n] != uint64_t{n * kCatalogNames + nName};
      EXPECT_EQ(nWrong, 0u);
    }
  }
  EXPECT_TRUE(p->Terminate());
  EXPECT_TRUE(p->ExitedWith(0)) << p->Err();
}

}  // namespace
