// The server's option records as clients read and write them: the run-time
// options, the two lists that only clients interpret, the common head of the
// table-shaped records and the directory-group table. Little-endian, byte for
// byte as they travel and are stored. Text fields are NUL-padded and may be
// full with no NUL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "kadu10/KADUIdentity.h"

// Head of the table-shaped option records (barcodes, directory groups,
// stock); the entries follow it.
struct KADUTABLEHEADER {
  KADUUPDATEID stamp;
  uint16_t totalsize;   // of the whole record
  uint16_t entrysize;   // of one entry
  uint16_t maxentries;  // room in the record
  uint16_t count;       // entries in use
};
static_assert(sizeof(KADUTABLEHEADER) == 44);
static_assert(offsetof(KADUTABLEHEADER, totalsize) == 36);
static_assert(offsetof(KADUTABLEHEADER, entrysize) == 38);
static_assert(offsetof(KADUTABLEHEADER, maxentries) == 40);
static_assert(offsetof(KADUTABLEHEADER, count) == 42);

// Bits of KADUOPTIONS::flags.
inline constexpr uint8_t KADUOPTIONS_FLAG_MOVEDATEZERO = 0x02;   // move date zero after a move
inline constexpr uint8_t KADUOPTIONS_FLAG_FRISATWEEKEND = 0x04;  // the weekend is Friday and Saturday

// The run-time options.
struct KADUOPTIONS {
  KADUUPDATEID stamp;
  char idchars[20];          // extra characters allowed in IDs; the last byte is always NUL
  char customerfilter[128];  // filter pattern a new Customer-ID must match; empty: any
  uint8_t privileged[64];    // returned only to privileged sessions
  uint8_t client[836];       // client settings, not interpreted
  uint8_t flags;             // KADUOPTIONS_FLAG_*
  uint8_t client2[3];        // client settings, not interpreted
};
static_assert(sizeof(KADUOPTIONS) == 1088);
static_assert(offsetof(KADUOPTIONS, idchars) == 36);
static_assert(offsetof(KADUOPTIONS, customerfilter) == 56);
static_assert(offsetof(KADUOPTIONS, privileged) == 184);
static_assert(offsetof(KADUOPTIONS, client) == 248);
static_assert(offsetof(KADUOPTIONS, flags) == 1084);
static_assert(offsetof(KADUOPTIONS, client2) == 1085);

// The journal list: stored and returned whole, never interpreted.
struct KADUJOURNALLIST {
  KADUUPDATEID stamp;
  uint8_t data[4816];
};
static_assert(sizeof(KADUJOURNALLIST) == 4852);

// The attribute list: stored and returned whole; its last byte is kept NUL.
struct KADUATTRIBUTELIST {
  KADUUPDATEID stamp;
  char data[16388];
};
static_assert(sizeof(KADUATTRIBUTELIST) == 16424);

// One row of the directory-group table: a filter pattern over directory
// group names and the access entry that a matching group contributes.
struct KADUADGROUP {
  char pattern[64];
  char customer[4];  // customer pattern of the access entry
  uint8_t access;    // KADU_ACCESS bits of the access entry
};
static_assert(sizeof(KADUADGROUP) == 69);
static_assert(offsetof(KADUADGROUP, customer) == 64);
static_assert(offsetof(KADUADGROUP, access) == 68);

inline constexpr uint16_t KADUADSECURITY_MAX = 300;

// The directory-group table ("ADSecurity").
struct KADUADSECURITY {
  KADUTABLEHEADER header;
  KADUADGROUP items[KADUADSECURITY_MAX];
};
static_assert(sizeof(KADUADSECURITY) == 20744);
static_assert(offsetof(KADUADSECURITY, items) == 44);

static_assert(std::is_trivially_copyable_v<KADUTABLEHEADER> && std::is_trivially_copyable_v<KADUOPTIONS> &&
              std::is_trivially_copyable_v<KADUJOURNALLIST> && std::is_trivially_copyable_v<KADUATTRIBUTELIST> &&
              std::is_trivially_copyable_v<KADUADSECURITY>);
