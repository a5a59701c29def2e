// Stock figures: LISTSTOCKRECORD of one stock id holding [records] records,
// and the volume add's stock step (take a unit under the volume lock, append
// the take in a transaction) timed on 4 threads, first alone and then while
// listings of that id run without pause.
//   stock_bench [records] [adds per thread]      (default 100000 2000)
#include <db.h>
#include <endian.h>

#include <algorithm>
#include <atomic>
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
#include "kadu10/KADU10Codes.h"
#include "kadu10/KADUStock.h"
#include "process/KADU10Registrations.h"
#include "records/KADU10StockRequests.h"

namespace {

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
  for (uint32_t nFirst = 0; nFirst < nRecords; nFirst += 1000) {
    DB_TXN* pTxn = nullptr;
    if (pEnv->txn_begin(pEnv, nullptr, &pTxn, 0) != 0) return false;
    for (uint32_t i = nFirst; i < nRecords && i < nFirst + 1000; ++i) {
      KADUSTOCKRECORD o{};
      o.stockID = htole16(1);
      // The last record leaves plenty of units for every add of both rounds.
      o.type = htole32(i % 2 == 0 || i + 1 == nRecords ? KADUSTOCK_TYPE_ADD : KADUSTOCK_TYPE_TAKE);
      o.amount = htole32(i + 1 == nRecords ? 1000000000 : 1);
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

}  // namespace

int main(int argc, char* argv[]) {
  const uint32_t nRecords = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 100000;
  const uint32_t nAdds = argc > 2 ? static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)) : 2000;
  const std::string sHome = (std::filesystem::temp_directory_path() / "kadu10-stock-bench").string();
  std::filesystem::remove_all(sHome);
  std::filesystem::create_directories(sHome);
  std::ofstream(sHome + "/DB_CONFIG") << "set_cachesize 0 268435456 1\nrep_set_priority 100\n"
                                      << "set_flags db_txn_write_nosync\n";
  auto pCore = std::make_unique<KADU10CORE_CONTROL>();
  KADU10CORE_CONTROL* c = pCore.get();
  memset(c, 0, sizeof(*c));
  c->psHome = strdup(sHome.c_str());
  c->nFlags = KADU10CORE_FLAG_NOREPLICATION;
  if (KADU10DBControl_Init(&c->oDB, c) != 1) return 1;
  QELLock_Init(&c->oVolume.oLock);
  KADU10StockControl_EmptyTable(&c->oStock.oTable);
  KADU10StockControl_Init(&c->oStock, &c->oDB);
  if (!Fill(c->oDB.pEnv, c->oStock.pStock, nRecords)) return 1;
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
  std::filesystem::remove_all(sHome);
  return g_oReply.oHead.rc == 0 ? 0 : 1;
}
