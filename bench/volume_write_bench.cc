// Volume write figures: KADU10 on a temporary home (durable commits,
// KADUSYSLOGUPTO=info) takes ADDVOLUME, UPDATEVOLUME and GETVOLUME at 1 and
// 8 connections; GETVOLUME through the project's client (compressed replies)
// and plain. Beside them, in the same run: a bare durable Berkeley DB
// transactional put of a 300-byte record (one commit per put) at 1 and 8
// threads on the same file system, PING, and the bare loopback echo of the
// volume argument. Each road runs [runs] times, the roads taking turns; the
// median and the spread (lowest-highest) are printed, then the ratios of
// each road to its anchor. [only] runs ADDVOLUME (which fills the home) and
// the roads whose name contains it: "ADD" for the writes and the bare put,
// "GETVOLUME@8" to profile that road.
//
// Two roads of their own, run alone: [only] "CHURN" puts 64 connections at
// volume writes, each logging on, making a few writes and hanging up over
// and over (the logon and logoff bookkeeping beside the writes), and prints
// the writes' p50, p99, p99.9 and maximum with the server's deadlock
// retries; "SERIAL" runs GETVOLUME (a serialised request, which shares the
// lock with its kind) at 8, 32 and 64 connections with its p99 and the
// server's CPU; "MIXED" runs the reads GETVOLUME (serialised, shared) and
// GETUSER (not) at 1 and 8 connections, through
// the project's client (compress and encrypt reply flags) and plain, alone
// and beside 8 connections adding volumes, with PING as their anchor.
// KADU10_BENCH_SERVER names
// another build's server (a baseline) to measure with the same roads, and
// KADU10_BENCH_DB_CONFIG lines to add to the home's DB_CONFIG.
//
//   volume_write_bench [seconds=2] [folder=/tmp] [runs=3] [only]
#include <db.h>
#include <endian.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "QEL/QELTCPClient.h"
#include "bench_client.h"
#include "bench_roads.h"
#include "kadu10/KADU10Codes.h"
#include "kadu10/KADULogon.h"
#include "kadu10/KADUMedia.h"
#include "kadu10/KADUPassword.h"
#include "kadu10/KADURepository.h"
#include "kadu10/KADUUser.h"
#include "kadu10/KADUVolume.h"

namespace {

using namespace benchclient;

constexpr char kAdminPassword[] = "benchpw";
constexpr uint8_t kNoNext = 0x20, kOffsite = 0x40;

Client LogOn(uint16_t nPort) { return benchclient::LogOn(nPort, kAdminPassword, "volume_write_bench"); }

KADUVOLSEx Volume(int nThread, uint32_t nSerial, const char* psRepository) {
  KADUVOLSEx o{};
  Text(o.key.customerID, "ACME", 4);
  Text(o.key.mediaID, "LTO", 4);
  char s[16];
  std::snprintf(s, sizeof(s), "T%dN%06u", nThread, nSerial);
  Text(o.key.volumeID, s, 10);
  for (KADULOCATION& l : o.data.location) Text(l.co.repositoryID, psRepository, 4);
  return o;
}

// A customer, a media type and two repositories (one offsite), by request.
bool Prepare(uint16_t nPort) {
  Client c = LogOn(nPort);
  KADUMEDIAITEM oMedia{};
  Text(oMedia.key.customerID, "ACME", 4);
  Text(oMedia.key.mediaID, "LTO", 4);
  oMedia.record.flags1 = KADUMEDIA_FLAG1_ARRIVALSLOTTING;
  bool bOK = benchclient::AddCustomer(c.get(), "ACME") &&
             RC(Send(c.get(), KADU10_SRVREQ_ADDMEDIA, &oMedia, sizeof(oMedia))) == 0;
  for (const char* psID : {"LIB", "VLT"})
    bOK = bOK && AddRepository(c.get(), psID, psID[0] == 'V' ? kNoNext | kOffsite : kNoNext) == 0;
  return bOK;
}

using RoundTrip = std::function<bool()>;

// Volumes added per thread so far, so that each road works on its own.
constexpr size_t kAddThreads = 8;
std::array<std::atomic<uint32_t>, kAddThreads> aAdded{};

bench::Result RunAdd(uint16_t nPort, int nConnections, double nSeconds) {
  std::atomic<int> nNext{0};
  return bench::Drive(nConnections, nSeconds, [&]() -> RoundTrip {
    const int t = nNext++;
    auto c = std::make_shared<Client>(LogOn(nPort));
    return [c, t] {
      const KADUVOLSEx o = Volume(t, aAdded[static_cast<size_t>(t)]++, "LIB");
      return RC(Send(c->get(), KADU10_SRVREQ_ADDVOLUME, &o, sizeof(o))) == 0;
    };
  });
}

// Each round trip reads a volume of its own (untimed) and moves it to the
// other repository (timed); the stamp of the read lets the update through.
bench::Result RunUpdate(uint16_t nPort, int nConnections, double nSeconds) {
  std::vector<bench::Latencies> aPerThread(static_cast<size_t>(nConnections));
  std::vector<std::thread> aThreads;
  const auto tStart = bench::Clock::now();
  const auto tEnd = tStart + std::chrono::duration<double>(nSeconds);
  for (int t = 0; t < nConnections; ++t)
    aThreads.emplace_back([&, t] {
      Client c = LogOn(nPort);
      const uint32_t nVolumes = aAdded[static_cast<size_t>(t)];
      for (uint32_t n = 0; nVolumes > 0 && bench::Clock::now() < tEnd; ++n) {
        KADUVOLSEx o = Volume(t, n % nVolumes, "LIB");
        Reply p = Send(c.get(), KADU10_SRVREQ_GETVOLUME, &o.key, sizeof(o.key));
        if (RC(p) != 0 || p->var.length != sizeof(KADUVOLS)) return;
        std::memcpy(&o.data, p->var.address, sizeof(KADUVOLS));
        const bool bAway = std::memcmp(o.data.location[0].co.repositoryID, "VLT", 3) == 0;
        for (KADULOCATION& l : o.data.location) Text(l.co.repositoryID, bAway ? "LIB" : "VLT", 4);
        const auto t0 = bench::Clock::now();
        if (RC(Send(c.get(), KADU10_SRVREQ_UPDATEVOLUME, &o, sizeof(o))) != 0) return;
        aPerThread[static_cast<size_t>(t)].push_back(
            std::chrono::duration<double, std::micro>(bench::Clock::now() - t0).count());
      }
    });
  for (auto& t : aThreads) t.join();
  // The rate of updates alone.
  return bench::BusyRate(aPerThread);
}

bench::Result RunGet(uint16_t nPort, int nConnections, double nSeconds) {
  std::atomic<int> nNext{0};
  return bench::Drive(nConnections, nSeconds, [&]() -> RoundTrip {
    // More connections than adding threads share their volumes.
    const int t = nNext++ % static_cast<int>(kAddThreads);
    auto c = std::make_shared<Client>(LogOn(nPort));
    auto n = std::make_shared<uint32_t>(0);
    return [c, t, n] {
      const uint32_t nVolumes = std::max<uint32_t>(1, aAdded[static_cast<size_t>(t)]);
      const KADUVOLSEx o = Volume(t, (*n)++ % nVolumes, "LIB");
      return RC(Send(c->get(), KADU10_SRVREQ_GETVOLUME, &o.key, sizeof(o.key))) == 0;
    };
  });
}

// The server's CPU seconds so far (user and system).
double CPUSeconds(pid_t nServer) {
  std::ifstream o("/proc/" + std::to_string(nServer) + "/stat");
  std::string s((std::istreambuf_iterator<char>(o)), std::istreambuf_iterator<char>());
  const size_t nEnd = s.rfind(')');
  if (nEnd == std::string::npos) return 0;
  std::istringstream oFields(s.substr(nEnd + 2));
  std::string sField;
  unsigned long long nUser = 0, nSystem = 0;
  for (int i = 3; i <= 15 && oFields >> sField; ++i) {
    if (i == 14) nUser = std::stoull(sField);
    if (i == 15) nSystem = std::stoull(sField);
  }
  return static_cast<double>(nUser + nSystem) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// What one churn run saw of the writes.
struct Churn {
  size_t nWrites = 0, nRefused = 0, nLost = 0;
  double nP50 = 0, nP99 = 0, nP999 = 0, nMax = 0;  // milliseconds
  double nMaxAt = 0;                               // seconds into the run when the slowest write ended
  size_t nRetries = 0;
};

constexpr int kChurnConnections = 64;
constexpr int kChurnWritesPerLogon = 12;

// Each connection adds a volume of its own and moves the volumes it added
// between the two repositories (each read first, untimed, for its stamp),
// then hangs up and logs on again.
Churn RunChurn(uint16_t nPort, double nSeconds, int nRun) {
  std::vector<bench::Latencies> aPerThread(kChurnConnections);
  std::vector<std::pair<double, double>> aSlowest(kChurnConnections);  // microseconds, seconds into the run
  std::atomic<size_t> nRefused{0}, nLost{0};
  std::vector<std::thread> aThreads;
  const auto tStart = bench::Clock::now();
  const auto tEnd = tStart + std::chrono::duration<double>(nSeconds);
  for (int t = 0; t < kChurnConnections; ++t)
    aThreads.emplace_back([&, t] {
      bench::Latencies& a = aPerThread[static_cast<size_t>(t)];
      uint32_t nAdded = 0, nNext = 0;
      auto Timed = [&](QELTCPCLIENT_CONTROL* c, uint32_t nCode, const KADUVOLSEx& o) {
        const auto t0 = bench::Clock::now();
        const int nRC = RC(Send(c, nCode, &o, sizeof(o)));
        const auto t1 = bench::Clock::now();
        a.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        if (a.back() > aSlowest[static_cast<size_t>(t)].first)
          aSlowest[static_cast<size_t>(t)] = {a.back(), std::chrono::duration<double>(t1 - tStart).count()};
        if (nRC < 0) ++nLost;
        if (nRC > 0) ++nRefused;
        return nRC;
      };
      while (bench::Clock::now() < tEnd) {
        Client c = LogOn(nPort);
        for (int n = 0; n < kChurnWritesPerLogon && bench::Clock::now() < tEnd; ++n) {
          if (n % 4 == 0 || nAdded == 0) {
            KADUVOLSEx o = Volume(0, 0, "LIB");
            char s[40];
            std::snprintf(s, sizeof(s), "C%02dR%dN%04u", t, nRun, nAdded);
            Text(o.key.volumeID, s, 10);
            if (Timed(c.get(), KADU10_SRVREQ_ADDVOLUME, o) == 0) ++nAdded;
            continue;
          }
          KADUVOLSEx o = Volume(0, 0, "LIB");
          char s[40];
          std::snprintf(s, sizeof(s), "C%02dR%dN%04u", t, nRun, nNext++ % nAdded);
          Text(o.key.volumeID, s, 10);
          Reply p = Send(c.get(), KADU10_SRVREQ_GETVOLUME, &o.key, sizeof(o.key));
          if (RC(p) != 0 || p->var.length != sizeof(KADUVOLS)) continue;
          std::memcpy(&o.data, p->var.address, sizeof(KADUVOLS));
          const bool bAway = std::memcmp(o.data.location[0].co.repositoryID, "VLT", 3) == 0;
          for (KADULOCATION& l : o.data.location) Text(l.co.repositoryID, bAway ? "LIB" : "VLT", 4);
          Timed(c.get(), KADU10_SRVREQ_UPDATEVOLUME, o);
        }
      }
    });
  for (auto& t : aThreads) t.join();
  bench::Latencies a;
  for (auto& v : aPerThread) a.insert(a.end(), v.begin(), v.end());
  Churn o;
  o.nRefused = nRefused;
  o.nLost = nLost;
  if (a.empty()) return o;
  std::sort(a.begin(), a.end());
  auto At = [&](size_t nPerThousand) { return a[std::min(a.size() - 1, a.size() * nPerThousand / 1000)] / 1000; };
  o.nWrites = a.size();
  o.nP50 = At(500);
  o.nP99 = At(990);
  o.nP999 = At(999);
  o.nMax = a.back() / 1000;
  o.nMaxAt = std::max_element(aSlowest.begin(), aSlowest.end())->second;
  return o;
}

size_t CountRetries(const std::string& sHome) {
  std::ifstream o(sHome + "/$DB_Err.txt");
  size_t n = 0;
  for (std::string s; std::getline(o, s);)
    if (s.find("Retrying after deadlock") != std::string::npos) ++n;
  return n;
}

double Median(std::vector<double> a) {
  std::sort(a.begin(), a.end());
  return a.empty() ? 0 : a[a.size() / 2];
}

void PrintSpread(const char* psName, const std::vector<double>& a, const char* psUnit) {
  const auto [lo, hi] = std::minmax_element(a.begin(), a.end());
  std::printf("  %-8s %10.1f %s  (%.1f-%.1f)\n", psName, Median(a), psUnit, *lo, *hi);
}

void ChurnRoad(uint16_t nPort, const std::string& sHome, double nSeconds, int nRuns) {
  std::printf("CHURN: %d connections of volume writes, %d writes per logon, %.0f s, %d runs\n", kChurnConnections,
              kChurnWritesPerLogon, nSeconds, nRuns);
  std::vector<double> aRate, aP50, aP99, aP999, aMax, aRetries;
  size_t nRetriesBefore = CountRetries(sHome);
  for (int r = 0; r < nRuns; ++r) {
    const Churn o = RunChurn(nPort, nSeconds, r);
    const size_t nRetries = CountRetries(sHome);
    std::printf(
        "run %d: %zu writes (%zu refused, %zu without reply), p50 %.1f ms, p99 %.1f ms, p99.9 %.1f ms, "
        "max %.1f ms (ending %.1f s into the run), %zu retries after deadlock\n",
        r + 1, o.nWrites, o.nRefused, o.nLost, o.nP50, o.nP99, o.nP999, o.nMax, o.nMaxAt, nRetries - nRetriesBefore);
    aRate.push_back(static_cast<double>(o.nWrites) / nSeconds);
    aP50.push_back(o.nP50);
    aP99.push_back(o.nP99);
    aP999.push_back(o.nP999);
    aMax.push_back(o.nMax);
    aRetries.push_back(static_cast<double>(nRetries - nRetriesBefore));
    nRetriesBefore = nRetries;
  }
  std::printf("median (lowest-highest):\n");
  PrintSpread("writes", aRate, "/s");
  PrintSpread("p50", aP50, "ms");
  PrintSpread("p99", aP99, "ms");
  PrintSpread("p99.9", aP999, "ms");
  PrintSpread("max", aMax, "ms");
  PrintSpread("retries", aRetries, "");
  // What the retries were: deadlocks proper, or waits past the time-outs.
  std::fflush(stdout);
  const std::string sStat = "db5.3_stat -c -h '" + sHome + "' | grep -i -E 'deadlock|timed out|not available'";
  if (std::system(sStat.c_str()) != 0) std::printf("(no lock statistics: db5.3_stat failed)\n");
}

void SerialRoad(uint16_t nPort, pid_t nServer, double nSeconds, int nRuns) {
  RunAdd(nPort, static_cast<int>(kAddThreads), 1);
  std::printf("SERIAL: GETVOLUME, %.1f s per road, %d runs\n", nSeconds, nRuns);
  const int aAt[] = {8, 32, 64};
  std::vector<double> aRate[3], aP99[3], aCPU[3];
  for (int r = 0; r < nRuns; ++r)
    for (int i = 0; i < 3; ++i) {
      const double nCPU = CPUSeconds(nServer);
      const auto t0 = bench::Clock::now();
      const bench::Result o = RunGet(nPort, aAt[i], nSeconds);
      const double nWall = std::chrono::duration<double>(bench::Clock::now() - t0).count();
      aRate[i].push_back(o.nPerSecond);
      aP99[i].push_back(o.nP99);
      aCPU[i].push_back((CPUSeconds(nServer) - nCPU) / nWall);
    }
  for (int i = 0; i < 3; ++i) {
    std::printf("GETVOLUME@%d median (lowest-highest):\n", aAt[i]);
    PrintSpread("rate", aRate[i], "/s");
    PrintSpread("p99", aP99[i], "us");
    PrintSpread("CPU", aCPU[i], "cores");
  }
}

// GETVOLUME on a raw connection, without the reply flags: plain replies.
bench::Result RunGetPlain(uint16_t nPort, int nConnections, double nSeconds) {
  std::atomic<int> nNext{0};
  return bench::Drive(nConnections, nSeconds, [&]() -> RoundTrip {
    const int t = nNext++;
    auto c = std::make_shared<RawClient>(std::to_string(nPort));
    const KADULOGON oLogon = LogonArgument("brindlecot", kAdminPassword);
    const bool bOn = c->Call(KADU10_SRVREQ_LOGON, &oLogon, sizeof(oLogon)) == 0;
    auto n = std::make_shared<uint32_t>(0);
    return [c, t, n, bOn] {
      const uint32_t nVolumes = std::max<uint32_t>(1, aAdded[static_cast<size_t>(t)]);
      const KADUVOLSEx o = Volume(t, (*n)++ % nVolumes, "LIB");
      return bOn && c->Call(KADU10_SRVREQ_GETVOLUME, &o.key, sizeof(o.key)) == 0;
    };
  });
}

// GETUSER of the logged-on administrator, through the client or plain.
bench::Result RunGetUser(uint16_t nPort, int nConnections, double nSeconds, bool bPlain) {
  std::array<char, KADUUSER_IDSIZE> aUser{};
  Text(aUser.data(), "brindlecot", aUser.size());
  return bench::Drive(nConnections, nSeconds, [&]() -> RoundTrip {
    if (bPlain) {
      auto c = std::make_shared<RawClient>(std::to_string(nPort));
      const KADULOGON oLogon = LogonArgument("brindlecot", kAdminPassword);
      const bool bOn = c->Call(KADU10_SRVREQ_LOGON, &oLogon, sizeof(oLogon)) == 0;
      return [c, aUser, bOn] { return bOn && c->Call(KADU10_SRVREQ_GETUSER, aUser.data(), aUser.size()) == 0; };
    }
    auto c = std::make_shared<Client>(LogOn(nPort));
    return [c, aUser] { return RC(Send(c->get(), KADU10_SRVREQ_GETUSER, aUser.data(), aUser.size())) == 0; };
  });
}

// Runs fRoad while kAddThreads connections add volumes; the adds' rate
// goes to *pnAdds.
bench::Result BesideWriters(uint16_t nPort, const std::function<bench::Result()>& fRoad, double* pnAdds) {
  std::atomic<bool> bStop{false};
  std::atomic<int> nReady{0};
  std::atomic<uint64_t> nAdds{0};
  std::vector<std::thread> aWriters;
  for (size_t t = 0; t < kAddThreads; ++t)
    aWriters.emplace_back([&, t] {
      Client c = LogOn(nPort);
      ++nReady;
      while (!bStop) {
        const KADUVOLSEx o = Volume(static_cast<int>(t), aAdded[t]++, "LIB");
        if (RC(Send(c.get(), KADU10_SRVREQ_ADDVOLUME, &o, sizeof(o))) != 0) return;
        ++nAdds;
      }
    });
  // Bounded: a writer that cannot log on still counts as ready.
  for (int i = 0; i < 3000 && nReady < static_cast<int>(kAddThreads); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto t0 = bench::Clock::now();
  const uint64_t nAddsBefore = nAdds;
  const bench::Result o = fRoad();
  *pnAdds = static_cast<double>(nAdds - nAddsBefore) / std::chrono::duration<double>(bench::Clock::now() - t0).count();
  bStop = true;
  for (auto& t : aWriters) t.join();
  return o;
}

bench::Result RunPing(uint16_t nPort, int nConnections, double nSeconds) {
  return bench::Drive(nConnections, nSeconds, [&]() -> RoundTrip {
    auto c = std::make_shared<Client>(LogOn(nPort));
    return [c] { return RC(Send(c->get(), KADU10_SRVREQ_PING, nullptr, 0)) == 0; };
  });
}

// One durable transaction per 300-byte put, keys apart per thread.
bench::Result RunBarePut(const std::string& sHome, int nThreads, double nSeconds) {
  std::filesystem::create_directories(sHome);
  DB_ENV* pEnv = nullptr;
  DB* pDB = nullptr;
  db_env_create(&pEnv, 0);
  pEnv->set_cachesize(pEnv, 0, 64 << 20, 1);
  // Page splits of puts on several threads can deadlock.
  pEnv->set_lk_detect(pEnv, DB_LOCK_DEFAULT);
  bench::Result o;
  if (pEnv->open(pEnv, sHome.c_str(),
                 DB_CREATE | DB_THREAD | DB_INIT_LOCK | DB_INIT_LOG | DB_INIT_MPOOL | DB_INIT_TXN | DB_RECOVER,
                 0600) == 0 &&
      db_create(&pDB, pEnv, 0) == 0 &&
      pDB->open(pDB, nullptr, "bare.db", nullptr, DB_BTREE, DB_CREATE | DB_THREAD | DB_AUTO_COMMIT, 0600) == 0) {
    std::atomic<int> nNext{0};
    o = bench::Drive(nThreads, nSeconds, [&]() -> RoundTrip {
      const int t = nNext++;
      auto n = std::make_shared<uint32_t>(0);
      return [pEnv, pDB, t, n] {
        char aKey[18] = {};
        std::snprintf(aKey, sizeof(aKey), "T%dN%08u", t, (*n)++);
        KADUVOLS r{};
        DBT k = {}, d = {};
        k.data = aKey;
        k.size = sizeof(aKey);
        d.data = &r;
        d.size = sizeof(r);
        for (int nTry = 0; nTry < 100; ++nTry) {
          DB_TXN* pTxn = nullptr;
          if (pEnv->txn_begin(pEnv, nullptr, &pTxn, 0) != 0) return false;
          const int nResult = pDB->put(pDB, pTxn, &k, &d, 0);
          if (nResult == 0) return pTxn->commit(pTxn, 0) == 0;
          pTxn->abort(pTxn);
          if (nResult != DB_LOCK_DEADLOCK) return false;
        }
        return false;
      };
    });
  }
  if (pDB != nullptr) pDB->close(pDB, 0);
  pEnv->close(pEnv, 0);
  return o;
}

pid_t StartServer(const std::string& sHome, uint16_t nPort) {
  return benchclient::StartServer(sHome, nPort, kAdminPassword, {{"KADUSYSLOGUPTO", "info"}});
}

// The rates of one road over the runs.
struct Rates {
  std::string sRoad;
  std::vector<double> a;
  double Median() const {
    std::vector<double> b = a;
    std::sort(b.begin(), b.end());
    return b.empty() ? 0 : b[b.size() / 2];
  }
};

void Print(const Rates& o) {
  const auto [lo, hi] = std::minmax_element(o.a.begin(), o.a.end());
  std::printf("%-26s %12.0f  (%.0f-%.0f)\n", o.sRoad.c_str(), o.Median(), lo == o.a.end() ? 0 : *lo,
              hi == o.a.end() ? 0 : *hi);
}

void Ratio(const std::vector<Rates>& a, const char* psRoad, const char* psAnchor) {
  const Rates* pRoad = nullptr;
  const Rates* pAnchor = nullptr;
  for (const Rates& o : a) {
    if (o.sRoad == psRoad) pRoad = &o;
    if (o.sRoad == psAnchor) pAnchor = &o;
  }
  if (pRoad != nullptr && pAnchor != nullptr && pAnchor->Median() > 0)
    std::printf("%-26s / %-26s %6.2fx\n", psRoad, psAnchor, pRoad->Median() / pAnchor->Median());
}

// The reads alone and beside writers, the roads taking turns in each run.
void MixedRoad(uint16_t nPort, double nSeconds, int nRuns) {
  RunAdd(nPort, static_cast<int>(kAddThreads), 1);
  std::printf("MIXED: %.1f s per road, %d runs, beside %zu connections adding volumes\n", nSeconds, nRuns, kAddThreads);
  std::vector<Rates> aRates;
  auto Add = [&](const std::string& sRoad, double nPerSecond) {
    auto it = std::find_if(aRates.begin(), aRates.end(), [&](const Rates& r) { return r.sRoad == sRoad; });
    if (it == aRates.end()) it = aRates.insert(aRates.end(), Rates{sRoad, {}});
    it->a.push_back(nPerSecond);
  };
  using Road = std::function<bench::Result(int)>;
  const std::vector<std::pair<std::string, Road>> aReads = {
      {"GETVOLUME", [&](int n) { return RunGet(nPort, n, nSeconds); }},
      {"GETVOLUME plain", [&](int n) { return RunGetPlain(nPort, n, nSeconds); }},
      {"GETUSER", [&](int n) { return RunGetUser(nPort, n, nSeconds, false); }},
      {"GETUSER plain", [&](int n) { return RunGetUser(nPort, n, nSeconds, true); }},
  };
  for (int r = 0; r < nRuns; ++r)
    for (int n : {1, 8}) {
      const std::string sAt = "@" + std::to_string(n);
      Add("PING" + sAt, RunPing(nPort, n, nSeconds).nPerSecond);
      for (const auto& [sName, fRoad] : aReads) {
        Add(sName + sAt, fRoad(n).nPerSecond);
        double nAdds = 0;
        Add(sName + sAt + " +8 add", BesideWriters(
                                         nPort, [&] { return fRoad(n); }, &nAdds)
                                         .nPerSecond);
        Add("adds, " + sName + sAt, nAdds);
      }
    }
  std::printf("%-26s %12s  %s\n", "road", "per second", "(lowest-highest)");
  for (const Rates& o : aRates) Print(o);
  for (const auto& [sName, fRoad] : aReads)
    for (const char* psAt : {"@1", "@8"}) {
      const std::string sRoad = sName + psAt;
      Ratio(aRates, sRoad.c_str(), (std::string("PING") + psAt).c_str());
      Ratio(aRates, (sRoad + " +8 add").c_str(), sRoad.c_str());
    }
}

}  // namespace

int main(int argc, char* argv[]) {
  const double nSeconds = argc > 1 ? std::max(0.2, std::atof(argv[1])) : 2;
  const std::string sFolder = argc > 2 ? argv[2] : std::filesystem::temp_directory_path().string();
  const int nRuns = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  const std::string sOnly = argc > 4 ? argv[4] : "";
  const std::string sRoot = sFolder + "/kadu10-write-bench-" + std::to_string(getpid());
  const std::string sHome = sRoot + "/home";
  std::filesystem::create_directories(sHome);
  // The settings of a fresh home made by `make run`: durable commits.
  std::ofstream(sHome + "/DB_CONFIG") << "set_cachesize 0 67108864 1\nrep_set_priority 100\n"
                                      << "set_lk_max_lockers 2000\nset_lk_max_locks 50000\n"
                                      << "set_lk_max_objects 50000\n";
  // KADU10_BENCH_DB_CONFIG: lines added to it, to measure a setting.
  if (const char* ps = std::getenv("KADU10_BENCH_DB_CONFIG"); ps != nullptr)
    std::ofstream(sHome + "/DB_CONFIG", std::ios::app) << ps << "\n";
  const uint16_t nPort = static_cast<uint16_t>(20000 + getpid() % 20000);
  const pid_t nServer = StartServer(sHome, nPort);
  bool bUp = false;
  for (int i = 0; i < 300 && !bUp; ++i) {
    QELTCPCLIENT_CONTROL o;
    QELTCPClient_Init(&o);
    bUp = o.connect(&o, "127.0.0.1", std::to_string(nPort).c_str()) != 0;
    o.close(&o);
    o.term(&o);
    if (!bUp) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const bool bReady = bUp && Prepare(nPort);
  if (bReady && sOnly == "CHURN") {
    ChurnRoad(nPort, sHome, nSeconds, nRuns);
  } else if (bReady && sOnly == "SERIAL") {
    SerialRoad(nPort, nServer, nSeconds, nRuns);
  } else if (bReady && sOnly == "MIXED") {
    MixedRoad(nPort, nSeconds, nRuns);
  } else if (bReady) {
    std::printf("%.1f s per road, %d runs, loopback, durable commits\n", nSeconds, nRuns);
    std::vector<Rates> aRates;
    auto Add = [&](const std::string& sRoad, const bench::Result& o) {
      auto it = std::find_if(aRates.begin(), aRates.end(), [&](const Rates& r) { return r.sRoad == sRoad; });
      if (it == aRates.end()) it = aRates.insert(aRates.end(), Rates{sRoad, {}});
      it->a.push_back(o.nPerSecond);
    };
    const std::vector<uint8_t> aPayload(sizeof(KADUVOLSEx), 0x5a);
    for (int r = 0; r < nRuns; ++r)
      for (int n : {1, 8}) {
        const std::string sAt = "@" + std::to_string(n);
        auto Wanted = [&](const char* psRoad) { return (psRoad + sAt).find(sOnly) != std::string::npos; };
        Add("ADDVOLUME" + sAt, RunAdd(nPort, n, nSeconds));
        if (Wanted("bare durable put") || sOnly == "ADD")
          Add("bare durable put" + sAt,
              RunBarePut(sRoot + "/bare" + std::to_string(n) + "-" + std::to_string(r), n, nSeconds));
        if (Wanted("UPDATEVOLUME")) Add("UPDATEVOLUME" + sAt, RunUpdate(nPort, n, nSeconds));
        if (Wanted("GETVOLUME")) Add("GETVOLUME" + sAt, RunGet(nPort, n, nSeconds));
        if (Wanted("GETVOLUME plain")) Add("GETVOLUME plain" + sAt, RunGetPlain(nPort, n, nSeconds));
        if (Wanted("PING")) Add("PING" + sAt, RunPing(nPort, n, nSeconds));
        if (Wanted("bare echo")) Add("bare echo" + sAt, bench::RunEcho(n, nSeconds, aPayload));
      }
    std::printf("%-26s %12s  %s\n", "road", "per second", "(lowest-highest)");
    for (const Rates& o : aRates) Print(o);
    Ratio(aRates, "ADDVOLUME@1", "bare durable put@1");
    Ratio(aRates, "ADDVOLUME@8", "ADDVOLUME@1");
    Ratio(aRates, "ADDVOLUME@8", "bare durable put@8");
    Ratio(aRates, "GETVOLUME@1", "PING@1");
    Ratio(aRates, "GETVOLUME@8", "PING@8");
    Ratio(aRates, "GETVOLUME plain@1", "PING@1");
    Ratio(aRates, "GETVOLUME plain@8", "PING@8");
  } else {
    std::fprintf(stderr, "volume_write_bench: the server did not come up or refused the set-up\n");
  }
  kill(nServer, SIGTERM);
  waitpid(nServer, nullptr, 0);
  std::filesystem::remove_all(sRoot);
  return bReady ? 0 : 1;
}
