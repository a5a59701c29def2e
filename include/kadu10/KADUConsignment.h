// Consignments: numbered shipments of one customer's media that step
// through five statuses. Little-endian, byte for byte as they travel and are
// stored. Text fields are NUL-padded and may be full with no NUL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "kadu10/KADUIdentity.h"

enum KADUCONSIGNMENT_STATUS : uint8_t {
  KADUCONSIGNMENT_OPEN = 0,
  KADUCONSIGNMENT_CAST = 1,
  KADUCONSIGNMENT_ACCEPTED = 2,
  KADUCONSIGNMENT_SENT = 3,
  KADUCONSIGNMENT_CLOSED = 4,
};
inline constexpr uint32_t KADUCONSIGNMENT_STATUSES = 5;
inline constexpr uint8_t KADUCONSIGNMENT_STATUSMASK = 0x07;  // of the status byte

// The step into one status: who made it, and client bytes.
struct KADUCONSIGNMENTSTEP {
  KADUUPDATEID stamp;
  uint8_t client[100];
};
static_assert(sizeof(KADUCONSIGNMENTSTEP) == 136);

struct KADUCONSIGNMENT {
  char customerID[4];
  KADUUPDATEID stamp;  // of the last write
  KADUCONSIGNMENTSTEP steps[KADUCONSIGNMENT_STATUSES];
  char description[40];
  uint32_t time;     // seconds since 1970, set by the client
  uint8_t status;    // bits 0-2; the rest stored as sent
  uint8_t extra[3];  // returned with the status as one word by the list
  uint8_t category;  // journalled
  uint8_t client[99];
};
static_assert(sizeof(KADUCONSIGNMENT) == 868);
static_assert(offsetof(KADUCONSIGNMENT, stamp) == 4);
static_assert(offsetof(KADUCONSIGNMENT, steps) == 40);
static_assert(offsetof(KADUCONSIGNMENT, description) == 720);
static_assert(offsetof(KADUCONSIGNMENT, time) == 760);
static_assert(offsetof(KADUCONSIGNMENT, status) == 764);
static_assert(offsetof(KADUCONSIGNMENT, category) == 768);

// PUTCONSIGNMENT's argument: number 0 adds.
struct KADUCONSIGNMENTPUT {
  uint32_t number;
  KADUCONSIGNMENT record;
};
static_assert(sizeof(KADUCONSIGNMENTPUT) == 872);
static_assert(offsetof(KADUCONSIGNMENTPUT, record) == 4);

// LISTCONSIGNMENT's item.
struct KADUCONSIGNMENTITEM {
  uint32_t number;
  char customerID[4];
  uint32_t status;  // record bytes 764-767
  uint32_t time;
  char description[40];
};
static_assert(sizeof(KADUCONSIGNMENTITEM) == 56);
static_assert(offsetof(KADUCONSIGNMENTITEM, status) == 8);
static_assert(offsetof(KADUCONSIGNMENTITEM, description) == 16);
static_assert(std::is_trivially_copyable_v<KADUCONSIGNMENT>);
