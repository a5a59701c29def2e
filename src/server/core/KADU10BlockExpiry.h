// The supervisor's expiry of blocked addresses: the TCP server's monitor
// table says until when each peer is refused; once that time has passed the
// address is taken out of the eBPF map again.
#pragma once

#include <cstdint>
#include <ctime>

struct QELTCPSERVER_CONTROL;

// Takes one address (IPv4, network order) out of the map; 1 removed, 0 not.
using KADU10BLOCK_REMOVE = int (*)(void* pUser, uint32_t nAddress);

// Under the server's monitor lock, offers every entry whose block time is
// set and before tNow to remove and clears that block time, so that later
// sweeps neither try nor log it again. Returns the number offered.
uint32_t KADU10ExpireBlockedAddresses(QELTCPSERVER_CONTROL* pServer, time_t tNow, KADU10BLOCK_REMOVE remove,
                                      void* pUser);
