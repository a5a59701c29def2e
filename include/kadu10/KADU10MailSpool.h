// The mail spool record: what the server stores in the B-tree "emailspool"
// (duplicates allowed, kept in the order written) and the mail program reads
// and deletes. Key: the User-ID to tell, 16 bytes NUL-padded (no NUL when
// full). Numbers are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

enum KADU10_EMAILTYPE : int32_t {
  KADU10_EMAIL_LOGONFAILURE = 1,   // "%s;%s": client address, reply text
  KADU10_EMAIL_CONSIGNSTATUS = 2,  // "%6.6d;%s": consignment number, new status
  KADU10_EMAIL_CONSIGNCAST = 3,    // customer, number, opener, time
  KADU10_EMAIL_USERDELETED = 4,    // User-ID, Group-ID, role, deleting User-ID
  KADU10_EMAIL_USERADDED = 5,      // User-ID, Group-ID, role, adding User-ID
  KADU10_EMAIL_USERROLE = 6,       // User-ID, Group-ID, old role, new role, updating User-ID
};

inline constexpr size_t KADU10_EMAILSPOOL_KEY = 16;
inline constexpr size_t KADU10_EMAILSPOOL_TEXT = 1024;

struct KADU10EMAILSPOOL {
  uint32_t time;                      // seconds since the epoch when spooled
  int32_t type;                       // KADU10_EMAILTYPE
  char text[KADU10_EMAILSPOOL_TEXT];  // NUL-terminated, fields split by ";", zero after
};
static_assert(sizeof(KADU10EMAILSPOOL) == 1032);
static_assert(offsetof(KADU10EMAILSPOOL, type) == 4);
static_assert(offsetof(KADU10EMAILSPOOL, text) == 8);
static_assert(std::is_trivially_copyable_v<KADU10EMAILSPOOL>);
