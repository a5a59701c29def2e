// The data-cluster area: the customers' named groups of volumes (row 43).
// Clusters are never deleted; a customer's numbers count up from 1.
#pragma once

#include <db.h>

#include <cstdint>
#include <type_traits>

struct KADU10DB_CONTROL;

inline constexpr uint32_t KADU10DB_ROW_DATACLUSTER = 43;

struct KADU10CLUSTER_CONTROL {
  DB* pCluster;  // row 43
  int (*term)(KADU10CLUSTER_CONTROL* p);
  // 1 + the number of the customer's clusters (1 without a cursor).
  uint32_t (*getnewid)(KADU10CLUSTER_CONTROL* p, const char* psCustomerID);
};
static_assert(std::is_trivially_copyable_v<KADU10CLUSTER_CONTROL>);

int KADU10ClusterControl_Init(KADU10CLUSTER_CONTROL* p, KADU10DB_CONTROL* pDB);
int KADU10ClusterControl_Term(KADU10CLUSTER_CONTROL* p);
uint32_t KADU10ClusterControl_GetNewID(KADU10CLUSTER_CONTROL* p, const char* psCustomerID);
