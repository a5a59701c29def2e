// LISTVOLUME figures: [volumes] volumes of one customer and media type are
// put into a temporary home through the volume area; KADU10 runs on it and
// lists them in each extract mode, with a plain and with a compressed reply.
// Beside them, in the same run: a bare bulk cursor read of the same records
// and a bare loopback transfer of as many bytes as each reply. Medians of
// [runs] runs.
//
//   volume_list_bench [volumes=100000] [runs=5] [folder=/tmp]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "KADU10Core.h"
#include "QEL/QELTCPClient.h"
#include "bench_client.h"
#include "bench_volume_home.h"
#include "inventory/KADU10BulkWalk.h"
#include "inventory/volume/KADU10Volume.h"
#include "inventory/volume/KADU10VolumeRules.h"
#include "kadu10/KADU10Codes.h"
#include "kadu10/KADULogon.h"
#include "kadu10/KADUPassword.h"

namespace {

using benchhome::Areas;
using Clock = std::chrono::steady_clock;
constexpr char kAdminPassword[] = "benchpw";

double Seconds(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double Median(std::vector<double> a) {
  std::sort(a.begin(), a.end());
  return a.empty() ? 0 : a[a.size() / 2];
}

// Times one pass over the volume records from the key "ACMELTO\0" onward. On entry *pnRecords
// sizes the walk, and on return it holds how many records were counted.
double BulkRead(Areas& o, uint32_t* pnRecords) {
  const auto t = Clock::now();
  uint32_t n = 0;
  // The callback counts each record whose first 8 key bytes equal the prefix. It returns false at
  // the first key outside the prefix, which ends the walk.
  KADU10BulkWalk(o.pCore->oVolume.pVolume, "ACMELTO\0", 8, KADU10BulkWalkSize(*pnRecords, 448), "bench",
                 [&](const uint8_t* pKey, uint32_t, const uint8_t*, uint32_t) {
                   if (std::memcmp(pKey, "ACMELTO\0", 8) != 0) return false;
                   ++n;
                   return true;
                 });
  *pnRecords = n;
  return Seconds(t);
}

// The bare loopback floor: one byte asks, nBytes come back.
double Transfer(size_t nBytes) {
  // The port is left zero, so bind lets the kernel pick a free loopback port. getsockname then
  // writes that port back into oAddr for the connect below.
  const int nListen = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in oAddr{};
  oAddr.sin_family = AF_INET;
  oAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(nListen, reinterpret_cast<sockaddr*>(&oAddr), sizeof(oAddr));
  socklen_t nLen = sizeof(oAddr);
  getsockname(nListen, reinterpret_cast<sockaddr*>(&oAddr), &nLen);
  listen(nListen, 1);
  // The server side accepts one connection and waits for the one request byte. It then sends
  // nBytes of 'x', looping because send may take only part of the buffer; an error or a closed
  // peer ends the loop.
  std::thread oServer([&] {
    const int n = accept(nListen, nullptr, nullptr);
    std::vector<char> a(nBytes, 'x');
    char c;
    if (recv(n, &c, 1, 0) == 1)
      for (size_t nSent = 0; nSent < nBytes;) {
        const ssize_t k = send(n, a.data() + nSent, nBytes - nSent, MSG_NOSIGNAL);
        if (k <= 0) break;
        nSent += static_cast<size_t>(k);
      }
    close(n);
  });
  const int n = socket(AF_INET, SOCK_STREAM, 0);
  connect(n, reinterpret_cast<sockaddr*>(&oAddr), sizeof(oAddr));
  // The 1 MiB buffer is refilled by each recv; only the byte count matters.
  std::vector<char> a(1 << 20);
  // The clock starts before the request byte, so the time covers the request and the whole reply.
  const auto t = Clock::now();
  send(n, "?", 1, MSG_NOSIGNAL);
  for (size_t nGot = 0; nGot < nBytes;) {
    const ssize_t k = recv(n, a.data(), a.size(), 0);
    if (k <= 0) break;
    nGot += static_cast<size_t>(k);
  }
  const double nSeconds = Seconds(t);
  close(n);
  // The thread is joined before nListen is closed, because the thread still uses it in accept.
  oServer.join();
  close(nListen);
  return nSeconds;
}

// The same kAdminPassword is used later for the logon, so the two must agree.
pid_t StartServer(const std::string& sHome, uint16_t nPort) {
  return benchclient::StartServer(sHome, nPort, kAdminPassword, {{"KADUSYSLOGUPTO", "info"}});
}

// Builds a version 3 request that points at pArg for nLength bytes. The reply it returns is
// released by the caller with std::free.
QELTCP_REPLY* Send(QELTCPCLIENT_CONTROL* p, uint8_t nFunction, const void* pArg, uint32_t nLength, uint32_t nFlags) {
  QELTCP_REQUEST r{};
  r.function = nFunction;
  r.version = 3;
  r.flags = nFlags;
  r.var.length = nLength;
  r.var.address = const_cast<void*>(pArg);
  return p->send(p, &r);
}

}  // namespace

int main(int argc, char* argv[]) {
  const uint32_t nVolumes = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 100000;
  // At least one timed run, whatever the argument.
  const int nRuns = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const std::string sFolder = argc > 3 ? argv[3] : std::filesystem::temp_directory_path().string();
  const std::string sHome = sFolder + "/kadu10-list-bench";
  // The home is wiped and recreated, so every run starts from an empty home.
  std::filesystem::remove_all(sHome);
  std::filesystem::create_directories(sHome);
  // Berkeley DB settings: one cache region of 268435456 bytes, automatic removal of log files, and
  // commits without a synchronous log write.
  std::ofstream(sHome + "/DB_CONFIG") << "set_cachesize 0 268435456 1\nrep_set_priority 100\n"
                                      << "log_set_config db_log_auto_remove on\nset_flags db_txn_write_nosync\n";
  std::vector<double> aBulk;
  uint32_t nRead = nVolumes;
  {
    // The areas live only in this block, so they are closed before the server below opens the same
    // home.
    Areas o(sHome);
    if (!o.bOpen || !benchhome::Fill(o, nVolumes)) return 1;
    // Runs nRuns + 1 passes; nRead carries the count found by one pass into the sizing of the
    // next.
    for (int i = 0; i <= nRuns; ++i) {
      const double n = BulkRead(o, &nRead);
      if (i > 0) aBulk.push_back(n);  // the first warms the cache
    }
  }
  std::printf("%u volumes; bare bulk cursor read of %u records: %.4f s\n", nVolumes, nRead, Median(aBulk));

  // The port depends on the process id, from 20000 to 39999; for example, pid 54321 gives 20000 +
  // 14321 = 34321.
  const uint16_t nPort = static_cast<uint16_t>(20000 + getpid() % 20000);
  const pid_t nServer = StartServer(sHome, nPort);
  QELTCPCLIENT_CONTROL oClient;
  QELTCPClient_Init(&oClient);
  bool bConnected = false;
  // Up to 300 tries, 100 ms apart, about 30 s for the server to start listening.
  for (int i = 0; i < 300 && !bConnected; ++i) {
    bConnected = oClient.connect(&oClient, "127.0.0.1", std::to_string(nPort).c_str()) != 0;
    if (!bConnected) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const KADULOGON oLogon = benchclient::LogonArgument("brindlecot", kAdminPassword);
  // The logon is sent only after a connection, and a null reply counts as no logon.
  QELTCP_REPLY* pLogon = bConnected ? Send(&oClient, KADU10_SRVREQ_LOGON, &oLogon, sizeof(oLogon), 0) : nullptr;
  const bool bOn = pLogon != nullptr && pLogon->rc == 0;
  std::free(pLogon);
  if (bOn) {
    const char* aModes[] = {"serial", "summary", "full"};
    const uint32_t aModeFlags[] = {0, 0x2, 0x4};
    for (int m = 0; m < 3; ++m)
      for (uint32_t nCompress : {0u, QELTCP_FLAG_COMPRESSREPLY}) {
        std::vector<double> aList, aFloor;
        size_t nBytes = 0;
        uint32_t nItems = 0;
        // Pass 0 is a warm-up: its bytes and items are still recorded, but its time is not. A
        // failed reply breaks out early; Median of no samples prints 0.
        for (int i = 0; i <= nRuns; ++i) {
          const auto t = Clock::now();
          QELTCP_REPLY* p = Send(&oClient, KADU10_SRVREQ_LISTVOLUME, "ACMELTO\0", 8, aModeFlags[m] | nCompress);
          const double n = Seconds(t);
          if (p == nullptr || p->rc != 0) {
            std::fprintf(stderr, "LISTVOLUME failed: %d\n", p == nullptr ? -1 : p->rc);
            std::free(p);
            break;
          }
          nBytes = p->var.length;
          nItems = p->itemcount;
          std::free(p);
          if (i == 0) continue;
          aList.push_back(n);
          // Each timed listing gets a bare transfer of the same number of reply bytes.
          aFloor.push_back(Transfer(nBytes));
        }
        std::printf("LISTVOLUME %-7s %-10s %u items, %zu bytes: %.4f s (bare transfer of the bytes %.4f s)\n",
                    aModes[m], nCompress != 0 ? "compressed" : "plain", nItems, nBytes, Median(aList), Median(aFloor));
      }
  } else {
    std::fprintf(stderr, "no logon\n");
  }
  oClient.close(&oClient);
  oClient.term(&oClient);
  // The server is stopped and reaped before its home is removed.
  kill(nServer, SIGTERM);
  waitpid(nServer, nullptr, 0);
  std::filesystem::remove_all(sHome);
  return bOn ? 0 : 1;
}
