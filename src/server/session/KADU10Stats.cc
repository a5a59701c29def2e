/*
 * Keeps the server's traffic totals. Init clears the area, records the start time and sets its
 * function pointers. Add folds in one finished connection's figures under the lock, and Term sets
 * a flag under the same lock, after which Add changes nothing.
 */
#include "session/KADU10Stats.h"

#include "KADU10LockOrder.h"

#include <syslog.h>

#include <cstring>

int KADU10StatsControl_Init(KADU10STATS_CONTROL* p) {
  syslog(LOG_INFO, "Initiating Statistics Subsystem");
  std::memset(p, 0, sizeof(*p));
  QELLock_Init(&p->oLock);
  QELLock_SetRank(&p->oLock, &kadu10lock::kStats);
  p->tStart = time(nullptr);
  p->uptime = KADU10StatsControl_Uptime;
  p->term = KADU10StatsControl_Term;
  p->add = KADU10StatsControl_Add;
  return 1;
}

void KADU10StatsControl_Add(KADU10STATS_CONTROL* p, uint32_t nSent, uint32_t nReceived, uint32_t nRequests) {
  QELLockGuard oGuard(&p->oLock);
  if ((p->nFlags & KADU10STATS_FLAG_TERMINATED) != 0) return;
  p->nSent += nSent;
  p->nReceived += nReceived;
  p->nRequests += nRequests;
}

uint32_t KADU10StatsControl_Uptime(KADU10STATS_CONTROL* p) {
  const time_t tNow = time(nullptr);
  // Gives 0 when the clock reads at or before tStart.
  return tNow > p->tStart ? static_cast<uint32_t>(tNow - p->tStart) : 0;
}

int KADU10StatsControl_Term(KADU10STATS_CONTROL* p) {
  syslog(LOG_INFO, "Terminating Session Statistics Management Subsystem");
  QELLockGuard oGuard(&p->oLock);
  p->nFlags |= KADU10STATS_FLAG_TERMINATED;
  return 1;
}
