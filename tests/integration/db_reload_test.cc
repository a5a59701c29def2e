// KADU10 -L on a home that the built server made and filled: record numbers
// kept across a queue hole, the day-ordered indexes still usable, a failed
// reload (a load that fails, a disk that fills) rolled back whole with status
// 2, and no reload under a running server.
#include <endian.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "KADU10Core.h"
#include "db/KADU10DB.h"
#include "dbenv/small_disk.h"
#include "integration/server_process.h"
#include "integration/volume_seeder.h"
#include "inventory/site/KADU10Certificate.h"
#include "kadu10/KADUCertificate.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kMessageRow = 4;

struct Result {
  int nStatus = -1;
  std::string sOutput;
};

Result Shell(const std::string& sCommand) {
  Result o;
  FILE* pPipe = popen((sCommand + " 2>&1").c_str(), "r");
  if (pPipe == nullptr) return o;
  char sBuffer[4096];
  for (size_t n; (n = fread(sBuffer, 1, sizeof(sBuffer), pPipe)) > 0;) o.sOutput.append(sBuffer, n);
  const int n = pclose(pPipe);
  o.nStatus = WIFEXITED(n) ? WEXITSTATUS(n) : -1;
  return o;
}

// The reload in sDir; sPathPrefix goes before the search path.
Result Reload(const std::string& sDir, const std::string& sPath = "") {
  std::string s = "cd '" + sDir + "' && ";
  if (!sPath.empty()) s += "PATH='" + sPath + "' ";
  return Shell(s + KADU10_BINARY + " -L");
}

std::vector<std::string> RowFiles(const std::string& sHome) {
  std::vector<std::string> a;
  for (uint32_t nRow = 0; nRow < KADU10DB_ROWS; ++nRow) {
    char sName[128];
    if (KADU10DBGetName(nRow, sName, sizeof(sName)) && fs::exists(sHome + "/" + sName)) a.emplace_back(sName);
  }
  return a;
}

std::map<std::string, std::string> Dumps(const std::string& sHome) {
  std::map<std::string, std::string> m;
  for (const std::string& s : RowFiles(sHome)) m[s] = Shell("db5.3_dump -k '" + sHome + "/" + s + "'").sOutput;
  return m;
}

// The reload's own files left in the home.
std::vector<std::string> Leftovers(const std::string& sHome) {
  std::vector<std::string> a;
  for (const auto& o : fs::directory_iterator(sHome)) {
    const std::string s = o.path().filename().string();
    for (const char* psEnd : {".dump", ".save", ".rebuild"})
      if (s.size() > std::strlen(psEnd) && s.compare(s.size() - std::strlen(psEnd), std::string::npos, psEnd) == 0)
        a.push_back(s);
  }
  return a;
}

uint64_t FreeBytes(const std::string& sPath) {
  struct statvfs o {};
  return statvfs(sPath.c_str(), &o) == 0 ? static_cast<uint64_t>(o.f_bavail) * o.f_frsize : 0;
}

std::map<std::string, std::string> Bytes(const std::string& sHome) {
  std::map<std::string, std::string> m;
  for (const std::string& s : RowFiles(sHome)) m[s] = itest::ReadFile(sHome + "/" + s);
  return m;
}

KADUVOLSKey Key(const char* psCustomer, const char* psMedia, int i) {
  KADUVOLSKey o{};
  std::memcpy(o.customerID, psCustomer, strnlen(psCustomer, 4));
  std::memcpy(o.mediaID, psMedia, strnlen(psMedia, 4));
  std::snprintf(o.volumeID, sizeof(o.volumeID), "V%05d", i % 100000);
  return o;
}

const char* const kCustomers[] = {"CUST", "ACME", "ZED"};
const char* const kMedia[] = {"LTO", "DLT"};

// Volumes with sync and off-site days spread so that byte order and the
// rows' own order disagree; beyond 300, in transactions of 250.
void SeedVolumes(const std::string& sHome, int nVolumes = 300) {
  itest::VolumeSeeder o(sHome);
  ASSERT_TRUE(o.Open());
  DB_ENV* pEnv = o.volumes()->pVolume->get_env(o.volumes()->pVolume);
  DB_TXN* pTxn = nullptr;
  for (int i = 0; i < nVolumes; ++i) {
    if (nVolumes > 300 && i % 250 == 0) {
      if (pTxn != nullptr) {
        ASSERT_EQ(pTxn->commit(pTxn, 0), 0);
      }
      ASSERT_EQ(pEnv->txn_begin(pEnv, nullptr, &pTxn, 0), 0);
    }
    KADUVOLS r{};
    std::memcpy(r.location[0].co.repositoryID, i % 2 == 0 ? "VLT" : "LIB", 3);
    std::memcpy(r.location[1].co.repositoryID, "LIB", 3);
    std::memcpy(r.location[2].co.repositoryID, "LIB", 3);
    r.location[0].co.slot = r.location[1].co.slot = r.location[2].co.slot = static_cast<uint32_t>(i + 1);
    r.lastsync = static_cast<uint32_t>(86400u * (19000u + (i * 37u) % 400u));
    r.dates.lastextmove = static_cast<uint32_t>(86400u * (19000u + (i * 53u) % 400u));
    ASSERT_EQ(o.Put(Key(kCustomers[i % 3], kMedia[(i / 3) % 2], i), r, pTxn), 0);
  }
  if (pTxn != nullptr) {
    ASSERT_EQ(pTxn->commit(pTxn, 0), 0);
  }
}

// Days since the last sync and off-site move for every customer and type,
// and the UTC day they were counted on.
struct Days {
  int64_t nToday = 0;
  std::vector<uint32_t> a;
};

int64_t Today() { return static_cast<int64_t>(time(nullptr)) / 86400; }

Days DayFigures(const std::string& sHome) {
  Days o;
  itest::VolumeSeeder v(sHome);
  EXPECT_TRUE(v.Open());
  if (!v.Open()) return o;
  KADU10VOLUME_CONTROL* p = v.volumes();
  // Counted again when a day ends meanwhile.
  for (int nTry = 0; nTry < 2; ++nTry) {
    o.nToday = Today();
    o.a.clear();
    for (const char* psCustomer : kCustomers)
      for (const char* psMedia : kMedia) {
        o.a.push_back(p->getdayssincelastsync(p, psCustomer, psMedia));
        o.a.push_back(p->getdayssincelastoffsite(p, psCustomer, psMedia));
      }
    if (Today() == o.nToday) break;
  }
  return o;
}

// The figures are unchanged, but for the days that passed since they were
// counted before.
void ExpectDaysUnchanged(const std::string& sHome, const Days& oBefore) {
  const Days oNow = DayFigures(sHome);
  std::vector<uint32_t> aExpected = oBefore.a;
  for (uint32_t& n : aExpected)
    if (n != KADU10VOLUME_NODAYS) n += static_cast<uint32_t>(oNow.nToday - oBefore.nToday);
  EXPECT_EQ(oNow.a, aExpected);
}

// Three appends to the message queue, the middle one aborted: a hole at 2.
// Every row file the server did not make is made here.
void MakeQueueHoleAndEveryFile(const std::string& sHome) {
  KADU10CORE_CONTROL oCore;
  std::memset(&oCore, 0, sizeof(oCore));
  oCore.psHome = strdup(sHome.c_str());
  oCore.nFlags = KADU10CORE_FLAG_NOREPLICATION;
  ASSERT_EQ(KADU10DBControl_Init(&oCore.oDB, &oCore), 1);
  DB* pDB = KADU10DBControl_Open(&oCore.oDB, nullptr, kMessageRow);
  ASSERT_NE(pDB, nullptr);
  DB_ENV* pEnv = oCore.oDB.pEnv;
  for (int i = 0; i < 3; ++i) {
    DB_TXN* pTxn = nullptr;
    ASSERT_EQ(pEnv->txn_begin(pEnv, nullptr, &pTxn, 0), 0);
    db_recno_t nRecord = 0;
    DBT oKey = {};
    oKey.data = &nRecord;
    oKey.ulen = sizeof(nRecord);
    oKey.flags = DB_DBT_USERMEM;
    std::string sData(5428, static_cast<char>('a' + i));
    DBT oData = {};
    oData.data = sData.data();
    oData.size = static_cast<uint32_t>(sData.size());
    ASSERT_EQ(pDB->put(pDB, pTxn, &oKey, &oData, DB_APPEND), 0);
    if (i == 1)
      pTxn->abort(pTxn);
    else
      ASSERT_EQ(pTxn->commit(pTxn, 0), 0);
  }
  KADU10DBClose(pDB);
  for (uint32_t nRow = 0; nRow < KADU10DB_ROWS; ++nRow) {
    char sName[128];
    if (!KADU10DBGetName(nRow, sName, sizeof(sName)) || fs::exists(sHome + "/" + sName)) continue;
    DB* pRow = KADU10DBControl_Open(&oCore.oDB, nullptr, nRow);
    EXPECT_NE(pRow, nullptr) << sName;
    if (pRow != nullptr) KADU10DBClose(pRow);
  }
  KADU10DBControl_Term(&oCore.oDB);
  free(oCore.psHome);
}

// The server's database area on a stopped home, for a test's own writes.
class HomeAreas {
 public:
  explicit HomeAreas(const std::string& sHome) {
    std::memset(&o_, 0, sizeof(o_));
    o_.psHome = strdup(sHome.c_str());
    o_.nFlags = KADU10CORE_FLAG_NOREPLICATION;
    bOpen_ = KADU10DBControl_Init(&o_.oDB, &o_) == 1 && KADU10CertificateControl_Init(&o_.oCertificate, &o_.oDB) == 1 &&
             o_.oCertificate.pCertificate != nullptr;
  }
  ~HomeAreas() {
    if (o_.oCertificate.term != nullptr) o_.oCertificate.term(&o_.oCertificate);
    if (o_.oDB.pEnv != nullptr) KADU10DBControl_Term(&o_.oDB);
    free(o_.psHome);
  }
  HomeAreas(const HomeAreas&) = delete;
  HomeAreas& operator=(const HomeAreas&) = delete;
  bool Open() const { return bOpen_; }
  DB* Certificates() { return o_.oCertificate.pCertificate; }
  DB_ENV* Env() { return o_.oDB.pEnv; }

 private:
  KADU10CORE_CONTROL o_;
  bool bOpen_ = false;
};

// Ten certificates whose creation times order them otherwise than their
// bytes do (the times are little-endian), each with items of its own.
std::vector<KADUCERTIFICATE> Certificates() {
  std::vector<KADUCERTIFICATE> a;
  for (uint32_t i = 0; i < 10; ++i) {
    KADUCERTIFICATE o{};
    std::memcpy(o.customerID, "ACME", 4);
    std::memcpy(o.mediaID, "LTO", 3);
    std::memcpy(o.repositoryID, "VLT1", 4);
    o.seconds = htole32(1700000000u + 255u * (10 - i) + i * 7919u);
    o.count = htole32(i + 1);
    a.push_back(o);
  }
  return a;
}

std::string Items(const KADUCERTIFICATE& o) {
  return std::string(12 * le32toh(o.count), static_cast<char>('a' + le32toh(o.count)));
}

void StoreCertificates(const std::string& sHome) {
  HomeAreas o(sHome);
  ASSERT_TRUE(o.Open());
  DB* pDB = o.Certificates();
  DB_TXN* pTxn = nullptr;
  ASSERT_EQ(o.Env()->txn_begin(o.Env(), nullptr, &pTxn, 0), 0);
  for (KADUCERTIFICATE c : Certificates()) {
    std::string sItems = Items(c);
    DBT oKey{}, oData{};
    oKey.data = &c;
    oKey.size = sizeof(c);
    oData.data = sItems.data();
    oData.size = static_cast<uint32_t>(sItems.size());
    ASSERT_EQ(pDB->put(pDB, pTxn, &oKey, &oData, 0), 0);
  }
  ASSERT_EQ(pTxn->commit(pTxn, 0), 0);
}

// Each certificate found by its key, with its items, in the server's order.
void ExpectCertificatesReadable(const std::string& sHome) {
  HomeAreas o(sHome);
  ASSERT_TRUE(o.Open());
  DB* pDB = o.Certificates();
  for (KADUCERTIFICATE c : Certificates()) {
    SCOPED_TRACE(le32toh(c.count));
    DBT oKey{}, oData{};
    oKey.data = &c;
    oKey.size = oKey.ulen = sizeof(c);
    oKey.flags = DB_DBT_USERMEM;
    oData.flags = DB_DBT_MALLOC;
    ASSERT_EQ(pDB->get(pDB, nullptr, &oKey, &oData, 0), 0) << itest::ReadFile(sHome + "/$DB_Err.txt");
    EXPECT_EQ(std::string(static_cast<char*>(oData.data), oData.size), Items(c));
    free(oData.data);
  }
}

// A home the server made, then filled with volumes and a queue hole.
void MakeHome(const itest::TempHome& oHome) {
  uint16_t nPort = 0;
  bool bListening = false;
  auto p = itest::StartOnFreePort(oHome, &nPort, &bListening);
  ASSERT_TRUE(bListening) << p->Err();
  ASSERT_TRUE(p->Terminate());
  ASSERT_TRUE(p->ExitedWith(0)) << p->Err();
  SeedVolumes(oHome.Home());
  MakeQueueHoleAndEveryFile(oHome.Home());
}

TEST(DBReload, AServersHomeReloadsWithItsRecordNumbersAndKeyOrders) {
  itest::TempHome oHome;
  ASSERT_NO_FATAL_FAILURE(MakeHome(oHome));
  const std::string sHome = oHome.Home();
  const Result oHole = Shell("db5.3_dump -k -p '" + sHome + "/KADU10.message'");
  ASSERT_NE(oHole.sOutput.find("\n 3\n"), std::string::npos) << oHole.sOutput;
  ASSERT_EQ(oHole.sOutput.find("\n 2\n"), std::string::npos) << "the aborted append leaves a hole";
  const auto mBefore = Dumps(sHome);
  const auto aDaysBefore = DayFigures(sHome);
  ASSERT_EQ(aDaysBefore.a.size(), 12u);

  const Result o = Reload(sHome);
  ASSERT_EQ(o.nStatus, 0) << o.sOutput;
  EXPECT_NE(o.sOutput.find("Reloading Database files\nTesting for existance of db_dump\n"), std::string::npos);
  EXPECT_NE(o.sOutput.find("Reload Report"), std::string::npos);
  for (const auto& [sName, sDump] : mBefore) {
    SCOPED_TRACE(sName);
    EXPECT_EQ(Shell("db5.3_dump -k '" + sHome + "/" + sName + "'").sOutput, sDump);
    EXPECT_TRUE(fs::exists(sHome + "/" + sName + ".dump"));
    EXPECT_TRUE(fs::exists(sHome + "/" + sName + ".save"));
    const bool bOwnOrder = sName == "KADU10.volume-offsitetime" || sName == "KADU10.volume-synctime";
    const Result oVerify = Shell("cd '" + sHome + "' && db5.3_verify" + (bOwnOrder ? " -o " : " ") + sName);
    EXPECT_EQ(oVerify.nStatus, 0) << oVerify.sOutput;
    // One report line per row: the file, then three results of 0.
    const size_t nLine = o.sOutput.find("\n" + sName + " ");
    ASSERT_NE(nLine, std::string::npos) << o.sOutput;
    const std::string sLine = o.sOutput.substr(nLine + 1, o.sOutput.find('\n', nLine + 1) - nLine - 1);
    char sFile[128];
    int nDump = -1, nRename = -1, nLoad = -1;
    ASSERT_EQ(std::sscanf(sLine.c_str(), "%127s %d %d %d", sFile, &nDump, &nRename, &nLoad), 4) << sLine;
    EXPECT_EQ(nDump + nRename + nLoad, 0) << sLine;
  }
  ExpectDaysUnchanged(sHome, aDaysBefore);

  uint16_t nPort = 0;
  bool bListening = false;
  auto p = itest::StartOnFreePort(oHome, &nPort, &bListening);
  ASSERT_TRUE(bListening) << p->Err();
  ASSERT_TRUE(p->Terminate());
  EXPECT_TRUE(p->ExitedWith(0)) << p->Err();
  ExpectDaysUnchanged(sHome, aDaysBefore);
  EXPECT_EQ(Shell("db5.3_dump -k '" + sHome + "/KADU10.message'").sOutput, mBefore.at("KADU10.message"));
}

TEST(DBReload, CertificatesComeBackInTheirOwnOrder) {
  itest::TempHome oHome;
  ASSERT_NO_FATAL_FAILURE(MakeHome(oHome));
  const std::string sHome = oHome.Home();
  ASSERT_NO_FATAL_FAILURE(StoreCertificates(sHome));
  ASSERT_NO_FATAL_FAILURE(ExpectCertificatesReadable(sHome));

  const Result o = Reload(sHome);
  ASSERT_EQ(o.nStatus, 0) << o.sOutput;
  EXPECT_EQ(o.sOutput.find("byte order"), std::string::npos) << o.sOutput;
  ExpectCertificatesReadable(sHome);
  const Result oVerify = Shell("cd '" + sHome + "' && db5.3_verify -o KADU10.certificate");
  EXPECT_EQ(oVerify.nStatus, 0) << oVerify.sOutput;
}

// -h names the home wherever it stands; the current folder is left alone.
TEST(DBReload, TheHomeGivenWithHIsReloadedFromElsewhere) {
  itest::TempHome oHome;
  ASSERT_NO_FATAL_FAILURE(MakeHome(oHome));
  const std::string sHome = oHome.Home();
  itest::TempDir oElsewhere;
  for (const char* psOrder : {"-L -h", "-h"}) {
    SCOPED_TRACE(psOrder);
    const std::string sArgs = std::string(psOrder) == "-h" ? " -h '" + sHome + "' -L" : " -L -h '" + sHome + "'";
    const Result o = Shell("cd '" + oElsewhere.Path() + "' && " + KADU10_BINARY + sArgs);
    EXPECT_EQ(o.nStatus, 0) << o.sOutput;
    EXPECT_TRUE(fs::exists(sHome + "/KADU10.user.dump"));
    EXPECT_TRUE(fs::is_empty(oElsewhere.Path())) << "nothing is written where the reload was started";
  }
  const Result o = Shell("cd '" + oElsewhere.Path() + "' && " + KADU10_BINARY + " -L -h '" + sHome + "/none'");
  EXPECT_NE(o.nStatus, 0) << o.sOutput;
  EXPECT_NE(o.sOutput.find(sHome + "/none"), std::string::npos) << o.sOutput;
  EXPECT_TRUE(fs::is_empty(oElsewhere.Path()));
}

TEST(DBReload, WithoutDbDumpTwoLinesAndStatusOne) {
  itest::TempDir oDir;
  fs::create_directory(oDir.Path() + "/bin");
  const Result o = Reload(oDir.Path(), oDir.Path() + "/bin");
  EXPECT_EQ(o.nStatus, 1) << o.sOutput;
  EXPECT_EQ(o.sOutput.rfind("Reloading Database files\nTesting for existance of db_dump\n", 0), 0u) << o.sOutput;
  EXPECT_EQ(o.sOutput.find("Reload Report"), std::string::npos) << o.sOutput;
}

TEST(DBReload, AnEmptyDirectoryFailsEveryRowWithStatusTwo) {
  itest::TempDir oDir;
  const Result o = Reload(oDir.Path());
  EXPECT_EQ(o.nStatus, 2) << o.sOutput;
  for (uint32_t nRow = 0; nRow < KADU10DB_ROWS; ++nRow) {
    char sName[128];
    if (!KADU10DBGetName(nRow, sName, sizeof(sName))) continue;
    EXPECT_NE(o.sOutput.find(std::string("\n") + sName + " "), std::string::npos) << sName;
  }
  EXPECT_FALSE(fs::exists(oDir.Path() + "/KADU10.user"));
}

TEST(DBReload, AFailedLoadPutsTheOriginalBack) {
  itest::TempHome oHome;
  ASSERT_NO_FATAL_FAILURE(MakeHome(oHome));
  const std::string sHome = oHome.Home();
  // A db_load that leaves a half-written user file and fails.
  const std::string sBin = oHome.Path() + "/bin";
  fs::create_directory(sBin);
  std::ofstream(sBin + "/db_load") << "#!/bin/sh\n"
                                      "case \"$*\" in *KADU10.user) echo half > KADU10.user; exit 3;; esac\n"
                                      "exec /usr/bin/db_load \"$@\"\n";
  fs::permissions(sBin + "/db_load", fs::perms::owner_all);
  const auto mBytes = Bytes(sHome);
  const auto mBefore = Dumps(sHome);

  const Result o = Reload(sHome, sBin + ":" + std::getenv("PATH"));
  EXPECT_EQ(o.nStatus, 2) << o.sOutput;
  EXPECT_EQ(itest::ReadFile(sHome + "/KADU10.user"), mBytes.at("KADU10.user"));
  EXPECT_NE(o.sOutput.find("\nKADU10.user "), std::string::npos) << o.sOutput;
  EXPECT_NE(o.sOutput.find("The reload failed: every database file is as it was before it\n"), std::string::npos)
      << o.sOutput;
  // The rows that did reload went back too: the home is as the reload found
  // it (recovery, before any dump, may have rewritten pages, not records).
  EXPECT_EQ(Leftovers(sHome), std::vector<std::string>{});
  EXPECT_TRUE(Dumps(sHome) == mBefore);
}

// A reload on a disk with room for a start but not for the dumps and loads
// of a home of some thousand volumes: it fails, leaves no dump, no saved
// file and every database file as it found them, and the server then
// starts on that disk as it did before.
TEST(DBReload, AReloadThatRunsOutOfRoomLeavesTheDiskAsItFoundIt) {
  itest::TempHome oHome(false);
  if (const std::string s = MountSmallDisk(oHome.Home(), "96m"); !s.empty())
    GTEST_SKIP() << "cannot mount a 96 MB tmpfs here: " << s;
  struct Unmount {
    std::string s;
    ~Unmount() { umount2(s.c_str(), MNT_DETACH); }
  } oUnmount{oHome.Home()};
  const std::string sHome = oHome.Home();
  std::ofstream(sHome + "/DB_CONFIG") << "set_cachesize 0 8388608 1\nrep_set_priority 100\n";
  ASSERT_NO_FATAL_FAILURE(MakeHome(oHome));
  ASSERT_NO_FATAL_FAILURE(SeedVolumes(sHome, 12000));
  // Room for a start (its regions are there; one log file more), little for
  // a reload, whose volume file alone dumps to some 8 MB.
  const std::string sFiller = sHome + "/filler";
  {
    const int nFD = open(sFiller.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(nFD, 0);
    const uint64_t nFree = FreeBytes(sHome), nLeave = 12ull << 20;
    ASSERT_GT(nFree, nLeave);
    EXPECT_EQ(posix_fallocate(nFD, 0, static_cast<off_t>(nFree - nLeave)), 0);
    close(nFD);
  }
  auto StartsAndStops = [&] {
    uint16_t nPort = 0;
    bool bListening = false;
    auto p = itest::StartOnFreePort(oHome, &nPort, &bListening);
    EXPECT_TRUE(bListening) << p->Err();
    EXPECT_TRUE(p->Terminate());
    EXPECT_TRUE(p->ExitedWith(0)) << p->Err();
  };
  ASSERT_NO_FATAL_FAILURE(StartsAndStops());
  const auto mBefore = Dumps(sHome);
  const uint64_t nFreeBefore = FreeBytes(sHome);

  const Result o = Reload(sHome);
  EXPECT_EQ(o.nStatus, 2) << o.sOutput;
  EXPECT_NE(o.sOutput.find("The reload failed: every database file is as it was before it\n"), std::string::npos)
      << o.sOutput;
  EXPECT_EQ(Leftovers(sHome), std::vector<std::string>{});
  EXPECT_TRUE(Dumps(sHome) == mBefore);
  // Recovery before the dumps may write a little log.
  EXPECT_GE(FreeBytes(sHome) + (1u << 20), nFreeBefore);
  StartsAndStops();
}

TEST(DBReload, RefusedWhileAServerRunsOnTheFiles) {
  itest::TempHome oHome;
  ASSERT_NO_FATAL_FAILURE(MakeHome(oHome));
  const std::string sHome = oHome.Home();
  uint16_t nPort = 0;
  bool bListening = false;
  auto p = itest::StartOnFreePort(oHome, &nPort, &bListening);
  ASSERT_TRUE(bListening) << p->Err();
  ASSERT_TRUE(p->WaitQuiet());
  const auto mBytes = Bytes(sHome);

  const Result o = Reload(sHome);
  EXPECT_NE(o.nStatus, 0);
  EXPECT_NE(o.sOutput.find("A server is running on the database files in " + sHome), std::string::npos) << o.sOutput;
  EXPECT_EQ(Bytes(sHome), mBytes);
  EXPECT_TRUE(fs::directory_iterator(sHome) != fs::directory_iterator());
  for (const auto& e : fs::directory_iterator(sHome))
    EXPECT_EQ(e.path().string().find(".save"), std::string::npos) << e.path();

  ASSERT_TRUE(p->Terminate());
  const auto aDaysBefore = DayFigures(sHome);
  const Result oAfter = Reload(sHome);
  EXPECT_EQ(oAfter.nStatus, 0) << oAfter.sOutput;
  auto q = itest::StartOnFreePort(oHome, &nPort, &bListening);
  ASSERT_TRUE(bListening) << q->Err();
  ASSERT_TRUE(q->Terminate());
  ExpectDaysUnchanged(sHome, aDaysBefore);
}

// A writer killed with SIGKILL after its commits reached only the log: the
// lock goes with it, and the reload recovers the files before it dumps them.
TEST(DBReload, AKilledWritersCommittedWorkSurvivesTheReload) {
  itest::TempHome oHome;
  ASSERT_NO_FATAL_FAILURE(MakeHome(oHome));
  const std::string sHome = oHome.Home();
  int aPipe[2];
  ASSERT_EQ(pipe(aPipe), 0);
  const pid_t nChild = fork();
  if (nChild == 0) {
    close(aPipe[0]);
    itest::VolumeSeeder o(sHome);
    int nPut = 0;
    for (int i = 0; o.Open() && i < 200; ++i)
      if (o.Put(Key("KILL", "LTO", i), KADUVOLS{}) == 0) ++nPut;
    const char c = nPut == 200 ? 'y' : 'n';
    if (write(aPipe[1], &c, 1) != 1) _exit(1);
    pause();
    _exit(0);
  }
  close(aPipe[1]);
  char c = 0;
  const ssize_t nRead = read(aPipe[0], &c, 1);
  close(aPipe[0]);
  kill(nChild, SIGKILL);
  int nStatus = 0;
  waitpid(nChild, &nStatus, 0);
  ASSERT_EQ(nRead, 1);
  ASSERT_EQ(c, 'y');

  const Result o = Reload(sHome);
  EXPECT_EQ(o.nStatus, 0) << o.sOutput;
  EXPECT_NE(o.sOutput.find("Recovering the database environment"), std::string::npos) << o.sOutput;
  uint16_t nPort = 0;
  bool bListening = false;
  auto p = itest::StartOnFreePort(oHome, &nPort, &bListening);
  ASSERT_TRUE(bListening) << p->Err();
  ASSERT_TRUE(p->Terminate());
  itest::VolumeSeeder oAfter(sHome);
  ASSERT_TRUE(oAfter.Open());
  KADU10VOLUME_CONTROL* v = oAfter.volumes();
  EXPECT_EQ(v->countmedia(v, "KILL", "LTO", nullptr), 200u);
}

}  // namespace
