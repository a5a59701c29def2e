// Disaster-recovery strategies: the strategy record, its key, the item key
// naming one volume of a strategy, and the items the lists answer with.
// Little-endian; the strategy number is its creation time in seconds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "kadu10/KADUIdentity.h"

// Bits of KADUDRSTRATEGY::flags.
inline constexpr uint8_t KADUDRSTRATEGY_FLAG_EXCLUDED = 0x02;  // left out of the customer's DR status
inline constexpr uint8_t KADUDRSTRATEGY_FLAG_LATENT = 0x04;    // computed

// Check results of one item.
inline constexpr uint32_t KADUDRITEM_INORDER = 0;
inline constexpr uint32_t KADUDRITEM_NOVOLUME = 1;
inline constexpr uint32_t KADUDRITEM_NOREPOSITORY = 2;
inline constexpr uint32_t KADUDRITEM_NOTOFFSITE = 3;

struct KADUDRSTRATEGYKey {
  char customerID[4];
  uint32_t number;  // creation time; 0 in a put asks for a new strategy
};
static_assert(sizeof(KADUDRSTRATEGYKey) == 8);
static_assert(offsetof(KADUDRSTRATEGYKey, number) == 4);

struct KADUDRSTRATEGY {
  KADUUPDATEID update;
  uint8_t client1[44];
  uint8_t flags;  // KADUDRSTRATEGY_FLAG_*; other bits are the client's
  uint8_t client2[7];
  int32_t items;        // computed
  uint32_t notinorder;  // computed
  uint8_t client3[5120];
  uint16_t latency;  // minutes after creation before the strategy is judged
  uint8_t client4[2];
  // The attached uploaded file; upload 0 = none.
  uint32_t fileserver;
  uint32_t fileclient;
  uint32_t fileupload;
  uint8_t client5[492];
};
static_assert(sizeof(KADUDRSTRATEGY) == 5724);
static_assert(offsetof(KADUDRSTRATEGY, flags) == 80);
static_assert(offsetof(KADUDRSTRATEGY, items) == 88);
static_assert(offsetof(KADUDRSTRATEGY, notinorder) == 92);
static_assert(offsetof(KADUDRSTRATEGY, latency) == 5216);
static_assert(offsetof(KADUDRSTRATEGY, fileserver) == 5220);
static_assert(offsetof(KADUDRSTRATEGY, fileclient) == 5224);
static_assert(offsetof(KADUDRSTRATEGY, fileupload) == 5228);

// PUTDRSTRATEGY's argument and the item of the strategy lists.
struct KADUDRSTRATEGYEx {
  KADUDRSTRATEGYKey key;
  KADUDRSTRATEGY record;
};
static_assert(sizeof(KADUDRSTRATEGYEx) == 5732);

// One volume of a strategy; the last two bytes are always zero.
struct KADUDRITEMKey {
  char customerID[4];
  uint32_t number;
  char mediaID[4];
  char volumeID[10];
  uint8_t zero[2];
};
static_assert(sizeof(KADUDRITEMKey) == 24);
static_assert(offsetof(KADUDRITEMKey, mediaID) == 8);
static_assert(offsetof(KADUDRITEMKey, volumeID) == 12);
static_assert(offsetof(KADUDRITEMKey, zero) == 22);

// The item of LISTDRSTRATEGYITEM.
struct KADUDRITEM {
  KADUDRITEMKey key;
  uint32_t result;  // KADUDRITEM_*
};
static_assert(sizeof(KADUDRITEM) == 28);

static_assert(std::is_trivially_copyable_v<KADUDRSTRATEGYEx> && std::is_trivially_copyable_v<KADUDRITEM>);
