// Stock figures, in one run.
// Through KADU10 (started here on a temporary home with KADUSYSLOGUPTO=info,
// durable commits as `make run` sets them): LISTSTOCKRECORD of a stock id
// holding [records] records, and ADDVOLUME on 4 connections drawing on that
// id, alone, beside a connection that lists it without pause, and alone
// again; ADDSTOCKRECORD to that id; beside them ADDVOLUME of a media type
// without stock and the bare echo of the volume argument.
// In-process: LISTSTOCKRECORD's handler, and the volume add's stock step
// (take a unit under the volume lock, append the take in a transaction) on 4
// threads, alone and beside listings of that id.
//   stock_bench [records] [adds per thread] [seconds per road]
//   (default 100000 50 3)
#include <db.h>
#include <endian.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "KADU10Core.h"
#include "QEL/QELTCPClient.h"
#include "bench_client.h"
#include "bench_roads.h"
#include "db/KADU10DB.h"
#include "kadu10/KADU10Codes.h"
#include "kadu10/KADULogon.h"
#include "kadu10/KADUMedia.h"
#include "kadu10/KADUPassword.h"
#include "kadu10/KADUStock.h"
#include "kadu10/KADUVolume.h"
#include "process/KADU10HomeFiles.h"
#include "process/KADU10Registrations.h"
#include "records/movement/KADU10StockRequests.h"

namespace {

using namespace benchclient;

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point tFrom) { return std::chrono::duration<double>(Clock::now() - tFrom).count(); }

struct Reply {
  KADU10REP oHead{};
  std::vector<uint8_t> aPayload;
};
Reply g_oReply;

KADU10REP* GetReplyArea(KADU10SESSION*, uint32_t nCount, uint32_t nSize, uint32_t nRC, const char*) {
  g_oReply.oHead = KADU10REP{};
  g_oReply.aPayload.assign(static_cast<size_t>(nCount) * nSize, 0);
  g_oReply.oHead.rc = static_cast<uint8_t>(nRC);
  g_oReply.oHead.itemcount = nCount;
  g_oReply.oHead.var.address = g_oReply.aPayload.data();
  return &g_oReply.oHead;
}

bool Fill(DB_ENV* pEnv, DB* pDB, uint32_t nRecords) {
  uint32_t nBalance = 0;
  for (uint32_t nFirst = 0; nFirst < nRecords; nFirst += 1000) {
    DB_TXN* pTxn = nullptr;
    if (pEnv->txn_begin(pEnv, nullptr, &pTxn, 0) != 0) return false;
    for (uint32_t i = nFirst; i < nRecords && i < nFirst + 1000; ++i) {
      KADUSTOCKRECORD o{};
      o.stockID = htole16(1);
      // The last record leaves plenty of units for every add of both rounds.
      o.type = htole32(i % 2 == 0 || i + 1 == nRecords ? KADUSTOCK_TYPE_ADD : KADUSTOCK_TYPE_TAKE);
      o.amount = htole32(i + 1 == nRecords ? 1000000000 : 1);
      // As a recount would write it, so that the server's start rewrites none.
      o.balance = htole32(nBalance);
      KADU10StockControl_Work(&o, &nBalance);
      db_recno_t n = 0;
      DBT k{}, d{};
      k.data = &n;
      k.ulen = sizeof(n);
      k.flags = DB_DBT_USERMEM;
      d.data = &o;
      d.size = sizeof(o);
      if (int nResult = pDB->put(pDB, pTxn, &k, &d, DB_APPEND); nResult != 0) {
        std::fprintf(stderr, "put: %s\n", db_strerror(nResult));
        pTxn->abort(pTxn);
        return false;
      }
    }
    if (pTxn->commit(pTxn, 0) != 0) return false;
  }
  return true;
}

// One stock step as the volume add makes it; its time in microseconds.
double TimedAdd(KADU10CORE_CONTROL* c, uint32_t nThread, uint32_t i) {
  const Clock::time_point t = Clock::now();
  KADU10STOCK_CONTROL* p = &c->oStock;
  KADUVOLSEx oVolume{};
  memcpy(oVolume.key.customerID, "ACME", 4);
  snprintf(oVolume.key.volumeID, sizeof(oVolume.key.volumeID), "%u-%u", nThread, i);
  oVolume.data.stockid = 1;
  QELLockGuard oLock(&c->oVolume.oLock);
  if (p->addvolume_pre(p, &oVolume) != 0) return -1;
  KADUSTOCKRECORD oTake{};
  oTake.stockID = htole16(1);
  oTake.type = htole32(KADUSTOCK_TYPE_TAKE);
  oTake.balance = htole32(p->count(p, 1, 0, 0) + 1);
  oTake.amount = htole32(KADUSTOCK_TAKE_AMOUNT);
  oTake.key = oVolume.key;
  DB_ENV* pEnv = c->oDB.pEnv;
  for (int nTry = 0; nTry < 100; ++nTry) {
    DB_TXN* pTxn = nullptr;
    if (pEnv->txn_begin(pEnv, nullptr, &pTxn, 0) != 0) break;
    const int nResult = p->addvolume_post(p, &oTake, pTxn);
    if (nResult == 0 && pTxn->commit(pTxn, 0) == 0)
      return std::chrono::duration<double, std::micro>(Clock::now() - t).count();
    if (nResult != 0) pTxn->abort(pTxn);
    if (nResult != DB_LOCK_DEADLOCK) break;
  }
  p->giveback(p, 1);
  return -1;
}

// p50 and p99 of the adds of 4 threads, in microseconds.
std::pair<double, double> AddFigures(KADU10CORE_CONTROL* c, uint32_t nAdds) {
  std::vector<std::vector<double>> aTimes(4);
  std::vector<std::thread> aThreads;
  for (uint32_t t = 0; t < 4; ++t)
    aThreads.emplace_back([&, t] {
      for (uint32_t i = 0; i < nAdds; ++i) aTimes[t].push_back(TimedAdd(c, t, i));
    });
  for (std::thread& o : aThreads) o.join();
  std::vector<double> a;
  for (const auto& v : aTimes) a.insert(a.end(), v.begin(), v.end());
  std::sort(a.begin(), a.end());
  if (a.empty()) return {0, 0};
  return {a[a.size() / 2], a[std::min(a.size() - 1, a.size() * 99 / 100)]};
}

// --- through the server ---------------------------------------------------

constexpr char kAdminPassword[] = "benchpw";
constexpr uint32_t kConnections = 4;

using ServerReply = benchclient::Reply;
using RoundTrip = std::function<bool()>;

Client LogOn(uint16_t nPort) { return benchclient::LogOn(nPort, kAdminPassword, "stock_bench"); }

// A home whose stock id 1 holds nRecords records, written to the stock
// area's rows, then given sConfig as its DB_CONFIG. The records go in before
// the by-id index is filled from them by the associate.
bool MakeHome(const std::string& sHome, uint32_t nRecords, const std::string& sConfig) {
  std::filesystem::create_directories(sHome);
  std::ofstream(sHome + "/DB_CONFIG") << "set_cachesize 0 268435456 1\nrep_set_priority 100\n"
                                      << "set_flags db_txn_write_nosync\nset_lk_max_lockers 2000\n"
                                      << "set_lk_max_locks 1000000\nset_lk_max_objects 1000000\n";
  auto pCore = std::make_unique<KADU10CORE_CONTROL>();
  KADU10CORE_CONTROL* c = pCore.get();
  memset(c, 0, sizeof(*c));
  c->psHome = strdup(sHome.c_str());
  c->nFlags = KADU10CORE_FLAG_NOREPLICATION;
  bool bOK = KADU10DBControl_Init(&c->oDB, c) == 1 && KADU10HomeFiles_Check(&c->oDB) == 1;
  if (bOK) {
    DB* pStock = c->oDB.open(&c->oDB, nullptr, KADU10DB_ROW_STOCK);
    DB* pID = c->oDB.open(&c->oDB, nullptr, KADU10DB_ROW_STOCKID);
    bOK = pStock != nullptr && pID != nullptr && Fill(c->oDB.pEnv, pStock, nRecords) &&
          pStock->associate(pStock, nullptr, pID, KADU10StockControl_IDCallBack, DB_CREATE) == 0;
    KADU10DBClose(pID);
    KADU10DBClose(pStock);
    KADU10DBControl_Term(&c->oDB);
  }
  free(c->psHome);
  std::ofstream(sHome + "/DB_CONFIG", std::ios::trunc) << sConfig;
  return bOK;
}

// KADU10 as a production host runs it: only info and above logged.
pid_t StartServer(const std::string& sHome, uint16_t nPort) {
  return benchclient::StartServer(
      sHome, nPort, kAdminPassword,
      {{"KADUSYSLOGUPTO", "info"}, {"KADUSYSLOGSTDERR", nullptr}, {"KADUDEVELOPEROUTPUT", nullptr}}, true);
}

bool WaitForServer(uint16_t nPort) { return benchclient::WaitUp(nPort, 600); }

// Customer ACME with media types STK (stock-controlled) and LTO (not); stock
// definitions 1 (the long id) and 2 (one record of plenty) enabled for every
// volume.
bool Prepare(uint16_t nPort) {
  Client c = LogOn(nPort);
  bool bOK = benchclient::AddCustomer(c.get(), "ACME");
  for (const char* psMedia : {"STK", "LTO"}) {
    KADUMEDIAITEM oMedia{};
    Text(oMedia.key.customerID, "ACME", 4);
    Text(oMedia.key.mediaID, psMedia, 4);
    oMedia.record.flags3 = psMedia[0] == 'S' ? KADUMEDIA_FLAG3_STOCK : 0;
    bOK = bOK && RC(Send(c.get(), KADU10_SRVREQ_ADDMEDIA, &oMedia, sizeof(oMedia))) == 0;
  }
  ServerReply r = Send(c.get(), KADU10_SRVREQ_GETSTOCK, nullptr, 0);
  if (RC(r) != 0 || r->var.length != sizeof(KADUSTOCKTABLE)) return false;
  auto pTable = std::make_unique<KADUSTOCKTABLE>();
  std::memcpy(pTable.get(), r->var.address, sizeof(KADUSTOCKTABLE));
  pTable->entries[0].flags = htole32(KADUSTOCK_FLAG_ENABLED);
  pTable->entries[1].flags = htole32(KADUSTOCK_FLAG_ENABLED);
  KADUSTOCKRECORD oPlenty{};
  oPlenty.stockID = htole16(2);
  oPlenty.type = htole32(KADUSTOCK_TYPE_ADD);
  oPlenty.amount = htole32(1000000000);
  return bOK && RC(Send(c.get(), KADU10_SRVREQ_PUTSTOCK, pTable.get(), sizeof(KADUSTOCKTABLE))) == 0 &&
         RC(Send(c.get(), KADU10_SRVREQ_ADDSTOCKRECORD, &oPlenty, sizeof(oPlenty))) == 0;
}

std::atomic<uint32_t> g_nSerial{0};

// Volumes drawing on nStockID (0: of the media type without stock).
bench::Result RunAdd(uint16_t nPort, double nSeconds, uint8_t nStockID) {
  return bench::Drive(kConnections, nSeconds, [&]() -> RoundTrip {
    auto c = std::make_shared<Client>(LogOn(nPort));
    return [c, nStockID] {
      KADUVOLSEx o{};
      Text(o.key.customerID, "ACME", 4);
      Text(o.key.mediaID, nStockID != 0 ? "STK" : "LTO", 4);
      char s[16];
      std::snprintf(s, sizeof(s), "V%08u", g_nSerial++);
      Text(o.key.volumeID, s, 10);
      o.data.stockid = nStockID;
      return RC(Send(c->get(), KADU10_SRVREQ_ADDVOLUME, &o, sizeof(o))) == 0;
    };
  });
}

// ADDSTOCKRECORD of one unit to id 1, whose new balance is the replay of
// every record of the id.
bench::Result RunStockRecord(uint16_t nPort, double nSeconds) {
  return bench::Drive(kConnections, nSeconds, [&]() -> RoundTrip {
    auto c = std::make_shared<Client>(LogOn(nPort));
    return [c] {
      KADUSTOCKRECORD o{};
      o.stockID = htole16(1);
      o.type = htole32(KADUSTOCK_TYPE_ADD);
      o.amount = htole32(1);
      return RC(Send(c->get(), KADU10_SRVREQ_ADDSTOCKRECORD, &o, sizeof(o))) == 0;
    };
  });
}

// One LISTSTOCKRECORD of id 1; false unless it answered 0 with nRecords or more.
bool ListOnce(QELTCPCLIENT_CONTROL* p, uint32_t nRecords) {
  ServerReply r = Send(p, KADU10_SRVREQ_LISTSTOCKRECORD, nullptr, 0, 1);
  return RC(r) == 0 && r->var.length >= uint64_t{nRecords} * sizeof(KADUSTOCKRECORD);
}

bench::Result RunList(uint16_t nPort, double nSeconds, uint32_t nRecords) {
  return bench::Drive(1, nSeconds, [&]() -> RoundTrip {
    auto c = std::make_shared<Client>(LogOn(nPort));
    return [c, nRecords] { return ListOnce(c->get(), nRecords); };
  });
}

// The stock adds while one more connection lists id 1 without pause.
bench::Result RunAddBesideListing(uint16_t nPort, double nSeconds, uint32_t nRecords, bench::Result* pList) {
  std::atomic<bool> bStop{false};
  std::vector<bench::Latencies> aList(1);
  std::thread oLister([&] {
    Client c = LogOn(nPort);
    while (!bStop) {
      const auto t0 = bench::Clock::now();
      if (!ListOnce(c.get(), nRecords)) break;
      aList[0].push_back(std::chrono::duration<double, std::micro>(bench::Clock::now() - t0).count());
    }
  });
  // One listing under way before the adds start.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto t = bench::Clock::now();
  const bench::Result o = RunAdd(nPort, nSeconds, 1);
  bStop = true;
  oLister.join();
  *pList = bench::Summarise(aList, Seconds(t));
  return o;
}

void Print(const char* psRoad, uint32_t nConnections, const bench::Result& o) {
  std::printf("%-36s %5u %12.1f %10.0f %10.0f\n", psRoad, nConnections, o.nPerSecond, o.nP50, o.nP99);
}

void LoadAverage(const char* psWhen) {
  std::ifstream f("/proc/loadavg");
  std::string s;
  std::getline(f, s);
  std::printf("load average %s: %s\n", psWhen, s.c_str());
}

// The figures through the server; false when it did not come up.
bool ServerFigures(const std::string& sHome, uint32_t nRecords, double nSeconds) {
  if (!MakeHome(sHome, nRecords,
                "set_cachesize 0 67108864 1\nrep_set_priority 100\nset_lk_max_lockers 2000\n"
                "set_lk_max_locks 50000\nset_lk_max_objects 50000\n")) {
    std::fprintf(stderr, "stock_bench: the home could not be filled\n");
    return false;
  }
  const uint16_t nPort = benchclient::FreePort();
  const pid_t nServer = StartServer(sHome, nPort);
  const bool bReady = WaitForServer(nPort) && Prepare(nPort);
  if (bReady) {
    std::printf("KADU10, KADUSYSLOGUPTO=info, durable commits, %.1f s per road; stock id 1 holds %u records\n",
                nSeconds, nRecords);
    std::printf("%-36s %5s %12s %10s %10s\n", "road", "conns", "per second", "p50 us", "p99 us");
    const std::vector<uint8_t> aPayload(sizeof(KADUVOLSEx), 0x5a);
    Print("bare echo 320B", kConnections, bench::RunEcho(kConnections, nSeconds, aPayload));
    Print("LISTSTOCKRECORD id 1 alone", 1, RunList(nPort, nSeconds, nRecords));
    Print("ADDVOLUME without stock", kConnections, RunAdd(nPort, nSeconds, 0));
    Print("ADDVOLUME with stock, id of 1 record", kConnections, RunAdd(nPort, nSeconds, 2));
    Print("ADDVOLUME with stock, long id, alone", kConnections, RunAdd(nPort, nSeconds, 1));
    bench::Result oList;
    Print("ADDVOLUME with stock, long id, listed", kConnections,
          RunAddBesideListing(nPort, nSeconds, nRecords, &oList));
    Print("  the LISTSTOCKRECORDs meanwhile", 1, oList);
    Print("ADDVOLUME with stock, long id, alone", kConnections, RunAdd(nPort, nSeconds, 1));
    Print("ADDSTOCKRECORD, long id", kConnections, RunStockRecord(nPort, nSeconds));
  } else {
    std::fprintf(stderr, "stock_bench: the server did not come up or refused the set-up\n");
  }
  kill(nServer, SIGTERM);
  waitpid(nServer, nullptr, 0);
  return bReady;
}

}  // namespace

int main(int argc, char* argv[]) {
  const uint32_t nRecords = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 100000;
  const uint32_t nAdds = argc > 2 ? static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)) : 50;
  const double nSeconds = argc > 3 ? std::max(0.2, std::atof(argv[3])) : 3;
  const std::string sRoot =
      (std::filesystem::temp_directory_path() / ("kadu10-stock-bench-" + std::to_string(getpid()))).string();
  LoadAverage("at the start");
  const bool bServer = ServerFigures(sRoot + "/server", nRecords, nSeconds);
  std::filesystem::remove_all(sRoot + "/server");

  std::printf("in-process handler and stock step\n");
  const std::string sHome = sRoot + "/step";
  if (!MakeHome(sHome, nRecords, "set_cachesize 0 268435456 1\nrep_set_priority 100\nset_flags db_txn_write_nosync\n"))
    return 1;
  auto pCore = std::make_unique<KADU10CORE_CONTROL>();
  KADU10CORE_CONTROL* c = pCore.get();
  memset(c, 0, sizeof(*c));
  c->psHome = strdup(sHome.c_str());
  c->nFlags = KADU10CORE_FLAG_NOREPLICATION;
  if (KADU10DBControl_Init(&c->oDB, c) != 1) return 1;
  QELLock_Init(&c->oVolume.oLock);
  KADU10StockControl_EmptyTable(&c->oStock.oTable);
  KADU10StockControl_Init(&c->oStock, &c->oDB);
  c->oStock.oTable.entries[0].flags = htole32(KADUSTOCK_FLAG_ENABLED);
  c->oStock.count(&c->oStock, 1, 1, 0);
  KADU10ProcedureControl_Init(&c->oProcedure, c);
  KADU10RegisterHandlers(&c->oProcedure);

  auto pSession = std::make_unique<KADU10SESSION>();
  memset(pSession.get(), 0, sizeof(KADU10SESSION));
  KADU10SESSION* s = pSession.get();
  s->nFlags = KADU10SESSION_FLAG_LOGGEDON;
  s->aUser[0] = 1;  // administrator
  KADUACCESSENTRY oAccess{{'*'}, KADU_ACCESS_READ};
  s->pAccess = &oAccess;
  s->nAccessCount = 1;
  s->getreplyarea = GetReplyArea;
  QELTCP_REQUEST oRequest{};
  oRequest.function = KADU10_SRVREQ_LISTSTOCKRECORD;
  oRequest.optargs = 1;

  ListStock(c, &oRequest, s);  // from a warm cache
  Clock::time_point t = Clock::now();
  ListStock(c, &oRequest, s);
  const double dList = Seconds(t);
  std::printf("LISTSTOCKRECORD: rc %u, %u records in %.3f s\n", g_oReply.oHead.rc, g_oReply.oHead.itemcount, dList);

  const auto [dAlone50, dAlone99] = AddFigures(c, nAdds);
  std::atomic<bool> bStop{false};
  uint32_t nLists = 0;
  std::thread oLister([&] {
    while (!bStop) {
      ListStock(c, &oRequest, s);
      ++nLists;
    }
  });
  const auto [dBusy50, dBusy99] = AddFigures(c, nAdds);
  bStop = true;
  oLister.join();
  std::printf("stock step, 4 threads x %u: alone p50 %.0f us p99 %.0f us\n", nAdds, dAlone50, dAlone99);
  std::printf("stock step, 4 threads x %u: beside %u listings p50 %.0f us p99 %.0f us\n", nAdds, nLists, dBusy50,
              dBusy99);

  c->oStock.term(&c->oStock);
  c->oProcedure.term(&c->oProcedure);
  KADU10DBControl_Term(&c->oDB);
  free(c->psHome);
  std::filesystem::remove_all(sRoot);
  LoadAverage("at the end");
  return bServer && g_oReply.oHead.rc == 0 ? 0 : 1;
}
