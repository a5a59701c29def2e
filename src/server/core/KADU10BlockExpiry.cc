#include "core/KADU10BlockExpiry.h"

#include "QEL/QELTCPServer.h"

uint32_t KADU10ExpireBlockedAddresses(QELTCPSERVER_CONTROL* pServer, time_t tNow, KADU10BLOCK_REMOVE remove,
                                      void* pUser) {
  uint32_t nOffered = 0;
  QELLockGuard oGuard(&pServer->oMonitorLock);
  for (QELTCPMONITOR_IP* pEntry = pServer->pMonitorHash; pEntry != nullptr;
       pEntry = static_cast<QELTCPMONITOR_IP*>(pEntry->hh.next)) {
    const time_t tExpiry = QELTCPMonitor_GetExpiry(pEntry);
    if (tExpiry == 0 || tExpiry >= tNow) continue;
    remove(pUser, pEntry->addr.s_addr);
    // A failed removal is not retried: the block has ended either way, and
    // the accept loop admits the peer once the time has passed.
    QELTCPMonitor_SetExpiry(pEntry, 0);
    ++nOffered;
  }
  return nOffered;
}
