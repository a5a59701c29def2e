// The statistics area: the traffic totals of finished connections and the
// server's start time.
#pragma once

#include <cstdint>
#include <ctime>
#include <type_traits>

#include "QEL/QELLock.h"

inline constexpr uint8_t KADU10STATS_FLAG_TERMINATED = 1;

struct KADU10STATS_CONTROL {
  QELLOCK_CONTROL oLock;
  uint64_t nRequests;
  uint64_t nSent;
  uint64_t nReceived;
  time_t tStart;
  uint32_t (*uptime)(KADU10STATS_CONTROL* p);
  int (*term)(KADU10STATS_CONTROL* p);
  void (*add)(KADU10STATS_CONTROL* p, uint32_t nSent, uint32_t nReceived, uint32_t nRequests);
  uint8_t nFlags;
};
static_assert(std::is_trivially_copyable_v<KADU10STATS_CONTROL>);

int KADU10StatsControl_Init(KADU10STATS_CONTROL* p);
// Adds one finished connection's traffic; nothing once terminated.
void KADU10StatsControl_Add(KADU10STATS_CONTROL* p, uint32_t nSent, uint32_t nReceived, uint32_t nRequests);
// Whole seconds since Init.
uint32_t KADU10StatsControl_Uptime(KADU10STATS_CONTROL* p);
int KADU10StatsControl_Term(KADU10STATS_CONTROL* p);
