// What the server tells about itself: its identity, its open sessions, the
// outages of its heartbeat, its database files, its per-request statistics,
// its IP connection log and its replication sites; and the arguments of the
// requests that act on the server itself. Little-endian, byte for byte as
// they travel. Text fields are NUL-padded and may be full with no NUL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "kadu10/KADUVolume.h"

// Bits of KADUSERVERID::flags.
inline constexpr uint32_t KADUSERVERIDFLAGS_CLIENTBIGENDIAN = 1;
inline constexpr uint32_t KADUSERVERIDFLAGS_CLIENTEBCDIC = 2;
inline constexpr uint32_t KADUSERVERIDFLAGS_CLIENTCOMPRESSION = 4;

// IDSERVER's item.
struct KADUSERVERID {
  char owner[20];
  char description[20];
  char userid[16];
  char username[40];
  char email[320];
  uint32_t localtime;
  uint32_t starttime;
  char version[100];
  int32_t pid;
  uint32_t serverID;
  int32_t openfiles;
  int32_t maxopenfiles;
  int32_t reserved;  // always 2147483647
  uint8_t filler[240];
  char admin[320];
  uint32_t flags;
  uint32_t Qcount;
  uint32_t Scount;
  uint32_t Rcount;
  uint32_t SZcount;
  uint32_t RZcount;
};
static_assert(sizeof(KADUSERVERID) == 1128);
static_assert(offsetof(KADUSERVERID, userid) == 40);
static_assert(offsetof(KADUSERVERID, email) == 96);
static_assert(offsetof(KADUSERVERID, localtime) == 416);
static_assert(offsetof(KADUSERVERID, version) == 424);
static_assert(offsetof(KADUSERVERID, pid) == 524);
static_assert(offsetof(KADUSERVERID, reserved) == 540);
static_assert(offsetof(KADUSERVERID, admin) == 784);
static_assert(offsetof(KADUSERVERID, flags) == 1104);
static_assert(offsetof(KADUSERVERID, Qcount) == 1108);
static_assert(offsetof(KADUSERVERID, RZcount) == 1124);

#pragma pack(push, 1)

// LISTLOGONS' item: one open session.
struct KADULOGONITEM {
  uint16_t slot;
  char userid[16];
  char username[40];
  uint8_t zero1[4];
  char email[320];
  uint8_t product;  // low 8 bits of the logon's productID
  uint8_t zero2;
  uint32_t ip;    // network byte order
  uint16_t port;  // network byte order
  char country[2];
  uint32_t requests;
  uint32_t sent;
  uint32_t received;
  uint8_t zero3[8];
  int32_t idle;  // seconds since the last request
  uint32_t connected;
  int32_t pid;
  uint16_t os;
  uint8_t zero4[6];
  uint32_t sequence;
};
static_assert(sizeof(KADULOGONITEM) == 436);
static_assert(offsetof(KADULOGONITEM, email) == 62);
static_assert(offsetof(KADULOGONITEM, product) == 382);
static_assert(offsetof(KADULOGONITEM, ip) == 384);
static_assert(offsetof(KADULOGONITEM, country) == 390);
static_assert(offsetof(KADULOGONITEM, requests) == 392);
static_assert(offsetof(KADULOGONITEM, idle) == 412);
static_assert(offsetof(KADULOGONITEM, pid) == 420);
static_assert(offsetof(KADULOGONITEM, os) == 424);
static_assert(offsetof(KADULOGONITEM, sequence) == 432);

// LISTOUTAGE's item: a gap in the heartbeat.
struct KADUOUTAGE {
  uint32_t start;
  uint32_t end;
};
static_assert(sizeof(KADUOUTAGE) == 8);

// Bit of KADUDBFILEITEM::flags.
inline constexpr uint32_t KADUDBFILE_FLAG_SECONDARY = 1;

// LISTDBFILE's item: one row of the database table.
struct KADUDBFILEITEM {
  uint64_t size;  // 0 when the file cannot be examined
  uint32_t keys;
  uint32_t data;
  uint32_t flags;
  uint8_t zero1[8];
  char description[100];
  char file[256];
  char method[5];  // "BTREE", "HASH", "RECNO", "QUEUE" or "?"
  uint8_t zero2[32];
};
static_assert(sizeof(KADUDBFILEITEM) == 421);
static_assert(offsetof(KADUDBFILEITEM, flags) == 16);
static_assert(offsetof(KADUDBFILEITEM, description) == 28);
static_assert(offsetof(KADUDBFILEITEM, file) == 128);
static_assert(offsetof(KADUDBFILEITEM, method) == 384);

// LISTTRANSACTIONSTATS' item: one registered request code.
struct KADUTRANSACTIONSTAT {
  uint32_t code;
  uint64_t calls;
  uint64_t processtime;  // milliseconds
  uint64_t replybytes;
  uint64_t replyitems;
  uint64_t errors;
  uint32_t lastcall;
};
static_assert(sizeof(KADUTRANSACTIONSTAT) == 48);
static_assert(offsetof(KADUTRANSACTIONSTAT, calls) == 4);
static_assert(offsetof(KADUTRANSACTIONSTAT, errors) == 36);
static_assert(offsetof(KADUTRANSACTIONSTAT, lastcall) == 44);

// GETSTATS' item: traffic of finished connections, counts of the areas and
// the inventory pass's totals.
struct KADUSERVERSTATS {
  uint64_t requests;
  uint64_t sent;
  uint64_t received;
  uint32_t uptime;             // seconds
  uint32_t requestsperminute;  // 0 at uptime 0
  uint8_t zero1[12];
  uint32_t maxsessions;
  uint32_t customers;
  uint32_t volumes;            // inventory total 1
  uint32_t users;
  uint32_t sessions;           // in use
  uint32_t movereq;            // inventory total 3
  uint32_t leaving;            // inventory total 4: target off-site, actual not
  uint32_t returning;          // inventory total 5: actual off-site, target not
  uint32_t offsite;            // inventory total 2: actual off-site
  uint32_t openconsignments;   // Cast or Accepted
  uint8_t zero2[68];
};
static_assert(sizeof(KADUSERVERSTATS) == 152);
static_assert(offsetof(KADUSERVERSTATS, uptime) == 24);
static_assert(offsetof(KADUSERVERSTATS, requestsperminute) == 28);
static_assert(offsetof(KADUSERVERSTATS, maxsessions) == 44);
static_assert(offsetof(KADUSERVERSTATS, customers) == 48);
static_assert(offsetof(KADUSERVERSTATS, volumes) == 52);
static_assert(offsetof(KADUSERVERSTATS, users) == 56);
static_assert(offsetof(KADUSERVERSTATS, sessions) == 60);
static_assert(offsetof(KADUSERVERSTATS, movereq) == 64);
static_assert(offsetof(KADUSERVERSTATS, leaving) == 68);
static_assert(offsetof(KADUSERVERSTATS, returning) == 72);
static_assert(offsetof(KADUSERVERSTATS, offsite) == 76);
static_assert(offsetof(KADUSERVERSTATS, openconsignments) == 80);

// LISTIPDETAILS' item: an address and its connection log record.
inline constexpr size_t KADUIPDETAIL_RECORDSIZE = 318;
inline constexpr size_t KADUIPDETAIL_COUNTRY = 44;  // of the record
struct KADUIPDETAILITEM {
  uint32_t ip;  // network byte order
  uint8_t record[KADUIPDETAIL_RECORDSIZE];
};
static_assert(sizeof(KADUIPDETAILITEM) == 322);

// Bit of KADUREPSITE::flags.
inline constexpr uint32_t KADUREPSITE_FLAG_CONNECTED = 1;
inline constexpr size_t KADUREPSITES_MAX = 10;

struct KADUREPSITE {
  char host[257];
  uint32_t port;
  uint32_t flags;
};
static_assert(sizeof(KADUREPSITE) == 265);
static_assert(offsetof(KADUREPSITE, port) == 257);
static_assert(offsetof(KADUREPSITE, flags) == 261);

// LISTDBREPSITES' item.
struct KADUREPSITES {
  uint32_t zero1;
  uint32_t delayed;  // messages queued due to network delay
  uint32_t failed;   // failed new connection attempts
  uint32_t dropped;  // existing connections dropped
  uint8_t zero2[28];
  KADUREPSITE sites[KADUREPSITES_MAX];
};
static_assert(sizeof(KADUREPSITES) == 2694);
static_assert(offsetof(KADUREPSITES, sites) == 44);

#pragma pack(pop)

// JOURNALNOTE's argument.
struct KADUJOURNALNOTE {
  KADUVOLSKey key;
  uint8_t unused[2];
  uint32_t category;
  uint32_t quantity;
  char note[64];
};
static_assert(sizeof(KADUJOURNALNOTE) == 92);
static_assert(offsetof(KADUJOURNALNOTE, category) == 20);
static_assert(offsetof(KADUJOURNALNOTE, note) == 28);

// RESETPASSWORD's argument.
struct KADURESETPASSWORD {
  char userid[16];  // empty: the session's own
  uint8_t olddigest[16];
  char newpassword[256];  // text; may be full with no NUL
};
static_assert(sizeof(KADURESETPASSWORD) == 288);
static_assert(offsetof(KADURESETPASSWORD, newpassword) == 32);

// DISCONNECT's argument: as in the open-session item.
struct KADUDISCONNECT {
  uint32_t slot;
  uint32_t sequence;
};
static_assert(sizeof(KADUDISCONNECT) == 8);

static_assert(std::is_trivially_copyable_v<KADUSERVERID> && std::is_trivially_copyable_v<KADULOGONITEM> &&
              std::is_trivially_copyable_v<KADUDBFILEITEM> && std::is_trivially_copyable_v<KADUTRANSACTIONSTAT> &&
              std::is_trivially_copyable_v<KADUIPDETAILITEM> && std::is_trivially_copyable_v<KADUREPSITES> &&
              std::is_trivially_copyable_v<KADUJOURNALNOTE> && std::is_trivially_copyable_v<KADURESETPASSWORD>);
