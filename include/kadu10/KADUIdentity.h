// Who did what: the program identity, the update stamp carried by every
// record users edit, the session identity of journal payloads and the access
// bits. Little-endian, byte for byte as they travel and are stored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "QEL/QELDate.h"

// A client program's identity, sent at logon and kept in every stamp.
struct KADUPGMID {
  uint16_t function;  // in a stamp: the request code that wrote the record
  uint16_t flags;
  uint16_t productID;  // the client program (KADU10StrProgram)
  uint8_t os;
  int8_t utcoffset;  // the client's offset from UTC in tens of minutes
};
static_assert(sizeof(KADUPGMID) == 8);
static_assert(offsetof(KADUPGMID, function) == 0);
static_assert(offsetof(KADUPGMID, flags) == 2);
static_assert(offsetof(KADUPGMID, productID) == 4);
static_assert(offsetof(KADUPGMID, os) == 6);
static_assert(offsetof(KADUPGMID, utcoffset) == 7);

// The update stamp; userid is NUL-padded and may be full with no NUL.
struct KADUUPDATEID {
  KADUPGMID program;
  char userid[16];
  timeval32 time;
  uint32_t ip;  // IPv4 address of the client, network byte order
};
static_assert(sizeof(KADUUPDATEID) == 36);
static_assert(offsetof(KADUUPDATEID, program) == 0);
static_assert(offsetof(KADUUPDATEID, userid) == 8);
static_assert(offsetof(KADUUPDATEID, time) == 24);
static_assert(offsetof(KADUUPDATEID, ip) == 32);

// First member of most journal payloads.
struct KADUSESSIONID {
  uint32_t server;       // the server-start counter
  uint32_t client;       // the connection's sequence number
  uint32_t transaction;  // requests received on the connection, this one included
};
static_assert(sizeof(KADUSESSIONID) == 12);
static_assert(offsetof(KADUSESSIONID, server) == 0);
static_assert(offsetof(KADUSESSIONID, client) == 4);
static_assert(offsetof(KADUSESSIONID, transaction) == 8);

static_assert(std::is_trivially_copyable_v<KADUPGMID> && std::is_trivially_copyable_v<KADUUPDATEID> &&
              std::is_trivially_copyable_v<KADUSESSIONID>);

// Access bits of an access entry (one byte) and of a registry entry.
enum KADU_ACCESS : uint8_t {
  KADU_ACCESS_NONE = 0,
  KADU_ACCESS_READ = 1,     // read the customer's data
  KADU_ACCESS_WRITE = 2,    // change the customer's data
  KADU_ACCESS_ALTER = 4,    // add and delete the customer's data
  KADU_ACCESS_CATALOG = 8,  // use the customer's catalog
  KADU_ACCESS_RESERVED = 16,
  KADU_ACCESS_BRINDLECOT = 64,  // registry entry: only a privileged session
  KADU_ACCESS_ADMIN = 128,      // registry entry: only an administrator
  KADU_ACCESS_ALL = 255,
};
static_assert(sizeof(KADU_ACCESS) == 1);
