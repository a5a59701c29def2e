// The holiday calendars: one option record ("Holidays") of up to 256
// calendars, each a customer pattern and up to 32 dated days. Little-endian,
// byte for byte as it travels and is stored. The pattern and the day texts
// may be full with no NUL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "QEL/QELDate.h"
#include "kadu10/KADUIdentity.h"

inline constexpr uint32_t KADUHOLIDAY_MAX = 256;
inline constexpr uint32_t KADUHOLIDAY_DAYS = 32;
inline constexpr size_t KADUHOLIDAY_TEXTSIZE = 20;   // one day's description
inline constexpr size_t KADUHOLIDAY_REPLYSIZE = 40;  // CHECKHOLIDAY's item

struct KADUHOLIDAYDAY {
  QEL_DATE date;  // the day's list ends at the first date without the valid bit
  char description[KADUHOLIDAY_TEXTSIZE];
};
static_assert(sizeof(KADUHOLIDAYDAY) == 24);

struct KADUHOLIDAY {
  uint8_t client[44];
  char pattern[16];  // filter over the customer's holiday calendar name
  KADUHOLIDAYDAY days[KADUHOLIDAY_DAYS];
};
static_assert(sizeof(KADUHOLIDAY) == 828);
static_assert(offsetof(KADUHOLIDAY, pattern) == 44);
static_assert(offsetof(KADUHOLIDAY, days) == 60);

// The head of the table: its sizes need 32 bits.
struct KADUHOLIDAYHEADER {
  KADUUPDATEID stamp;
  uint32_t totalsize;
  uint32_t entrysize;
  uint32_t maxentries;
  uint32_t count;
};
static_assert(sizeof(KADUHOLIDAYHEADER) == 52);
static_assert(offsetof(KADUHOLIDAYHEADER, totalsize) == 36);
static_assert(offsetof(KADUHOLIDAYHEADER, count) == 48);

struct KADUHOLIDAYTABLE {
  KADUHOLIDAYHEADER header;
  KADUHOLIDAY items[KADUHOLIDAY_MAX];
};
static_assert(sizeof(KADUHOLIDAYTABLE) == 212020);
static_assert(offsetof(KADUHOLIDAYTABLE, items) == 52);
static_assert(std::is_trivially_copyable_v<KADUHOLIDAYTABLE>);

// CHECKHOLIDAY's argument.
struct KADUHOLIDAYCHECK {
  char customerID[4];
  QEL_DATE date;
};
static_assert(sizeof(KADUHOLIDAYCHECK) == 8);
