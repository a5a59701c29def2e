// LISTTRACKBYDATE figures: [volumes] volumes of one customer and media type
// with 10 history records each are put into a temporary home; the handler's
// time for one report over all of them is set beside a bare cursor walk of
// the same records.
//   history_bench [volumes]      (default 100000)
#include <db.h>
#include <endian.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench_core.h"
#include "kadu10/KADU10Codes.h"
#include "kadu10/KADUHistory.h"
#include "records/history/KADU10TrackRequests.h"

namespace {

using namespace benchcore;

constexpr uint32_t kRecords = 10;

// Record r of volume i: an addition, then moves between two repositories,
// every 100 seconds from second 1000.
bool Fill(DB_ENV* pEnv, DB* pDB, uint32_t nVolumes) {
  return FillInBatches(pEnv, nVolumes, 5000, [pDB](DB_TXN* pTxn, uint32_t i) {
    const KADUVOLSKey k = Volume(i);
    for (uint32_t r = 0; r < kRecords; ++r) {
      KADUHISTORY o{};
      o.update.time.tv_sec = htole32(1000 + 100 * r);
      o.event = htole16(r == 0 ? KADUHISTORY_ADDED : KADUHISTORY_ACTUAL);
      memcpy(o.from.repositoryID, r % 2 == 0 ? "LIB1" : "VLT1", 4);
      memcpy(o.to.repositoryID, r % 2 == 0 ? "VLT1" : "LIB1", 4);
      if (!Put(pDB, pTxn, &k, sizeof(k), &o, sizeof(o))) return false;
    }
    return true;
  });
}

uint32_t BareWalk(DB* pDB) { return CursorWalk<KADUVOLSKey, KADUHISTORY>(pDB); }

}  // namespace

int main(int argc, char* argv[]) {
  const uint32_t nVolumes = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 100000;
  Home oHome;
  if (!OpenHome(oHome, "history")) return 1;
  KADU10CORE_CONTROL* c = oHome.c;
  if (KADU10TrackControl_Init(c, &c->oTrack, &c->oDB) != 1) return 1;
  RegisterHandlers(oHome);
  Clock::time_point t = Clock::now();
  if (!Fill(c->oDB.pEnv, c->oTrack.pTrack, nVolumes)) return 1;
  const double dFill = Seconds(t);

  Session oSession;
  KADU10SESSION* s = LogOn(oSession, KADU_ACCESS_READ);
  KADUHISTORYWINDOW oArg{{'A', 'C', 'M', 'E'}, {'L', 'T', 'O'}, htole32(1250), htole32(1750)};
  QELTCP_REQUEST oRequest = Request(KADU10_SRVREQ_LISTTRACKBYDATE, &oArg, sizeof(oArg));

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
  CloseHome(oHome);
  return g_oReply.oHead.rc == 0 ? 0 : 1;
}
