// Eight connections at once through a running KADU10, each a mix of what
// clients do: logons that pass and fail, hang-ups, the server's lists and
// statistics (which read other sessions and count records), user reads,
// barcode conversions written and listed, customers added. For driving a
// server built with ThreadSanitizer; it prints what each kind answered.
//
//   mixed_load [port=5000] [seconds=60] [password=""]
//
// The password is the built-in administrator's (KADUADMINPASSWORD of the
// server's first start).
#include <endian.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_client.h"
#include "kadu10/KADUBarcode.h"

namespace {

using benchclient::RC;
using benchclient::Send;
using Clock = std::chrono::steady_clock;

constexpr int kConnections = 8;
constexpr int kRequestsPerConnection = 40;  // then the connection hangs up

struct Tally {
  std::atomic<uint64_t> nGood{0};
  std::atomic<uint64_t> nRefused{0};
  std::atomic<uint64_t> nLost{0};  // no reply
  void Count(int nRC) {
    if (nRC < 0)
      ++nLost;
    else if (nRC == 0)
      ++nGood;
    else
      ++nRefused;
  }
};

void Connection(int nIndex, uint16_t nPort, const char* psPassword, Clock::time_point tEnd, Tally* pTally) {
  for (uint32_t nRound = 0; Clock::now() < tEnd; ++nRound) {
    // Every fifth round starts with a wrong password on its own connection.
    if (nRound % 5 == 0) {
      benchclient::Client pWrong = benchclient::LogOn(nPort, "not-the-password", "mixed_load (expected)");
      (void)pWrong;
    }
    benchclient::Client p = benchclient::LogOn(nPort, psPassword, "mixed_load");
    for (int n = 0; n < kRequestsPerConnection && Clock::now() < tEnd; ++n) {
      switch ((n + nIndex) % 8) {
        case 0:
          pTally->Count(RC(Send(p.get(), KADU10_SRVREQ_LISTLOGONS, nullptr, 0)));
          break;
        case 1:
          pTally->Count(RC(Send(p.get(), KADU10_SRVREQ_GETSTATS, nullptr, 0)));
          break;
        case 2:
          pTally->Count(RC(Send(p.get(), KADU10_SRVREQ_LISTDBFILE, nullptr, 0)));
          break;
        case 3:
          pTally->Count(RC(Send(p.get(), KADU10_SRVREQ_LISTBARCODECONVERSION, nullptr, 0)));
          break;
        case 4: {
          KADU10BARCODECONVERSION o{};
          std::snprintf(o.from, sizeof(o.from), "F%d-%u", nIndex, nRound % 50);
          std::snprintf(o.to, sizeof(o.to), "T%d-%d", nIndex, n);
          pTally->Count(RC(Send(p.get(), KADU10_SRVREQ_ADDBARCODECONVERSION, &o, sizeof(o))));
          break;
        }
        case 5: {
          char sUser[16] = "brindlecot";
          pTally->Count(RC(Send(p.get(), KADU10_SRVREQ_GETUSER, sUser, sizeof(sUser))));
          break;
        }
        case 6: {
          char sID[8];
          std::snprintf(sID, sizeof(sID), "%c%03u", 'A' + nIndex, nRound % 1000);
          pTally->Count(benchclient::AddCustomer(p.get(), sID) ? 0 : 1);  // a second round's add is refused
          break;
        }
        default:
          pTally->Count(RC(Send(p.get(), KADU10_SRVREQ_ID_SERVER, nullptr, 0)));
          break;
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const uint16_t nPort = static_cast<uint16_t>(argc > 1 ? std::atoi(argv[1]) : 5000);
  const int nSeconds = argc > 2 ? std::atoi(argv[2]) : 60;
  const char* psPassword = argc > 3 ? argv[3] : "";
  if (!benchclient::WaitUp(nPort, 600)) {
    std::fprintf(stderr, "mixed_load: no server on port %u\n", nPort);
    return 1;
  }
  const Clock::time_point tEnd = Clock::now() + std::chrono::seconds(nSeconds);
  Tally oTally;
  std::vector<std::thread> aThreads;
  for (int i = 0; i < kConnections; ++i) aThreads.emplace_back(Connection, i, nPort, psPassword, tEnd, &oTally);
  for (std::thread& o : aThreads) o.join();
  std::printf("mixed_load: %d connections, %d s: %llu answered, %llu refused, %llu without reply\n", kConnections,
              nSeconds, static_cast<unsigned long long>(oTally.nGood.load()),
              static_cast<unsigned long long>(oTally.nRefused.load()),
              static_cast<unsigned long long>(oTally.nLost.load()));
  return oTally.nLost.load() == 0 ? 0 : 1;
}
