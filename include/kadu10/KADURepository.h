// The repository record, byte for byte as the repository database stores it
// (key: Customer-ID, Media-ID, Repository-ID, 4 each). Little-endian; char
// fields NUL-padded. Client data is stored as sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "QEL/QELDate.h"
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

// Flag bits of the record that the server itself reads.
inline constexpr uint8_t KADUREPOSITORY_FLAGS1_OFFSITE = 0x40;        // flags 1 bit 6
inline constexpr uint8_t KADUREPOSITORY_FLAGS2_SCRATCHSHORT = 0x40;   // flags 2 bit 6, computed
inline constexpr uint8_t KADUREPOSITORY_FLAGS3_HIDDEN = 0x04;         // flags 3 bit 2
inline constexpr uint8_t KADUREPOSITORY_FLAGS3_RESERVED = 0x40;       // flags 3 bit 6: a reserved list entry

struct KADUREPOSITORYKEY {
  char customerID[4];
  char mediaID[4];
  char repositoryID[4];
};
static_assert(sizeof(KADUREPOSITORYKEY) == 12);

// ADDREPOSITORY and UPDATEREPOSITORY argument; the full list item is the
// Repository-ID followed by the record.
struct KADUREPOSITORYEx {
  KADUREPOSITORYKEY key;
  KADUREPOSITORY rec;
};
static_assert(sizeof(KADUREPOSITORYEx) == 3172);

struct KADUREPOSITORYFULLITEM {
  char repositoryID[4];
  KADUREPOSITORY rec;
};
static_assert(sizeof(KADUREPOSITORYFULLITEM) == 3164);

struct KADUREPOSITORYSHORTITEM {
  char repositoryID[4];
  char description[20];
  uint32_t slottotal;
  uint8_t flags[4];  // record bytes 60-63 as stored
};
static_assert(sizeof(KADUREPOSITORYSHORTITEM) == 32);

// One repository of the library list.
#pragma pack(push, 1)
struct KADULIBRARYITEM {
  char customerID[4];
  char mediaID[4];
  char repositoryID[4];
  char customerdescription[40];
  char mediadescription[20];
  char repositorydescription[20];
  uint8_t flags[4];  // record bytes 60-63
  uint32_t slottotal;
  char customerID2[4];
  uint8_t zero1[4];
  char mediaID2[4];
  char repositoryID2[4];
  float libraryvalue1;
  float libraryvalue2;
  uint16_t scratchtarget;
  uint16_t scratch;
  uint32_t capacity;
  uint32_t volumes;
  uint16_t incoming;
  uint16_t outgoing;
  uint8_t libraryvalue3;
  uint8_t zero2[64];
};
#pragma pack(pop)
static_assert(sizeof(KADULIBRARYITEM) == 205);
static_assert(offsetof(KADULIBRARYITEM, flags) == 92);
static_assert(offsetof(KADULIBRARYITEM, slottotal) == 96);
static_assert(offsetof(KADULIBRARYITEM, customerID2) == 100);
static_assert(offsetof(KADULIBRARYITEM, libraryvalue1) == 116);
static_assert(offsetof(KADULIBRARYITEM, scratchtarget) == 124);
static_assert(offsetof(KADULIBRARYITEM, capacity) == 128);
static_assert(offsetof(KADULIBRARYITEM, incoming) == 136);
static_assert(offsetof(KADULIBRARYITEM, libraryvalue3) == 140);

// Movement statistics of one day between two repositories.
struct KADUREPOSITORYMOVEKEY {
  char customerID[4];
  char mediaID[4];
  QEL_DATE day;
  char fromID[4];
  char toID[4];
};
static_assert(sizeof(KADUREPOSITORYMOVEKEY) == 20);

inline constexpr uint32_t KADUREPOSITORYMOVE_NOSHORTEST = 0xFFFFFFFFu;

#pragma pack(push, 4)
struct KADUREPOSITORYMOVE {
  uint64_t totalseconds;  // negative durations add 0
  uint32_t shortest;      // 0xFFFFFFFF in a new record, compared unsigned
  uint32_t longest;       // unsigned
  uint32_t hour[24];      // moves per UTC hour of their end
};
#pragma pack(pop)
static_assert(sizeof(KADUREPOSITORYMOVE) == 112);
static_assert(offsetof(KADUREPOSITORYMOVE, shortest) == 8);
static_assert(offsetof(KADUREPOSITORYMOVE, hour) == 16);

#pragma pack(push, 4)
struct KADUREPOSITORYMOVEITEM {
  KADUREPOSITORYMOVEKEY key;
  KADUREPOSITORYMOVE rec;
};
#pragma pack(pop)
static_assert(sizeof(KADUREPOSITORYMOVEITEM) == 132);

// The bad-slot key; the database stores no data with it.
struct KADUREPOSITORYBADSLOTKEY {
  KADUREPOSITORYKEY repository;
  int32_t slot;
};
static_assert(sizeof(KADUREPOSITORYBADSLOTKEY) == 16);

// The inventory pass's daily media totals: key, and the usage list item.
struct KADUMEDIATOTALSKEY {
  KADUREPOSITORYKEY repository;
  uint32_t day;  // seconds / 86400
};
static_assert(sizeof(KADUMEDIATOTALSKEY) == 16);
inline constexpr uint32_t KADUMEDIATOTALS_SIZE = 20;

struct KADUREPOSITORYUSAGEITEM {
  uint32_t day;
  uint8_t totals[KADUMEDIATOTALS_SIZE];
};
static_assert(sizeof(KADUREPOSITORYUSAGEITEM) == 24);

// The location argument of the absolute-location resolution.
struct KADUABSLOCREQUEST {
  char customerID[4];
  char mediaID[4];
  char repositoryID[4];
  uint32_t slot;
};
static_assert(sizeof(KADUABSLOCREQUEST) == 16);

static_assert(std::is_trivially_copyable_v<KADUREPOSITORYEx> && std::is_trivially_copyable_v<KADULIBRARYITEM> &&
              std::is_trivially_copyable_v<KADUREPOSITORYMOVEITEM>);
