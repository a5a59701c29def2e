// A home of [volumes] volumes (default 1,000,000) with a 256 MB cache, run
// twice by KADU10: once with DB_CONFIG counting the mutexes for Berkeley
// DB's assumed 4 KB pages (the baseline) and once with no mutex setting, so
// that the server sizes them. Each run counts the "unable to allocate
// memory for mutex" lines in the home's error channel after the start,
// after a full LISTVOLUME of every volume (timed) and after [seconds] of
// ADDVOLUME on 8 connections, and the journal writes that failed.
//
//   large_home_bench [volumes=1000000] [seconds=20] [folder=/tmp]
//
// The write-after-walk runs: "fill" makes a home of [volumes] volumes and
// keeps it; "walkwrite" copies that home to HOME.run for each of [runs]
// runs, puts the DB_CONFIG file given in it, starts the server (by default
// this build's), lists every volume on one connection in a loop and, once a
// first list has ended, times ADDVOLUME on 8 connections for [seconds]
// beside it: writes per second, p50, p99 and max, the lists that ended and
// the cache's allocation statistics from db_stat.
//
//   large_home_bench fill HOME [volumes=1000000]
//   large_home_bench walkwrite HOME DB_CONFIG [seconds=30] [runs=1] [server]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "bench_client.h"
#include "bench_roads.h"
#include "bench_volume_home.h"
#include "kadu10/KADU10Codes.h"
#include "kadu10/KADUVolume.h"

namespace {

using namespace benchclient;
using Clock = std::chrono::steady_clock;

constexpr char kAdminPassword[] = "benchpw";
constexpr char kMutexLine[] = "unable to allocate memory for mutex";
constexpr char kJournalLine[] = "KADU10Journal_Write: put";
constexpr char kBaseConfig[] =
    "set_cachesize 0 268435456 1\nrep_set_priority 100\n"
    "log_set_config db_log_auto_remove on\nset_flags db_txn_write_nosync\n";

double Seconds(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

size_t Count(const std::string& sPath, const char* psLine) {
  std::ifstream o(sPath);
  size_t n = 0;
  for (std::string s; std::getline(o, s);) n += s.find(psLine) != std::string::npos;
  return n;
}

// Full LISTVOLUME of the customer's volumes: seconds and items, or -1.
double FullList(QELTCPCLIENT_CONTROL* c, uint32_t* pnItems) {
  QELTCP_REQUEST r{};
  r.function = KADU10_SRVREQ_LISTVOLUME;
  r.version = 3;
  r.flags = 0x4;
  r.var.length = 8;
  r.var.address = const_cast<char*>("ACMELTO\0");
  const auto t = Clock::now();
  Reply p(c->send(c, &r), std::free);
  const double n = Seconds(t);
  *pnItems = p ? p->itemcount : 0;
  return p && p->rc == 0 ? n : -1;
}

// SIGTERM, then SIGKILL when the server has not ended within a minute;
// whether it stopped by itself.
bool Stop(pid_t nServer) {
  kill(nServer, SIGTERM);
  for (int i = 0; i < 600; ++i) {
    if (waitpid(nServer, nullptr, WNOHANG) == nServer) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  kill(nServer, SIGKILL);
  waitpid(nServer, nullptr, 0);
  return false;
}

bench::Result Writes(uint16_t nPort, int nRun, double nSeconds) {
  std::atomic<int> nNext{0};
  return bench::Drive(8, nSeconds, [&]() -> std::function<bool()> {
    const int t = nNext++;
    auto c = std::make_shared<Client>(LogOn(nPort, kAdminPassword, "large_home_bench"));
    auto n = std::make_shared<uint32_t>(0);
    return [c, t, n, nRun] {
      KADUVOLSEx o{};
      Text(o.key.customerID, "ACME", 4);
      Text(o.key.mediaID, "LTO", 4);
      char s[16];
      std::snprintf(s, sizeof(s), "R%dT%dN%05u", nRun, t, (*n)++);
      Text(o.key.volumeID, s, 10);
      for (KADULOCATION& l : o.data.location) Text(l.co.repositoryID, "LIB", 4);
      return RC(Send(c->get(), KADU10_SRVREQ_ADDVOLUME, &o, sizeof(o))) == 0;
    };
  });
}

void Run(const std::string& sHome, const char* psName, const char* psMutexConfig, double nSeconds, int nRun) {
  std::ofstream(sHome + "/DB_CONFIG", std::ios::trunc) << kBaseConfig << psMutexConfig;
  const std::string sErr = sHome + "/$DB_Err.txt";
  std::filesystem::remove(sErr);
  const uint16_t nPort = static_cast<uint16_t>(20000 + (getpid() + nRun) % 20000);
  const auto tStart = Clock::now();
  const pid_t nServer = StartServer(sHome, nPort, kAdminPassword, {{"KADUSYSLOGUPTO", "info"}}, true);
  if (!WaitUp(nPort, 3000)) {
    std::printf("%-10s the server did not start\n", psName);
    Stop(nServer);
    return;
  }
  const double nStart = Seconds(tStart);
  std::this_thread::sleep_for(std::chrono::seconds(10));  // the inventory's first full pass
  const size_t nAtStart = Count(sErr, kMutexLine);
  Client c = LogOn(nPort, kAdminPassword, "large_home_bench");
  uint32_t nItems = 0;
  // The writers' repository; a second run finds it there.
  const int nRepository = c ? AddRepository(c.get(), "LIB", 0x20) : -1;
  const bool bReady = nRepository == 0 || nRepository == KADU10_SRVREP_REPOSITORY_ALREADY_KNOWN;
  const double nList = bReady ? FullList(c.get(), &nItems) : -1;
  const size_t nAfterList = Count(sErr, kMutexLine);
  const bench::Result oWrites = Writes(nPort, nRun, nSeconds);
  const size_t nAfterWrites = Count(sErr, kMutexLine);
  c.reset();
  const bool bStopped = Stop(nServer);
  std::printf("%-10s start %.1f s; mutex lines: start %zu, list %zu, writes %zu; journal put failures %zu%s\n", psName,
              nStart, nAtStart, nAfterList - nAtStart, nAfterWrites - nAfterList, Count(sErr, kJournalLine),
              bStopped ? "" : "; no stop within a minute of SIGTERM (killed)");
  std::printf("%-10s full LISTVOLUME of %u volumes: %.2f s; ADDVOLUME on 8 connections: %.0f/s (p50 %.2f ms)\n",
              psName, nItems, nList, oWrites.nPerSecond, oWrites.nP50 / 1e3);
  std::fflush(stdout);
}

int FillOnly(const std::string& sHome, uint32_t nVolumes) {
  std::filesystem::remove_all(sHome);
  std::filesystem::create_directories(sHome);
  std::ofstream(sHome + "/DB_CONFIG") << kBaseConfig;
  const auto tFill = Clock::now();
  {
    benchhome::Areas o(sHome);
    if (!o.bOpen || !benchhome::Fill(o, nVolumes)) {
      std::fprintf(stderr, "large_home_bench: could not fill %s\n", sHome.c_str());
      return 1;
    }
  }
  std::printf("home of %u volumes filled in %.0f s\n", nVolumes, Seconds(tFill));
  return 0;
}

// The lines of db_stat -m (the cache) that say how hard allocation worked.
std::string AllocationStats(const std::string& sHome) {
  const std::string sCommand = "db5.3_stat -m -h '" + sHome + "' 2>/dev/null";
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(sCommand.c_str(), "r"), pclose);
  std::string sOut;
  char s[512];
  while (p && std::fgets(s, sizeof(s), p.get()) != nullptr) {
    const std::string sLine(s);
    if (sLine.find("examined") != std::string::npos || sLine.find("forced from the cache") != std::string::npos ||
        sLine.find("Maximum number of pages") != std::string::npos) {
      sOut += "    ";
      sOut += sLine;
    }
  }
  return sOut;
}

void WalkWrite(const std::string& sTemplate, const std::string& sConfig, double nSeconds, int nRun,
               const char* psServer) {
  const std::string sHome = sTemplate + ".run";
  std::filesystem::remove_all(sHome);
  std::filesystem::copy(sTemplate, sHome, std::filesystem::copy_options::recursive);
  std::filesystem::copy_file(sConfig, sHome + "/DB_CONFIG", std::filesystem::copy_options::overwrite_existing);
  const uint16_t nPort = static_cast<uint16_t>(20000 + (getpid() + nRun) % 20000);
  const pid_t nServer = StartServer(sHome, nPort, kAdminPassword, {{"KADUSYSLOGUPTO", "info"}}, true, psServer);
  if (!WaitUp(nPort, 6000)) {
    std::printf("run %d: the server did not start\n", nRun);
    Stop(nServer);
    return;
  }
  Client c = LogOn(nPort, kAdminPassword, "large_home_bench");
  const int nRepository = c ? AddRepository(c.get(), "LIB", 0x20) : -1;
  if (nRepository != 0 && nRepository != KADU10_SRVREP_REPOSITORY_ALREADY_KNOWN) {
    std::printf("run %d: no repository (%d)\n", nRun, nRepository);
    Stop(nServer);
    return;
  }
  // One connection lists every volume until the writers are done.
  std::atomic<bool> bDone{false};
  std::atomic<int> nLists{0};
  std::atomic<double> nListSeconds{0};
  std::thread oLister([&] {
    const auto tEnd = Clock::now() + std::chrono::minutes(30);
    while (!bDone && Clock::now() < tEnd) {
      uint32_t nItems = 0;
      const double n = FullList(c.get(), &nItems);
      if (n < 0) break;
      nListSeconds = nListSeconds + n;
      ++nLists;
    }
  });
  // The writers start after a first list, or after two minutes of one.
  for (int i = 0; i < 1200 && nLists == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const int nBefore = nLists;
  const bench::Result o = Writes(nPort, nRun, nSeconds);
  const int nBeside = nLists - nBefore;
  const std::string sStats = AllocationStats(sHome);
  bDone = true;
  oLister.join();
  c.reset();
  const bool bStopped = Stop(nServer);
  std::printf("run %d: ADDVOLUME on 8 connections beside a lister: %.1f/s, p50 %.2f ms, p99 %.2f ms, max %.2f ms; "
              "lists: %d before, %d beside (mean %.1f s)%s\n%s",
              nRun, o.nPerSecond, o.nP50 / 1e3, o.nP99 / 1e3, o.nMax / 1e3, nBefore, nBeside,
              nLists > 0 ? nListSeconds / nLists : 0.0, bStopped ? "" : "; killed after SIGTERM", sStats.c_str());
  std::fflush(stdout);
  std::filesystem::remove_all(sHome);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string sMode = argc > 1 ? argv[1] : "";
  if (sMode == "fill" && argc > 2)
    return FillOnly(argv[2], argc > 3 ? static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)) : 1000000);
  if (sMode == "walkwrite" && argc > 3) {
    const double nWalkSeconds = argc > 4 ? std::atof(argv[4]) : 30;
    const int nRuns = argc > 5 ? std::atoi(argv[5]) : 1;
    for (int i = 1; i <= nRuns; ++i) WalkWrite(argv[2], argv[3], nWalkSeconds, i, argc > 6 ? argv[6] : KADU10_BINARY);
    return 0;
  }
  const uint32_t nVolumes = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 1000000;
  const double nSeconds = argc > 2 ? std::atof(argv[2]) : 20;
  const std::string sFolder = argc > 3 ? argv[3] : "/tmp";
  const std::string sHome = sFolder + "/kadu10-large-home-bench";
  if (int n = FillOnly(sHome, nVolumes); n != 0) return n;
  std::fflush(stdout);
  Run(sHome, "baseline", "set_mp_pagesize 4096\n", nSeconds, 1);  // Berkeley DB's own mutex count
  Run(sHome, "sized", "", nSeconds, 2);
  std::filesystem::remove_all(sHome);
  return 0;
}
