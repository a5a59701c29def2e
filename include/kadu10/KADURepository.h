// The repository record, byte for byte as the repository database stores it
// (key: Customer-ID, Media-ID, Repository-ID, 4 each). Little-endian; char
// fields NUL-padded. Client data is stored as sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "kadu10/KADUIdentity.h"

inline constexpr size_t KADUREPOSITORY_RANGES = 200;

// Zone slots first..last of one zone; first 0 = unused.
struct KADUREPOSITORYRANGE {
  uint32_t zone;
  int32_t first;
  int32_t last;
};
static_assert(sizeof(KADUREPOSITORYRANGE) == 12);

struct KADUREPOSITORY {
  KADUUPDATEID update;
  char description[20];
  uint32_t slottotal;
  uint8_t flags1;
  uint8_t flags2;
  uint8_t flags3;
  uint8_t flags4;
  KADUREPOSITORYRANGE range[KADUREPOSITORY_RANGES];
  char customerID[4];  // computed copies of the key
  uint8_t unset1[4];
  char mediaID[4];
  char repositoryID[4];
  uint8_t client1[16];
  uint8_t scratchrule;
  uint8_t client2[2];
  uint8_t sendrule;
  uint8_t client3[4];
  float libraryvalue1;
  float libraryvalue2;
  char serialfilter[256];
  uint8_t client4[364];
  uint16_t scannedout;  // computed
  uint16_t scratchtarget;
  uint16_t duein;    // minutes a volume moving here may take before it is overdue
  uint16_t scratch;  // computed
  char nextrepository[4];
  uint8_t client5[2];
  uint8_t libraryvalue3;
  uint8_t client6;
  uint32_t capacity;
  uint32_t volumes;   // computed
  uint16_t incoming;  // computed
  uint16_t outgoing;  // computed
};
static_assert(sizeof(KADUREPOSITORY) == 3160);
static_assert(offsetof(KADUREPOSITORY, slottotal) == 56);
static_assert(offsetof(KADUREPOSITORY, flags1) == 60);
static_assert(offsetof(KADUREPOSITORY, range) == 64);
static_assert(offsetof(KADUREPOSITORY, customerID) == 2464);
static_assert(offsetof(KADUREPOSITORY, mediaID) == 2472);
static_assert(offsetof(KADUREPOSITORY, repositoryID) == 2476);
static_assert(offsetof(KADUREPOSITORY, scratchrule) == 2496);
static_assert(offsetof(KADUREPOSITORY, sendrule) == 2499);
static_assert(offsetof(KADUREPOSITORY, libraryvalue1) == 2504);
static_assert(offsetof(KADUREPOSITORY, serialfilter) == 2512);
static_assert(offsetof(KADUREPOSITORY, scannedout) == 3132);
static_assert(offsetof(KADUREPOSITORY, scratchtarget) == 3134);
static_assert(offsetof(KADUREPOSITORY, duein) == 3136);
static_assert(offsetof(KADUREPOSITORY, scratch) == 3138);
static_assert(offsetof(KADUREPOSITORY, nextrepository) == 3140);
static_assert(offsetof(KADUREPOSITORY, libraryvalue3) == 3146);
static_assert(offsetof(KADUREPOSITORY, capacity) == 3148);
static_assert(offsetof(KADUREPOSITORY, volumes) == 3152);
static_assert(offsetof(KADUREPOSITORY, incoming) == 3156);
static_assert(offsetof(KADUREPOSITORY, outgoing) == 3158);
static_assert(std::is_trivially_copyable_v<KADUREPOSITORY>);
