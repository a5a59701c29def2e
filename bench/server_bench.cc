// The roads a client takes through a running KADU10 (bench/run_server_bench
// starts one), each beside the bare loopback echo measured in the same run:
// PING at 1, 8 and 64 connections, GETUSER at 1 and 8 connections with a
// plain reply and as the project's client asks for it (compressed and
// encrypted), and plain GETVOLUME and GETUSER at 1 and 8 connections alone
// and beside 8 connections that add volumes without pause ("+8w": what the
// flush before each reply costs readers while writes commit). Every road is
// run `runs` times, interleaved; the median and the spread (lowest,
// highest) are printed, and the writers' rate beside the "+8w" roads. The
// volume roads add a customer BNCH with 200 volumes first.
//
//   server_bench [port=5000] [seconds=1] [runs=3] [only]
//
// `only` runs just the roads whose "name/connections" (e.g. "PING/8")
// contains it: for profiling one road.
//
// The User-ID and password for GETUSER are KADUBENCHUSER (default
// "brindlecot") and KADUBENCHPASSWORD (default empty: a fresh home's
// built-in administrator).
#include <arpa/inet.h>
#include <endian.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "QEL/QELTCPClient.h"
#include "bench_raw_client.h"
#include "bench_roads.h"
#include "kadu10/KADU10Codes.h"
#include "kadu10/KADUCustomer.h"
#include "kadu10/KADULogon.h"
#include "kadu10/KADUMedia.h"
#include "kadu10/KADUPassword.h"
#include "kadu10/KADURepository.h"
#include "kadu10/KADUUser.h"
#include "kadu10/KADUVolume.h"

namespace {

std::string EnvOr(const char* psName, const char* psDefault) {
  const char* ps = std::getenv(psName);
  return ps != nullptr ? ps : psDefault;
}

KADULOGON LogonArgument() {
  return benchclient::LogonArgument(EnvOr("KADUBENCHUSER", "brindlecot"), EnvOr("KADUBENCHPASSWORD", "").c_str());
}

std::array<char, 16> UserKey() {
  std::array<char, 16> a{};
  const std::string sUser = EnvOr("KADUBENCHUSER", "brindlecot");
  std::memcpy(a.data(), sUser.data(), std::min(sUser.size(), a.size()));
  return a;
}

using RoundTrip = std::function<bool()>;

bench::Result RunPing(const std::string& sPort, int nConnections, double nSeconds) {
  return bench::Drive(nConnections, nSeconds, [&]() -> RoundTrip {
    auto pClient = std::make_shared<QELTCPCLIENT_CONTROL>();
    QELTCPClient_Init(pClient.get());
    const bool bConnected = pClient->connect(pClient.get(), "127.0.0.1", sPort.c_str()) != 0;
    return [pClient, bConnected] {
      if (!bConnected) return false;
      QELTCP_REQUEST r{};
      r.function = KADU10_SRVREQ_PING;
      r.version = 3;
      QELTCP_REPLY* pReply = pClient->send(pClient.get(), &r);
      const bool bOK = pReply != nullptr && pReply->rc == 0;
      std::free(pReply);
      if (!bOK) pClient->close(pClient.get());
      return bOK;
    };
  });
}

// GETUSER on a logged-on raw connection: the reply comes back plain.
bench::Result RunGetUserPlain(const std::string& sPort, int nConnections, double nSeconds) {
  return bench::Drive(nConnections, nSeconds, [&]() -> RoundTrip {
    auto pClient = std::make_shared<benchclient::RawClient>(sPort);
    const KADULOGON oLogon = LogonArgument();
    const bool bOn = pClient->Call(KADU10_SRVREQ_LOGON, &oLogon, sizeof(oLogon)) == 0;
    return [pClient, bOn] {
      static const std::array<char, 16> aKey = UserKey();
      return bOn && pClient->Call(KADU10_SRVREQ_GETUSER, aKey.data(), aKey.size()) == 0;
    };
  });
}

// GETUSER through the project's client: compressed and encrypted replies,
// encrypted requests once the server has answered.
bench::Result RunGetUserClient(const std::string& sPort, int nConnections, double nSeconds) {
  return bench::Drive(nConnections, nSeconds, [&]() -> RoundTrip {
    auto pClient = std::shared_ptr<QELTCPCLIENT_CONTROL>(new QELTCPCLIENT_CONTROL, [](QELTCPCLIENT_CONTROL* p) {
      p->term(p);
      delete p;
    });
    QELTCPClient_Init(pClient.get());
    bool bOn = pClient->connect(pClient.get(), "127.0.0.1", sPort.c_str()) != 0;
    if (bOn) {
      KADULOGON oLogon = LogonArgument();
      QELTCP_REQUEST r{};
      r.function = KADU10_SRVREQ_LOGON;
      r.version = 3;
      r.var.length = sizeof(oLogon);
      r.var.address = &oLogon;
      QELTCP_REPLY* pReply = pClient->send(pClient.get(), &r);
      bOn = pReply != nullptr && pReply->rc == 0;
      std::free(pReply);
    }
    return [pClient, bOn] {
      if (!bOn) return false;
      std::array<char, 16> aKey = UserKey();
      QELTCP_REQUEST r{};
      r.function = KADU10_SRVREQ_GETUSER;
      r.version = 3;
      r.var.length = static_cast<uint32_t>(aKey.size());
      r.var.address = aKey.data();
      QELTCP_REPLY* pReply = pClient->send(pClient.get(), &r);
      const bool bOK = pReply != nullptr && pReply->rc == 0 && pReply->var.length == sizeof(KADUUSER);
      std::free(pReply);
      return bOK;
    };
  });
}

// The volumes the readers read and the writers add, all of customer BNCH.
constexpr uint32_t kReadVolumes = 200;

void Text(char* p, const char* s, size_t n) {
  std::memset(p, 0, n);
  std::memcpy(p, s, strnlen(s, n));
}

KADUVOLSEx Volume(const char* psPrefix, uint32_t nSerial) {
  KADUVOLSEx o{};
  Text(o.key.customerID, "BNCH", 4);
  Text(o.key.mediaID, "LTO", 4);
  char s[16];
  std::snprintf(s, sizeof(s), "%s%06u", psPrefix, nSerial);
  Text(o.key.volumeID, s, 10);
  for (KADULOCATION& l : o.data.location) Text(l.co.repositoryID, "LIB", 4);
  return o;
}

// Customer BNCH, its LTO media, repository LIB and the read volumes; a home
// that has them already (a second run) is fine.
bool PrepareVolumes(const std::string& sPort) {
  benchclient::RawClient c(sPort);
  const KADULOGON oLogon = LogonArgument();
  if (c.Call(KADU10_SRVREQ_LOGON, &oLogon, sizeof(oLogon)) != 0) return false;
  struct {
    char id[4];
    KADUCUSTOMER r;
  } oCustomer{};
  static_assert(sizeof(oCustomer) == 336);
  Text(oCustomer.id, "BNCH", 4);
  c.Call(KADU10_SRVREQ_ADDCUSTOMER, &oCustomer, sizeof(oCustomer));
  KADUMEDIAITEM oMedia{};
  Text(oMedia.key.customerID, "BNCH", 4);
  Text(oMedia.key.mediaID, "LTO", 4);
  oMedia.record.flags1 = KADUMEDIA_FLAG1_ARRIVALSLOTTING;
  c.Call(KADU10_SRVREQ_ADDMEDIA, &oMedia, sizeof(oMedia));
  auto pRepository = std::make_unique<KADUREPOSITORYEx>();
  std::memset(pRepository.get(), 0, sizeof(*pRepository));
  Text(pRepository->key.customerID, "BNCH", 4);
  Text(pRepository->key.mediaID, "LTO", 4);
  Text(pRepository->key.repositoryID, "LIB", 4);
  pRepository->rec.range[0] =
      KADUREPOSITORYRANGE{htole32(1), static_cast<int32_t>(htole32(1)), static_cast<int32_t>(htole32(1000000))};
  c.Call(KADU10_SRVREQ_ADDREPOSITORY, pRepository.get(), sizeof(*pRepository));
  for (uint32_t n = 0; n < kReadVolumes; ++n) {
    const KADUVOLSEx o = Volume("R", n);
    if (c.Call(KADU10_SRVREQ_ADDVOLUME, &o, sizeof(o)) != 0 &&
        c.Call(KADU10_SRVREQ_GETVOLUME, &o.key, sizeof(o.key)) != 0)
      return false;
  }
  return true;
}

// GETVOLUME of the read volumes in turn on a logged-on raw connection.
bench::Result RunGetVolume(const std::string& sPort, int nConnections, double nSeconds) {
  return bench::Drive(nConnections, nSeconds, [&]() -> RoundTrip {
    auto pClient = std::make_shared<benchclient::RawClient>(sPort);
    const KADULOGON oLogon = LogonArgument();
    const bool bOn = pClient->Call(KADU10_SRVREQ_LOGON, &oLogon, sizeof(oLogon)) == 0;
    auto pNext = std::make_shared<uint32_t>(0);
    return [pClient, bOn, pNext] {
      const KADUVOLSEx o = Volume("R", (*pNext)++ % kReadVolumes);
      return bOn && pClient->Call(KADU10_SRVREQ_GETVOLUME, &o.key, sizeof(o.key)) == 0;
    };
  });
}

// Runs a road while 8 connections add volumes as fast as they are answered;
// *pnWrites receives the adds answered 0 per second.
bench::Result BesideWriters(const std::string& sPort, const std::function<bench::Result()>& fRoad, double* pnWrites) {
  static std::atomic<uint32_t> nSerial{0};
  constexpr int kWriters = 8;
  std::atomic<bool> bStop{false};
  std::atomic<uint64_t> nWrites{0};
  std::atomic<int> nReady{0};
  std::vector<std::thread> aWriters;
  for (int t = 0; t < kWriters; ++t)
    aWriters.emplace_back([&] {
      benchclient::RawClient c(sPort);
      const KADULOGON oLogon = LogonArgument();
      const bool bOn = c.Call(KADU10_SRVREQ_LOGON, &oLogon, sizeof(oLogon)) == 0;
      ++nReady;
      // Bounded by count as well as by the stop.
      for (int n = 0; bOn && n < 10000000 && !bStop; ++n) {
        const KADUVOLSEx o = Volume("W", nSerial++);
        if (c.Call(KADU10_SRVREQ_ADDVOLUME, &o, sizeof(o)) != 0) break;
        ++nWrites;
      }
    });
  while (nReady < kWriters) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const uint64_t nBefore = nWrites;
  const auto tStart = bench::Clock::now();
  const bench::Result o = fRoad();
  const double nElapsed = std::chrono::duration<double>(bench::Clock::now() - tStart).count();
  *pnWrites = static_cast<double>(nWrites - nBefore) / (nElapsed > 0 ? nElapsed : 1);
  bStop = true;
  for (std::thread& t : aWriters) t.join();
  return o;
}

struct Road {
  const char* psName;
  int nConnections;
  std::function<bench::Result(int, double)> fRun;
  size_t nEchoBytes;  // payload of the bare echo beside it: its frames as long as the reply
  std::vector<double> aRate, aEcho;
  bool bWriters;  // run beside 8 writers
  std::vector<double> aWrites;
};

constexpr size_t kEchoPing = QELTCP_REPLY_WIRE - 4;
constexpr size_t kEchoUser = QELTCP_REPLY_WIRE - 4 + sizeof(KADUUSER);
constexpr size_t kEchoVolume = QELTCP_REPLY_WIRE - 4 + sizeof(KADUVOLS);

double Median(std::vector<double> a) {
  std::sort(a.begin(), a.end());
  return a.empty() ? 0 : a[a.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::string sPort = argc > 1 ? argv[1] : "5000";
  const double nSeconds = argc > 2 ? std::atof(argv[2]) : 1.0;
  const int nRuns = argc > 3 ? std::atoi(argv[3]) : 3;
  const std::string sOnly = argc > 4 ? argv[4] : "";
  if (nSeconds <= 0 || nRuns < 1) {
    std::fprintf(stderr, "usage: server_bench [port] [seconds] [runs] [only]\n");
    return 1;
  }
  auto ping = [&](int n, double s) { return RunPing(sPort, n, s); };
  auto plain = [&](int n, double s) { return RunGetUserPlain(sPort, n, s); };
  auto client = [&](int n, double s) { return RunGetUserClient(sPort, n, s); };
  auto volume = [&](int n, double s) { return RunGetVolume(sPort, n, s); };
  std::vector<Road> aRoads = {
      {"PING", 1, ping, kEchoPing, {}, {}, false, {}},
      {"PING", 8, ping, kEchoPing, {}, {}, false, {}},
      {"PING", 64, ping, kEchoPing, {}, {}, false, {}},
      {"GETUSER plain", 1, plain, kEchoUser, {}, {}, false, {}},
      {"GETUSER plain", 8, plain, kEchoUser, {}, {}, false, {}},
      {"GETUSER z+aes", 1, client, kEchoUser, {}, {}, false, {}},
      {"GETUSER z+aes", 8, client, kEchoUser, {}, {}, false, {}},
      {"GETVOLUME", 1, volume, kEchoVolume, {}, {}, false, {}},
      {"GETVOLUME", 8, volume, kEchoVolume, {}, {}, false, {}},
      {"GETVOLUME +8w", 1, volume, kEchoVolume, {}, {}, true, {}},
      {"GETVOLUME +8w", 8, volume, kEchoVolume, {}, {}, true, {}},
      {"GETUSER +8w", 1, plain, kEchoUser, {}, {}, true, {}},
      {"GETUSER +8w", 8, plain, kEchoUser, {}, {}, true, {}},
  };
  std::erase_if(aRoads, [&](const Road& o) {
    return (std::string(o.psName) + "/" + std::to_string(o.nConnections)).find(sOnly) == std::string::npos;
  });
  if (aRoads.empty()) {
    std::fprintf(stderr, "server_bench: no road matches %s\n", sOnly.c_str());
    return 1;
  }
  const bool bVolumes = std::any_of(aRoads.begin(), aRoads.end(), [](const Road& o) {
    return o.bWriters || std::string(o.psName).find("GETVOLUME") != std::string::npos;
  });
  if (bVolumes && !PrepareVolumes(sPort)) {
    std::fprintf(stderr, "server_bench: the volumes could not be added on 127.0.0.1:%s\n", sPort.c_str());
    return 1;
  }
  for (int nRun = 0; nRun < nRuns; ++nRun)
    for (Road& o : aRoads) {
      double nWrites = 0;
      const bench::Result oRoad = o.bWriters ? BesideWriters(
                                                   sPort, [&] { return o.fRun(o.nConnections, nSeconds); }, &nWrites)
                                             : o.fRun(o.nConnections, nSeconds);
      if (o.bWriters) o.aWrites.push_back(nWrites);
      if (oRoad.nPerSecond == 0) {
        std::fprintf(stderr, "server_bench: no %s answered on 127.0.0.1:%s (is KADU10 running?)\n", o.psName,
                     sPort.c_str());
        return 1;
      }
      o.aRate.push_back(oRoad.nPerSecond);
      o.aEcho.push_back(
          bench::RunEchoProcess(o.nConnections, nSeconds, std::vector<uint8_t>(o.nEchoBytes, 0x5a)).nPerSecond);
    }
  std::printf("%d runs of %.1f s per road, loopback; median (lowest-highest) requests/s\n", nRuns, nSeconds);
  std::printf("%-14s %5s %26s %26s %7s\n", "road", "conns", "KADU10", "bare echo", "ratio");
  for (const Road& o : aRoads) {
    auto [lo, hi] = std::minmax_element(o.aRate.begin(), o.aRate.end());
    auto [elo, ehi] = std::minmax_element(o.aEcho.begin(), o.aEcho.end());
    char sRoad[64], sEcho[64];
    std::snprintf(sRoad, sizeof sRoad, "%.0f (%.0f-%.0f)", Median(o.aRate), *lo, *hi);
    std::snprintf(sEcho, sizeof sEcho, "%.0f (%.0f-%.0f)", Median(o.aEcho), *elo, *ehi);
    std::printf("%-14s %5d %26s %26s %7.2f", o.psName, o.nConnections, sRoad, sEcho, Median(o.aRate) / Median(o.aEcho));
    if (o.bWriters) std::printf("   writes/s %.0f", Median(o.aWrites));
    std::printf("\n");
  }
  std::printf("first run of each road:");
  for (const Road& o : aRoads) std::printf(" %.0f", o.aRate.front());
  std::printf("\n");
  return 0;
}
