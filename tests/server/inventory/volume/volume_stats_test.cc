// What UpdateStats records for one update: a VOLMOVE per changed location,
// history codes merged where locations meet, and the event bits on the
// first history record only. The journal, history and media type are
// recording stand-ins in a bare core block.
#include <gtest/gtest.h>

#include <endian.h>

#include <cstring>
#include <memory>
#include <vector>

#include "KADU10Core.h"
#include "inventory/volume/KADU10VolumeStats.h"
#include "inventory/volumerequests/KADU10VolumeWrites.h"
#include "kadu10/KADU10StatData.h"

namespace {

struct Recorded {
  std::vector<uint8_t> aJournalLocations;
  std::vector<uint32_t> aHistoryCodes;
};
Recorded g_o;

// Keeps only the location byte of VOLMOVE payloads and ignores every other record type; returning
// 0 lets UpdateStats carry on.
int Journal(KADU10JOURNAL_CONTROL*, uint16_t nType, const void* pPayload, DB_TXN*) {
  if (nType == KADU10_STATTYPE_VOLMOVE)
    g_o.aJournalLocations.push_back(static_cast<const KADU10STATVOLMOVE*>(pPayload)->location);
  return 0;
}
int History(KADU10TRACK_CONTROL*, KADU10CORE_CONTROL*, KADU10SESSION*, uint32_t nEvent, const KADUVOLSKey*,
            const KADUCOORD*, const KADUCOORD*, const KADUVOLS*, DB_TXN*) {
  g_o.aHistoryCodes.push_back(nEvent);
  return 0;
}
// Answers every media look-up with a zeroed record and success.
int Media(KADU10MEDIA_CONTROL*, KADU10SESSION*, const char*, const char*, KADUMEDIA* pRecord) {
  *pRecord = KADUMEDIA{};
  return 0;
}

// Builds a record that is zero except for its three coordinates: slots are little-endian, and IDs
// are copied up to 4 bytes with no terminator.
KADUVOLS At(const char* psOfficial, uint32_t nOfficial, const char* psActual, uint32_t nActual,
            const char* psScanned, uint32_t nScanned) {
  KADUVOLS r{};
  const char* aID[3] = {psOfficial, psActual, psScanned};
  const uint32_t aSlot[3] = {nOfficial, nActual, nScanned};
  for (int i = 0; i < 3; ++i) {
    memcpy(r.location[i].co.repositoryID, aID[i], strnlen(aID[i], 4));
    r.location[i].co.slot = htole32(aSlot[i]);
  }
  return r;
}

TEST(VolumeUpdateStats, MergesCodesWhereLocationsMeetAndAttachesEventsOnce) {
  auto pCore = std::make_unique<KADU10CORE_CONTROL>();
  // Zeroed so that only the journal, track and media hooks set below are present.
  memset(pCore.get(), 0, sizeof(KADU10CORE_CONTROL));
  pCore->oJournal.write = Journal;
  pCore->oTrack.put = History;
  pCore->oMedia.validate = Media;
  const KADUVOLSKey k{{'C', 'U', 'S', 'T'}, {'L', 'T', 'O', 0}, {'V', '1'}};
  const KADUVOLS oRest = At("LIB", 1, "LIB", 1, "LIB", 1);
  KADUVOLS oScratch = oRest;
  oScratch.flags.nWord = htole32(KADUVOLFLAGS_SCRATCH);
  // History codes carry one bit per location (1 official, 2 actual, 4 scanned), merged where the
  // new coordinates are equal. For example, in 'official and actual meet, scanned apart' three
  // VOLMOVE records 0, 1 and 2 still go out, but the history gets 3 and then 4.
  struct Case {
    const char* psName;
    KADUVOLS oOld, oNew;
    std::vector<uint8_t> aJournal;
    std::vector<uint32_t> aHistory;
  } aCases[] = {
      {"nothing changed", oRest, oRest, {}, {}},
      {"a move starts", oRest, At("VLT", 0, "LIB", 1, "LIB", 1), {0}, {1}},
      {"arrival at once: one record for all three", oRest, At("VLT", 2, "VLT", 2, "VLT", 2), {0, 1, 2}, {7}},
      {"actual and scanned together", At("VLT", 0, "LIB", 1, "LIB", 1), At("VLT", 0, "VLT", 3, "VLT", 3), {1, 2}, {6}},
      {"official and actual meet, scanned apart", oRest, At("VLT", 2, "VLT", 2, "LIB", 9), {0, 1, 2}, {3, 4}},
      {"scratch changed: events alone", oRest, oScratch, {}, {0x4000}},
      {"events ride on the first record", oScratch, At("VLT", 0, "LIB", 1, "LIB", 1), {0}, {0x4000 | 1}},
  };
  for (const Case& o : aCases) {
    g_o = Recorded{};
    EXPECT_EQ(KADU10VolumeControl_UpdateStats(&k, pCore.get(), nullptr, &o.oOld, &o.oNew, nullptr), 0) << o.psName;
    EXPECT_EQ(g_o.aJournalLocations, o.aJournal) << o.psName;
    EXPECT_EQ(g_o.aHistoryCodes, o.aHistory) << o.psName;
  }
}

// A change in the actual and scanned coordinates together with a FAILEDAUDIT flag gives 0; a
// changed official slot or home slot gives nonzero.
TEST(VolumeUpdateStats, ConfirmOnlySeesLocationsAndFlagsAsAllowed) {
  KADUVOLS a = At("LIB", 1, "LIB", 1, "LIB", 1);
  KADUVOLS b = At("LIB", 1, "VLT", 2, "VLT", 2);
  b.flags.nWord = htole32(KADUVOLFLAGS_FAILEDAUDIT);
  EXPECT_EQ(UpdateVolumeCheckConfirmOnly(&a, &b), 0);
  b.location[0].co.slot = htole32(5);
  EXPECT_NE(UpdateVolumeCheckConfirmOnly(&a, &b), 0);
  b = a;
  b.homeslot = htole32(1);
  EXPECT_NE(UpdateVolumeCheckConfirmOnly(&a, &b), 0);
}

}  // namespace
