// LISTTRACKBYDATE figures: [volumes] volumes of one customer and media type
// with 10 history records each are put into a temporary home; the handler's
// time for one report over all of them is set beside a bare cursor walk of
// the same records.
//   history_bench [volumes]      (default 100000)
#include <db.h>
#include <endian.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "KADU10Core.h"
#include "QEL/QELArray.h"
#include "kadu10/KADU10Codes.h"
#include "kadu10/KADUHistory.h"
#include "process/KADU10Registrations.h"
#include "records/history/KADU10TrackRequests.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kRecords = 10;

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

KADU10REP* GetReplyArea2(KADU10SESSION* s, QELARRAY_CONTROL* pArray, uint32_t nRC, const char* psCaller,
                         int bRelease) {
  const uint32_t nCount = pArray->oAttr.nUsed;
  const uint32_t nSize = pArray->oAttr.nItemSize;
  KADU10REP* p = GetReplyArea(s, nCount, nSize, nRC, psCaller);
  if (nCount > 0) memcpy(g_oReply.aPayload.data(), pArray->pArray, static_cast<size_t>(nCount) * nSize);
  if (bRelease) pArray->term(pArray);
  return p;
}

// Record r of volume i: an addition, then moves between two repositories,
// every 100 seconds from second 1000.
bool Fill(DB_ENV* pEnv, DB* pDB, uint32_t nVolumes) {
  for (uint32_t nFirst = 0; nFirst < nVolumes; nFirst += 5000) {
    DB_TXN* pTxn = nullptr;
    if (pEnv->txn_begin(pEnv, nullptr, &pTxn, 0) != 0) return false;
    for (uint32_t i = nFirst; i < nVolumes && i < nFirst + 5000; ++i) {
      KADUVOLSKey k{};
      memcpy(k.customerID, "ACME", 4);
      memcpy(k.mediaID, "LTO", 3);
      char sSerial[16];
      const int nSerial = snprintf(sSerial, sizeof(sSerial), "%06u", i);
      memcpy(k.volumeID, sSerial, std::min<size_t>(static_cast<size_t>(nSerial), sizeof(k.volumeID)));
      for (uint32_t r = 0; r < kRecords; ++r) {
        KADUHISTORY o{};
        o.update.time.tv_sec = htole32(1000 + 100 * r);
        o.event = htole16(r == 0 ? KADUHISTORY_ADDED : KADUHISTORY_ACTUAL);
        memcpy(o.from.repositoryID, r % 2 == 0 ? "LIB1" : "VLT1", 4);
        memcpy(o.to.repositoryID, r % 2 == 0 ? "VLT1" : "LIB1", 4);
        DBT dk = {}, dd = {};
        dk.data = &k;
        dk.size = sizeof(k);
        dd.data = &o;
        dd.size = sizeof(o);
        if (int n = pDB->put(pDB, pTxn, &dk, &dd, 0); n != 0) {
          std::fprintf(stderr, "put: %s\n", db_strerror(n));
          pTxn->abort(pTxn);
          return false;
        }
      }
    }
    if (pTxn->commit(pTxn, 0) != 0) return false;
  }
  return true;
}

uint32_t BareWalk(DB* pDB) {
  DBC* pCursor = nullptr;
  pDB->cursor(pDB, nullptr, &pCursor, 0);
  KADUVOLSKey k{};
  KADUHISTORY r{};
  uint32_t n = 0;
  for (int nStep = DB_FIRST;; nStep = DB_NEXT) {
    DBT dk = {}, dd = {};
    dk.data = &k;
    dk.ulen = sizeof(k);
    dk.flags = DB_DBT_USERMEM;
    dd.data = &r;
    dd.ulen = sizeof(r);
    dd.flags = DB_DBT_USERMEM;
    if (pCursor->get(pCursor, &dk, &dd, nStep) != 0) break;
    ++n;
  }
  pCursor->close(pCursor);
  return n;
}

}  // namespace

int main(int argc, char* argv[]) {
  const uint32_t nVolumes = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 100000;
  const std::string sHome = (std::filesystem::temp_directory_path() / "kadu10-history-bench").string();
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
  if (KADU10TrackControl_Init(c, &c->oTrack, &c->oDB) != 1) return 1;
  KADU10ProcedureControl_Init(&c->oProcedure, c);
  KADU10RegisterHandlers(&c->oProcedure);
  Clock::time_point t = Clock::now();
  if (!Fill(c->oDB.pEnv, c->oTrack.pTrack, nVolumes)) return 1;
  const double dFill = Seconds(t);

  auto pSession = std::make_unique<KADU10SESSION>();
  memset(pSession.get(), 0, sizeof(KADU10SESSION));
  KADU10SESSION* s = pSession.get();
  s->nFlags = KADU10SESSION_FLAG_LOGGEDON;
  KADUACCESSENTRY oAccess{{'A', 'C', 'M', 'E'}, KADU_ACCESS_READ};
  s->pAccess = &oAccess;
  s->nAccessCount = 1;
  s->getreplyarea = GetReplyArea;
  s->getreplyarea2 = GetReplyArea2;
  KADUHISTORYWINDOW oArg{{'A', 'C', 'M', 'E'}, {'L', 'T', 'O'}, htole32(1250), htole32(1750)};
  QELTCP_REQUEST oRequest{};
  oRequest.function = KADU10_SRVREQ_LISTTRACKBYDATE;
  oRequest.var.address = &oArg;
  oRequest.var.length = sizeof(oArg);

  BareWalk(c->oTrack.pTrack);  // both start from a warm cache
  t = Clock::now();
  const uint32_t nWalked = BareWalk(c->oTrack.pTrack);
  const double dWalk = Seconds(t);
  t = Clock::now();
  ListLocationByDate(c, &oRequest, s);
  const double dReport = Seconds(t);
  std::printf("volumes %u, %u records each (filled in %.1f s)\n", nVolumes, kRecords, dFill);
  std::printf("bare cursor walk: %u records in %.3f s\n", nWalked, dWalk);
  std::printf("LISTTRACKBYDATE: rc %u, %u entries in %.3f s\n", g_oReply.oHead.rc, g_oReply.oHead.itemcount, dReport);

  c->oTrack.term(&c->oTrack);
  c->oProcedure.term(&c->oProcedure);
  KADU10DBControl_Term(&c->oDB);
  free(c->psHome);
  std::filesystem::remove_all(sHome);
  return g_oReply.oHead.rc == 0 ? 0 : 1;
}
