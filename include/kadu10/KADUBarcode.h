// SPLITBARCODE's argument and reply item, byte for byte as they travel.
// Numbers are little-endian; texts are NUL-padded and may be full.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "kadu10/KADUOptions.h"
#include "kadu10/KADUVolume.h"

// A 20-byte request holds the label alone (the defaults empty).
struct KADU10BARCODERAW {
  char sLabel[20];
  char sDefaultCustomer[4];
  char sDefaultMedia[4];
};
static_assert(sizeof(KADU10BARCODERAW) == 28);
static_assert(offsetof(KADU10BARCODERAW, sDefaultCustomer) == 20);
static_assert(offsetof(KADU10BARCODERAW, sDefaultMedia) == 24);

struct KADU10BARCODEPARSED {
  KADUVOLSKey oKey;
  uint8_t longbarcodeattribute;  // the customer's long-barcode attribute
  char filler_1[1];
  uint32_t nContainerID;
  uint32_t nRuleID;  // index of the definition that matched
  uint32_t nFlags;
  char sDescription[40];  // the matching definition's description
};
static_assert(sizeof(KADU10BARCODEPARSED) == 72);
static_assert(offsetof(KADU10BARCODEPARSED, longbarcodeattribute) == 18);
static_assert(offsetof(KADU10BARCODEPARSED, nContainerID) == 20);
static_assert(offsetof(KADU10BARCODEPARSED, nRuleID) == 24);
static_assert(offsetof(KADU10BARCODEPARSED, nFlags) == 28);
static_assert(offsetof(KADU10BARCODEPARSED, sDescription) == 32);

// Bits of KADU10BARCODEPARSED::nFlags: what the parse did and where each
// part of the key came from.
inline constexpr uint32_t KADU10BARCODE_TRANSLATED = 0x1;
inline constexpr uint32_t KADU10BARCODE_VOLUMEFOUND = 0x2;
inline constexpr uint32_t KADU10BARCODE_CONTAINER = 0x4;
inline constexpr uint32_t KADU10BARCODE_CUSTOMERLABEL = 0x8;
inline constexpr uint32_t KADU10BARCODE_MEDIALABEL = 0x10;
inline constexpr uint32_t KADU10BARCODE_CUSTOMERREQUEST = 0x20;
inline constexpr uint32_t KADU10BARCODE_MEDIAREQUEST = 0x40;
inline constexpr uint32_t KADU10BARCODE_BADCHECK = 0x80;
inline constexpr uint32_t KADU10BARCODE_SUFFIXREMOVED = 0x100;
inline constexpr uint32_t KADU10BARCODE_CONTAINERMEDIA = 0x200;
inline constexpr uint32_t KADU10BARCODE_MEDIAFROMSERIAL = 0x400;
inline constexpr uint32_t KADU10BARCODE_CUSTOMERUSER = 0x800;
inline constexpr uint32_t KADU10BARCODE_MEDIAUSER = 0x1000;
inline constexpr uint32_t KADU10BARCODE_MEDIACUSTOMERDEFAULT = 0x2000;
inline constexpr uint32_t KADU10BARCODE_CUSTOMERONLY = 0x4000;
inline constexpr uint32_t KADU10BARCODE_MEDIADEFAULT = 0x8000;
inline constexpr uint32_t KADU10BARCODE_HASHED = 0x10000;
inline constexpr uint32_t KADU10BARCODE_HASHEDHERE = 0x20000;
inline constexpr uint32_t KADU10BARCODE_RELAXED = 0x400000;

// Where one part of the key lies in the cleaned label: positions 1-based,
// start 0 takes the constant. For the volume part the constant "#" stands
// for the hash of the whole cleaned label.
struct KADUBARCODEEXTRACT {
  uint8_t start;
  uint8_t end;
  uint8_t length;  // end - start + 1, set when the table is stored
  char constant[4];
};
static_assert(sizeof(KADUBARCODEEXTRACT) == 7);

// Bits of KADUBARCODEDEF::flags. Bits 12-31 mark label characters to
// delete: bit 31 - j deletes character j + 1 (characters 1 to 20).
inline constexpr uint32_t KADUBARCODEDEF_FLAG_INUSE = 0x1;
inline constexpr uint32_t KADUBARCODEDEF_FLAG_RANGE = 0x2;  // match by low and high bound, not the pattern
inline constexpr uint32_t KADUBARCODEDEF_DELETEPOSITIONS = 20;
inline constexpr uint32_t KADUBarcodeDeleteBit(uint32_t nPosition) { return 1u << (32 - nPosition); }

// One barcode definition; the table holds them in match order.
struct KADUBARCODEDEF {
  uint32_t flags;
  char pattern[32];  // label pattern
  char low[10];      // range form
  char high[10];
  char strip[5];    // characters removed wherever they occur
  char userid[20];  // User-ID pattern of the users it applies to
  char description[40];
  KADUBARCODEEXTRACT customer;
  KADUBARCODEEXTRACT media;
  KADUBARCODEEXTRACT volume;
  char filler[2];
};
static_assert(sizeof(KADUBARCODEDEF) == 144);
static_assert(offsetof(KADUBARCODEDEF, pattern) == 4);
static_assert(offsetof(KADUBARCODEDEF, low) == 36);
static_assert(offsetof(KADUBARCODEDEF, high) == 46);
static_assert(offsetof(KADUBARCODEDEF, strip) == 56);
static_assert(offsetof(KADUBARCODEDEF, userid) == 61);
static_assert(offsetof(KADUBARCODEDEF, description) == 81);
static_assert(offsetof(KADUBARCODEDEF, customer) == 121);
static_assert(offsetof(KADUBARCODEDEF, media) == 128);
static_assert(offsetof(KADUBARCODEDEF, volume) == 135);

inline constexpr uint32_t KADUBARCODE_MAX = 1024;
inline constexpr uint32_t KADUBARCODE_LASTPOSITION = 28;  // furthest end a part may name
inline constexpr uint32_t KADUBARCODE_LABELSIZE = 20;

// The option record "Barcodes": head and definitions. The head's total size
// is a u16 and holds the low 16 bits of the record's size.
struct KADUBARCODETABLE {
  KADUTABLEHEADER header;
  KADUBARCODEDEF items[KADUBARCODE_MAX];
};
static_assert(sizeof(KADUBARCODETABLE) == 147500);
static_assert(offsetof(KADUBARCODETABLE, items) == 44);
inline constexpr uint16_t KADUBARCODETABLE_TOTALSIZE = static_cast<uint16_t>(sizeof(KADUBARCODETABLE) & 0xFFFF);

// A label translation: ADDBARCODECONVERSION's argument and the items of
// LISTBARCODECONVERSION. An empty "to" removes the translation.
struct KADU10BARCODECONVERSION {
  char from[20];
  char to[20];
};
static_assert(sizeof(KADU10BARCODECONVERSION) == 40);
static_assert(offsetof(KADU10BARCODECONVERSION, to) == 20);

static_assert(std::is_trivially_copyable_v<KADU10BARCODERAW> && std::is_trivially_copyable_v<KADU10BARCODEPARSED>);
static_assert(std::is_trivially_copyable_v<KADUBARCODETABLE> && std::is_trivially_copyable_v<KADU10BARCODECONVERSION>);
