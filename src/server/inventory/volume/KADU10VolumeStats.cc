// What an update changed: one VOLMOVE journal record per changed location
// and the history records of the change, in the update's transaction.
#include <endian.h>

#include "KADU10Core.h"
#include "inventory/volume/KADU10Volume.h"
#include "inventory/volume/KADU10VolumeStats.h"
#include "kadu10/KADU10StatData.h"
#include "session/KADU10Thread.h"

namespace {

// History codes per location; merged locations OR theirs into one record.
constexpr uint32_t kCodeOfficial = 1, kCodeActual = 2, kCodeScanned = 4;

// Only a clear-to-set transition counts.
bool NewlySet(const KADUVOLS* pOld, const KADUVOLS* pNew, uint32_t nMask) {
  return !KADU10VolumeHelper_CheckFlags(&pOld->flags, nMask) && KADU10VolumeHelper_CheckFlags(&pNew->flags, nMask);
}

// A change in either direction counts.
bool Changed(const KADUVOLS* pOld, const KADUVOLS* pNew, uint32_t nMask) {
  return KADU10VolumeHelper_CheckFlags(&pOld->flags, nMask) != KADU10VolumeHelper_CheckFlags(&pNew->flags, nMask);
}

// Event bits that ride on the first history record: a move-date change, a container number change,
// newly set audit, scan, request and pickup flags, and a scratch change either way.
uint32_t EventBits(const KADUVOLS* pOld, const KADUVOLS* pNew) {
  uint32_t n = 0;
  if (KADU10VolumeControl_HasDateChanged(pOld, pNew)) n |= 0x20;
  if (pOld->containerno != pNew->containerno) n |= 0x40;
  if (NewlySet(pOld, pNew, KADUVOLFLAGS_FAILEDAUDIT)) n |= 0x100;
  if (NewlySet(pOld, pNew, KADUVOLFLAGS_SCANNEDOUT)) n |= 0x200;
  if (NewlySet(pOld, pNew, KADUVOLFLAGS_REQUESTED)) n |= 0x400;
  if (NewlySet(pOld, pNew, KADUVOLFLAGS_AUDITSCAN)) n |= 0x800;
  if (NewlySet(pOld, pNew, KADUVOLFLAGS_PICKEDUP)) n |= 0x1000;
  if (Changed(pOld, pNew, KADUVOLFLAGS_SCRATCH)) n |= 0x4000;
  return n;
}

bool SameCoordinate(const KADUCOORD& a, const KADUCOORD& b) { return memcmp(&a, &b, sizeof(a)) == 0; }

// Writes one VOLMOVE record for each location index from 0 to 2 whose change test is nonzero. The
// shared fields are filled once and the location fields are overwritten per record; the first
// failed write is returned.
int JournalMoves(KADU10CORE_CONTROL* pCore, KADU10SESSION* pSession, const KADUVOLSKey* pKey, const KADUVOLS* pOld,
                 const KADUVOLS* pNew, const int* aChange, DB_TXN* pTxn) {
  KADU10STATVOLMOVE oMove{};
  // Without a connection, the session ID stays zeroed from the value initialisation.
  if (pSession != nullptr && pSession->pConnection != nullptr) SetSessionID(pSession->pConnection, &oMove.session);
  oMove.key = *pKey;
  oMove.move = pNew->dates.move;
  oMove.containerno = pNew->containerno;
  oMove.flags = pNew->flags.nWord;
  for (uint8_t i = 0; i < 3; ++i) {
    if (aChange[i] == 0) continue;
    oMove.location = i;
    oMove.previous = pOld->location[i].co;
    oMove.current = pNew->location[i].co;
    if (int nResult = pCore->oJournal.write(&pCore->oJournal, KADU10_STATTYPE_VOLMOVE, &oMove, pTxn); nResult != 0)
      return nResult;
  }
  return 0;
}

}  // namespace

int KADU10VolumeControl_UpdateStats(const KADUVOLSKey* pKey, KADU10CORE_CONTROL* pCore, KADU10SESSION* pSession,
                                    const KADUVOLS* pOld, const KADUVOLS* pNew, DB_TXN* pTxn) {
  KADUMEDIA oMedia;
  // The media type is checked first, so a failure here returns before any journal or history
  // write.
  if (int nResult = pCore->oMedia.validate(&pCore->oMedia, nullptr, pKey->customerID, pKey->mediaID, &oMedia);
      nResult != 0)
    return nResult;
  int aChange[3];
  for (int i = 0; i < 3; ++i)
    aChange[i] = KADU10VolumeControl_HasLocationChanged(&pOld->location[i].co, &pNew->location[i].co);
  // The journal gets the unmerged changes, one record per changed location.
  if (int nResult = JournalMoves(pCore, pSession, pKey, pOld, pNew, aChange, pTxn); nResult != 0) return nResult;
  uint32_t nEvents = EventBits(pOld, pNew);
  const KADUCOORD& oOfficial = pNew->location[KADUVOLS_LOCATION_OFFICIAL].co;
  const KADUCOORD& oActual = pNew->location[KADUVOLS_LOCATION_ACTUAL].co;
  const KADUCOORD& oScanned = pNew->location[KADUVOLS_LOCATION_SCANNED].co;
  uint32_t aCode[3] = {0, 0, 0};
  // A later location that changed to the same coordinate as an earlier changed one folds into that
  // earlier record. For example, if official and actual both move to one coordinate, index 0 gets
  // code 3 and index 1 gets no record.
  if (aChange[0] != 0) {
    aCode[0] = kCodeOfficial;
    if (aChange[1] != 0 && SameCoordinate(oOfficial, oActual)) aCode[0] |= kCodeActual, aChange[1] = 0;
    if (aChange[2] != 0 && SameCoordinate(oOfficial, oScanned)) aCode[0] |= kCodeScanned, aChange[2] = 0;
  }
  if (aChange[1] != 0) {
    aCode[1] = kCodeActual;
    if (aChange[2] != 0 && SameCoordinate(oActual, oScanned)) aCode[1] |= kCodeScanned, aChange[2] = 0;
  }
  if (aChange[2] != 0) aCode[2] = kCodeScanned;
  KADU10TRACK_CONTROL* pTrack = &pCore->oTrack;
  bool bWritten = false;
  for (int i = 0; i < 3; ++i) {
    if (aCode[i] == 0) continue;
    const int nResult = pTrack->put(pTrack, pCore, pSession, aCode[i] | nEvents, pKey, &pOld->location[i].co,
                                    &pNew->location[i].co, pNew, pTxn);
    if (nResult != 0) return nResult;
    nEvents = 0;  // the first record carries them
    bWritten = true;
  }
  // With no location record but some events, one record carries the events with the unchanged
  // official coordinate.
  if (!bWritten && nEvents != 0)
    return pTrack->put(pTrack, pCore, pSession, nEvents, pKey, &pOld->location[0].co, &oOfficial, pNew, pTxn);
  return 0;
}
