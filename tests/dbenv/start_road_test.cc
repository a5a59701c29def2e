// A start ends at its first step that fails, naming the database file and
// the true cause with advice that fits it, and never says "ready" nor
// opens its port; a stop asked during the start ends it at the next step
// as a clean stop would. Each on the real binary, the faults made below its
// code: a Berkeley DB tool holding the index the start must convert, a
// disk that fails or fills under an index rebuild, a full file system under
// the stock recount, a port another program holds.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "KADU10Core.h"
#include "QEL/QELByteOrder.h"
#include "dbenv/small_disk.h"
#include "integration/logon_support.h"
#include "integration/server_process.h"
#include "integration/volume_seeder.h"
#include "kadu10/KADU10Codes.h"
#include "kadu10/KADUStock.h"
#include "kadu10/KADUUser.h"
#include "records/movement/KADU10Stock.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::vector<std::string> kLines{"KADUSYSLOGSTDERR=1", "KADUSYSLOGUPTO=info"};
// Enough volumes that rebuilding their indexes takes the start a while.
constexpr int kVolumes = 20000;
constexpr int kPerTransaction = 250;
// The indexes a start rebuilds, in the order it rebuilds them.
constexpr const char* kRebuilt[] = {"KADU10.volume-customer", "KADU10.volume-media", "KADU10.volume-repository"};

void SeedVolumes(const std::string& sHome) {
  itest::VolumeSeeder v(sHome);
  ASSERT_TRUE(v.Open());
  DB_ENV* pEnv = v.volumes()->pVolume->get_env(v.volumes()->pVolume);
  for (int nFirst = 0; nFirst < kVolumes; nFirst += kPerTransaction) {
    DB_TXN* pTxn = nullptr;
    ASSERT_EQ(pEnv->txn_begin(pEnv, nullptr, &pTxn, 0), 0);
    for (int i = nFirst; i < std::min(kVolumes, nFirst + kPerTransaction); ++i) {
      KADUVOLSKey k{};
      std::memcpy(k.customerID, i % 2 == 0 ? "ACME" : "ZED", i % 2 == 0 ? 4 : 3);
      std::memcpy(k.mediaID, "LTO", 3);
      std::snprintf(k.volumeID, sizeof(k.volumeID), "V%05d", i);
      KADUVOLS r{};
      std::memcpy(r.location[0].co.repositoryID, "LIB", 3);
      r.location[0].co.slot = static_cast<uint32_t>(i + 1);
      ASSERT_EQ(v.Put(k, r, pTxn), 0) << i;
    }
    ASSERT_EQ(pTxn->commit(pTxn, 0), 0);
  }
}

// An index's key/data pairs as Debian's db5.3_dump prints them, sorted.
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

// The lines of a start's output that say why it cannot start.
std::vector<std::string> WhyLines(const std::string& sErr) {
  std::vector<std::string> aWhy;
  std::istringstream oLines(sErr);
  for (std::string s; std::getline(oLines, s);)
    if (s.find("the server cannot start") != std::string::npos) aWhy.push_back(s);
  return aWhy;
}

// What every refused start shows: the exit, the file and cause, and no
// step of a start that went on.
void ExpectRefused(itest::ServerProcess& o, const std::string& sLine, const char* psAdvice) {
  ASSERT_TRUE(o.Wait(std::chrono::seconds(120)));
  const std::string sErr = o.Err();
  EXPECT_TRUE(o.ExitedWith(1)) << o.Status() << "\n" << sErr;
  // One line says why, and it names no temporary file and no pointer.
  const std::vector<std::string> aWhy = WhyLines(sErr);
  ASSERT_EQ(aWhy.size(), 1u) << sErr;
  EXPECT_NE(aWhy[0].find(sLine + ": the server cannot start; " + psAdvice), std::string::npos) << sErr;
  EXPECT_EQ(aWhy[0].find(".build"), std::string::npos) << aWhy[0];
  EXPECT_EQ(aWhy[0].find("0x"), std::string::npos) << aWhy[0];
  EXPECT_EQ(sErr.find("ready for business"), std::string::npos) << sErr;
  EXPECT_EQ(sErr.find("Server Starting TCP/IP Phase"), std::string::npos) << sErr;
}

// A home of many volumes that ran and stopped cleanly, its admin with a
// password. Remove() takes index files away with the log files that made
// them, as an operator's removal does: the next start rebuilds them.
class SlowStart : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      itest::Seeder oSeeder(oHome_.Home());
      ASSERT_TRUE(oSeeder.Open());
    }
    ASSERT_NO_FATAL_FAILURE(SeedVolumes(oHome_.Home()));
    ASSERT_NO_FATAL_FAILURE(StartAndStop());
    aBefore_ = Entries(File(kRebuilt[0]));
    ASSERT_GE(aBefore_.size(), static_cast<size_t>(kVolumes));
  }

  std::string File(const char* psName) const { return oHome_.Home() + "/" + psName; }

  void Remove() {
    ASSERT_EQ(std::system(("db5.3_archive -d -h '" + oHome_.Home() + "'").c_str()), 0);
    for (const char* ps : kRebuilt) ASSERT_TRUE(fs::remove(File(ps))) << ps;
  }

  std::unique_ptr<itest::ServerProcess> Launch(std::vector<std::string> aEnv = kLines) {
    const std::string sPort = std::to_string(itest::FreePort());
    return std::make_unique<itest::ServerProcess>(
        oHome_.Path(), std::vector<std::string>{"-h", oHome_.Home(), "-p", sPort, "-X"}, aEnv);
  }

  // A start that serves, stopped cleanly; its lines.
  std::string StartAndStop() {
    uint16_t nPort = 0;
    bool bListening = false;
    auto p = itest::StartOnFreePort(oHome_, &nPort, &bListening, {}, kLines);
    EXPECT_TRUE(bListening) << p->Err();
    EXPECT_TRUE(p->Terminate());
    EXPECT_TRUE(p->ExitedWith(0)) << p->Err();
    return p->Err();
  }

  // The next start serves the home whole: the rebuilt index holds what the
  // volumes wrote.
  void ExpectServesAll() {
    const std::string sErr = StartAndStop();
    EXPECT_NE(sErr.find("ready for business"), std::string::npos) << sErr;
    EXPECT_TRUE(Entries(File(kRebuilt[0])) == aBefore_) << "the index differs from the one the writes made";
    for (const char* ps : kRebuilt) EXPECT_FALSE(fs::exists(File(ps) + std::string(".build"))) << ps;
  }

  itest::TempHome oHome_;
  std::vector<std::string> aBefore_;
};

// SIGINT (Control-C) at several points of a start: as its environment
// opens, during the first and the last of its index rebuilds. Each ends the start
// at its next step as a clean stop does, with the stop's exit status.
TEST_F(SlowStart, AStopDuringTheStartEndsItAtTheNextStepAndTheNextStartServesAll) {
  struct Point {
    const char* psName;
    const char* psAfterLine;
  };
  const Point aPoints[] = {{"as the environment opens", "Creating the Shared Database Environment"},
                           {"during the rebuild", "Rebuilding the index KADU10.volume-customer from its database"},
                           {"during the last rebuild", "Rebuilding the index KADU10.volume-repository from"}};
  for (const Point& o : aPoints) {
    SCOPED_TRACE(o.psName);
    ASSERT_NO_FATAL_FAILURE(Remove());
    auto p = Launch();
    ASSERT_TRUE(p->WaitLog(o.psAfterLine, std::chrono::seconds(120))) << p->Err();
    ASSERT_EQ(kill(p->PID(), SIGINT), 0);
    ASSERT_TRUE(p->Wait(std::chrono::seconds(120)));
    const std::string sErr = p->Err();
    EXPECT_TRUE(p->ExitedWith(0)) << p->Status() << "\n" << sErr;
    EXPECT_NE(sErr.find("Start abandoned: the server is stopping"), std::string::npos) << sErr;
    EXPECT_EQ(sErr.find("ready for business"), std::string::npos) << sErr;
    EXPECT_EQ(sErr.find("Server Starting TCP/IP Phase"), std::string::npos) << sErr;
    EXPECT_EQ(sErr.find("the server cannot start"), std::string::npos) << sErr;
    EXPECT_NE(sErr.find("KADU10 Shut Down"), std::string::npos) << "not a clean stop\n" << sErr;
    ASSERT_NO_FATAL_FAILURE(ExpectServesAll());
  }
}

// A write to the log that fails below the server while it rebuilds an
// index ends the start with advice for that cause; with the disk mended
// the next start rebuilds the index and serves.
TEST_F(SlowStart, ARebuildWhoseWritesFailEndsTheStartWithAdviceForTheCause) {
  struct Fault {
    int nError;
    const char* psText;
    const char* psAdvice;
  };
  for (const Fault& o : {Fault{ENOSPC, "No space left on device", "free room on the file system of the home"},
                         Fault{EIO, "Input/output error", "check the disk of the home"}}) {
    SCOPED_TRACE(o.psText);
    ASSERT_NO_FATAL_FAILURE(Remove());
    const std::string sArm = oHome_.Path() + "/arm";
    fs::remove(sArm);
    fs::remove(sArm + ".hit");
    std::vector<std::string> aEnv = kLines;
    aEnv.push_back(std::string("LD_PRELOAD=") + WRITE_SHIM_LIBRARY);
    aEnv.push_back("KADU_WRITE_SHIM_ARM=" + sArm);
    aEnv.push_back("KADU_WRITE_SHIM_PATH=" + oHome_.Home() + "/log.");
    aEnv.push_back("KADU_WRITE_SHIM_FAIL=0 1000000 " + std::to_string(o.nError));
    auto p = Launch(aEnv);
    ASSERT_TRUE(p->WaitLog("Rebuilding the index KADU10.volume-customer from its database", std::chrono::seconds(120)))
        << p->Err();
    std::ofstream(sArm).close();
    ASSERT_NO_FATAL_FAILURE(
        ExpectRefused(*p, std::string("The database KADU10.volume-customer: rebuild: ") + o.psText, o.psAdvice));
    EXPECT_TRUE(fs::exists(sArm + ".hit"));
    ASSERT_NO_FATAL_FAILURE(ExpectServesAll());
  }
}

// Records of stock id 1 appended with the server's own handles, in the
// index's present form or (bOldIndex) with the index in its older form:
// the id alone, the records as unsorted duplicates. With bWrongBalances
// every balance-before field is one the recount corrects.
constexpr uint32_t kStockRecords = 10000;

KADUSTOCKRECORD StockRecord(uint32_t i, uint32_t* pnBalance) {
  KADUSTOCKRECORD o{};
  o.stockID = htole16(1);
  o.type = htole32(i % 3 == 0 ? KADUSTOCK_TYPE_ADD : KADUSTOCK_TYPE_TAKE);
  o.amount = htole32(i + 1);
  o.balance = htole32(*pnBalance);
  KADU10StockControl_Work(&o, pnBalance);
  return o;
}

void SeedStock(const std::string& sHome, bool bOldIndex, bool bWrongBalances, uint32_t* pnBalance) {
  auto pCore = std::make_unique<KADU10CORE_CONTROL>();
  KADU10CORE_CONTROL* c = pCore.get();
  std::memset(c, 0, sizeof(*c));
  c->psHome = strdup(sHome.c_str());
  c->nFlags = KADU10CORE_FLAG_NOREPLICATION;
  ASSERT_EQ(KADU10DBControl_Init(&c->oDB, c), 1);
  DB_ENV* pEnv = c->oDB.pEnv;
  DB* pStock = c->oDB.open(&c->oDB, nullptr, KADU10DB_ROW_STOCK);
  ASSERT_NE(pStock, nullptr);
  DB* pIndex = nullptr;
  if (bOldIndex) {
    ASSERT_EQ(pEnv->dbremove(pEnv, nullptr, "KADU10.stock-id", nullptr, DB_AUTO_COMMIT), 0);
    ASSERT_EQ(db_create(&pIndex, pEnv, 0), 0);
    pIndex->set_flags(pIndex, DB_DUP);
    ASSERT_EQ(pIndex->open(pIndex, nullptr, "KADU10.stock-id", nullptr, DB_BTREE, DB_CREATE | DB_AUTO_COMMIT, 0600), 0);
  } else {
    pIndex = c->oDB.open(&c->oDB, nullptr, KADU10DB_ROW_STOCKID);
    ASSERT_NE(pIndex, nullptr);
    ASSERT_EQ(KADU10DBAssociate(&c->oDB, pStock, pIndex, KADU10StockControl_IDCallBack, c->oDB.nAssociateFlags), 0);
  }
  *pnBalance = 0;
  for (uint32_t nFirst = 0; nFirst < kStockRecords; nFirst += kPerTransaction) {
    DB_TXN* pTxn = nullptr;
    ASSERT_EQ(pEnv->txn_begin(pEnv, nullptr, &pTxn, 0), 0);
    for (uint32_t i = nFirst; i < std::min(kStockRecords, nFirst + kPerTransaction); ++i) {
      KADUSTOCKRECORD o = StockRecord(i, pnBalance);
      if (bWrongBalances) o.balance = htole32(0xFFFF);
      db_recno_t nRecord = 0;
      DBT k{}, d{};
      k.data = &nRecord;
      k.ulen = sizeof(nRecord);
      k.flags = DB_DBT_USERMEM;
      d.data = &o;
      d.size = sizeof(o);
      ASSERT_EQ(pStock->put(pStock, pTxn, &k, &d, DB_APPEND), 0) << i;
      if (!bOldIndex) continue;
      DBT ik{}, id{};
      ik.data = &o.stockID;
      ik.size = sizeof(o.stockID);
      id.data = &nRecord;
      id.size = sizeof(nRecord);
      ASSERT_EQ(pIndex->put(pIndex, pTxn, &ik, &id, 0), 0) << i;
    }
    ASSERT_EQ(pTxn->commit(pTxn, 0), 0);
  }
  if (bOldIndex)
    pIndex->close(pIndex, 0);
  else
    KADU10DBClose(pIndex);
  KADU10DBClose(pStock);
  KADU10DBControl_Term(&c->oDB);
  free(c->psHome);
}

// Every record of stock id 1 listed in the order written, each with the
// balance before it, and the balance.
void ExpectStockListed(const itest::TempHome& oHome, uint32_t nBalance) {
  uint16_t nPort = 0;
  bool bListening = false;
  auto p = itest::StartOnFreePort(oHome, &nPort, &bListening, {}, kLines);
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
    uint32_t nReplay = 0, nWrong = 0;
    for (uint32_t i = 0; i < kStockRecords; ++i) {
      const KADUSTOCKRECORD o = StockRecord(i, &nReplay);
      nWrong += std::memcmp(&a[i], &o, sizeof(o)) != 0 ? 1 : 0;
    }
    EXPECT_EQ(nWrong, 0u);
  }
  EXPECT_TRUE(p->Terminate());
  EXPECT_TRUE(p->ExitedWith(0)) << p->Err();
}

// A dump of the stock-id index whose reader has not read it all holds the
// file open and its page locked, as an operator's `db5.3_dump ... | less`
// does; it runs no lock detector. The start, which must convert that index
// from its older form, cannot remove it: it ends naming the file and the
// cause, and once the dump has ended the next start converts and serves.
TEST_F(SlowStart, AConversionRefusedByAToolHoldingTheIndexEndsTheStart) {
  uint32_t nBalance = 0;
  ASSERT_NO_FATAL_FAILURE(SeedStock(oHome_.Home(), true, false, &nBalance));
  ASSERT_NO_FATAL_FAILURE(Remove());
  auto p = Launch();
  // The volume indexes are rebuilt before the stock area opens: the dump
  // joins the environment the start has opened, meanwhile.
  ASSERT_TRUE(p->WaitLog("Rebuilding the index KADU10.volume-customer from its database", std::chrono::seconds(120)))
      << p->Err();
  FILE* pDump = popen(("db5.3_dump -h '" + oHome_.Home() + "' KADU10.stock-id").c_str(), "r");
  ASSERT_NE(pDump, nullptr);
  char sLine[256];
  // Its first line comes once the file is open (and its output fills the
  // pipe long before the dump ends).
  ASSERT_NE(fgets(sLine, sizeof(sLine), pDump), nullptr);
  const bool bInTime = p->Err().find("Initiating Stock Subsystem") == std::string::npos;
  ExpectRefused(*p, "The database KADU10.stock-id: conversion: " + std::string(db_strerror(DB_LOCK_NOTGRANTED)),
                "another process holds a lock on the file: end it and start the server again");
  EXPECT_TRUE(bInTime) << "the start reached the stock area before the dump held the index";
  EXPECT_NE(p->Err().find("Converting the index KADU10.stock-id failed"), std::string::npos) << p->Err();
  while (fgets(sLine, sizeof(sLine), pDump) != nullptr) {
  }
  EXPECT_EQ(pclose(pDump), 0);
  ASSERT_NO_FATAL_FAILURE(ExpectStockListed(oHome_, nBalance));
}

// The start's stock recount corrects balance-before fields by rewriting
// their records; on a file system with less room than writes keep in
// reserve the rewrite is refused, and the start ends with the room advice
// rather than serving balances it could not write. With room back the
// next start corrects them and serves.
TEST(StockRecount, ARewriteWithoutRoomEndsTheStartUntilTheRoomIsBack) {
  itest::TempHome oHome(false);
  if (const std::string s = MountSmallDisk(oHome.Home(), "64m"); !s.empty())
    GTEST_SKIP() << "cannot mount a 64 MB tmpfs here: " << s;
  struct Unmount {
    std::string s;
    ~Unmount() { umount2(s.c_str(), MNT_DETACH); }
  } oUnmount{oHome.Home()};
  std::ofstream(oHome.Home() + "/DB_CONFIG") << "set_cachesize 0 8388608 1\nrep_set_priority 100\n";
  {
    itest::Seeder oSeeder(oHome.Home());
    ASSERT_TRUE(oSeeder.Open());
  }
  {
    // The home as a start leaves it, every index made.
    uint16_t nPort = 0;
    bool bListening = false;
    auto p = itest::StartOnFreePort(oHome, &nPort, &bListening, {}, kLines);
    ASSERT_TRUE(bListening) << p->Err();
    ASSERT_TRUE(p->Terminate());
    ASSERT_TRUE(p->ExitedWith(0)) << p->Err();
  }
  uint32_t nBalance = 0;
  ASSERT_NO_FATAL_FAILURE(SeedStock(oHome.Home(), false, true, &nBalance));
  const std::string sFiller = oHome.Home() + "/filler";
  ASSERT_NO_FATAL_FAILURE(FillAllBut(oHome.Home(), sFiller, 512ull << 10));
  {
    itest::ServerProcess o(oHome.Path(), {"-h", oHome.Home(), "-p", std::to_string(itest::FreePort()), "-X"}, kLines);
    ASSERT_NO_FATAL_FAILURE(ExpectRefused(o,
                                          "The database KADU10.stock: recount of stock id 1: No space left on device",
                                          "free room on the file system of the home and start it again"));
  }
  ASSERT_TRUE(fs::remove(sFiller));
  ASSERT_NO_FATAL_FAILURE(ExpectStockListed(oHome, nBalance));
}

// A first start on a new home whose writes fail below the server from the
// Nth on: as it makes the home's files (the disk full, then failing) and as
// it builds the indexes after them. The start ends with 1 and one line
// with the advice for the cause; with the disk mended, as that line says,
// the next start makes what is missing and serves, the home's files those
// of a first start that nobody cut short.
TEST(FirstStartFaults, AStartEndedByItsWritesIsMadeWholeByTheNext) {
  const auto Files = [](const std::string& sHome) {
    std::vector<std::string> a;
    for (const auto& e : fs::directory_iterator(sHome))
      if (e.path().filename().string().rfind("KADU10.", 0) == 0) a.push_back(e.path().filename().string());
    std::sort(a.begin(), a.end());
    return a;
  };
  std::vector<std::string> aWhole;
  {
    itest::TempHome oHome;
    uint16_t nPort = 0;
    bool bListening = false;
    auto p = itest::StartOnFreePort(oHome, &nPort, &bListening, {}, kLines);
    ASSERT_TRUE(bListening) << p->Err();
    ASSERT_TRUE(p->Terminate());
    aWhole = Files(oHome.Home());
  }
  struct Point {
    long nPass;
    int nError;
    const char* psText;
    const char* psAdvice;
  };
  const char* psRoom = "free room on the file system of the home and start it again";
  const char* psDisk = "check the disk of the home and start it again";
  for (const Point& o :
       {Point{40, ENOSPC, "No space left on device", psRoom}, Point{150, EIO, "Input/output error", psDisk},
        Point{300, ENOSPC, "No space left on device", psRoom}}) {
    SCOPED_TRACE(o.nPass);
    itest::TempHome oHome;
    const std::string sArm = oHome.Path() + "/arm";
    std::ofstream(sArm).close();
    std::vector<std::string> aEnv = kLines;
    aEnv.push_back(std::string("LD_PRELOAD=") + WRITE_SHIM_LIBRARY);
    aEnv.push_back("KADU_WRITE_SHIM_ARM=" + sArm);
    aEnv.push_back("KADU_WRITE_SHIM_PATH=" + oHome.Home() + "/");
    aEnv.push_back("KADU_WRITE_SHIM_FAIL=" + std::to_string(o.nPass) + " 100000000 " + std::to_string(o.nError));
    {
      itest::ServerProcess p(oHome.Path(), {"-h", oHome.Home(), "-p", std::to_string(itest::FreePort()), "-X"}, aEnv);
      ASSERT_TRUE(p.Wait(std::chrono::seconds(120)));
      const std::string sErr = p.Err();
      EXPECT_TRUE(p.ExitedWith(1)) << p.Status() << "\n" << sErr;
      const std::vector<std::string> aWhy = WhyLines(sErr);
      ASSERT_EQ(aWhy.size(), 1u) << sErr;
      EXPECT_NE(aWhy[0].find(o.psText), std::string::npos) << aWhy[0];
      EXPECT_NE(aWhy[0].find(std::string("the server cannot start; ") + o.psAdvice), std::string::npos) << aWhy[0];
      EXPECT_EQ(aWhy[0].find("0x"), std::string::npos) << aWhy[0];
      EXPECT_EQ(sErr.find("ready for business"), std::string::npos) << sErr;
    }
    ASSERT_TRUE(fs::exists(sArm + ".hit"));
    EXPECT_NE(Files(oHome.Home()), aWhole) << "the fault came after the home was made";
    uint16_t nPort = 0;
    bool bListening = false;
    auto p = itest::StartOnFreePort(oHome, &nPort, &bListening, {}, kLines);
    ASSERT_TRUE(bListening) << p->Err();
    EXPECT_TRUE(p->Terminate());
    EXPECT_TRUE(p->ExitedWith(0)) << p->Err();
    EXPECT_EQ(p->Err().find("is missing from the home"), std::string::npos) << p->Err();
    EXPECT_EQ(Files(oHome.Home()), aWhole);
  }
}

// A new home whose DB_CONFIG gives a cache too small for the pages the
// start must hold: the start ends naming the setting to raise, and once it
// is raised the next start makes the rest of the home and serves.
TEST(FirstStartFaults, ACacheTooSmallIsNamedWithTheSettingToRaise) {
  itest::TempHome oHome(false);
  std::ofstream(oHome.Home() + "/DB_CONFIG") << "set_cachesize 0 32768 1\nrep_set_priority 100\n";
  {
    itest::ServerProcess o(oHome.Path(), {"-h", oHome.Home(), "-p", std::to_string(itest::FreePort()), "-X"}, kLines);
    ASSERT_TRUE(o.Wait(std::chrono::seconds(120)));
    EXPECT_TRUE(o.ExitedWith(1)) << o.Status() << "\n" << o.Err();
    EXPECT_NE(o.Err().find("Cannot allocate memory (BDB3017 unable to allocate space from the buffer cache): the "
                           "server cannot start; raise set_cachesize in the DB_CONFIG of the home and start it again"),
              std::string::npos)
        << o.Err();
  }
  std::ofstream(oHome.Home() + "/DB_CONFIG") << "set_cachesize 0 16777216 1\nrep_set_priority 100\n";
  uint16_t nPort = 0;
  bool bListening = false;
  auto p = itest::StartOnFreePort(oHome, &nPort, &bListening, {}, kLines);
  ASSERT_TRUE(bListening) << p->Err();
  EXPECT_TRUE(p->Terminate());
  EXPECT_TRUE(p->ExitedWith(0)) << p->Err();
}

// A first start on a file system that has room for the home's files but
// not for the reserve its writes keep: the built-in administrator cannot be
// stored, and the start ends with the one line that says to free room. With
// room given, the next start makes the rest of the home, and the
// administrator logs on with the password the operator gave.
TEST(FirstStartFaults, AnAdministratorNotStoredForRoomEndsTheStartWithItsAdvice) {
  itest::TempHome oHome(false);
  if (const std::string s = MountSmallDisk(oHome.Home(), "17m"); !s.empty())
    GTEST_SKIP() << "cannot mount a 17 MB tmpfs here: " << s;
  struct Unmount {
    std::string s;
    ~Unmount() { umount2(s.c_str(), MNT_DETACH); }
  } oUnmount{oHome.Home()};
  std::ofstream(oHome.Home() + "/DB_CONFIG") << "set_cachesize 0 8388608 1\nrep_set_priority 100\n";
  std::vector<std::string> aEnv = kLines;
  aEnv.push_back(std::string("KADUADMINPASSWORD=") + itest::kAdminPassword);
  {
    itest::ServerProcess o(oHome.Path(), {"-h", oHome.Home(), "-p", std::to_string(itest::FreePort()), "-X"}, aEnv);
    ASSERT_NO_FATAL_FAILURE(
        ExpectRefused(o, "The database KADU10.user: the built-in administrator: No space left on device",
                      "free room on the file system of the home and start it again"));
  }
  ASSERT_EQ(mount("tmpfs", oHome.Home().c_str(), "tmpfs", MS_REMOUNT, "size=64m"), 0) << std::strerror(errno);
  uint16_t nPort = 0;
  bool bListening = false;
  auto p = itest::StartOnFreePort(oHome, &nPort, &bListening, {}, aEnv);
  ASSERT_TRUE(bListening) << p->Err();
  {
    itest::Client c(nPort);
    EXPECT_EQ(c.Logon(itest::LogonRequest(KADUUSER_BRINDLECOT, itest::kAdminPassword)), 0);
  }
  EXPECT_TRUE(p->Terminate());
  EXPECT_TRUE(p->ExitedWith(0)) << p->Err();
}

// A port another program listens on is named with the refusal.
TEST(StartPort, APortTakenIsNamedWithTheRefusal) {
  itest::TempHome oHome;
  itest::Listener oTaken(true);
  ASSERT_TRUE(oTaken.Listening());
  const std::string sPort = std::to_string(oTaken.Port());
  itest::ServerProcess o(oHome.Path(), {"-h", oHome.Home(), "-p", sPort, "-X"}, {});
  ASSERT_TRUE(o.Wait(std::chrono::seconds(120)));
  EXPECT_TRUE(o.ExitedWith(1)) << o.Status() << "\n" << o.Err();
  EXPECT_NE(o.Err().find("Server failed to to bind to socket: Address already in use (port " + sPort + ")"),
            std::string::npos)
      << o.Err();
}

}  // namespace
