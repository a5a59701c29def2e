// The pinned eBPF map of blocked client addresses: a hash map with 4-byte
// IPv4 keys (network byte order) and 1-byte values (1 = blocked); a program
// outside the system drops the packets of the addresses in it.
//
// The block remembers every address this run added and until when it is
// blocked, so that each is removed when its block ends (Expire) and the rest
// at Term: loopback peers, which the accept loop never blocks, are not left
// in the map for good either.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <ctime>
#include <type_traits>

#include "QEL/QELLock.h"

struct KADU10BPFMAP_ADDED {
  uint32_t nAddr;  // network byte order
  time_t tUntil;
};

struct KADU10BPFMAP_CONTROL {
  int32_t nMap;                // descriptor of the attached map, -1 when none
  QELLOCK_CONTROL oLock;       // guards the added list
  KADU10BPFMAP_ADDED* pAdded;  // malloc'd
  uint32_t nAdded;
  uint32_t nAllocated;
};
static_assert(std::is_trivially_copyable_v<KADU10BPFMAP_CONTROL>);

// Zeroes the block: no map attached.
int KADU10BPFMap_Init(KADU10BPFMAP_CONTROL* p);
// Opens the pinned map at psPath and checks its shape. 1 attached (an
// earlier map is released), 0 not (an attached map stays).
int KADU10BPFMap_Attach(KADU10BPFMAP_CONTROL* p, const char* psPath);
// Adds the address with value 1 (create or replace), to be removed at
// tUntil. 1 added, 0 failed or no map attached.
int KADU10BPFMap_Add(KADU10BPFMAP_CONTROL* p, const sockaddr_in* pAddr, time_t tUntil);
// Removes the address (network byte order). 1 removed, 0 failed.
int KADU10BPFMap_Del(KADU10BPFMAP_CONTROL* p, uint32_t nAddr);
// Removes every address this run added whose block ended at or before
// tNow; returns how many were removed.
uint32_t KADU10BPFMap_Expire(KADU10BPFMAP_CONTROL* p, time_t tNow);
// Removes every address this run added, releases the map. Returns 1.
int KADU10BPFMap_Term(KADU10BPFMAP_CONTROL* p);
