// The roads a client takes through a running KADU10 (bench/run_server_bench
// starts one), each beside the bare loopback echo measured in the same run:
// PING at 1, 8 and 64 connections, and GETUSER at 1 and 8 connections with a
// plain reply and as the project's client asks for it (compressed and
// encrypted). Every road is run `runs` times, interleaved; the median and
// the spread (lowest, highest) are printed.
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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "QEL/QELTCPClient.h"
#include "bench_raw_client.h"
#include "bench_roads.h"
#include "kadu10/KADU10Codes.h"
#include "kadu10/KADULogon.h"
#include "kadu10/KADUPassword.h"
#include "kadu10/KADUUser.h"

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

struct Road {
  const char* psName;
  int nConnections;
  std::function<bench::Result(int, double)> fRun;
  size_t nEchoBytes;  // payload of the bare echo beside it: its frames as long as the reply
  std::vector<double> aRate, aEcho;
};

constexpr size_t kEchoPing = QELTCP_REPLY_WIRE - 4;
constexpr size_t kEchoUser = QELTCP_REPLY_WIRE - 4 + sizeof(KADUUSER);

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
  std::vector<Road> aRoads = {
      {"PING", 1, ping, kEchoPing, {}, {}},
      {"PING", 8, ping, kEchoPing, {}, {}},
      {"PING", 64, ping, kEchoPing, {}, {}},
      {"GETUSER plain", 1, plain, kEchoUser, {}, {}},
      {"GETUSER plain", 8, plain, kEchoUser, {}, {}},
      {"GETUSER z+aes", 1, client, kEchoUser, {}, {}},
      {"GETUSER z+aes", 8, client, kEchoUser, {}, {}},
  };
  std::erase_if(aRoads, [&](const Road& o) {
    return (std::string(o.psName) + "/" + std::to_string(o.nConnections)).find(sOnly) == std::string::npos;
  });
  if (aRoads.empty()) {
    std::fprintf(stderr, "server_bench: no road matches %s\n", sOnly.c_str());
    return 1;
  }
  for (int nRun = 0; nRun < nRuns; ++nRun)
    for (Road& o : aRoads) {
      const bench::Result oRoad = o.fRun(o.nConnections, nSeconds);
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
    std::printf("%-14s %5d %26s %26s %7.2f\n", o.psName, o.nConnections, sRoad, sEcho,
                Median(o.aRate) / Median(o.aEcho));
  }
  std::printf("first run of each road:");
  for (const Road& o : aRoads) std::printf(" %.0f", o.aRate.front());
  std::printf("\n");
  return 0;
}
