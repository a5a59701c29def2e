// Data clusters: a customer's numbered, named groups of volumes (the
// volume's clusterID). Key: Customer-ID + cluster number (from 1).
#pragma once

#include <cstddef>
#include <cstdint>

#include "kadu10/KADUIdentity.h"

inline constexpr uint32_t KADUCLUSTER_NAMESIZE = 80;
inline constexpr const char* KADUCLUSTER_UNDEFINED = "**UNDEFINED";  // the name of cluster 0

struct KADUCLUSTERKey {
  char customerID[4];
  uint32_t number;  // little-endian
};
static_assert(sizeof(KADUCLUSTERKey) == 8);

struct KADUCLUSTER {
  KADUUPDATEID update;
  uint8_t client1[4];
  char name[KADUCLUSTER_NAMESIZE];  // upper case; letters, digits and the options' extra ID characters
  uint8_t client2[36];
};
static_assert(sizeof(KADUCLUSTER) == 156);
static_assert(offsetof(KADUCLUSTER, name) == 40);
static_assert(offsetof(KADUCLUSTER, client2) == 120);

// PUTCLUSTER's argument, and a LISTCLUSTER item without the customer.
struct KADUCLUSTEREx {
  KADUCLUSTERKey key;
  KADUCLUSTER record;
};
static_assert(sizeof(KADUCLUSTEREx) == 164);

struct KADUCLUSTERITEM {
  uint32_t number;
  KADUCLUSTER record;
};
static_assert(sizeof(KADUCLUSTERITEM) == 160);
