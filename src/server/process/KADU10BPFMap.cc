/*
 * Keeps a pinned eBPF hash map of blocked IPv4 addresses, alongside a heap list of the addresses
 * this run added and when each block ends. Attach checks a map's shape before taking the lock,
 * then releases any earlier map, with its addresses, and keeps the new one. Add writes to the map
 * and then the list. Del, Expire and Term remove entries from both. Every change to the map or the
 * list happens under oLock.
 */
#include "process/KADU10BPFMap.h"

#include "KADU10LockOrder.h"

#include <arpa/inet.h>
#include <bpf/bpf.h>
#include <linux/bpf.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

const char* Dotted(uint32_t nAddr, char* psBuffer, socklen_t nSize) {
  in_addr oAddr{};
  oAddr.s_addr = nAddr;
  // On failure, "?" is written. INET_ADDRSTRLEN bytes fit any dotted IPv4 address.
  if (inet_ntop(AF_INET, &oAddr, psBuffer, nSize) == nullptr) std::strcpy(psBuffer, "?");
  return psBuffer;
}

bool IsBlockListShape(int nMap) {
  bpf_map_info oInfo;
  std::memset(&oInfo, 0, sizeof(oInfo));
  __u32 nLength = sizeof(oInfo);
  if (bpf_obj_get_info_by_fd(nMap, &oInfo, &nLength) != 0) return false;
  // A map of any other type or key or value size is refused before it is used, since Add writes a
  // 4-byte key and a 1-byte value.
  return oInfo.type == BPF_MAP_TYPE_HASH && oInfo.key_size == 4 && oInfo.value_size == 1;
}

// Index of the address in the added list, or nAdded. Caller holds the lock.
uint32_t FindAdded(const KADU10BPFMAP_CONTROL* p, uint32_t nAddr) {
  uint32_t i = 0;
  while (i < p->nAdded && p->pAdded[i].nAddr != nAddr) ++i;
  return i;
}

void RememberAdded(KADU10BPFMAP_CONTROL* p, uint32_t nAddr, time_t tUntil) {
  const uint32_t i = FindAdded(p, nAddr);
  // Adding an address again only moves its end time, so the list never holds duplicates.
  if (i < p->nAdded) {
    p->pAdded[i].tUntil = tUntil;
    return;
  }
  if (p->nAdded == p->nAllocated) {
    // Capacity grows 0, 16, 32, 64 and so on, doubling each time.
    const uint32_t nGrown = p->nAllocated == 0 ? 16 : p->nAllocated * 2;
    auto* pGrown = static_cast<KADU10BPFMAP_ADDED*>(std::realloc(p->pAdded, nGrown * sizeof(KADU10BPFMAP_ADDED)));
    // Without memory the address stays in the map until someone removes it;
    // it is logged, so it can be found.
    if (pGrown == nullptr) {
      syslog(LOG_ERR, "No storage to remember a blocked address; it stays in the map");
      return;
    }
    p->pAdded = pGrown;
    p->nAllocated = nGrown;
  }
  p->pAdded[p->nAdded++] = KADU10BPFMAP_ADDED{nAddr, tUntil};
}

void ForgetAdded(KADU10BPFMAP_CONTROL* p, uint32_t nAddr) {
  const uint32_t i = FindAdded(p, nAddr);
  if (i == p->nAdded) return;
  // Swap-remove: the last entry moves into slot i, so the list's order is not kept.
  p->pAdded[i] = p->pAdded[p->nAdded - 1];
  --p->nAdded;
}

// Removes the address from the map. Caller holds the lock.
int DeleteFromMap(KADU10BPFMAP_CONTROL* p, uint32_t nAddr) {
  char sAddr[INET_ADDRSTRLEN];
  syslog(LOG_INFO, "Removing %s from the blocked list", Dotted(nAddr, sAddr, sizeof(sAddr)));
  // The address leaves the list before the map delete. Even when that delete fails, nAdded drops,
  // so the loops in ReleaseMap and Expire still end.
  ForgetAdded(p, nAddr);
  if (p->nMap < 0 || bpf_map_delete_elem(p->nMap, &nAddr) != 0) {
    syslog(LOG_ERR, "Failed to remove IP from blocked list");
    return 0;
  }
  return 1;
}

void ReleaseMap(KADU10BPFMAP_CONTROL* p) {
  while (p->nAdded > 0) DeleteFromMap(p, p->pAdded[p->nAdded - 1].nAddr);
  if (p->nMap >= 0) close(p->nMap);
  p->nMap = -1;
}

}  // namespace

int KADU10BPFMap_Init(KADU10BPFMAP_CONTROL* p) {
  std::memset(p, 0, sizeof(*p));
  // -1 marks no map, since 0 is a valid descriptor.
  p->nMap = -1;
  QELLock_Init(&p->oLock);
  QELLock_SetRank(&p->oLock, &kadu10lock::kBlockedAddresses);
  return 1;
}

int KADU10BPFMap_Attach(KADU10BPFMAP_CONTROL* p, const char* psPath) {
  syslog(LOG_INFO, "Loading blocked IP map from: %s", psPath);
  const int nMap = bpf_obj_get(psPath);
  if (nMap < 0) {
    syslog(LOG_ERR, "Loading of blocked IP map failed");
    return 0;
  }
  syslog(LOG_INFO, "Verifying blocked IP map");
  if (!IsBlockListShape(nMap)) {
    syslog(LOG_ERR, "Verify of blocked IP map failed");
    close(nMap);
    return 0;
  }
  QELLockGuard oGuard(&p->oLock);
  // The old map's added addresses are deleted from it before its descriptor closes and the new one
  // takes its place.
  ReleaseMap(p);
  p->nMap = nMap;
  return 1;
}

int KADU10BPFMap_Add(KADU10BPFMAP_CONTROL* p, const sockaddr_in* pAddr, time_t tUntil) {
  const uint32_t nAddr = pAddr->sin_addr.s_addr;
  const uint8_t nBlocked = 1;
  char sAddr[INET_ADDRSTRLEN];
  syslog(LOG_INFO, "Adding %s to the blocked list", Dotted(nAddr, sAddr, sizeof(sAddr)));
  QELLockGuard oGuard(&p->oLock);
  // BPF_ANY creates or overwrites. If the map write fails, the address is not remembered.
  if (p->nMap < 0 || bpf_map_update_elem(p->nMap, &nAddr, &nBlocked, BPF_ANY) != 0) {
    syslog(LOG_ERR, "Failed to add IP to blocked list");
    return 0;
  }
  RememberAdded(p, nAddr, tUntil);
  return 1;
}

int KADU10BPFMap_Del(KADU10BPFMAP_CONTROL* p, uint32_t nAddr) {
  QELLockGuard oGuard(&p->oLock);
  return DeleteFromMap(p, nAddr);
}

uint32_t KADU10BPFMap_Expire(KADU10BPFMAP_CONTROL* p, time_t tNow) {
  QELLockGuard oGuard(&p->oLock);
  uint32_t nRemoved = 0;
  uint32_t i = 0;
  while (i < p->nAdded) {
    // An end time equal to tNow counts as ended. For example, tUntil 100 and tNow 100 means the
    // address is removed.
    if (p->pAdded[i].tUntil > tNow) {
      ++i;
      continue;
    }
    // i is not advanced, because the entry moved into slot i has not been checked yet.
    DeleteFromMap(p, p->pAdded[i].nAddr);  // moves the last entry into slot i
    ++nRemoved;
  }
  return nRemoved;
}

int KADU10BPFMap_Term(KADU10BPFMAP_CONTROL* p) {
  if (p->oLock.bLockInit == 0) return 1;  // never initialised
  {
    QELLockGuard oGuard(&p->oLock);
    ReleaseMap(p);
    // Freed only after ReleaseMap has emptied the list. The zeroed pointer and count let a later
    // Add start a fresh list.
    std::free(p->pAdded);
    p->pAdded = nullptr;
    p->nAllocated = 0;
  }
  return 1;
}
