// GETSTATS: the server's traffic, the counts of its areas and the totals of
// the last inventory pass.
#include <cstring>

#include "KADU10Core.h"
#include "QEL/QELByteOrder.h"
#include "kadu10/KADU10Codes.h"
#include "kadu10/KADUServerInfo.h"
#include "request/KADU10Session.h"
#include "session/KADU10ServerRequests.h"
#include "session/KADU10Thread.h"
#include "session/KADU10Validate.h"

namespace {

// The inventory thread writes these words; no lock guards them.
uint32_t Word(const uint32_t& n) { return __atomic_load_n(&n, __ATOMIC_RELAXED); }

// Reads one inventory total without a lock and converts it to little-endian for the wire.
uint32_t Total(const KADU10CORE_CONTROL* pCore, KADU10INVENTORY_TOTAL e) {
  return htole32(Word(pCore->oInventory.aTotals[e]));
}

}  // namespace

// Average requests per minute over nUptime seconds, or 0 when no second has passed. For example,
// 300 requests over 120 s give 300 / 2.0 = 150.
uint32_t KADU10RequestsPerMinute(uint64_t nRequests, uint32_t nUptime) {
  if (nUptime == 0) return 0;
  const float fRate = static_cast<float>(nRequests) / (static_cast<float>(nUptime) / 60.0f);
  // A rate of 2^32 or more would not fit the cast, so it is capped at UINT32_MAX.
  if (!(fRate < 4294967296.0f)) return UINT32_MAX;
  return static_cast<uint32_t>(fRate);
}

void GetStats(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  // One item of sizeof(KADUSERVERSTATS) with an OK code; if the area can't be had, no stats are
  // built.
  KADU10REP* pReply = pSession->getreplyarea(pSession, 1, sizeof(KADUSERVERSTATS), KADU10_SRVREP_OK, "GetStats");
  if (pReply == nullptr) return;
  KADUSERVERSTATS o{};
  KADU10STATS_CONTROL* pStats = &pCore->oStats;
  // The traffic fields stay zero until Init has set uptime; they are read under the stats lock so
  // that requests and uptime describe the same moment.
  if (pStats->uptime != nullptr) {
    QELLockGuard oGuard(&pStats->oLock);
    const uint32_t nUptime = KADU10StatsControl_Uptime(pStats);
    o.requests = htole64(pStats->nRequests);
    o.sent = htole64(pStats->nSent);
    o.received = htole64(pStats->nReceived);
    o.uptime = htole32(nUptime);
    o.requestsperminute = htole32(KADU10RequestsPerMinute(pStats->nRequests, nUptime));
  }
  o.maxsessions = htole32(KADU10THREAD_SLOTS);
  // Each count stays zero when its area has no count function.
  if (pCore->oCustomer.count != nullptr) o.customers = htole32(pCore->oCustomer.count(&pCore->oCustomer));
  if (pCore->oUser.count != nullptr) o.users = htole32(pCore->oUser.count(&pCore->oUser));
  QELLOCK_CONTROL* pSlots = &pCore->oThread.oLock;
  // The slot lock's count, which Alloc raises and Free lowers.
  if (pSlots->count != nullptr) o.sessions = htole32(pSlots->count(pSlots, 0));
  o.volumes = Total(pCore, KADU10INVENTORY_TOTAL_VOLUMES);
  o.offsite = Total(pCore, KADU10INVENTORY_TOTAL_OFFSITE);
  o.movereq = Total(pCore, KADU10INVENTORY_TOTAL_MOVEREQ);
  o.leaving = Total(pCore, KADU10INVENTORY_TOTAL_LEAVING);
  o.returning = Total(pCore, KADU10INVENTORY_TOTAL_RETURNING);
  o.openconsignments = htole32(Word(pCore->oInventory.nOpenConsignments));
  // Every field was already put in little-endian order, so the struct is copied to the reply as it
  // is.
  std::memcpy(pReply->var.address, &o, sizeof(o));
}
