// Values computed on read.
#include "inventory/volumerequests/KADU10VolumeComputed.h"

#include <endian.h>
#include <syslog.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "KADU10Core.h"
#include "inventory/KADU10BulkWalk.h"
#include "inventory/volume/KADU10VolumeDuplicates.h"
#include "kadu10/KADUAttribute.h"
#include "kadu10/KADUFavorite.h"
#include "request/KADU10Session.h"
#include "session/KADU10SerialTurn.h"

namespace {

// Asks only whether attribute 0 exists: null buffers read nothing, and only a return of 1 counts
// as present.
bool HasDescription(KADU10CORE_CONTROL* pCore, const KADUVOLSKey* pKey) {
  KADU10ATTRIBUTE_CONTROL* p = &pCore->oAttribute;
  return p->get(p, pKey->customerID, pKey->mediaID, pKey->volumeID, 0, nullptr, nullptr) == 1;
}

bool HasTag(KADU10CORE_CONTROL* pCore, const KADUVOLSKey* pKey) {
  return pCore->oTag.hastag(&pCore->oTag, pKey->customerID, pKey->mediaID, pKey->volumeID) == 1;
}

bool IsFavorite(KADU10CORE_CONTROL* pCore, const char* psUserID, const KADUVOLSKey* pKey) {
  return pCore->oFavorite.check(&pCore->oFavorite, psUserID, pKey->customerID, pKey->mediaID, pKey->volumeID) == 1;
}

// A container number of 0 counts as no contents, without any look-up.
uint32_t CountContents(KADU10CORE_CONTROL* pCore, uint32_t nContainer) {
  return nContainer == 0 ? 0 : pCore->oContainer.countcontents(&pCore->oContainer, nContainer, nullptr);
}

// Either sets or clears the flag, so a value left in the stored copy never survives a fill that
// was asked for.
void Mark(KADUVOLS* p, uint32_t nMask, bool bSet) {
  if (bSet)
    KADU10VolumeHelper_SetFlags(&p->flags, nMask);
  else
    KADU10VolumeHelper_UnSetFlags(&p->flags, nMask);
}

bool Has(const KADUVOLS* p, uint32_t nMask) { return KADU10VolumeHelper_CheckFlags(&p->flags, nMask) != 0; }

// Clamps to 16 bits and sends it little-endian. For example, 70000 duplicates report as 65535.
uint16_t Capped(uint32_t n) { return htole16(static_cast<uint16_t>(std::min<uint32_t>(n, UINT16_MAX))); }

// The valid bit is always mirrored. The holiday flag is touched only when usemovedate is set and
// the customer is known; otherwise it stays as it was. A missing match2 clears it.
void FillHoliday(KADU10CORE_CONTROL* pCore, const KADUCUSTOMER* pCustomer, KADUVOLS* p) {
  KADU10VolumeComputed_MirrorDateValid(p);
  if (!Has(p, KADUVOLFLAGS_USEMOVEDATE) || pCustomer == nullptr) return;
  KADU10HOLIDAY_CONTROL* pHoliday = &pCore->oHoliday;
  Mark(p, KADUVOLFLAGS_MOVEONHOLIDAY,
       pHoliday->match2 != nullptr && pHoliday->match2(pHoliday, pCustomer, &p->dates.move, nullptr) == 1);
}

// Caches due-in minutes per official repository in pList. A list of 500 moving volumes that all
// target one repository reads the threshold once, while volumes with their own threshold read it
// every time.
uint16_t DueIn(KADU10CORE_CONTROL* pCore, const KADUVOLSKey* pKey, const KADUVOLS* p, KADU10VolumeComputedList* pList) {
  KADU10VOLUME_CONTROL* pVolume = &pCore->oVolume;
  auto Read = [&] {
    return pVolume->getoverduethreshold(pVolume, &pCore->oRepository, pKey->customerID, pKey->mediaID, p);
  };
  // Only a moving volume without its own threshold reads its target.
  if (pList == nullptr || !Has(p, KADUVOLFLAGS_MOVEREQ) || p->movethresholdoverride != 0) return Read();
  std::array<char, 4> aTarget;
  memcpy(aTarget.data(), p->location[KADUVOLS_LOCATION_OFFICIAL].co.repositoryID, aTarget.size());
  for (const auto& [aSeen, nDueIn] : pList->aDueIn)
    if (aSeen == aTarget) return nDueIn;
  const uint16_t nDueIn = Read();
  pList->aDueIn.emplace_back(aTarget, nDueIn);
  return nDueIn;
}

// The due-in value is always stored. Overdue is set only for a moving volume whose lastextmove
// isoverdue judges past nDueIn, and is cleared otherwise.
void FillMoving(KADU10CORE_CONTROL* pCore, const KADUVOLSKey* pKey, KADUVOLS* p, KADU10VolumeComputedList* pList) {
  KADU10VOLUME_CONTROL* pVolume = &pCore->oVolume;
  const uint16_t nDueIn = DueIn(pCore, pKey, p, pList);
  p->duein = htole16(nDueIn);
  Mark(p, KADUVOLFLAGS_OVERDUE,
       Has(p, KADUVOLFLAGS_MOVEREQ) && pVolume->isoverdue(le32toh(p->dates.lastextmove), nDueIn) == 1);
}

}  // namespace

// Both counts come from one Count call on the caller's counter, so a list can reuse the counter
// across volumes.
void KADU10VolumeComputed_FillDuplicates(KADU10VolumeDuplicateCounter* pCounter, const KADUVOLSKey* pKey, KADUVOLS* p) {
  KADU10VOLUME_DUPLICATES o;
  pCounter->Count(pKey->customerID, pKey->volumeID, &o);
  p->globaldups = Capped(o.nGlobal);
  p->customerdups = Capped(o.nCustomer);
}

// Mode 2 fills everything and mode 1 fills holiday, description, tag and moving values. Mode 0,
// and any other value, fills only the holiday values.
uint32_t KADU10VolumeComputed_ForMode(uint32_t nMode) {
  constexpr uint32_t kShort =
      KADU10VOLUMEFILL_HOLIDAY | KADU10VOLUMEFILL_DESCRIPTION | KADU10VOLUMEFILL_TAG | KADU10VOLUMEFILL_MOVING;
  if (nMode == 2) return KADU10VOLUMEFILL_ALL;
  if (nMode == 1) return kShort;
  return KADU10VOLUMEFILL_HOLIDAY;
}

void KADU10VolumeComputed_Fill(KADU10CORE_CONTROL* pCore, KADU10SESSION* pSession, const KADUVOLSKey* pKey,
                               const KADUCUSTOMER* pCustomer, KADUVOLS* p, uint32_t nWhat,
                               KADU10VolumeComputedList* pList) {
  // Read before any fill. Tag and containercount depend on it: a non-container gets hastag cleared
  // and containercount 0.
  const bool bContainer = Has(p, KADUVOLFLAGS_ISCONTAINER);
  if (nWhat & KADU10VOLUMEFILL_HOLIDAY) FillHoliday(pCore, pCustomer, p);
  if (nWhat & KADU10VOLUMEFILL_DESCRIPTION) Mark(p, KADUVOLFLAGS_HASDESCRIPTION, HasDescription(pCore, pKey));
  if (nWhat & KADU10VOLUMEFILL_TAG) Mark(p, KADUVOLFLAGS_HASTAG, bContainer && HasTag(pCore, pKey));
  if (nWhat & KADU10VOLUMEFILL_MOVING) FillMoving(pCore, pKey, p, pList);
  if (nWhat & KADU10VOLUMEFILL_CONTAINER)
    p->containercount = htole32(bContainer ? CountContents(pCore, le32toh(p->containerno)) : 0);
  if (nWhat & KADU10VOLUMEFILL_DUPLICATES) {
    // A single fill builds its own counter. ListVolume instead shares one ascending counter across
    // its items.
    KADU10VolumeDuplicateCounter oCounter(&pCore->oVolume, "KADU10VolumeComputed_Fill");
    KADU10VolumeComputed_FillDuplicates(&oCounter, pKey, p);
  }
  if (nWhat & KADU10VOLUMEFILL_FAVORITE)
    Mark(p, KADUVOLFLAGS_FAVORITE, pSession != nullptr && IsFavorite(pCore, pSession->oLogon.userid, pKey));
}

namespace {

using Serial = KADU10VolumeMarks::Serial;

// Byte order, as the B-trees keep their keys.
bool SerialBefore(const Serial& a, const Serial& b) { return memcmp(a.data(), b.data(), a.size()) < 0; }

// Binary search needs the vector in SerialBefore order. CollectSerials appends in walk order under
// one fixed prefix.
bool Holds(const std::vector<Serial>& a, const char* psSerial) {
  Serial o;
  memcpy(o.data(), psSerial, o.size());
  return std::binary_search(a.begin(), a.end(), o, SerialBefore);
}

// The serials of the keys under the prefix that nKeySize long keys hold at
// nSerialAt and that keep(key) accepts.
template <class Keep>
void CollectSerials(DB* pDB, const uint8_t* pPrefix, uint32_t nPrefix, uint32_t nKeySize, uint32_t nSerialAt, Keep keep,
                    std::vector<Serial>* pOut) {
  constexpr char kCaller[] = "KADU10VolumeComputed_ReadMarks";
  if (pDB == nullptr) return;
  // Uses a fixed 256 KiB bulk buffer, since no volume count is at hand here.
  const int nResult = KADU10BulkWalk(pDB, pPrefix, nPrefix, 256 * 1024, kCaller,
                                     [&](const uint8_t* pKey, uint32_t nKey, const uint8_t*, uint32_t) {
                                       // The first key outside the prefix ends the walk.
                                       if (nKey < nPrefix || memcmp(pKey, pPrefix, nPrefix) != 0) return false;
                                       KADU10SerialTurn_LetIn();
                                       // Keys of another length, or ones keep rejects, are skipped
                                       // and the walk goes on.
                                       if (nKey != nKeySize || !keep(pKey)) return true;
                                       Serial o;
                                       memcpy(o.data(), pKey + nSerialAt, o.size());
                                       pOut->push_back(o);
                                       return true;
                                     });
  if (nResult != 0) {
    // Results -1 and -2 are logged as "no cursor or memory"; any other non-zero result goes
    // through db_strerror.
    syslog(LOG_INFO, "%s: %s (%s)", kCaller, nResult > 0 || nResult < -2 ? db_strerror(nResult) : "no cursor or memory",
           "Walk failed");
    // A failed walk drops what it collected, so every volume reads as unmarked rather than
    // half-marked.
    pOut->clear();
  }
}

}  // namespace

void KADU10VolumeComputed_ReadMarks(KADU10CORE_CONTROL* pCore, KADU10SESSION* pSession, const char* psPrefix,
                                    uint32_t nWhat, KADU10VolumeMarks* pMarks) {
  if ((nWhat & KADU10VOLUMEFILL_DESCRIPTION) != 0) {
    // The description is attribute 0, the first key of each volume.
    CollectSerials(
        pCore->oAttribute.pAttribute, reinterpret_cast<const uint8_t*>(psPrefix), 8, sizeof(KADUATTRIBUTEKEY),
        offsetof(KADUATTRIBUTEKEY, volume.volumeID),
        [](const uint8_t* pKey) {
          // Copied out because the key bytes may not be aligned. Comparing with 0 needs no
          // byte-order conversion.
          uint32_t nNumber;
          memcpy(&nNumber, pKey + offsetof(KADUATTRIBUTEKEY, number), sizeof(nNumber));
          return nNumber == 0;
        },
        &pMarks->aDescribed);
  }
  if ((nWhat & KADU10VOLUMEFILL_FAVORITE) != 0 && pSession != nullptr) {
    // The prefix is the user ID followed by Customer-ID and Media-ID, with its length set by the
    // offset of volumeID in the key. Zero-filling pads a short user ID, and strnlen keeps the copy
    // inside the field.
    uint8_t aPrefix[offsetof(KADUFAVORITEKey, volume.volumeID)] = {};
    const char* psUser = pSession->oLogon.userid;
    memcpy(aPrefix, psUser, strnlen(psUser, sizeof(pSession->oLogon.userid)));
    memcpy(aPrefix + offsetof(KADUFAVORITEKey, volume), psPrefix, 8);
    CollectSerials(
        pCore->oFavorite.pFavorite, aPrefix, sizeof(aPrefix), sizeof(KADUFAVORITEKey),
        offsetof(KADUFAVORITEKey, volume.volumeID), [](const uint8_t*) { return true; }, &pMarks->aFavorites);
  }
}

// A serial missing from a list clears that flag, as a failed look-up in Fill would.
void KADU10VolumeComputed_ApplyMarks(const KADU10VolumeMarks& oMarks, const char* psSerial, uint32_t nWhat,
                                     KADUVOLFLAGS* pFlags) {
  auto Mark = [pFlags](uint32_t nMask, bool bSet) {
    if (bSet)
      KADU10VolumeHelper_SetFlags(pFlags, nMask);
    else
      KADU10VolumeHelper_UnSetFlags(pFlags, nMask);
  };
  if ((nWhat & KADU10VOLUMEFILL_DESCRIPTION) != 0)
    Mark(KADUVOLFLAGS_HASDESCRIPTION, Holds(oMarks.aDescribed, psSerial));
  if ((nWhat & KADU10VOLUMEFILL_FAVORITE) != 0) Mark(KADUVOLFLAGS_FAVORITE, Holds(oMarks.aFavorites, psSerial));
}

void KADU10VolumeComputed_Clear(KADUVOLS* p) {
  KADU10VolumeHelper_UnSetFlags(&p->flags, KADUVOLFLAGS_COMPUTED);
  p->duein = 0;
  p->globaldups = 0;
  p->customerdups = 0;
  p->containercount = 0;
  // Called after the flags are cleared, so the valid bit follows the usemovedate bit as it stands.
  KADU10VolumeComputed_MirrorDateValid(p);
}

void KADU10VolumeComputed_MirrorDateValid(KADUVOLS* p) {
  uint32_t nWord = le32toh(p->dates.move.nWord);
  // Only QEL_DATE_VALID changes; the other date bits are kept. With usemovedate set the bit is
  // ORed in, and without it the bit is masked out.
  nWord = Has(p, KADUVOLFLAGS_USEMOVEDATE) ? (nWord | QEL_DATE_VALID) : (nWord & ~QEL_DATE_VALID);
  p->dates.move.nWord = htole32(nWord);
}
