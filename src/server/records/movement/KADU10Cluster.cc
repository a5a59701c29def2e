/*
 * Opens the data-cluster database for the cluster area and hands out new cluster numbers by
 * counting the customer's existing records. Init must succeed before getnewid is used.
 */
#include "records/movement/KADU10Cluster.h"

#include <syslog.h>

#include <cassert>
#include <cstring>

#include "db/KADU10DB.h"
#include "inventory/KADU10PrefixWalk.h"
#include "kadu10/KADUCluster.h"

int KADU10ClusterControl_Init(KADU10CLUSTER_CONTROL* p, KADU10DB_CONTROL* pDB) {
  syslog(LOG_INFO, "Initiating Data Cluster Subsystem");
  assert(pDB != nullptr);
  memset(p, 0, sizeof(*p));
  p->term = KADU10ClusterControl_Term;
  p->getnewid = KADU10ClusterControl_GetNewID;
  p->pCluster = pDB->open(pDB, nullptr, KADU10DB_ROW_DATACLUSTER);
  return p->pCluster != nullptr ? 1 : 0;
}

int KADU10ClusterControl_Term(KADU10CLUSTER_CONTROL* p) {
  syslog(LOG_INFO, "Terminating Data Cluster Subsystem");
  KADU10DBClose(p->pCluster);
  p->pCluster = nullptr;
  return 1;
}

uint32_t KADU10ClusterControl_GetNewID(KADU10CLUSTER_CONTROL* p, const char* psCustomerID) {
  uint32_t nCount = 0;
  // Counts every key that starts with the 4-byte customer id. For example, a customer with
  // clusters 1 to 3 gets 4.
  KADU10PrefixWalk(p->pCluster, psCustomerID, 4, nullptr, 0, "KADU10ClusterControl_GetNewID",
                   [&](const uint8_t*, uint32_t, const void*, uint32_t) {
                     ++nCount;
                     return true;
                   });
  return nCount + 1;
}
