// The keys of the volume area's secondary indexes and the extractors that
// build them from a primary key and record. Keys of their own are built in
// memory allocated per call and handed to Berkeley DB to free; an extractor
// that cannot allocate fails the write.
#pragma once

#include <db.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kadu10/KADUVolume.h"

// Copies a NUL-padded ID of at most n characters, padding with NULs; NULL
// gives all NULs.
inline void KADU10VolumeCopyID(char* psTo, const char* psFrom, size_t n) {
  memset(psTo, 0, n);
  if (psFrom != nullptr) memcpy(psTo, psFrom, strnlen(psFrom, n));
}

// Rows 50 and 51; ordered by KADU10VolumeControl_VolumeDaysCompare.
struct KADU10VOLUME_DAYKEY {
  char customerID[4];
  char mediaID[4];
  uint32_t day;  // seconds / 86400
};
static_assert(sizeof(KADU10VOLUME_DAYKEY) == 12);

// Row 54.
struct KADU10VOLUME_DUPKEY {
  char zero1[4];
  char customerID[4];
  char volumeID[10];
  char zero2[2];
};
static_assert(sizeof(KADU10VOLUME_DUPKEY) == 20);

// Row 56: only movereq, intervention, consigned, donotslot and failedaudit.
struct KADU10VOLUME_STATUSKEY {
  char customerID[4];
  char mediaID[4];
  KADUVOLFLAGS status;
};
static_assert(sizeof(KADU10VOLUME_STATUSKEY) == 12);
inline constexpr uint32_t KADU10VOLUME_STATUSBITS = KADUVOLFLAGS_MOVEREQ | KADUVOLFLAGS_INTERVENTION |
                                                    KADUVOLFLAGS_CONSIGNED | KADUVOLFLAGS_DONOTSLOT |
                                                    KADUVOLFLAGS_FAILEDAUDIT;
// The status flags that put a volume in row 56.
inline constexpr uint32_t KADU10VOLUME_STATUSINDEXED = KADU10VOLUME_STATUSBITS | KADUVOLFLAGS_SCRATCH;

// Row 59: the first 14 bytes of the primary key.
inline constexpr uint32_t KADU10VOLUME_RELAXEDSIZE = 14;
inline constexpr uint32_t KADU10VOLUME_RELAXEDSERIAL = 6;

// Row 65: the drive identifier inside the usage record.
inline constexpr uint32_t KADU10VOLUME_DRIVEAT = 42;
inline constexpr uint32_t KADU10VOLUME_DRIVESIZE = 10;

// Rows 60 and 63.
struct KADU10VOLUME_REPOSITORYKEY {
  char customerID[4];
  char mediaID[4];
  char repositoryID[4];  // actual
};
static_assert(sizeof(KADU10VOLUME_REPOSITORYKEY) == 12);

// Row 61.
struct KADU10VOLUME_INCOMINGKEY {
  char customerID[4];
  char mediaID[4];
  char officialID[4];
  char actualID[4];
};
static_assert(sizeof(KADU10VOLUME_INCOMINGKEY) == 16);

// A slot of row 62.
struct KADU10VOLUME_SLOTKEY {
  char customerID[4];
  char mediaID[4];
  char repositoryID[4];  // actual
  uint32_t slot;         // actual
};
static_assert(sizeof(KADU10VOLUME_SLOTKEY) == 16);

// Row 62's key: the slot, then the volume's key, unique without duplicates
// so that a volume enters and leaves a slot in O(log n) however many it
// holds; a slot's volumes sort by their keys, as the volume database does.
struct KADU10VOLUME_SLOTENTRY {
  uint8_t slot[sizeof(KADU10VOLUME_SLOTKEY)];  // byte for byte, unaligned
  KADUVOLSKey volume;
};
static_assert(sizeof(KADU10VOLUME_SLOTENTRY) == 34);

// The entry of the volume k in the slot.
inline KADU10VOLUME_SLOTENTRY KADU10VolumeIndex_SlotEntry(const KADU10VOLUME_SLOTKEY& oSlot, const KADUVOLSKey& k) {
  KADU10VOLUME_SLOTENTRY o;
  memcpy(o.slot, &oSlot, sizeof(o.slot));
  o.volume = k;
  return o;
}

int KADU10VolumeControl_OffsiteDayCallBack(DB* pSecondary, const DBT* pKey, const DBT* pData, DBT* pResult);
int KADU10VolumeControl_SyncDayCallBack(DB* pSecondary, const DBT* pKey, const DBT* pData, DBT* pResult);
int KADU10VolumeControl_ContainerCallBack(DB* pSecondary, const DBT* pKey, const DBT* pData, DBT* pResult);
int KADU10VolumeControl_DupGlobalCallBack(DB* pSecondary, const DBT* pKey, const DBT* pData, DBT* pResult);
int KADU10VolumeControl_DupCustomerCallBack(DB* pSecondary, const DBT* pKey, const DBT* pData, DBT* pResult);
int KADU10VolumeControl_CMCallBack(DB* pSecondary, const DBT* pKey, const DBT* pData, DBT* pResult);
int KADU10VolumeControl_StatusCallBack(DB* pSecondary, const DBT* pKey, const DBT* pData, DBT* pResult);
int KADU10VolumeControl_CustomerCallBack(DB* pSecondary, const DBT* pKey, const DBT* pData, DBT* pResult);
int KADU10VolumeControl_MediaCallBack(DB* pSecondary, const DBT* pKey, const DBT* pData, DBT* pResult);
int KADU10VolumeControl_RelaxedCallBack(DB* pSecondary, const DBT* pKey, const DBT* pData, DBT* pResult);
int KADU10VolumeControl_RepositoryCallBack(DB* pSecondary, const DBT* pKey, const DBT* pData, DBT* pResult);
int KADU10VolumeControl_RepositoryIncomingCallBack(DB* pSecondary, const DBT* pKey, const DBT* pData, DBT* pResult);
int KADU10VolumeControl_SlotCallBack(DB* pSecondary, const DBT* pKey, const DBT* pData, DBT* pResult);
int KADU10VolumeControl_RepositoryScratchCallBack(DB* pSecondary, const DBT* pKey, const DBT* pData, DBT* pResult);
int KADU10VolumeControl_DriveCallBack(DB* pSecondary, const DBT* pKey, const DBT* pData, DBT* pResult);

// Customer-ID, Media-ID (strncmp), then the day, newest first.
int KADU10VolumeControl_VolumeDaysCompare(DB* pDB, const DBT* pA, const DBT* pB);

// Test hook: when set, an extractor's allocation fails (as malloc would).
extern bool KADU10VolumeIndex_FailAllocation;
