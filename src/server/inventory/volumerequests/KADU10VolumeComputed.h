// The values of a volume that are computed each time it is read and never
// stored: reads fill them into the copy they return (all of them for a
// single volume, by extract mode for lists), and every add and update
// clears them before the record is stored.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "kadu10/KADUCustomer.h"
#include "kadu10/KADUVolume.h"

struct KADU10CORE_CONTROL;
struct KADU10SESSION;
class KADU10VolumeDuplicateCounter;

// What a list of one customer's media type keeps across its volumes so that
// each owner record is read once: the due-in minutes of each target
// repository seen so far.
struct KADU10VolumeComputedList {
  std::vector<std::pair<std::array<char, 4>, uint16_t>> aDueIn;
};

// What a fill computes; the bits combine.
inline constexpr uint32_t KADU10VOLUMEFILL_HOLIDAY = 0x01;      // moveonholiday, the move date's valid bit
inline constexpr uint32_t KADU10VOLUMEFILL_DESCRIPTION = 0x02;  // hasdescription
inline constexpr uint32_t KADU10VOLUMEFILL_TAG = 0x04;          // hastag of a container
inline constexpr uint32_t KADU10VOLUMEFILL_MOVING = 0x08;       // duein and overdue
inline constexpr uint32_t KADU10VOLUMEFILL_CONTAINER = 0x10;    // containercount of a container
inline constexpr uint32_t KADU10VOLUMEFILL_DUPLICATES = 0x20;   // globaldups, customerdups
inline constexpr uint32_t KADU10VOLUMEFILL_FAVORITE = 0x40;     // favorite of the session's user
inline constexpr uint32_t KADU10VOLUMEFILL_ALL = 0x7F;

// The fill of a list's extract mode (KADU10SetExtractMode: 0 keys or the
// default item, 1 short, 2 full).
uint32_t KADU10VolumeComputed_ForMode(uint32_t nMode);

// Fills the asked values into pRecord, the volume of pKey. pCustomer is
// the volume's customer (its holiday calendar); pSession names the user
// whose favorites count (none: no favorite). Values not asked for stay as
// they are. A list passes what it keeps across its volumes (all of one
// customer and media type).
void KADU10VolumeComputed_Fill(KADU10CORE_CONTROL* pCore, KADU10SESSION* pSession, const KADUVOLSKey* pKey,
                               const KADUCUSTOMER* pCustomer, KADUVOLS* pRecord, uint32_t nWhat,
                               KADU10VolumeComputedList* pList = nullptr);

// Which volumes of one customer's media type carry a description and which
// are favorites of the session's user, each read in one walk per list
// rather than a look-up per volume. Serials in key order.
struct KADU10VolumeMarks {
  using Serial = std::array<char, 10>;
  std::vector<Serial> aDescribed;
  std::vector<Serial> aFavorites;
};

// Reads the marks of nWhat (KADU10VOLUMEFILL_DESCRIPTION, _FAVORITE) for the
// volumes under the 8-byte Customer-ID and Media-ID prefix. A walk that
// fails is logged and leaves its marks unset, as a failed look-up does.
void KADU10VolumeComputed_ReadMarks(KADU10CORE_CONTROL* pCore, KADU10SESSION* pSession, const char* psPrefix,
                                    uint32_t nWhat, KADU10VolumeMarks* pMarks);

// Sets or clears hasdescription and favorite (as nWhat asks) of the volume
// with the serial.
void KADU10VolumeComputed_ApplyMarks(const KADU10VolumeMarks& oMarks, const char* psSerial, uint32_t nWhat,
                                     KADUVOLFLAGS* pFlags);

// globaldups and customerdups of the volume, counted through pCounter.
void KADU10VolumeComputed_FillDuplicates(KADU10VolumeDuplicateCounter* pCounter, const KADUVOLSKey* pKey,
                                         KADUVOLS* pRecord);

// Clears every computed value; the move date's valid bit then mirrors
// usemovedate, as it does in every stored record.
void KADU10VolumeComputed_Clear(KADUVOLS* pRecord);

// The move date's valid bit := usemovedate.
void KADU10VolumeComputed_MirrorDateValid(KADUVOLS* pRecord);
