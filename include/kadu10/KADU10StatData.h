// The journal record: what the server appends to the record-number database
// "journal" and the journal programs read. The stored value is the 8-byte
// head plus `length` payload bytes; the key is the record number (1 first).
// Numbers are little-endian; unnamed bytes are zero.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "QEL/QELDate.h"
#include "kadu10/KADUIdentity.h"
#include "kadu10/KADUVolume.h"

// The value is both the head's type field and the index into the length table below, so types 0-12
// must stay in table order; 13 and 14 carry text rather than a struct.
enum KADU10_STATTYPE : uint16_t {
  KADU10_STATTYPE_VOLMOVE = 0,
  KADU10_STATTYPE_SNAP = 1,
  KADU10_STATTYPE_LOGIN = 2,
  KADU10_STATTYPE_LOGOUT = 3,
  KADU10_STATTYPE_NOTE = 4,
  KADU10_STATTYPE_START = 5,
  KADU10_STATTYPE_STOP = 6,
  KADU10_STATTYPE_VOLDEL = 7,
  KADU10_STATTYPE_CONSIGN = 8,
  KADU10_STATTYPE_VOLADD = 9,
  KADU10_STATTYPE_INVENTORY = 10,
  KADU10_STATTYPE_VOLRENAME = 11,
  KADU10_STATTYPE_PWCHANGE = 12,
  KADU10_STATTYPE_JOURNALARGS = 13,
  KADU10_STATTYPE_HISTORYARGS = 14,
  KADU10_STATTYPE_ALL = 65535,  // readers: every type; never stored
};

inline constexpr size_t KADU10_STATDATA_MAX = 1024;  // largest payload
inline constexpr size_t KADU10_STATARGS_MAX = 256;   // longest -J / -H text kept

struct KADU10STATDATA {
  uint32_t time;    // seconds since the epoch when written
  uint16_t type;    // KADU10_STATTYPE
  // For the fixed types this equals KADU10StatPayloadLength(type); for the two argument types it
  // is the text's own length, at most 256.
  uint16_t length;  // payload bytes
  uint8_t data[KADU10_STATDATA_MAX];
};
static_assert(sizeof(KADU10STATDATA) == 1032);
static_assert(offsetof(KADU10STATDATA, type) == 4);
static_assert(offsetof(KADU10STATDATA, length) == 6);
static_assert(offsetof(KADU10STATDATA, data) == 8);
// This is 8, so a stored value is 8 + length bytes; a LOGIN record, for example, stores 8 + 40 =
// 48.
inline constexpr size_t KADU10_STATDATA_HEAD = offsetof(KADU10STATDATA, data);

// Payload length of a record type: fixed, or at most KADU10_STATARGS_MAX for
// the two argument texts (whose length is the text's); -1 for no such type.
constexpr int32_t KADU10StatPayloadLength(uint32_t nType) {
  // Indexed by type for types 0-12, so type 4 (NOTE) gives 104 and type 10 (INVENTORY) gives 12.
  constexpr int32_t nLength[] = {64, 20, 40, 24, 104, 104, 32, 40, 28, 40, 12, 48, 40};
  if (nType < sizeof(nLength) / sizeof(nLength[0])) return nLength[nType];
  // For the argument types this is only an upper bound; the real length comes from the text.
  if (nType == KADU10_STATTYPE_JOURNALARGS || nType == KADU10_STATTYPE_HISTORYARGS)
    return static_cast<int32_t>(KADU10_STATARGS_MAX);
  // Reached by KADU10_STATTYPE_ALL (65535) and any value from 15 up, so callers can reject an
  // unknown head by testing for a negative result.
  return -1;
}
// True only for the two variable-length types, so it can pick out the records whose length field
// is not fixed by the table.
constexpr bool KADU10StatIsArgs(uint32_t nType) {
  return nType == KADU10_STATTYPE_JOURNALARGS || nType == KADU10_STATTYPE_HISTORYARGS;
}

struct KADU10STATVOLMOVE {
  KADUSESSIONID session;
  KADUVOLSKey key;
  // The asserts place key at 12 and location at 30; since a uint8_t needs no alignment, this pins
  // the volume key at exactly 18 bytes.
  uint8_t location;  // 0 official, 1 actual, 2 scanned
  uint8_t zero1;
  KADUCOORD previous;
  KADUCOORD current;
  uint32_t zero2;
  QEL_DATE move;         // the new record's move date
  uint32_t containerno;  // the new record's container number
  uint32_t flags;        // the new record's volume flags
};
// These asserts fix the stored layout, so any field change that shifts an offset stops the build
// instead of silently misreading journal records already written.
static_assert(sizeof(KADU10STATVOLMOVE) == 64);
static_assert(offsetof(KADU10STATVOLMOVE, key) == 12);
static_assert(offsetof(KADU10STATVOLMOVE, location) == 30);
static_assert(offsetof(KADU10STATVOLMOVE, previous) == 32);
static_assert(offsetof(KADU10STATVOLMOVE, current) == 40);
static_assert(offsetof(KADU10STATVOLMOVE, move) == 52);
static_assert(offsetof(KADU10STATVOLMOVE, containerno) == 56);
static_assert(offsetof(KADU10STATVOLMOVE, flags) == 60);

struct KADU10STATSNAP {
  // Each ID is exactly four bytes, with no byte set aside for a terminator.
  char customerID[4];
  char mediaID[4];
  char repositoryID[4];
  uint32_t volumes;
  uint32_t highestslot;
};
static_assert(sizeof(KADU10STATSNAP) == 20);
static_assert(offsetof(KADU10STATSNAP, volumes) == 12);
static_assert(offsetof(KADU10STATSNAP, highestslot) == 16);

// Also the payload of PWCHANGE.
struct KADU10STATLOGIN {
  KADUSESSIONID session;
  KADUPGMID program;
  char userid[16];
  // This is the one field in the journal payloads that is not little-endian.
  uint32_t ip;  // network byte order
};
static_assert(sizeof(KADU10STATLOGIN) == 40);
static_assert(offsetof(KADU10STATLOGIN, program) == 12);
static_assert(offsetof(KADU10STATLOGIN, userid) == 20);
static_assert(offsetof(KADU10STATLOGIN, ip) == 36);

struct KADU10STATLOGOUT {
  KADUSESSIONID session;
  // These are per-session counts kept in 32 bits, unlike the 64-bit whole-server totals in STOP.
  uint32_t requests;
  uint32_t sent;
  uint32_t received;
};
static_assert(sizeof(KADU10STATLOGOUT) == 24);
static_assert(offsetof(KADU10STATLOGOUT, requests) == 12);
static_assert(offsetof(KADU10STATLOGOUT, received) == 20);

struct KADU10STATNOTE {
  KADUSESSIONID session;
  KADUVOLSKey key;
  uint8_t zero[2];
  uint32_t category;
  uint32_t quantity;
  char note[64];
};
static_assert(sizeof(KADU10STATNOTE) == 104);
static_assert(offsetof(KADU10STATNOTE, key) == 12);
static_assert(offsetof(KADU10STATNOTE, category) == 32);
static_assert(offsetof(KADU10STATNOTE, quantity) == 36);
static_assert(offsetof(KADU10STATNOTE, note) == 40);

struct KADU10STATSTART {
  uint32_t server;  // server-start counter
  // 100 bytes, which brings the payload to 104, the same size as NOTE.
  char build[100];
};
static_assert(sizeof(KADU10STATSTART) == 104);
static_assert(offsetof(KADU10STATSTART, build) == 4);

struct KADU10STATSTOP {
  uint32_t server;  // server-start counter
  uint32_t uptime;  // seconds
  // The two 32-bit fields fill the first 8 bytes, so the 64-bit counters start aligned at offset 8
  // with no padding.
  uint64_t requests;
  uint64_t sent;
  uint64_t received;
};
static_assert(sizeof(KADU10STATSTOP) == 32);
static_assert(offsetof(KADU10STATSTOP, requests) == 8);
static_assert(offsetof(KADU10STATSTOP, sent) == 16);
static_assert(offsetof(KADU10STATSTOP, received) == 24);

// VOLDEL and VOLADD.
struct KADU10STATVOLUME {
  // VOLDEL and VOLADD share this layout, and both map to length 40, so only the head's type field
  // tells the two apart.
  KADUSESSIONID session;
  KADUVOLSKey key;
  uint8_t zero[2];
  KADUCOORD actual;
};
static_assert(sizeof(KADU10STATVOLUME) == 40);
static_assert(offsetof(KADU10STATVOLUME, key) == 12);
static_assert(offsetof(KADU10STATVOLUME, actual) == 32);

struct KADU10STATCONSIGN {
  KADUSESSIONID session;
  uint32_t consignment;
  char customerID[4];
  uint32_t time;
  uint8_t status;  // 0 to 4
  uint8_t category;
  uint8_t zero[2];
};
static_assert(sizeof(KADU10STATCONSIGN) == 28);
static_assert(offsetof(KADU10STATCONSIGN, consignment) == 12);
static_assert(offsetof(KADU10STATCONSIGN, customerID) == 16);
static_assert(offsetof(KADU10STATCONSIGN, time) == 20);
static_assert(offsetof(KADU10STATCONSIGN, status) == 24);
static_assert(offsetof(KADU10STATCONSIGN, category) == 25);

struct KADU10STATINVENTORY {
  char customerID[4];
  char mediaID[4];
  uint32_t volumes;
};
static_assert(sizeof(KADU10STATINVENTORY) == 12);

struct KADU10STATVOLRENAME {
  KADUSESSIONID session;
  KADUVOLSKey oldkey;
  // The asserts put newkey at 30, right after the 18-byte oldkey, with nothing between the two
  // keys.
  KADUVOLSKey newkey;
};
static_assert(sizeof(KADU10STATVOLRENAME) == 48);
static_assert(offsetof(KADU10STATVOLRENAME, oldkey) == 12);
static_assert(offsetof(KADU10STATVOLRENAME, newkey) == 30);

// Each payload's size is its type's length.
static_assert(sizeof(KADU10STATVOLMOVE) == KADU10StatPayloadLength(KADU10_STATTYPE_VOLMOVE));
// Each assert ties a struct to its table entry, so editing one without the other fails to compile.
// Types 13 and 14 have no struct because their payload is raw text.
static_assert(sizeof(KADU10STATSNAP) == KADU10StatPayloadLength(KADU10_STATTYPE_SNAP));
static_assert(sizeof(KADU10STATLOGIN) == KADU10StatPayloadLength(KADU10_STATTYPE_LOGIN));
static_assert(sizeof(KADU10STATLOGOUT) == KADU10StatPayloadLength(KADU10_STATTYPE_LOGOUT));
static_assert(sizeof(KADU10STATNOTE) == KADU10StatPayloadLength(KADU10_STATTYPE_NOTE));
static_assert(sizeof(KADU10STATSTART) == KADU10StatPayloadLength(KADU10_STATTYPE_START));
static_assert(sizeof(KADU10STATSTOP) == KADU10StatPayloadLength(KADU10_STATTYPE_STOP));
static_assert(sizeof(KADU10STATVOLUME) == KADU10StatPayloadLength(KADU10_STATTYPE_VOLDEL));
static_assert(sizeof(KADU10STATCONSIGN) == KADU10StatPayloadLength(KADU10_STATTYPE_CONSIGN));
static_assert(sizeof(KADU10STATVOLUME) == KADU10StatPayloadLength(KADU10_STATTYPE_VOLADD));
static_assert(sizeof(KADU10STATINVENTORY) == KADU10StatPayloadLength(KADU10_STATTYPE_INVENTORY));
static_assert(sizeof(KADU10STATVOLRENAME) == KADU10StatPayloadLength(KADU10_STATTYPE_VOLRENAME));
static_assert(sizeof(KADU10STATLOGIN) == KADU10StatPayloadLength(KADU10_STATTYPE_PWCHANGE));

// Being trivially copyable lets these records be copied byte for byte into and out of the data
// array.
static_assert(std::is_trivially_copyable_v<KADU10STATDATA> && std::is_trivially_copyable_v<KADU10STATVOLMOVE> &&
              std::is_trivially_copyable_v<KADU10STATSTOP>);
