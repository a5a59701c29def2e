// SPLITBARCODE's argument and reply item, byte for byte as they travel.
// Numbers are little-endian; texts are NUL-padded and may be full.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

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

static_assert(std::is_trivially_copyable_v<KADU10BARCODERAW> && std::is_trivially_copyable_v<KADU10BARCODEPARSED>);
