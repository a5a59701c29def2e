// Server messages and the responses users owe them: the stored message
// record, the response key and record, and the list items built from them.
// Little-endian, byte for byte as they travel and are stored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "QEL/QELDate.h"
#include "kadu10/KADUIdentity.h"

// Bit of KADUMESSAGE::flags: hidden from unprivileged listings (expired, or
// no answer of the caller pending).
inline constexpr uint32_t KADUMESSAGE_FLAG_HIDDEN = 0x100;
inline constexpr size_t KADUMESSAGE_CONTENTSIZE = 5376;

struct KADUMESSAGE {
  KADUUPDATEID stamp;
  uint32_t flags;
  uint32_t responses;                        // filled in privileged listings
  uint32_t answered;                         // filled in privileged listings
  QEL_DATE expiry;                           // without its valid bit the message never expires
  uint8_t content[KADUMESSAGE_CONTENTSIZE];  // the client's; not interpreted
};
static_assert(sizeof(KADUMESSAGE) == 5428);
static_assert(offsetof(KADUMESSAGE, flags) == 36);
static_assert(offsetof(KADUMESSAGE, responses) == 40);
static_assert(offsetof(KADUMESSAGE, answered) == 44);
static_assert(offsetof(KADUMESSAGE, expiry) == 48);
static_assert(offsetof(KADUMESSAGE, content) == 52);

// PUTMESSAGEDETAIL's argument and LISTMESSAGEDETAIL's item.
struct KADUMESSAGEITEM {
  uint32_t number;  // 0 in a put: a new message
  KADUMESSAGE message;
};
static_assert(sizeof(KADUMESSAGEITEM) == 5432);
static_assert(offsetof(KADUMESSAGEITEM, message) == 4);

// Key of a response: the message, then the user who owes the answer.
struct KADUMESSAGERESPONSEKEY {
  uint32_t number;
  char userid[16];
};
static_assert(sizeof(KADUMESSAGERESPONSEKEY) == 20);
static_assert(offsetof(KADUMESSAGERESPONSEKEY, userid) == 4);

struct KADUMESSAGERESPONSE {
  KADUUPDATEID stamp;
  uint32_t reserved;  // stored as sent
  uint32_t answer;    // 0: still pending
};
static_assert(sizeof(KADUMESSAGERESPONSE) == 44);
static_assert(offsetof(KADUMESSAGERESPONSE, reserved) == 36);
static_assert(offsetof(KADUMESSAGERESPONSE, answer) == 40);

// PUTMESSAGERESPONSE's argument.
struct KADUMESSAGERESPONSEPUT {
  KADUMESSAGERESPONSEKEY key;
  KADUMESSAGERESPONSE response;
};
static_assert(sizeof(KADUMESSAGERESPONSEPUT) == 64);
static_assert(offsetof(KADUMESSAGERESPONSEPUT, response) == 20);

// LISTMESSAGERESPONSE's item.
struct KADUMESSAGERESPONSEITEM {
  char userid[16];
  KADUMESSAGERESPONSE response;
};
static_assert(sizeof(KADUMESSAGERESPONSEITEM) == 60);
static_assert(offsetof(KADUMESSAGERESPONSEITEM, response) == 16);

static_assert(std::is_trivially_copyable_v<KADUMESSAGE> && std::is_trivially_copyable_v<KADUMESSAGEITEM> &&
              std::is_trivially_copyable_v<KADUMESSAGERESPONSEPUT> &&
              std::is_trivially_copyable_v<KADUMESSAGERESPONSEITEM>);
