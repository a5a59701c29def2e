// The customer record (data of the customer database, keyed by the
// 4-character Customer-ID), little-endian, byte for byte as it travels and
// is stored. Text fields are NUL-padded and may be full with no NUL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "kadu10/KADUIdentity.h"

inline constexpr size_t KADUCUSTOMER_IDSIZE = 4;

// Bits of KADUCUSTOMER::flags.
inline constexpr uint8_t KADUCUSTOMER_FLAG_HIDDEN = 0x08;
inline constexpr uint8_t KADUCUSTOMER_FLAG_UPDATELOCK = 0x10;
inline constexpr uint8_t KADUCUSTOMER_FLAG_GLOBALUNIQUE = 0x20;    // serials unique over all customers
inline constexpr uint8_t KADUCUSTOMER_FLAG_CUSTOMERUNIQUE = 0x40;  // serials unique within the customer
inline constexpr uint8_t KADUCUSTOMER_FLAG_INTERVENTION = 0x80;    // computed

// Bits of KADUCUSTOMER::state (all computed).
inline constexpr uint8_t KADUCUSTOMER_STATE_CONSIGNED = 0x01;
inline constexpr uint8_t KADUCUSTOMER_STATE_DONOTSLOT = 0x02;
inline constexpr uint8_t KADUCUSTOMER_STATE_COMPUTED = 0x04;
inline constexpr uint8_t KADUCUSTOMER_STATE_OVERDUE = 0x08;

inline constexpr uint16_t KADUCUSTOMER_DAYS_NONE = 65535;

struct KADUCUSTOMER {
  KADUUPDATEID update;
  char description[40];
  uint8_t client1[24];
  int32_t scratchdeficit;  // computed
  uint8_t client2[100];
  char holidaycalendar[8];  // matched by the holiday definitions' customer patterns
  char mediafilter[64];     // pattern every new Media-ID must match; empty: any
  uint16_t drstrategies;    // computed
  uint16_t drstrategieswitherrors;  // computed
  uint16_t dritemerrors;            // computed
  uint8_t longbarcodeattribute;
  uint8_t client3;
  uint32_t overdue;             // computed: moving volumes that are overdue
  uint32_t descendantvolumes;   // computed, full list only
  uint32_t descendantmoving;    // computed, full list only
  uint32_t volumes;             // computed
  uint32_t moving;              // computed
  uint16_t mediatypes;          // computed
  uint16_t mediatypelimit;      // 0 = no limit
  uint32_t shortvalue;          // carried by the short list
  uint8_t shortbyte;            // carried by the short list
  uint8_t client4;
  uint16_t repositories;        // computed
  uint8_t flags;                // KADUCUSTOMER_FLAG_*
  uint8_t state;                // KADUCUSTOMER_STATE_*, computed
  uint8_t client5[2];
  uint16_t daysoffsite;         // computed; KADUCUSTOMER_DAYS_NONE
  uint16_t daysdr;              // computed; KADUCUSTOMER_DAYS_NONE
  char parent[4];               // parent Customer-ID; empty = none
  uint16_t dayssync;            // computed; KADUCUSTOMER_DAYS_NONE
  uint16_t failedaudit;         // computed
};
static_assert(sizeof(KADUCUSTOMER) == 332);
static_assert(offsetof(KADUCUSTOMER, description) == 36);
static_assert(offsetof(KADUCUSTOMER, client1) == 76);
static_assert(offsetof(KADUCUSTOMER, scratchdeficit) == 100);
static_assert(offsetof(KADUCUSTOMER, client2) == 104);
static_assert(offsetof(KADUCUSTOMER, holidaycalendar) == 204);
static_assert(offsetof(KADUCUSTOMER, mediafilter) == 212);
static_assert(offsetof(KADUCUSTOMER, drstrategies) == 276);
static_assert(offsetof(KADUCUSTOMER, drstrategieswitherrors) == 278);
static_assert(offsetof(KADUCUSTOMER, dritemerrors) == 280);
static_assert(offsetof(KADUCUSTOMER, longbarcodeattribute) == 282);
static_assert(offsetof(KADUCUSTOMER, client3) == 283);
static_assert(offsetof(KADUCUSTOMER, overdue) == 284);
static_assert(offsetof(KADUCUSTOMER, descendantvolumes) == 288);
static_assert(offsetof(KADUCUSTOMER, descendantmoving) == 292);
static_assert(offsetof(KADUCUSTOMER, volumes) == 296);
static_assert(offsetof(KADUCUSTOMER, moving) == 300);
static_assert(offsetof(KADUCUSTOMER, mediatypes) == 304);
static_assert(offsetof(KADUCUSTOMER, mediatypelimit) == 306);
static_assert(offsetof(KADUCUSTOMER, shortvalue) == 308);
static_assert(offsetof(KADUCUSTOMER, shortbyte) == 312);
static_assert(offsetof(KADUCUSTOMER, client4) == 313);
static_assert(offsetof(KADUCUSTOMER, repositories) == 314);
static_assert(offsetof(KADUCUSTOMER, flags) == 316);
static_assert(offsetof(KADUCUSTOMER, state) == 317);
static_assert(offsetof(KADUCUSTOMER, client5) == 318);
static_assert(offsetof(KADUCUSTOMER, daysoffsite) == 320);
static_assert(offsetof(KADUCUSTOMER, daysdr) == 322);
static_assert(offsetof(KADUCUSTOMER, parent) == 324);
static_assert(offsetof(KADUCUSTOMER, dayssync) == 328);
static_assert(offsetof(KADUCUSTOMER, failedaudit) == 330);
static_assert(std::is_trivially_copyable_v<KADUCUSTOMER>);

// ADDCUSTOMER and UPDATECUSTOMER argument, and the full list item: the
// Customer-ID followed by the record.
struct KADUCUSTOMERITEM {
  char customerID[KADUCUSTOMER_IDSIZE];
  KADUCUSTOMER record;
};
static_assert(sizeof(KADUCUSTOMERITEM) == 336);
static_assert(offsetof(KADUCUSTOMERITEM, record) == 4);

// The library-health totals of one customer and day: 24 hourly slots.
struct KADUCUSTOMERHEALTHSLOT {
  int32_t score;     // 0 to 100
  uint32_t problems;  // bit n = problem n
};
static_assert(sizeof(KADUCUSTOMERHEALTHSLOT) == 8);

struct KADUCUSTOMERHEALTH {
  KADUCUSTOMERHEALTHSLOT hours[24];  // slot h = UTC hour h
};
static_assert(sizeof(KADUCUSTOMERHEALTH) == 192);

// Key of the health totals: Customer-ID and day number (seconds / 86400).
struct KADUCUSTOMERHEALTHKEY {
  char customerID[4];
  uint32_t day;
};
static_assert(sizeof(KADUCUSTOMERHEALTHKEY) == 8);
static_assert(offsetof(KADUCUSTOMERHEALTHKEY, day) == 4);
