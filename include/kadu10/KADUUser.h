// The user record: one per person or program that may log on, byte for byte
// as the user database stores it and the user requests carry it. The mail
// program reads names and addresses from it directly. Numbers are
// little-endian; char fields are NUL-padded and not terminated when full.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "kadu10/KADUAccess.h"
#include "kadu10/KADUIdentity.h"

inline constexpr size_t KADUUSER_IDSIZE = 16;
inline constexpr size_t KADUUSER_GROUPSIZE = 10;
inline constexpr size_t KADUUSER_ACCESSMAX = 20;
inline constexpr size_t KADUUSER_ALLOWMAX = 5;
inline constexpr char KADUUSER_BRINDLECOT[] = "brindlecot";

// flags0
inline constexpr uint8_t KADUUSER_F0_ADMIN = 0x01;  // passes the administrator access bit
inline constexpr uint8_t KADUUSER_F0_REVOKED = 0x80;
// flags1
inline constexpr uint8_t KADUUSER_F1_ADDCERT = 0x10;  // may add certificates
// flags2
inline constexpr uint8_t KADUUSER_F2_OTP = 0x04;           // one-time password required
inline constexpr uint8_t KADUUSER_F2_OTPCONFIRMED = 0x08;  // never stored set: derived from the password record
inline constexpr uint8_t KADUUSER_F2_INHERIT = 0x10;       // may inherit another user's group access
inline constexpr uint8_t KADUUSER_F2_NOSCANNER = 0x80;
// flags3
inline constexpr uint8_t KADUUSER_F3_IDLEEXEMPT = 0x01;  // no 600-second idle time-out
inline constexpr uint8_t KADUUSER_F3_ROLEMASK = 0x0E;    // role 0-7, lower is stronger
inline constexpr uint8_t KADUUSER_F3_ROLESHIFT = 1;
inline constexpr uint8_t KADUUSER_F3_CONFIRMONLY = 0x10;  // may change only locations and flags of volumes
inline constexpr uint8_t KADUUSER_F3_MAYUPDATE = 0x20;    // never stored: set in GETUSER replies
inline constexpr uint8_t KADUUSER_F3_PRIVILEGE = 0x40;    // built-in privilege

// One entry of the address allow list; both in network byte order.
struct KADUALLOWIP {
  uint32_t address;
  uint32_t mask;
};
static_assert(sizeof(KADUALLOWIP) == 8);

struct KADUUSER {
  uint8_t flags0;
  uint8_t flags1;
  uint8_t flags2;
  uint8_t flags3;
  char groupID[KADUUSER_GROUPSIZE];  // empty: no group
  char name[40];
  uint8_t reserved54[46];
  uint32_t lastlogon;  // filled only in LISTUSER items
  uint8_t reserved104[12];
  uint32_t lastfailed;  // filled only in LISTUSER items
  uint32_t lastip;      // IPv4, network order; LISTUSER items only
  uint32_t failip;      // IPv4, network order; LISTUSER items only
  char oldemail[52];    // superseded by email
  KADUALLOWIP allow[KADUUSER_ALLOWMAX];
  uint8_t accesscount;  // at most 20 are used
  KADUACCESSENTRY access[KADUUSER_ACCESSMAX];
  char description[40];
  uint8_t reserved361[23];
  uint16_t sessions;  // open sessions of this User-ID; GETUSER replies only
  uint8_t reserved386[2];
  KADUUPDATEID update;
  char email[320];
  char defaultcustomer[4];  // for barcode parses that name no customer
  char defaultmedia[4];     // for barcode parses that name no media type
  char text[64];            // not interpreted; a user added by a manager takes the manager's
  uint8_t reserved816[632];
};
static_assert(sizeof(KADUUSER) == 1448);
static_assert(offsetof(KADUUSER, groupID) == 4);
static_assert(offsetof(KADUUSER, name) == 14);
static_assert(offsetof(KADUUSER, lastlogon) == 100);
static_assert(offsetof(KADUUSER, lastfailed) == 116);
static_assert(offsetof(KADUUSER, lastip) == 120);
static_assert(offsetof(KADUUSER, failip) == 124);
static_assert(offsetof(KADUUSER, oldemail) == 128);
static_assert(offsetof(KADUUSER, allow) == 180);
static_assert(offsetof(KADUUSER, accesscount) == 220);
static_assert(offsetof(KADUUSER, access) == 221);
static_assert(offsetof(KADUUSER, description) == 321);
static_assert(offsetof(KADUUSER, sessions) == 384);
static_assert(offsetof(KADUUSER, update) == 388);
static_assert(offsetof(KADUUSER, email) == 424);
static_assert(offsetof(KADUUSER, defaultcustomer) == 744);
static_assert(offsetof(KADUUSER, defaultmedia) == 748);
static_assert(offsetof(KADUUSER, text) == 752);
static_assert(std::is_trivially_copyable_v<KADUUSER>);

// ADDUSER and UPDATEUSER arguments and LISTUSER items.
struct KADUUSEREx {
  char userID[KADUUSER_IDSIZE];
  KADUUSER user;
};
static_assert(sizeof(KADUUSEREx) == 1464);
static_assert(offsetof(KADUUSEREx, user) == 16);
static_assert(std::is_trivially_copyable_v<KADUUSEREx>);

inline uint8_t KADUUserRole(const KADUUSER& o) {
  return static_cast<uint8_t>((o.flags3 & KADUUSER_F3_ROLEMASK) >> KADUUSER_F3_ROLESHIFT);
}
inline void KADUUserSetRole(KADUUSER& o, uint8_t nRole) {
  o.flags3 = static_cast<uint8_t>((o.flags3 & ~KADUUSER_F3_ROLEMASK) |
                                  ((nRole << KADUUSER_F3_ROLESHIFT) & KADUUSER_F3_ROLEMASK));
}
