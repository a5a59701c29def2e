// The note record of a volume and the ADDNOTE argument, byte for byte as
// they travel. Numbers are little-endian; the note text is NUL-padded and
// may be full with no NUL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "QEL/QELDate.h"
#include "kadu10/KADUIdentity.h"
#include "kadu10/KADUVolume.h"

// Bits of KADUNOTE::flags.
inline constexpr uint32_t KADUNOTEFLAGS_CATEGORYMASK = 0x000000FFu;
inline constexpr uint32_t KADUNOTEFLAGS_VIEWMASK = 0x00000300u;
inline constexpr uint32_t KADUNOTEFLAGS_ISHIDDEN = 0x00000400u;
inline constexpr uint32_t KADUNOTEFLAGS_EXTENDED = 0x00000800u;

struct KADUNOTE {
  KADUUPDATEID update;
  uint32_t flags;  // KADUNOTEFLAGS_*
  QEL_DATE relevence;
  QEL_DATE followup;
  KADUSESSIONID session;
  char note[256];
};
static_assert(sizeof(KADUNOTE) == 316);
static_assert(offsetof(KADUNOTE, flags) == 36);
static_assert(offsetof(KADUNOTE, relevence) == 40);
static_assert(offsetof(KADUNOTE, followup) == 44);
static_assert(offsetof(KADUNOTE, session) == 48);
static_assert(offsetof(KADUNOTE, note) == 60);

struct KADUNOTEEx {
  KADUVOLSKey key;
  char filler[2];
  KADUNOTE data;
};
static_assert(sizeof(KADUNOTEEx) == 336);
static_assert(offsetof(KADUNOTEEx, data) == 20);

static_assert(std::is_trivially_copyable_v<KADUNOTE> && std::is_trivially_copyable_v<KADUNOTEEx>);
