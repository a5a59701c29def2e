// Inventory pass figures. Ten customers with two media types each, an
// on-site library, an off-site vault and an off-site target that holds no
// volume, are stored over TCP; volumes are then put straight into the
// stopped server's home. In process, on that home: quick and full passes
// (ms per pass, the walk alone beside the whole pass) over [small] and then
// [large] volumes, beside a bare bulk cursor walk of the volume database.
// Then KADU10 runs on the large home: GETVOLUME and UPDATEVOLUME p50/p99 on
// 8 connections while its first (full) pass runs and after it ended, beside
// the bare loopback echo of the volume argument. Medians of [runs] passes;
// the latencies while a pass runs gather [runs] server starts.
//
//   inventory_bench [small=100000] [large=1000000] [runs=3] [folder=/tmp] [passes]
//
// "passes" leaves the server part out.
#include <db.h>
#include <endian.h>
#include <signal.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "process/KADU10HomeFiles.h"
#include "KADU10Core.h"
#include "QEL/QELTCPClient.h"
#include "bench_client.h"
#include "bench_roads.h"
#include "db/spool/KADU10Journal.h"
#include "inventory/KADU10BulkWalk.h"
#include "inventory/customer/KADU10Customer.h"
#include "inventory/customer/KADU10Media.h"
#include "inventory/site/KADU10Repository.h"
#include "inventory/volume/KADU10Volume.h"
#include "inventory/volume/KADU10VolumeRules.h"
#include "kadu10/KADU10Codes.h"
#include "kadu10/KADUCustomer.h"
#include "kadu10/KADULogon.h"
#include "kadu10/KADUMedia.h"
#include "kadu10/KADUPassword.h"
#include "kadu10/KADURepository.h"
#include "kadu10/KADUServerInfo.h"
#include "kadu10/KADUVolume.h"
#include "records/files/KADU10DRStrategy.h"
#include "records/library/KADU10Inventory.h"
#include "records/movement/KADU10Consignment.h"

namespace {

using namespace benchclient;

using Clock = std::chrono::steady_clock;
constexpr char kAdminPassword[] = "benchpw";
constexpr uint8_t kNoNext = 0x20, kOffsite = 0x40;
constexpr int kCustomers = 10;
constexpr const char* kMedia[] = {"DLT", "LTO"};
constexpr int kPairs = kCustomers * 2;
constexpr uint32_t kFillBatch = 5000;

double Seconds(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }
double Median(std::vector<double> a) {
  std::sort(a.begin(), a.end());
  return a.empty() ? 0 : a[a.size() / 2];
}
std::string CustomerID(int c) {
  char s[16];
  std::snprintf(s, sizeof(s), "C%03d", c % 1000);
  return s;
}

// --- the client side ---------------------------------------------------------

Client LogOn(uint16_t nPort) { return benchclient::LogOn(nPort, kAdminPassword, "inventory_bench"); }

pid_t StartServer(const std::string& sHome, uint16_t nPort) {
  return benchclient::StartServer(sHome, nPort, kAdminPassword, {{"KADUSYSLOGUPTO", "info"}});
}

bool WaitUp(uint16_t nPort) { return benchclient::WaitUp(nPort, 1200); }

void Stop(pid_t nServer) {
  kill(nServer, SIGTERM);
  waitpid(nServer, nullptr, 0);
}

// The customers, media types and repositories, by request.
bool Prepare(uint16_t nPort, uint32_t nSlots) {
  Client c = LogOn(nPort);
  bool bOK = true;
  for (int n = 0; n < kCustomers && bOK; ++n) {
    const std::string sID = CustomerID(n);
    bOK = benchclient::AddCustomer(c.get(), sID.c_str());
    for (const char* psMedia : kMedia) {
      KADUMEDIAITEM oMedia{};
      Text(oMedia.key.customerID, sID.c_str(), 4);
      Text(oMedia.key.mediaID, psMedia, 4);
      bOK = bOK && RC(Send(c.get(), KADU10_SRVREQ_ADDMEDIA, &oMedia, sizeof(oMedia))) == 0;
      for (const char* psID : {"LIB", "OUT", "VLT"}) {
        auto o = std::make_unique<KADUREPOSITORYEx>();
        std::memset(o.get(), 0, sizeof(*o));
        Text(o->key.customerID, sID.c_str(), 4);
        Text(o->key.mediaID, psMedia, 4);
        Text(o->key.repositoryID, psID, 4);
        o->rec.range[0] =
            KADUREPOSITORYRANGE{htole32(1), static_cast<int32_t>(htole32(1)), static_cast<int32_t>(htole32(nSlots))};
        o->rec.flags1 = psID[0] == 'L' ? kNoNext : kNoNext | kOffsite;
        bOK = bOK && RC(Send(c.get(), KADU10_SRVREQ_ADDREPOSITORY, o.get(), sizeof(*o))) == 0;
      }
    }
  }
  return bOK;
}

KADUVOLSKey VolumeKey(int nPair, uint32_t nSerial) {
  KADUVOLSKey k{};
  Text(k.customerID, CustomerID(nPair / 2).c_str(), 4);
  Text(k.mediaID, kMedia[nPair % 2], 4);
  char s[16];
  std::snprintf(s, sizeof(s), "S%08u", nSerial);
  Text(k.volumeID, s, 10);
  return k;
}

// --- the areas in process ----------------------------------------------------

struct Areas {
  std::unique_ptr<KADU10CORE_CONTROL> pCore = std::make_unique<KADU10CORE_CONTROL>();
  bool bOpen = false;
  explicit Areas(const std::string& sHome) {
    std::memset(pCore.get(), 0, sizeof(KADU10CORE_CONTROL));
    pCore->psHome = strdup(sHome.c_str());
    pCore->nFlags = KADU10CORE_FLAG_NOREPLICATION;
    bOpen = KADU10DBControl_Init(&pCore->oDB, pCore.get()) == 1 && KADU10HomeFiles_Check(&pCore->oDB) == 1;
    if (!bOpen) return;
    KADU10CORE_CONTROL* p = pCore.get();
    KADU10JournalControl_Init(p, &p->oJournal, &p->oDB);
    KADU10VolumeControl_Init(&p->oVolume, &p->oDB);
    KADU10CustomerControl_Init(&p->oCustomer, &p->oDB);
    KADU10MediaControl_Init(&p->oMedia, &p->oDB);
    KADU10RepositoryControl_Init(&p->oRepository, &p->oDB, &p->oVolume);
    KADU10DRStrategyControl_Init(&p->oDRStrategy, &p->oDB, &p->oVolume, &p->oRepository);
    KADU10ConsignmentControl_Init(&p->oConsignment, &p->oDB);
    bOpen = KADU10InventoryControl_Open(&p->oInventory, &p->oDB, &p->oCustomer, &p->oDRStrategy, &p->oMedia,
                                        &p->oRepository, &p->oVolume, &p->oConsignment, &p->oJournal) == 1;
  }
  ~Areas() {
    KADU10CORE_CONTROL* p = pCore.get();
    if (p->oInventory.term != nullptr) p->oInventory.term(&p->oInventory);
    if (p->oConsignment.term != nullptr) p->oConsignment.term(&p->oConsignment);
    if (p->oDRStrategy.term != nullptr) p->oDRStrategy.term(&p->oDRStrategy);
    if (p->oRepository.term != nullptr) p->oRepository.term(&p->oRepository);
    if (p->oMedia.term != nullptr) p->oMedia.term(&p->oMedia);
    if (p->oCustomer.term != nullptr) p->oCustomer.term(&p->oCustomer);
    if (p->oVolume.term != nullptr) p->oVolume.term(&p->oVolume);
    if (p->oJournal.term != nullptr) p->oJournal.term(&p->oJournal);
    if (p->oDB.pEnv != nullptr) {
      p->oDB.nFlags |= KADU10DB_FLAG_READY;
      KADU10DBControl_Term(&p->oDB);
    }
    free(p->psHome);
  }
  KADU10INVENTORY_CONTROL* inventory() { return &pCore->oInventory; }
};

// Volumes [nFrom, nTo) of every pair: most at rest in the library, every
// 7th off-site on its way back, every 11th on its way out to the vault,
// every 13th meant for the empty off-site target.
bool Fill(Areas& o, uint32_t nFrom, uint32_t nTo) {
  DB_ENV* pEnv = o.pCore->oDB.pEnv;
  DB* pDB = o.pCore->oVolume.pVolume;
  for (int nPair = 0; nPair < kPairs; ++nPair)
    for (uint32_t nFirst = nFrom; nFirst < nTo; nFirst += kFillBatch) {
      DB_TXN* pTxn = nullptr;
      if (pEnv->txn_begin(pEnv, nullptr, &pTxn, 0) != 0) return false;
      for (uint32_t i = nFirst; i < std::min(nTo, nFirst + kFillBatch); ++i) {
        KADUVOLSKey k = VolumeKey(nPair, i);
        const char* psTarget = i % 11 == 0 ? "VLT" : i % 13 == 0 ? "OUT" : "LIB";
        const char* psActual = i % 7 == 0 ? "VLT" : "LIB";
        KADUVOLS r{};
        Text(r.location[KADUVOLS_LOCATION_OFFICIAL].co.repositoryID, psTarget, 4);
        Text(r.location[KADUVOLS_LOCATION_ACTUAL].co.repositoryID, psActual, 4);
        Text(r.location[KADUVOLS_LOCATION_SCANNED].co.repositoryID, psActual, 4);
        for (KADULOCATION& l : r.location) l.co.slot = htole32(i + 1);
        SetVolumeFlags(&r);
        DBT dk = {}, dd = {};
        dk.data = &k;
        dk.size = sizeof(k);
        dd.data = &r;
        dd.size = sizeof(r);
        if (pDB->put(pDB, pTxn, &dk, &dd, 0) != 0) {
          pTxn->abort(pTxn);
          return false;
        }
      }
      if (pTxn->commit(pTxn, 0) != 0) return false;
    }
  pEnv->txn_checkpoint(pEnv, 0, 0, DB_FORCE);
  return true;
}

double BulkWalk(Areas& o, uint64_t nVolumes, uint32_t* pnRecords) {
  const auto t = Clock::now();
  uint32_t n = 0;
  KADU10BulkWalk(o.pCore->oVolume.pVolume, nullptr, 0, KADU10BulkWalkSize(nVolumes, 448), "bench",
                 [&](const uint8_t*, uint32_t, const uint8_t*, uint32_t) {
                   ++n;
                   return true;
                 });
  *pnRecords = n;
  return Seconds(t);
}

// One driven pass: the walk alone, or the whole pass with its journal,
// usage and health steps.
double Pass(Areas& o, bool bFull, bool bWalkOnly) {
  KADU10INVENTORY_CONTROL* p = o.inventory();
  const auto t = Clock::now();
  if (bWalkOnly) {
    KADU10InventoryControl_Inventory(p, bFull ? 1 : 0);
  } else {
    p->nPass = bFull ? 0 : 1;
    KADU10InventoryControl_Pass(p, time(nullptr));
  }
  return Seconds(t) * 1000;
}

void Passes(Areas& o, uint64_t nVolumes, int nRuns) {
  std::vector<double> aBulk;
  uint32_t nRead = 0;
  for (int i = 0; i <= nRuns; ++i) {
    const double n = BulkWalk(o, nVolumes, &nRead);
    if (i > 0) aBulk.push_back(n * 1000);
  }
  std::printf("%8lu volumes: bare bulk cursor walk of %u records %9.1f ms\n", static_cast<unsigned long>(nVolumes),
              nRead, Median(aBulk));
  // Warm-up: a full pass fills the count table for the quick passes. Then
  // the four kinds take turns, so that the machine's load falls on each.
  Pass(o, true, false);
  Pass(o, false, false);
  struct {
    const char* psName;
    bool bFull, bWalkOnly;
    std::vector<double> a;
  } aKinds[] = {{"quick walk", false, true, {}},
                {"quick pass", false, false, {}},
                {"full walk", true, true, {}},
                {"full pass (+SNAP, usage, health)", true, false, {}}};
  for (int i = 0; i < nRuns; ++i)
    for (auto& k : aKinds) k.a.push_back(Pass(o, k.bFull, k.bWalkOnly));
  for (const auto& k : aKinds)
    std::printf("%8lu volumes: %-33s %9.1f ms per pass\n", static_cast<unsigned long>(nVolumes), k.psName, Median(k.a));
  KADU10INVENTORY_CONTROL* p = o.inventory();
  std::printf("%8lu volumes: totals %u %u %u %u %u\n", static_cast<unsigned long>(nVolumes),
              KADU10InventoryControl_Total(p, 0), KADU10InventoryControl_Total(p, 1),
              KADU10InventoryControl_Total(p, 2), KADU10InventoryControl_Total(p, 3),
              KADU10InventoryControl_Total(p, 4));
}

// --- latencies beside a pass -------------------------------------------------

// Round trips on 8 connections until bStop, their latencies added to
// aPerThread; each connection works on its own pair's volumes. The update
// reads its volume untimed and moves it between library and vault (timed;
// 58 is a stored write that asks for intervention). Returns the seconds.
double Road(uint16_t nPort, uint32_t nVolumes, bool bUpdate, const std::atomic<bool>& bStop,
            std::vector<bench::Latencies>& aPerThread) {
  constexpr int kConnections = 8;
  aPerThread.resize(kConnections);
  std::vector<std::thread> aThreads;
  std::atomic<int> nReady{0};
  std::atomic<bool> bGo{false};
  for (int t = 0; t < kConnections; ++t)
    aThreads.emplace_back([&, t] {
      Client c = LogOn(nPort);
      bench::Latencies& a = aPerThread[static_cast<size_t>(t)];
      a.reserve(a.size() + (1 << 18));
      ++nReady;
      while (!bGo) std::this_thread::yield();
      // A stride through the pair so that reads spread over the whole file.
      for (uint32_t n = 0; !bStop; ++n) {
        KADUVOLSEx o{};
        o.key = VolumeKey(t * 2 + 1, static_cast<uint32_t>((uint64_t{n} * 7919 + a.size()) % nVolumes));
        if (!bUpdate) {
          const auto t0 = Clock::now();
          if (RC(Send(c.get(), KADU10_SRVREQ_GETVOLUME, &o.key, sizeof(o.key))) != 0) return;
          a.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
          continue;
        }
        Reply p = Send(c.get(), KADU10_SRVREQ_GETVOLUME, &o.key, sizeof(o.key));
        if (RC(p) != 0 || p->var.length != sizeof(KADUVOLS)) return;
        std::memcpy(&o.data, p->var.address, sizeof(KADUVOLS));
        const bool bAway = std::memcmp(o.data.location[1].co.repositoryID, "VLT", 3) == 0;
        for (KADULOCATION& l : o.data.location) Text(l.co.repositoryID, bAway ? "LIB" : "VLT", 4);
        const auto t0 = Clock::now();
        const int nRC = RC(Send(c.get(), KADU10_SRVREQ_UPDATEVOLUME, &o, sizeof(o)));
        if (nRC != 0 && nRC != KADU10_SRVREP_INTERVENTION) {
          std::fprintf(stderr, "inventory_bench: UPDATEVOLUME %d\n", nRC);
          return;
        }
        a.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    });
  while (nReady < kConnections) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto tStart = Clock::now();
  bGo = true;
  for (auto& t : aThreads) t.join();
  return Seconds(tStart);
}

// Whether the server's first pass has written its last usage row: the
// repository rows come last, in key order.
bool PassEnded(QELTCPCLIENT_CONTROL* c) {
  KADUREPOSITORYKEY oKey{};
  Text(oKey.customerID, CustomerID(kCustomers - 1).c_str(), 4);
  Text(oKey.mediaID, kMedia[1], 4);
  Text(oKey.repositoryID, "VLT", 4);
  Reply p = Send(c, KADU10_SRVREQ_LISTREPOSITORYUSAGE, &oKey, sizeof(oKey));
  return p && p->rc == 0 && p->itemcount != 0;
}
bool WalkEnded(QELTCPCLIENT_CONTROL* c) {
  Reply p = Send(c, KADU10_SRVREQ_GETSTATS, nullptr, 0);
  KADUSERVERSTATS o{};
  if (!p || p->rc != 0 || p->var.length != sizeof(o)) return false;
  std::memcpy(&o, p->var.address, sizeof(o));
  return o.volumes != 0;
}

void Print(const char* psRoad, const char* psWhen, double nSeconds, const bench::Result& o) {
  std::printf("%-12s %-22s %6.1f s %10.0f/s p50 %8.0f us p99 %8.0f us\n", psRoad, psWhen, nSeconds, o.nPerSecond,
              o.nP50, o.nP99);
}

// The first pass of a fresh server with no client load: when its walk and
// its last usage row are done, in seconds from the start.
bool IdlePass(const std::string& sHome) {
  const uint16_t nPort = static_cast<uint16_t>(20000 + (getpid() + 7) % 20000);
  const auto tStart = Clock::now();
  const pid_t nServer = StartServer(sHome, nPort);
  if (!WaitUp(nPort)) {
    Stop(nServer);
    return false;
  }
  const double nUp = Seconds(tStart);
  Client oMonitor = LogOn(nPort);
  double nWalk = 0;
  for (int i = 0; i < 30000 && nWalk == 0; ++i) {
    if (WalkEnded(oMonitor.get())) nWalk = Seconds(tStart);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (int i = 0; i < 30000 && !PassEnded(oMonitor.get()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::printf("idle server: listening after %.1f s, first walk ended at %.1f s, first pass at %.1f s\n", nUp, nWalk,
              Seconds(tStart));
  oMonitor.reset();
  Stop(nServer);
  return true;
}

// A fresh server on the home for each of nRuns starts: its first, full
// pass runs at start, and the road runs while it lasts. After the last
// pass the road runs as long again (2 to 20 s) with no pass under way.
bool Latencies(const std::string& sHome, uint32_t nVolumes, bool bUpdate, int nRuns) {
  const char* psRoad = bUpdate ? "UPDATEVOLUME" : "GETVOLUME";
  std::vector<bench::Latencies> aDuring;
  double nDuring = 0;
  for (int nRun = 0; nRun < nRuns; ++nRun) {
    const uint16_t nPort = static_cast<uint16_t>(20000 + (getpid() + nRun * 2 + (bUpdate ? 1 : 0)) % 20000);
    const auto tStart = Clock::now();
    const pid_t nServer = StartServer(sHome, nPort);
    if (!WaitUp(nPort)) {
      Stop(nServer);
      return false;
    }
    const double nUp = Seconds(tStart);
    Client oMonitor = LogOn(nPort);
    std::atomic<bool> bStop{false};
    double nWalk = 0, nPass = 0;
    std::thread oWatch([&] {
      bool bWalk = false;
      while (!bStop) {
        if (!bWalk && WalkEnded(oMonitor.get())) bWalk = true, nWalk = Seconds(tStart);
        if (bWalk && PassEnded(oMonitor.get())) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      nPass = Seconds(tStart);
      bStop = true;
    });
    nDuring += Road(nPort, nVolumes, bUpdate, bStop, aDuring);
    oWatch.join();
    std::printf("%s start %d: listening after %.1f s, first walk ended at %.1f s, first pass at %.1f s\n", psRoad,
                nRun + 1, nUp, nWalk, nPass);
    if (nRun + 1 == nRuns) {
      Print(psRoad, "8 conns, pass running", nDuring, bench::Summarise(aDuring, nDuring));
      std::atomic<bool> bIdleStop{false};
      std::thread oTimer([&] {
        const auto tEnd = Clock::now() + std::chrono::duration<double>(std::clamp(nDuring, 2.0, 20.0));
        while (Clock::now() < tEnd) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        bIdleStop = true;
      });
      std::vector<bench::Latencies> aAfter;
      const double nAfter = Road(nPort, nVolumes, bUpdate, bIdleStop, aAfter);
      oTimer.join();
      Print(psRoad, "8 conns, no pass", nAfter, bench::Summarise(aAfter, nAfter));
    }
    oMonitor.reset();
    Stop(nServer);
  }
  return true;
}

}  // namespace

int main(int argc, char* argv[]) {
  const uint32_t nSmall = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 100000;
  const uint32_t nLarge =
      std::max(nSmall, argc > 2 ? static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)) : 1000000);
  const int nRuns = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  const std::string sFolder = argc > 4 ? argv[4] : std::filesystem::temp_directory_path().string();
  const bool bPassesOnly = argc > 5 && std::strcmp(argv[5], "passes") == 0;
  const std::string sHome = sFolder + "/kadu10-inventory-bench-" + std::to_string(getpid());
  setlogmask(LOG_UPTO(LOG_INFO));  // as the server runs with KADUSYSLOGUPTO=info
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::filesystem::create_directories(sHome);
  std::ofstream(sHome + "/DB_CONFIG") << "set_cachesize 0 1073741824 1\nmutex_set_max 1000000\nrep_set_priority 100\n"
                                      << "log_set_config db_log_auto_remove on\nset_flags db_txn_write_nosync\n"
                                      << "set_lk_max_lockers 2000\nset_lk_max_locks 50000\n"
                                      << "set_lk_max_objects 50000\n";
  const uint32_t nPerPairSmall = nSmall / kPairs, nPerPairLarge = nLarge / kPairs;
  bool bOK = false;
  {
    const uint16_t nPort = static_cast<uint16_t>(20000 + (getpid() + 2) % 20000);
    const pid_t nServer = StartServer(sHome, nPort);
    bOK = WaitUp(nPort) && Prepare(nPort, nPerPairLarge + 1);
    Stop(nServer);
  }
  if (!bOK) {
    std::fprintf(stderr, "inventory_bench: the server did not come up or refused the set-up\n");
    std::filesystem::remove_all(sHome);
    return 1;
  }
  {
    Areas o(sHome);
    const auto t = Clock::now();
    bOK = o.bOpen && Fill(o, 0, nPerPairSmall);
    std::printf("seeded %u volumes in %.1f s\n", nPerPairSmall * kPairs, Seconds(t));
    if (bOK) Passes(o, uint64_t{nPerPairSmall} * kPairs, nRuns);
    const auto t2 = Clock::now();
    bOK = bOK && Fill(o, nPerPairSmall, nPerPairLarge);
    std::printf("seeded %u more volumes in %.1f s\n", (nPerPairLarge - nPerPairSmall) * kPairs, Seconds(t2));
    if (bOK) Passes(o, uint64_t{nPerPairLarge} * kPairs, nRuns);
  }
  if (bOK && !bPassesOnly) {
    bOK = IdlePass(sHome) && Latencies(sHome, nPerPairLarge, false, nRuns) &&
          Latencies(sHome, nPerPairLarge, true, nRuns);
    const std::vector<uint8_t> aPayload(sizeof(KADUVOLSEx), 0x5a);
    const bench::Result o = bench::RunEcho(8, 2, aPayload);
    Print("bare echo", "8 conns", 2, o);
  }
  std::filesystem::remove_all(sHome);
  return bOK ? 0 : 1;
}
