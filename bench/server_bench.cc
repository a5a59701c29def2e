// PING round trips through the protocol's client against a running KADU10
// (make run), beside the bare loopback echo of an empty payload measured in
// the same run.
//
//   server_bench [port=5000] [connections=8] [seconds=3]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "QEL/QELTCPClient.h"
#include "bench_roads.h"

namespace {

constexpr uint8_t kPing = 40;

bench::Result RunPing(const std::string& sPort, int nConnections, double nSeconds) {
  return bench::Drive(nConnections, nSeconds, [&] {
    auto pClient = std::make_shared<QELTCPCLIENT_CONTROL>();
    QELTCPClient_Init(pClient.get());
    const bool bConnected = pClient->connect(pClient.get(), "127.0.0.1", sPort.c_str()) != 0;
    return [pClient, bConnected] {
      if (!bConnected) return false;
      QELTCP_REQUEST r{};
      r.function = kPing;
      r.version = 3;
      QELTCP_REPLY* pReply = pClient->send(pClient.get(), &r);
      const bool bOK = pReply != nullptr && pReply->rc == 0;
      std::free(pReply);
      if (!bOK) pClient->close(pClient.get());
      return bOK;
    };
  });
}

}  // namespace

int main(int argc, char** argv) {
  const std::string sPort = argc > 1 ? argv[1] : "5000";
  const int nConnections = argc > 2 ? std::atoi(argv[2]) : 8;
  const double nSeconds = argc > 3 ? std::atof(argv[3]) : 3.0;
  if (nConnections < 1 || nSeconds <= 0) {
    std::fprintf(stderr, "usage: server_bench [port] [connections] [seconds]\n");
    return 1;
  }
  const bench::Result oPing = RunPing(sPort, nConnections, nSeconds);
  if (oPing.nPerSecond == 0) {
    std::fprintf(stderr, "server_bench: no PING answered on 127.0.0.1:%s (is KADU10 running?)\n", sPort.c_str());
    return 1;
  }
  const bench::Result oEcho = bench::RunEcho(nConnections, nSeconds, {});
  std::printf("%d connections, %.1f s per run, loopback\n", nConnections, nSeconds);
  std::printf("%-12s %14s %10s %10s\n", "road", "requests/s", "p50 us", "p99 us");
  std::printf("%-12s %14.0f %10.1f %10.1f\n", "KADU10 PING", oPing.nPerSecond, oPing.nP50, oPing.nP99);
  std::printf("%-12s %14.0f %10.1f %10.1f\n", "bare echo", oEcho.nPerSecond, oEcho.nP50, oEcho.nP99);
  return 0;
}
