// The server's database environment on real homes: the cache and mutexes a
// DB_CONFIG leaves unset, a replica whose environment panics while it waits
// for its master, a file system too small to start on, one that fills up
// under writes, a start on it once full, at a home path with a space too,
// and a repository's offsite rewrite that meets the reserve.
#include <db.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "db/KADU10DBCommit.h"
#include "db/KADU10DBTxnRules.h"
#include "dbenv/large_file.h"
#include "dbenv/small_disk.h"
#include "integration/logon_support.h"
#include "integration/server_process.h"
#include "integration/volume_seeder.h"
#include "integration/volume_support.h"
#include "kadu10/KADU10Codes.h"
#include "kadu10/KADUDRStrategy.h"
#include "kadu10/KADUFile.h"
#include "kadu10/KADURepository.h"

namespace {

using itest::ReplyPtr;
using vtest::RC;
using vtest::Vol;

constexpr char kCacheLine[] = "DB_CONFIG names no cache size: using 64 MB";
constexpr char kMutexLine[] = "DB_CONFIG sizes no mutexes";

// The output of a shell command.
std::string Run(const std::string& sCommand) {
  std::string s;
  if (FILE* p = popen(sCommand.c_str(), "r"); p != nullptr) {
    char a[4096];
    for (size_t n; (n = fread(a, 1, sizeof(a), p)) > 0;) s.append(a, n);
    pclose(p);
  }
  return s;
}

// "Total cache size" as db5.3_stat reports it for the home, e.g. "80MB 8KB".
std::string CacheSize(const std::string& sHome) {
  std::istringstream o(Run("db5.3_stat -m -h '" + sHome + "' 2>&1"));
  for (std::string s; std::getline(o, s);)
    if (s.find("Total cache size") != std::string::npos) return s.substr(0, s.find('\t'));
  return "";
}

// Blocks of a file against its length: a region file with holes has fewer.
bool FullyAllocated(const std::string& sPath) {
  struct stat o {};
  return stat(sPath.c_str(), &o) == 0 && static_cast<off_t>(o.st_blocks) * 512 >= o.st_size;
}

struct SizingCase {
  const char* psName;
  const char* psConfig;
  bool bCacheLine;
  bool bMutexLine;
  const char* psCache;
};

TEST(DatabaseEnvironment, DbConfigSizesWinAndWhatItLeavesUnsetIsSized) {
  const SizingCase aCases[] = {
      {"no sizes", "rep_set_priority 100\n", true, true, "80MB 8KB"},
      {"cache named", "set_cachesize 0 16777216 1\nrep_set_priority 100\n", false, true, "20MB 8KB"},
      {"both named", "set_cachesize 0 16777216 1\nmutex_set_max 60000\nrep_set_priority 100\n", false, false,
       "20MB 8KB"},
  };
  for (const SizingCase& c : aCases) {
    SCOPED_TRACE(c.psName);
    itest::TempHome oHome(false);
    std::ofstream(oHome.Home() + "/DB_CONFIG") << c.psConfig;
    uint16_t nPort = 0;
    bool bListening = false;
    auto p = itest::StartOnFreePort(oHome, &nPort, &bListening, {}, itest::kNoRequestLines);
    ASSERT_TRUE(bListening) << p->Err();
    EXPECT_EQ(p->Err().find(kCacheLine) != std::string::npos, c.bCacheLine) << p->Err();
    EXPECT_EQ(p->Err().find(kMutexLine) != std::string::npos, c.bMutexLine) << p->Err();
    EXPECT_EQ(CacheSize(oHome.Home()), c.psCache);
    for (const auto& o : std::filesystem::directory_iterator(oHome.Home()))
      if (o.path().filename().string().rfind("__db.", 0) == 0) {
        EXPECT_TRUE(FullyAllocated(o.path())) << o.path();
      }
    EXPECT_TRUE(p->Terminate());
    EXPECT_TRUE(p->ExitedWith(0));
  }
}

std::string SiteConfig(uint16_t nLocal, uint16_t nPeer, int nPriority, const char* psMore = "") {
  return "set_cachesize 0 16777216 1\nrep_set_timeout DB_REP_CHECKPOINT_DELAY 0\nrepmgr_site 127.0.0.1 " +
         std::to_string(nLocal) + " db_local_site on\nrepmgr_site 127.0.0.1 " + std::to_string(nPeer) +
         " db_bootstrap_helper on\nrep_set_priority " + std::to_string(nPriority) + "\n" + psMore;
}

// A read-only site waits for its first synchronisation (here held back by
// the delayed-client setting); a panic of its environment ends the start
// with the reason instead of a wait for ever, also while the stop thread's
// reads of the signal the panic sent are slowed, as on a loaded machine.
TEST(DatabaseEnvironment, ReplicaWaitingForItsFirstSyncStopsOnAPanic) {
  itest::TempHome oMaster(false), oHome(false);
  const uint16_t nMasterSite = itest::FreePort(), nSite = itest::FreePort();
  std::ofstream(oMaster.Home() + "/DB_CONFIG") << SiteConfig(nMasterSite, nSite, 50);
  std::ofstream(oHome.Home() + "/DB_CONFIG")
      << SiteConfig(nSite, nMasterSite, 0, "rep_set_config db_rep_conf_delayclient on\n");
  const uint16_t nMasterPort = itest::FreePort();
  itest::ServerProcess oSource(oMaster.Path(), {"-h", oMaster.Home(), "-p", std::to_string(nMasterPort)},
                               itest::kNoRequestLines);
  ASSERT_TRUE(oSource.WaitListening(nMasterPort)) << oSource.Err();
  itest::ServerProcess o(oHome.Path(), {"-h", oHome.Home(), "-p", std::to_string(itest::FreePort())},
                         {"KADUSYSLOGSTDERR=1", "KADUSYSLOGUPTO=info", std::string("LD_PRELOAD=") + FSYNC_SHIM_LIBRARY,
                          "KADU_SHIM_SLOW_SIGNAL_READ_MS=300"});
  ASSERT_TRUE(itest::WaitFor([&] {
    return o.Ended() || itest::ReadFile(oHome.Home() + "/$DB_Err.txt").find("Pass(1)") != std::string::npos;
  })) << o.Err();
  ASSERT_FALSE(o.Ended()) << o.Err();

  DB_ENV* pEnv = nullptr;
  ASSERT_EQ(db_env_create(&pEnv, 0), 0);
  ASSERT_EQ(pEnv->open(pEnv, oHome.Home().c_str(), DB_THREAD, 0), 0);
  EXPECT_EQ(pEnv->set_flags(pEnv, DB_PANIC_ENVIRONMENT, 1), 0);
  pEnv->close(pEnv, 0);

  ASSERT_TRUE(o.Wait(std::chrono::milliseconds(20000))) << o.Err();
  EXPECT_TRUE(o.ExitedWith(1)) << o.Status();
  EXPECT_NE(o.Err().find("Replication Initialization failed: Berkeley DB panic"), std::string::npos) << o.Err();
  EXPECT_TRUE(oSource.Terminate());
}

// The figures of the line that refuses a start for want of space: MB needed
// and MB free, or -1 and -1 when there is no such line.
std::pair<int, int> SpaceFigures(const std::string& sErr, const std::string& sHome) {
  const std::string sHead = "Not enough space for the database environment in " + sHome + ": ";
  const size_t n = sErr.find(sHead);
  int nNeeded = -1, nFree = -1;
  if (n == std::string::npos ||
      std::sscanf(sErr.c_str() + n + sHead.size(), "%d MB needed, %d MB free", &nNeeded, &nFree) != 2)
    return {-1, -1};
  return {nNeeded, nFree};
}

// make run's DB_CONFIG on a file system far too small for its regions: the
// start is refused before the environment opens, and says so on standard
// error even while it holds its syslog lines back.
TEST(DatabaseEnvironment, AStartOnADiskTooSmallForTheRegionsSaysWhatTheyNeed) {
  unsetenv("KADUSYSLOGSTDERR");
  itest::TempHome oHome(false);
  if (const std::string s = MountSmallDisk(oHome.Home(), "32m"); !s.empty())
    GTEST_SKIP() << "cannot mount a 32 MB tmpfs here: " << s;
  std::filesystem::copy_file(KADU_RUN_DB_CONFIG, oHome.Home() + "/DB_CONFIG");
  {
    itest::ServerProcess p(oHome.Path(), {"-h", oHome.Home(), "-p", std::to_string(itest::FreePort())}, {});
    EXPECT_TRUE(p.Wait(std::chrono::milliseconds(30000)));
    EXPECT_TRUE(p.ExitedWith(1)) << p.Status() << "\n" << p.Err();
    const auto [nNeeded, nFree] = SpaceFigures(p.Err(), oHome.Home());
    // A 256 MB cache with a mutex per 2 KB page and make run's lock table.
    EXPECT_GE(nNeeded, 370) << p.Err();
    EXPECT_LE(nNeeded, 400) << p.Err();
    EXPECT_GE(nFree, 30) << p.Err();
    EXPECT_LE(nFree, 32) << p.Err();
  }
  umount2(oHome.Home().c_str(), MNT_DETACH);
}

class FullDisk : public SmallDiskServer, public ::testing::WithParamInterface<const char*> {
 protected:
  FullDisk() : SmallDiskServer(GetParam()) {}
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Mount("64m"));
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(Start(itest::kNoRequestLines));
  }
  // Adds volumes until a write is refused, which goes to *pFailed; answers
  // the acknowledged ones.
  std::vector<uint32_t> AddUntilRefused(itest::Client& c, ReplyPtr* pFailed);
};

Vol Volume(uint32_t n) {
  char s[16];
  std::snprintf(s, sizeof(s), "F%06u", n);
  return Vol("CUST", "LTO", s).Rest("LIB");
}

std::vector<uint32_t> FullDisk::AddUntilRefused(itest::Client& c, ReplyPtr* pFailed) {
  EXPECT_EQ(AddCustomer(c, "CUST"), 0);
  EXPECT_EQ(AddMedia(c, "CUST", "LTO"), 0);
  EXPECT_EQ(AddRepository(c, "CUST", "LTO", "LIB", 100000), 0);
  Fill(KADU10DB_WRITE_RESERVE + (1u << 20));
  std::vector<uint32_t> aAcked;
  const auto tEnd = itest::Clock::now() + std::chrono::seconds(120);
  for (uint32_t n = 0; n < 50000 && itest::Clock::now() < tEnd; ++n) {
    const Vol v = Volume(n);
    ReplyPtr r = c.Send(KADU10_SRVREQ_ADDVOLUME, &v.x, sizeof(v.x));
    if (!r) {
      ADD_FAILURE() << "no reply: " << p_->Err().substr(p_->Err().size() > 2000 ? p_->Err().size() - 2000 : 0);
      break;
    }
    if (r->rc != 0) {
      *pFailed = std::move(r);
      break;
    }
    aAcked.push_back(n);
  }
  return aAcked;
}

// Writes stop at the reserve, before the disk is full: the write refused
// for space was never begun, so no session is shown it and none finds it
// after a restart, while reads, PING and logons go on; every write answered
// 0 survives a kill, and writes resume once space is back.
TEST_P(FullDisk, WritesStopAtTheReserveAndNoRefusedWriteIsEverShown) {
  auto c = Admin();
  ReplyPtr pFailed;
  std::vector<uint32_t> aAcked = AddUntilRefused(*c, &pFailed);
  ASSERT_TRUE(pFailed) << "the file system never filled";
  EXPECT_EQ(pFailed->rc, KADU10_SRVREP_DB_WRITE_FAILED);
  EXPECT_EQ(pFailed->feedback, ENOSPC);
  ASSERT_FALSE(aAcked.empty());
  const uint32_t nRefused = aAcked.back() + 1;
  EXPECT_TRUE(p_->WaitLog("Writes refused: "));

  // Reads, PING and a new logon go on; the refused volume is not there, and
  // writes stay refused while the space is short.
  EXPECT_EQ(RC(c->Send(KADU10_SRVREQ_PING, nullptr, 0)), 0);
  auto d = Admin();
  KADUVOLS r{};
  EXPECT_EQ(Get(*d, Volume(aAcked.back()).x.key, &r), 0);
  EXPECT_EQ(Get(*d, Volume(aAcked.front()).x.key, &r), 0);
  EXPECT_EQ(Get(*d, Volume(nRefused).x.key, &r), KADU10_SRVREP_UNKNOWN_VOLUMEID) << "a refused write was shown";
  const Vol vAgain = Volume(nRefused);
  ReplyPtr pAgain = d->Send(KADU10_SRVREQ_ADDVOLUME, &vAgain.x, sizeof(vAgain.x));
  ASSERT_TRUE(pAgain);
  EXPECT_EQ(pAgain->rc, KADU10_SRVREP_DB_WRITE_FAILED);
  EXPECT_EQ(pAgain->feedback, ENOSPC);

  // Space freed: writes work again without a restart, the refused volume
  // among them, since it was never stored.
  std::filesystem::remove(Filler());
  EXPECT_TRUE(itest::WaitFor([&] {
    const Vol v = Volume(nRefused);
    return RC(d->Send(KADU10_SRVREQ_ADDVOLUME, &v.x, sizeof(v.x))) == 0;
  }));
  aAcked.push_back(nRefused);
  EXPECT_TRUE(p_->WaitLog("Writes accepted again: "));

  // Nothing acknowledged was lost to a kill: recovery keeps it all.
  kill(p_->PID(), SIGKILL);
  ASSERT_TRUE(p_->Wait(std::chrono::milliseconds(10000)));
  p_.reset();
  c.reset();
  d.reset();
  ASSERT_NO_FATAL_FAILURE(Start(itest::kNoRequestLines));
  auto e = Admin();
  size_t nMissing = 0;
  for (uint32_t n : aAcked) nMissing += Get(*e, Volume(n).x.key, &r) == 0 ? 0 : 1;
  EXPECT_EQ(nMissing, 0u) << "of " << aAcked.size();
}

// Stopped on the disk its writes filled, the server is started again before
// any room is made: the start says that space is what it lacks, whatever
// Berkeley DB makes of it, and starts once there is room.
TEST_P(FullDisk, ARestartOnTheStillFullDiskSaysItIsSpace) {
  auto c = Admin();
  ReplyPtr pFailed;
  const std::vector<uint32_t> aAcked = AddUntilRefused(*c, &pFailed);
  ASSERT_TRUE(pFailed) << "the file system never filled";
  ASSERT_FALSE(aAcked.empty());
  c.reset();
  ASSERT_TRUE(p_->Terminate());
  p_.reset();

  itest::ServerProcess o(oHome_.Path(), {"-h", oHome_.Home(), "-p", std::to_string(itest::FreePort()), "-X"},
                         itest::kNoRequestLines);
  ASSERT_TRUE(o.Wait(std::chrono::milliseconds(60000)));
  EXPECT_TRUE(o.ExitedWith(1)) << o.Status() << "\n" << o.Err();
  const auto [nNeeded, nFree] = SpaceFigures(o.Err(), oHome_.Home());
  ASSERT_GE(nFree, 0) << o.Err();
  ASSERT_GT(nNeeded, nFree) << o.Err();
  // The room it names is enough.
  std::filesystem::remove(Filler());
  ASSERT_NO_FATAL_FAILURE(Fill(static_cast<unsigned long long>(nNeeded) << 20));
  ASSERT_NO_FATAL_FAILURE(Start(itest::kNoRequestLines));
  auto d = Admin();
  KADUVOLS r{};
  EXPECT_EQ(Get(*d, Volume(aAcked.back()).x.key, &r), 0);
}

INSTANTIATE_TEST_SUITE_P(HomePath, FullDisk, ::testing::Values("db", "db home"),
                         [](const ::testing::TestParamInfo<const char*>& o) {
                           return std::string(o.param).find(' ') == std::string::npos ? "Plain" : "WithASpace";
                         });

// The disk fills while the server runs and it stops cleanly, as an operator
// who saw writes refused stops it; its log still has room for the records
// a start's recovery writes. Started on that full disk, the server serves
// reads as it did while it ran: logons, gets and lists answer, and a write
// is refused with its code and ENOSPC; nothing of the start needs a write
// that the disk's reserve would refuse.
class FilledAfterStop : public SmallDiskServer, public ::testing::WithParamInterface<const char*> {
 protected:
  FilledAfterStop() : SmallDiskServer(GetParam()) {}
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Mount("64m"));
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(Start(itest::kNoRequestLines));
  }
  static void ExpectRefused(itest::Client& c, uint32_t n) {
    const Vol v = Volume(n);
    ReplyPtr r = c.Send(KADU10_SRVREQ_ADDVOLUME, &v.x, sizeof(v.x));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->rc, KADU10_SRVREP_DB_WRITE_FAILED);
    EXPECT_EQ(r->feedback, ENOSPC);
  }
};

TEST_P(FilledAfterStop, AStartOnTheFullDiskServesReadsAndRefusesWrites) {
  constexpr uint32_t kVolumes = 20;
  {
    auto c = Admin();
    ASSERT_EQ(AddCustomer(*c, "CUST"), 0);
    ASSERT_EQ(AddMedia(*c, "CUST", "LTO"), 0);
    ASSERT_EQ(AddRepository(*c, "CUST", "LTO", "LIB", 1000), 0);
    for (uint32_t n = 0; n < kVolumes; ++n) {
      const Vol v = Volume(n);
      ASSERT_EQ(RC(c->Send(KADU10_SRVREQ_ADDVOLUME, &v.x, sizeof(v.x))), 0) << n;
    }
    ASSERT_NO_FATAL_FAILURE(Fill(KADU10DB_WRITE_RESERVE / 4));
    ASSERT_NO_FATAL_FAILURE(ExpectRefused(*c, kVolumes));
  }
  ASSERT_TRUE(p_->Terminate());
  EXPECT_TRUE(p_->ExitedWith(0)) << p_->Err();
  p_.reset();

  ASSERT_NO_FATAL_FAILURE(Start(itest::kNoRequestLines));
  auto d = Admin();
  KADUVOLS r{};
  for (uint32_t n = 0; n < kVolumes; ++n) EXPECT_EQ(Get(*d, Volume(n).x.key, &r), 0) << n;
  const char aList[8] = {'C', 'U', 'S', 'T', 'L', 'T', 'O', '\0'};
  ReplyPtr pList = d->Send(KADU10_SRVREQ_LISTVOLUME, aList, sizeof(aList), 0, 0x4);
  ASSERT_TRUE(pList);
  EXPECT_EQ(pList->rc, 0);
  EXPECT_EQ(pList->itemcount, kVolumes);
  ASSERT_NO_FATAL_FAILURE(ExpectRefused(*d, kVolumes));
  EXPECT_EQ(Get(*d, Volume(kVolumes).x.key, &r), KADU10_SRVREP_UNKNOWN_VOLUMEID);
  const std::string sErr = p_->Err();
  EXPECT_NE(sErr.find("Writes refused: "), std::string::npos) << sErr;
  // The administrator's record already says what the start asserts.
  EXPECT_EQ(sErr.find("Unable to update Brindlecot User"), std::string::npos) << sErr;
  EXPECT_EQ(sErr.find("Rebuil"), std::string::npos) << sErr;
  d.reset();
  ASSERT_TRUE(p_->Terminate());
  EXPECT_TRUE(p_->ExitedWith(0)) << p_->Err();
  p_.reset();
}

INSTANTIATE_TEST_SUITE_P(HomePath, FilledAfterStop, ::testing::Values("db", "db home"),
                         [](const ::testing::TestParamInfo<const char*>& o) {
                           return std::string(o.param).find(' ') == std::string::npos ? "Plain" : "WithASpace";
                         });

// Confirmed volumes of one repository, seeded while the server is stopped;
// its stop wrote every page, so the offsite rewrite takes space only for
// its log: small log files here, so that the rewrite crosses a few.
class OffsiteRewrite : public SmallDiskServer {
 protected:
  static constexpr uint32_t kVolumes = 2500;
  static constexpr uint32_t kLogFile = 128u << 10;
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Mount("32m", "set_lg_max " + std::to_string(kLogFile) + "\n"));
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(Start(itest::kNoRequestLines));
    {
      auto c = Admin();
      ASSERT_EQ(AddCustomer(*c, "CUST"), 0);
      ASSERT_EQ(AddMedia(*c, "CUST", "LTO"), 0);
      ASSERT_EQ(AddRepository(*c, "CUST", "LTO", "VLT", kVolumes), 0);
    }
    ASSERT_TRUE(p_->Terminate());
    p_.reset();
    {
      itest::VolumeSeeder v(oHome_.Home());
      ASSERT_TRUE(v.Open());
      for (uint32_t n = 1; n <= kVolumes; ++n) {
        const Vol o = Serial(n).Rest("VLT", n);
        ASSERT_EQ(v.Put(o.x.key, o.x.data), 0) << n;
      }
    }
    ASSERT_NO_FATAL_FAILURE(Start(itest::kNoRequestLines));
  }
  static Vol Serial(uint32_t n) {
    char s[16];
    std::snprintf(s, sizeof(s), "O%05u", n);
    return Vol("CUST", "LTO", s);
  }
  static KADUREPOSITORYEx Read(itest::Client& c) {
    KADUREPOSITORYEx o{};
    std::memcpy(o.key.customerID, "CUST", 4);
    std::memcpy(o.key.mediaID, "LTO", 3);
    std::memcpy(o.key.repositoryID, "VLT", 3);
    ReplyPtr r = c.Send(KADU10_SRVREQ_GETREPOSITORY, &o.key, sizeof(o.key));
    EXPECT_EQ(RC(r), 0);
    if (RC(r) == 0 && r->var.length >= sizeof(o.rec)) std::memcpy(&o.rec, r->var.address, sizeof(o.rec));
    return o;
  }
  static uint32_t CountOffsite(itest::Client& c) {
    uint32_t nOffsite = 0;
    for (uint32_t n = 1; n <= kVolumes; ++n) {
      KADUVOLS r{};
      if (Get(c, Serial(n).x.key, &r) == 0 && (vtest::FlagsOf(r) & KADUVOLFLAGS_ISOFFSITE) != 0) ++nOffsite;
    }
    return nOffsite;
  }
};

// Set offsite with room for only part of the rewrite: it stops before free
// space falls below the reserve, answers the failure and logs how far it
// came, while other writes go on; once there is room, the record sent back
// as read finishes it.
TEST_F(OffsiteRewrite, StopsAboveTheReserveAndTheSameUpdateAgainFinishesIt) {
  auto c = Admin();
  KADUREPOSITORYEx o = Read(*c);
  o.rec.flags1 |= KADUREPOSITORY_FLAGS1_OFFSITE;
  // Room for about a log file and a half, less than half the volumes' log.
  ASSERT_NO_FATAL_FAILURE(Fill(KADU10DB_WRITE_RESERVE + KADU10DB_ITEM_ROOM + kLogFile * 3 / 2));
  std::atomic<bool> bDone{false};
  std::atomic<unsigned long long> nLowest{Free()};
  std::thread oWatch([&] {
    const auto tEnd = itest::Clock::now() + std::chrono::seconds(60);
    while (!bDone && itest::Clock::now() < tEnd) {
      nLowest = std::min(nLowest.load(), Free());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  ReplyPtr pStopped = c->Send(KADU10_SRVREQ_UPDATEREPOSITORY, &o, sizeof(o));
  bDone = true;
  oWatch.join();
  nLowest = std::min(nLowest.load(), Free());
  ASSERT_TRUE(pStopped) << p_->Err();
  EXPECT_EQ(pStopped->rc, KADU10_SRVREP_DB_WRITE_FAILED);
  EXPECT_EQ(pStopped->feedback, ENOSPC);
  EXPECT_GE(nLowest.load(), KADU10DB_WRITE_RESERVE) << "free space fell below the reserve";

  const std::string sHead = "UpdateRepository CUST/LTO/VLT: offsite flag rewritten on ";
  ASSERT_TRUE(p_->WaitLog(sHead)) << p_->Err();
  const std::string sErr = p_->Err();
  unsigned nLogged = 0;
  ASSERT_EQ(std::sscanf(sErr.c_str() + sErr.find(sHead) + sHead.size(), "%u", &nLogged), 1);
  EXPECT_GT(nLogged, 0u);
  EXPECT_LT(nLogged, kVolumes);
  EXPECT_NE(sErr.find("volumes, then stopped: "), std::string::npos) << sErr;
  EXPECT_EQ(CountOffsite(*c), nLogged) << "the log does not say what was done";
  // The reserve is whole: an ordinary write still goes in.
  EXPECT_EQ(AddRepository(*c, "CUST", "LTO", "LIB", 10), 0);

  std::filesystem::remove(Filler());
  const KADUREPOSITORYEx oAgain = Read(*c);
  EXPECT_NE(oAgain.rec.flags1 & KADUREPOSITORY_FLAGS1_OFFSITE, 0);
  EXPECT_EQ(RC(c->Send(KADU10_SRVREQ_UPDATEREPOSITORY, &oAgain, sizeof(oAgain))), 0) << p_->Err();
  EXPECT_EQ(CountOffsite(*c), kVolumes);
  EXPECT_EQ(RC(c->Send(KADU10_SRVREQ_UPDATEREPOSITORY, &oAgain, sizeof(oAgain))), KADU10_SRVREP_NO_CHANGE);
}

// A file whose delete, one transaction, logs about its size: DELETEFILE,
// and DELETEDRSTRATEGY of a strategy the file is attached to. With less room
// than that above the reserve each is refused before it begins (the
// delete's failure with 28, ENOSPC), free space never falls below the
// reserve, the file stays whole and other writes go on; with room it goes.
class LargeDelete : public SmallDiskServer {
 protected:
  static constexpr uint32_t kSections = 120;  // about 7.5 MB
  static constexpr unsigned long long kFile = uint64_t{kSections} * KADUFILE_SECTIONSIZE;
  static constexpr uint32_t kLogFile = 1u << 20;
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Mount("160m", "set_lg_max " + std::to_string(kLogFile) + "\n"));
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(Start(itest::kNoRequestLines));
    auto c = Admin();
    ASSERT_EQ(AddCustomer(*c, "CUST"), 0);
  }
  // A new strategy with the file attached; its key.
  static KADUDRSTRATEGYKey Strategy(itest::Client& c, const KADUFILEKey& k) {
    KADUDRSTRATEGYEx o{};
    std::memcpy(o.key.customerID, "CUST", 4);
    ReplyPtr p = c.Send(KADU10_SRVREQ_PUTDRSTRATEGY, &o, sizeof(o));
    EXPECT_EQ(RC(p), 0);
    o.key.number = htole32(p ? p->misc : 0);
    p = c.Send(KADU10_SRVREQ_GETDRSTRATEGY, &o.key, sizeof(o.key));
    EXPECT_EQ(RC(p), 0);
    if (RC(p) == 0 && p->var.length == sizeof(o.record)) std::memcpy(&o.record, p->var.address, sizeof(o.record));
    o.record.fileserver = k.server;
    o.record.fileclient = k.client;
    o.record.fileupload = k.upload;
    EXPECT_EQ(RC(c.Send(KADU10_SRVREQ_PUTDRSTRATEGY, &o, sizeof(o))), 0);
    return o.key;
  }
};

TEST_F(LargeDelete, IsRefusedBeforeItBeginsWithoutRoomForItsLog) {
  struct Case {
    const char* psName;
    bool bStrategy;
  };
  const Case aCases[] = {{"DELETEFILE", false}, {"DELETEDRSTRATEGY with the file attached", true}};
  auto c = Admin();
  for (const Case& o : aCases) {
    SCOPED_TRACE(o.psName);
    const KADUFILEKey k = UploadFile(*c, "large.bin", kSections);
    ASSERT_TRUE(FileListed(*c, k));
    const KADUDRSTRATEGYKey s = o.bStrategy ? Strategy(*c, k) : KADUDRSTRATEGYKey{};
    auto Delete = [&] {
      return o.bStrategy ? c->Send(KADU10_SRVREQ_DELETEDRSTRATEGY, &s, sizeof(s))
                         : c->Send(KADU10_SRVREQ_DELETEFILE, &k, sizeof(k));
    };
    // Room for half the file's log above the reserve.
    ASSERT_NO_FATAL_FAILURE(Fill(KADU10DB_WRITE_RESERVE + kFile / 2));
    std::atomic<bool> bDone{false};
    std::atomic<unsigned long long> nLowest{Free()};
    std::thread oWatch([&] {
      const auto tEnd = itest::Clock::now() + std::chrono::seconds(60);
      while (!bDone && itest::Clock::now() < tEnd) {
        nLowest = std::min(nLowest.load(), Free());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    ReplyPtr pRefused = Delete();
    bDone = true;
    oWatch.join();
    nLowest = std::min(nLowest.load(), Free());
    ASSERT_TRUE(pRefused) << p_->Err();
    EXPECT_EQ(pRefused->rc, KADU10_SRVREP_DB_DELETE_FAILED);
    EXPECT_EQ(pRefused->feedback, ENOSPC);
    EXPECT_GE(nLowest.load(), KADU10DB_WRITE_RESERVE) << "the delete took the reserve";
    EXPECT_TRUE(FileListed(*c, k));
    if (o.bStrategy) {
      EXPECT_EQ(RC(c->Send(KADU10_SRVREQ_GETDRSTRATEGY, &s, sizeof(s))), 0);
    }
    // Other writes still have the reserve's room.
    EXPECT_EQ(AddMedia(*c, "CUST", o.bStrategy ? "LT2" : "LT1"), 0);
    std::filesystem::remove(Filler());
    EXPECT_EQ(RC(Delete()), 0) << p_->Err();
    EXPECT_FALSE(FileListed(*c, k));
  }
}

}  // namespace
