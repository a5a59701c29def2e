// A start that finds an index file missing rebuilds it from its database,
// on a home whose DB_CONFIG names only a cache size: Berkeley DB's default
// lock table runs out of entries in one transaction over tens of thousands
// of records, as its own rebuild would take. A stock-id index of the older
// form (the id alone, its records as duplicates) is converted once, by the
// same rebuild.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "KADU10Core.h"
#include "QEL/QELByteOrder.h"
#include "dbenv/small_disk.h"
#include "integration/logon_support.h"
#include "integration/server_process.h"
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

// A volume index that cannot be rebuilt for want of room on the home's own
// small disk ends the start, naming it, with no port opened; once the room
// is back the next start rebuilds it and serves.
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
  }

  ASSERT_TRUE(fs::remove(sFiller));
  const std::string sErr = StartAndStop(oHome);
  EXPECT_NE(sErr.find("Rebuilding the index KADU10.volume-customer from its database"), std::string::npos) << sErr;
  EXPECT_TRUE(Entries(sFile) == aBefore) << "the rebuilt index differs from the one written volume by volume";
}

// Records of stock id 1, written before the start: appended to the stock
// queue through the server's own handle, with the stock-id index in its
// older form (the id alone, its records as unsorted duplicates) beside them.
constexpr uint32_t kStockRecords = 100000;

KADUSTOCKRECORD StockRecord(uint32_t i, uint32_t* pnBalance) {
  KADUSTOCKRECORD o{};
  o.stockID = htole16(1);
  o.type = htole32(i % 3 == 0 ? KADUSTOCK_TYPE_ADD : KADUSTOCK_TYPE_TAKE);
  o.amount = htole32(i + 1);  // tells the records apart
  o.balance = htole32(*pnBalance);  // as a recount writes it
  KADU10StockControl_Work(&o, pnBalance);
  return o;
}

// Appends the records and writes their index entries in the older form:
// by cursor at the end of the id's duplicates, as no request could (each
// put beside the others walks them all).
void SeedOldStockIndex(const std::string& sHome, uint32_t* pnBalance) {
  auto pCore = std::make_unique<KADU10CORE_CONTROL>();
  KADU10CORE_CONTROL* c = pCore.get();
  std::memset(c, 0, sizeof(*c));
  c->psHome = strdup(sHome.c_str());
  c->nFlags = KADU10CORE_FLAG_NOREPLICATION;
  ASSERT_EQ(KADU10DBControl_Init(&c->oDB, c), 1);
  DB_ENV* pEnv = c->oDB.pEnv;
  DB* pStock = c->oDB.open(&c->oDB, nullptr, KADU10DB_ROW_STOCK);
  ASSERT_NE(pStock, nullptr);
  ASSERT_EQ(pEnv->dbremove(pEnv, nullptr, "KADU10.stock-id", nullptr, DB_AUTO_COMMIT), 0);
  DB* pIndex = nullptr;
  ASSERT_EQ(db_create(&pIndex, pEnv, 0), 0);
  pIndex->set_flags(pIndex, DB_DUP);
  ASSERT_EQ(pIndex->open(pIndex, nullptr, "KADU10.stock-id", nullptr, DB_BTREE, DB_CREATE | DB_AUTO_COMMIT, 0600), 0);
  *pnBalance = 0;
  for (uint32_t nFirst = 0; nFirst < kStockRecords; nFirst += kPerTransaction) {
    DB_TXN* pTxn = nullptr;
    ASSERT_EQ(pEnv->txn_begin(pEnv, nullptr, &pTxn, 0), 0);
    DBC* pCursor = nullptr;
    ASSERT_EQ(pIndex->cursor(pIndex, pTxn, &pCursor, 0), 0);
    for (uint32_t i = nFirst; i < std::min(kStockRecords, nFirst + kPerTransaction); ++i) {
      KADUSTOCKRECORD o = StockRecord(i, pnBalance);
      db_recno_t nRecord = 0;
      DBT k{}, d{};
      k.data = &nRecord;
      k.ulen = sizeof(nRecord);
      k.flags = DB_DBT_USERMEM;
      d.data = &o;
      d.size = sizeof(o);
      ASSERT_EQ(pStock->put(pStock, pTxn, &k, &d, DB_APPEND), 0) << i;
      DBT ik{}, id{};
      ik.data = &o.stockID;
      ik.size = sizeof(o.stockID);
      id.data = &nRecord;
      id.size = sizeof(nRecord);
      ASSERT_EQ(pCursor->put(pCursor, &ik, &id, DB_KEYLAST), 0) << i;
    }
    pCursor->close(pCursor);
    ASSERT_EQ(pTxn->commit(pTxn, 0), 0);
  }
  pIndex->close(pIndex, 0);
  KADU10DBClose(pStock);
  KADU10DBControl_Term(&c->oDB);
  free(c->psHome);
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

// Every record of stock id 1, in the order written, and the balance.
void ExpectStockListed(const itest::TempHome& oHome, uint32_t nBalance) {
  uint16_t nPort = 0;
  bool bListening = false;
  auto p = itest::StartOnFreePort(oHome, &nPort, &bListening, {}, {"KADUSYSLOGSTDERR=1", "KADUSYSLOGUPTO=info"});
  ASSERT_TRUE(bListening) << p->Err();
  {
    itest::Client c(nPort);
    ASSERT_EQ(c.Logon(itest::LogonRequest(KADUUSER_BRINDLECOT, itest::kAdminPassword)), 0);
    itest::ReplyPtr r = c.Send(KADU10_SRVREQ_LISTSTOCKRECORD, nullptr, 0, 1);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->rc, 0);
    EXPECT_EQ(r->misc, nBalance);
    ASSERT_EQ(r->var.length, uint64_t{kStockRecords} * sizeof(KADUSTOCKRECORD));
    const auto* a = static_cast<const KADUSTOCKRECORD*>(r->var.address);
    uint32_t nReplay = 0, nOutOfOrder = 0;
    for (uint32_t i = 0; i < kStockRecords; ++i) {
      const KADUSTOCKRECORD o = StockRecord(i, &nReplay);
      if (std::memcmp(&a[i], &o, sizeof(o)) != 0 && nOutOfOrder++ == 0) ADD_FAILURE() << "record " << i;
    }
    EXPECT_EQ(nOutOfOrder, 0u);
  }
  EXPECT_TRUE(p->Terminate());
  EXPECT_TRUE(p->ExitedWith(0)) << p->Err();
}

// A home made by a start, whose built-in administrator has a password.
void MakeHome(const itest::TempHome& oHome) {
  {
    itest::Seeder oSeeder(oHome.Home());
    ASSERT_TRUE(oSeeder.Open());
  }
  StartAndStop(oHome);
}

TEST(IndexRebuild, AnOldStockIndexIsConvertedOnceAndAMissingOneRebuilt) {
  itest::TempHome oHome;
  ASSERT_NO_FATAL_FAILURE(MakeHome(oHome));
  uint32_t nBalance = 0;
  ASSERT_NO_FATAL_FAILURE(SeedOldStockIndex(oHome.Home(), &nBalance));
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
