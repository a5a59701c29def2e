// The client volume calls against a scripted peer: the argument each call
// sends, what it takes from the reply and what it prints. The server's
// volume, note and container requests answer here only through the script.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "QEL/QELByteOrder.h"
#include "kadu10/KADU10API.h"
#include "kadu10/KADU10Codes.h"
#include "kadu10/KADU10VolumeCalls.h"
#include "kadu10/KADUContainer.h"
#include "kadu10/KADUNote.h"
#include "libkadu10/scripted_peer.h"
#include "libqel/fake_batch.h"

using scripted::Answer;
using scripted::Bytes;
using scripted::BytesOf;
using scripted::Peer;

namespace {

// Connects one client to the peer for a test's lifetime and terminates it on destruction; the Peer
// must exist first so its port is known.
struct Api {
  KADU10API_CONTROL* p;
  explicit Api(Peer& oPeer, QELBATCH_CONTROL* pBatch = nullptr) : p(KADU10API_Init(nullptr)) {
    // Both variables are cleared before connecting so every test runs under the same environment.
    unsetenv("KADUSERVERPROXY");
    unsetenv("KADUUNQUALIFIEDVOLUME");
    EXPECT_EQ(p->connect(p, "127.0.0.1", oPeer.Port().c_str()), 0);
    // Tests that check printed text pass a FakeBatch here; the others leave it null.
    p->pBatch = pBatch;
  }
  ~Api() { p->term(p); }
};

// Copies at most 4, 4 and 10 characters with no terminator and leaves the rest zero, so a
// five-character customer keeps only its first four.
KADUVOLSKey Key(const char* psCustomer, const char* psMedia, const char* psVolume) {
  KADUVOLSKey o{};
  std::memcpy(o.customerID, psCustomer, strnlen(psCustomer, 4));
  std::memcpy(o.mediaID, psMedia, strnlen(psMedia, 4));
  std::memcpy(o.volumeID, psVolume, strnlen(psVolume, 10));
  return o;
}

// Flags and the official slot are stored little-endian, as the wire carries them. The scanned
// place is always LIB1 slot 99, so a test can see whether a call overwrote it.
KADUVOLS Volume(uint32_t nFlags, const char* psOfficial, uint32_t nSlot) {
  KADUVOLS o{};
  o.flags.nWord = htole32(nFlags);
  std::memcpy(o.location[KADUVOLS_LOCATION_OFFICIAL].co.repositoryID, psOfficial, strnlen(psOfficial, 4));
  o.location[KADUVOLS_LOCATION_OFFICIAL].co.slot = htole32(nSlot);
  std::memcpy(o.location[KADUVOLS_LOCATION_SCANNED].co.repositoryID, "LIB1", 4);
  o.location[KADUVOLS_LOCATION_SCANNED].co.slot = htole32(99);
  return o;
}

// A payload whose size differs from sizeof(T) fails the test, and copying at most sizeof(T) keeps
// a long payload from overrunning o.
template <typename T>
T As(const Bytes& a) {
  T o{};
  EXPECT_EQ(a.size(), sizeof(T));
  std::memcpy(&o, a.data(), std::min(a.size(), sizeof(T)));
  return o;
}

// True when any captured batch message has this type and exactly this text.
bool Printed(const FakeBatch& o, int nType, const std::string& s) {
  for (const CapturedMessage& m : o.messages())
    if (m.nType == nType && m.sText == s) return true;
  return false;
}

}  // namespace

TEST(VolumeCalls, GetUpdateDeleteAndTheirFailures) {
  const KADUVOLS oStored = Volume(KADUVOLFLAGS_SCRATCH, "VLT1", 3);
  FakeBatch oBatch;
  // Answers are consumed in call order: get OK, get failed, update OK, update failed, delete OK,
  // delete failed.
  Peer oPeer({Answer{0, 300, 1, BytesOf(oStored)}, Answer{KADU10_SRVREP_UNKNOWN_VOLUMEID}, Answer{0},
              Answer{KADU10_SRVREP_UNKNOWN_VOLUMEID}, Answer{0}, Answer{KADU10_SRVREP_UNKNOWN_VOLUMEID}});
  Api a(oPeer, oBatch.get());
  KADUVOLS o{};
  EXPECT_EQ(KADU10VolumeHelper_GetVolume(a.p, "ACME", "LTO8", "A00001L8", &o), 0);
  EXPECT_EQ(std::memcmp(&o, &oStored, sizeof(o)), 0);
  KADUVOLS oUntouched = o;
  // A failed get leaves the caller's record exactly as it was.
  EXPECT_EQ(KADU10VolumeHelper_GetVolume(a.p, "", "", "A00002L8", &o), KADU10_SRVREP_UNKNOWN_VOLUMEID);
  EXPECT_EQ(std::memcmp(&o, &oUntouched, sizeof(o)), 0);
  char sNotFound[KADU10_STRERROR_SIZE];
  KADU10StrError(KADU10_SRVREP_UNKNOWN_VOLUMEID, sNotFound, sizeof(sNotFound));
  EXPECT_TRUE(Printed(oBatch, QELBATCH_PRINT_ERROR, std::string("Read of Volume failed (A00002L8): ") + sNotFound))
      << "an empty customer and media print the serial alone";
  KADUVOLSEx oEx{};
  oEx.key = Key("ACME", "LTO8", "A00001L8");
  oEx.data = oStored;
  EXPECT_EQ(KADU10VolumeHelper_UpdateVolume(a.p, &oEx), 0);
  EXPECT_TRUE(Printed(oBatch, QELBATCH_PRINT_INFO, "Volume (ACME.LTO8.A00001L8) updated OK"));
  EXPECT_EQ(KADU10VolumeHelper_UpdateVolume(a.p, &oEx), KADU10_SRVREP_UNKNOWN_VOLUMEID);
  EXPECT_TRUE(Printed(oBatch, QELBATCH_PRINT_ERROR, std::string("Volume (ACME.LTO8.A00001L8) update failed: ") + sNotFound));
  EXPECT_EQ(KADU10VolumeHelper_DeleteVolume(a.p, "ACME", "LTO8", "A00001L8"), 0);
  EXPECT_EQ(KADU10VolumeHelper_DeleteVolume(a.p, "ACME", "LTO8", "A00009L8"), KADU10_SRVREP_UNKNOWN_VOLUMEID);
  EXPECT_TRUE(Printed(oBatch, QELBATCH_PRINT_ERROR, std::string("Delete of Volume failed (ACME.LTO8.A00009L8): ") + sNotFound));

  const auto aRequests = oPeer.Requests();
  ASSERT_EQ(aRequests.size(), 6u);
  // Get sends 12, update 15 and delete 14, with two calls each.
  const uint8_t kFunctions[] = {12, 12, 15, 15, 14, 14};
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(aRequests[i].oHead.function, kFunctions[i]) << i;
  const KADUVOLSKey oKey = Key("ACME", "LTO8", "A00001L8");
  // Get and delete send only the key built from the three strings, while update sends the whole
  // extended record.
  EXPECT_EQ(aRequests[0].aPayload, BytesOf(oKey));
  EXPECT_EQ(aRequests[2].aPayload, BytesOf(oEx)) << "the caller's record as it stands";
  EXPECT_EQ(aRequests[4].aPayload, BytesOf(oKey));
}

TEST(VolumeCalls, AddWithAndWithoutFirstRepositoryAndAFailedAdd) {
  const KADUVOLS oStored = Volume(0, "VLT1", 0);
  // Each successful add is followed by a get that reads the stored volume back into o; the failed
  // add at the end gets no read-back.
  Peer oPeer({Answer{0}, Answer{0, 300, 1, BytesOf(oStored)}, Answer{0}, Answer{0, 300, 1, BytesOf(oStored)},
              Answer{KADU10_SRVREP_VOLSER_ALREADY_KNOWN}});
  Api a(oPeer);
  KADUVOLS o{};
  // Only four characters of the first repository are used: the checks below find 'VLT1' in every
  // location of the add request.
  EXPECT_EQ(KADU10VolumeHelper_AddVolume(a.p, "ACME", "LTO8", "A00001L8", "VLT1extra", &o), 0);
  EXPECT_EQ(std::memcmp(&o, &oStored, sizeof(o)), 0);
  // A null first repository leaves every location empty in the request.
  EXPECT_EQ(KADU10VolumeHelper_AddVolume(a.p, "ACME", "LTO8", "A00002L8", nullptr, &o), 0);
  EXPECT_EQ(KADU10VolumeHelper_AddVolume(a.p, "ACME", "LTO8", "A00001L8", "VLT1", &o), KADU10_SRVREP_VOLSER_ALREADY_KNOWN);
  const auto aRequests = oPeer.Requests();
  ASSERT_EQ(aRequests.size(), 5u) << "no read-back after a failed add";
  const uint8_t kFunctions[] = {11, 12, 11, 12, 11};
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(aRequests[i].oHead.function, kFunctions[i]) << i;
  const auto oFirst = As<KADUVOLSEx>(aRequests[0].aPayload);
  const KADUVOLSKey oFirstKey = Key("ACME", "LTO8", "A00001L8");
  // KeySort returning 0 means the two keys compare equal.
  EXPECT_EQ(KADU10VolumeHelper_KeySort(&oFirst.key, &oFirstKey), 0);
  for (const KADULOCATION& l : oFirst.data.location) EXPECT_EQ(std::string(l.co.repositoryID, 4), "VLT1");
  KADUVOLSEx oExpected{};
  oExpected.key = Key("ACME", "LTO8", "A00002L8");
  EXPECT_EQ(aRequests[2].aPayload, BytesOf(oExpected)) << "everything else zero, the locations empty";
}

TEST(VolumeCalls, ExpiryGenericKeyAndAbsoluteLocation) {
  // The reply carries a raw little-endian date word; the test only checks that it comes back
  // unchanged.
  const QEL_DATE oDate{htole32(0x4F0507E9u)};
  KADUVOLSKey oFull = Key("ACME", "LTO8", "A00001L8");
  KADUABSLOC oLevel{};
  std::memcpy(oLevel.zoneID, "ZONE-NORTH", 10);  // full, no NUL
  // The negative vslot has magnitude 2 * 65536 + 7 = 131079, which is printed below as level 2,
  // slot 7: '[2.7]'.
  oLevel.vslot = static_cast<int32_t>(htole32(static_cast<uint32_t>(-(2 * 65536 + 7))));
  KADUABSLOC oPlain{};
  std::memcpy(oPlain.zoneID, "Z1", 2);
  // Six answers: expiry OK, expiry failed but still carrying a date, the generic key, then three
  // locations. The locations are a full zone with a level slot, a short zone, and a bare 10-byte
  // payload.
  Peer oPeer({Answer{0, 4, 1, BytesOf(oDate)}, Answer{KADU10_SRVREP_UNKNOWN_VOLUMEID, 4, 1, BytesOf(oDate)},
              Answer{0, 18, 1, BytesOf(oFull)}, Answer{0, 32, 1, BytesOf(oLevel)}, Answer{0, 32, 1, BytesOf(oPlain)},
              Answer{0, 32, 1, Bytes(10, 'Q')}});
  Api a(oPeer);
  // Starting from 1 makes the zeroing on failure visible.
  QEL_DATE o{1};
  EXPECT_EQ(KADU10VolumeHelper_GetVolumeExpiry(a.p, "ACME", "LTO8", "A00001L8", &o), 0);
  EXPECT_EQ(o.nWord, oDate.nWord);
  // The failed reply still carries the date, yet the call hands back 0 rather than the payload.
  EXPECT_EQ(KADU10VolumeHelper_GetVolumeExpiry(a.p, "ACME", "LTO8", "A00001L8", &o), KADU10_SRVREP_UNKNOWN_VOLUMEID);
  EXPECT_EQ(o.nWord, 0u) << "0 on failure";
  KADUVOLSKey oKey{};
  EXPECT_EQ(KADU10VolumeHelper_GetGenericVolume(a.p, "ACME", "A00001L8", &oKey), 0);
  EXPECT_EQ(KADU10VolumeHelper_KeySort(&oKey, &oFull), 0);
  KADUABSLOC oLoc{};
  char sText[32];
  // Both settings are cleared so the location text checked below is formed without either of them.
  unsetenv("KADULEVELNAMES");
  unsetenv("KADUNOLEVELSLOT");
  EXPECT_EQ(KADU10VolumeHelper_GetAbsoluteLocation(a.p, "ACME", "LTO8", "A00001L8", &oLoc, sText, sizeof(sText)), 0);
  EXPECT_EQ(oLoc.vslot, -(2 * 65536 + 7));
  // A 10-character zone with no NUL is printed whole, followed by the level and slot.
  EXPECT_STREQ(sText, "ZONE-NORTH [2.7]");
  // Zone 'Z1' with slot 0 prints the zone alone, which fits the 4-byte buffer with its NUL.
  EXPECT_EQ(KADU10VolumeHelper_GetAbsoluteLocation(a.p, "ACME", "LTO8", "A00001L8", &oLoc, sText, 4), 0);
  EXPECT_STREQ(sText, "Z1") << "slot 0: the zone alone";
  // A null text buffer with size 0 still lets the call fill the location.
  EXPECT_EQ(KADU10VolumeHelper_GetAbsoluteLocation(a.p, "ACME", "LTO8", "A00001L8", &oLoc, nullptr, 0), 0);
  EXPECT_EQ(std::string(oLoc.zoneID, 10), "QQQQQQQQQQ") << "a short payload fills only its own bytes";
  EXPECT_EQ(oLoc.vslot, 0);
  const auto aRequests = oPeer.Requests();
  ASSERT_EQ(aRequests.size(), 6u);
  EXPECT_EQ(aRequests[0].oHead.function, 177);
  EXPECT_EQ(aRequests[2].oHead.function, 126);
  KADUVOLSGENERICKey oGeneric{};
  std::memcpy(oGeneric.customerID, "ACME", 4);
  std::memcpy(oGeneric.volumeID, "A00001L8", 8);
  // The generic request sends only customer and volume, with the media left zero.
  EXPECT_EQ(aRequests[2].aPayload, BytesOf(oGeneric));
  EXPECT_EQ(aRequests[3].oHead.function, 38);
}

TEST(VolumeCalls, ContainerNumberFromALabel) {
  KADU10BARCODEPARSED oParsed{};
  oParsed.oKey = Key("ACME", "BOX", "C0001");
  KADUVOLS oContainer = Volume(KADUVOLFLAGS_ISCONTAINER, "VLT1", 0);
  // containerno is stored little-endian; GetContainerID hands back 42 from it.
  oContainer.containerno = htole32(42);
  const KADUVOLS oPlain = Volume(0, "VLT1", 0);
  // Seven answers for four lookups: a split and get of a container, a split and get of a plain
  // volume, a failed split, then a split followed by a failed get.
  Peer oPeer({Answer{0, 72, 1, BytesOf(oParsed)}, Answer{0, 300, 1, BytesOf(oContainer)},
              Answer{0, 72, 1, BytesOf(oParsed)}, Answer{0, 300, 1, BytesOf(oPlain)},
              Answer{KADU10_SRVREP_UNKNOWN_VOLUMEID}, Answer{0, 72, 1, BytesOf(oParsed)}, Answer{KADU10_SRVREP_UNKNOWN_VOLUMEID}});
  Api a(oPeer);
  KADU10_BARCODEHELPER_CONTROL oHelper;
  ASSERT_EQ(KADU10BarcodeHelper_Init(&oHelper, a.p, nullptr), 1);
  // The default customer is copied into each split request, as the payload check at the end shows.
  std::memcpy(oHelper.sDefaultCustomer, "ACME", 4);
  KADU10BARCODERAW oLabel{};
  std::memcpy(oLabel.sLabel, "C0001BOXLABEL-FULL20", 20);
  uint32_t n = 7;
  char sReason[64] = "";
  // Returns 1 with the container number when the parsed key names a volume flagged as a container.
  EXPECT_EQ(KADU10VolumeHelper_GetContainerID(&oHelper, &oLabel, &n, sReason), 1);
  EXPECT_EQ(n, 42u);
  // A volume without the container flag returns 0, with its full key in the reason.
  EXPECT_EQ(KADU10VolumeHelper_GetContainerID(&oHelper, &oLabel, &n, sReason), 0);
  EXPECT_STREQ(sReason, "Volume is not a container: ACME.BOX.C0001");
  EXPECT_EQ(KADU10VolumeHelper_GetContainerID(&oHelper, &oLabel, &n, sReason), 0);
  EXPECT_STREQ(sReason, "Failed to parse the barcode of a of a container");
  // A null reason is accepted when the get fails.
  EXPECT_EQ(KADU10VolumeHelper_GetContainerID(&oHelper, &oLabel, &n, nullptr), 0) << "lookup fails";
  // "NONE" and the empty label send nothing.
  KADU10BARCODERAW oNone{};
  std::memcpy(oNone.sLabel, "NONE", 4);
  // n is reset to 7 so the 0 written for 'NONE' shows.
  n = 7;
  EXPECT_EQ(KADU10VolumeHelper_GetContainerID(&oHelper, &oNone, &n, sReason), 1);
  EXPECT_EQ(n, 0u);
  const KADU10BARCODERAW oEmpty{};
  EXPECT_EQ(KADU10VolumeHelper_GetContainerID(&oHelper, &oEmpty, &n, sReason), 1);
  // Container 0 reads 'None' without sending a request; the count of seven recorded requests
  // proves it.
  EXPECT_STREQ(KADU10API_GetContainerAsString(a.p, 0), "None");
  oHelper.term(&oHelper);
  const auto aRequests = oPeer.Requests();
  ASSERT_EQ(aRequests.size(), 7u);
  // The first request sends the raw label to be split, and the second gets the volume by the
  // parsed key.
  EXPECT_EQ(aRequests[0].oHead.function, KADU10_SRVREQ_SPLITBARCODE);
  KADU10BARCODERAW oSent = oLabel;
  std::memcpy(oSent.sDefaultCustomer, "ACME", 4);
  EXPECT_EQ(aRequests[0].aPayload, BytesOf(oSent)) << "the helper's default customer filled in";
  EXPECT_EQ(aRequests[1].oHead.function, KADU10_SRVREQ_GETVOLUME);
  EXPECT_EQ(aRequests[1].aPayload, BytesOf(oParsed.oKey));
}

TEST(VolumeCalls, ConfirmContainerOfThreeVolumesOneMovingElsewhere) {
  const KADUVOLSKey aKeys[] = {Key("ACME", "LTO8", "V1"), Key("ACME", "LTO8", "V2"), Key("ACME", "LTO8", "V3")};
  Bytes aList;
  for (const KADUVOLSKey& k : aKeys) {
    const Bytes a = BytesOf(k);
    aList.insert(aList.end(), a.begin(), a.end());
  }
  const KADUVOLS oToVault = Volume(KADUVOLFLAGS_MOVEREQ, "VLT1", 17);
  const KADUVOLS oElsewhere = Volume(KADUVOLFLAGS_MOVEREQ, "VLT2", 5);
  const KADUVOLS oToVaultNoSlot = Volume(KADUVOLFLAGS_MOVEREQ, "VLT1", 0);
  FakeBatch oBatch;
  // The list names V1, V2 and V3 as 18-byte items. Each is got, and only those moving to VLT1 are
  // updated, so the answers run: list, get V1, update, get V2, get V3, update.
  Peer oPeer({scripted::Items(18, aList), Answer{0, 300, 1, BytesOf(oToVault)}, Answer{0},
              Answer{0, 300, 1, BytesOf(oElsewhere)}, Answer{0, 300, 1, BytesOf(oToVaultNoSlot)}, Answer{0}});
  Api a(oPeer, oBatch.get());
  // Returns 2, the number of volumes updated; V2, which is moving to VLT2, is skipped with a
  // notice.
  EXPECT_EQ(KADU10VolumeHelper_ConfirmContainerContents(a.p, 42, "VLT1"), 2);
  EXPECT_TRUE(Printed(oBatch, QELBATCH_PRINT_NOTICE, "Skipping Volume as it is not moving to VLT2 and not VLT1"));
  const auto aRequests = oPeer.Requests();
  ASSERT_EQ(aRequests.size(), 6u);
  EXPECT_EQ(aRequests[0].oHead.function, KADU10_SRVREQ_LISTCONTAINERCONTENTS);
  // The container number goes out as four little-endian bytes.
  EXPECT_EQ(aRequests[0].aPayload, (Bytes{42, 0, 0, 0}));
  const auto oFirst = As<KADUVOLSEx>(aRequests[2].aPayload);
  EXPECT_EQ(aRequests[2].oHead.function, KADU10_SRVREQ_UPDATEVOLUME);
  EXPECT_EQ(KADU10VolumeHelper_KeySort(&oFirst.key, &aKeys[0]), 0);
  EXPECT_EQ(std::memcmp(&oFirst.data.location[KADUVOLS_LOCATION_SCANNED].co,
                        &oToVault.location[KADUVOLS_LOCATION_OFFICIAL].co, sizeof(KADUCOORD)),
            0)
      << "the scanned place is the whole official coordinate, slot included";
  // The third volume's update carries official slot 0, replacing the scanned slot 99 set by
  // Volume().
  const auto oThird = As<KADUVOLSEx>(aRequests[5].aPayload);
  EXPECT_EQ(letoh32(oThird.data.location[KADUVOLS_LOCATION_SCANNED].co.slot), 0u) << "the old slot 99 is gone";
}

TEST(VolumeCalls, ConfirmSkipsInternalMovesAndWalksOnlyWholeItems) {
  const KADUVOLSKey oKey = Key("ACME", "LTO8", "V1");
  const KADUVOLS oInternal = Volume(KADUVOLFLAGS_MOVEREQ | KADUVOLFLAGS_MOVEINT, "VLT1", 1);
  Answer oOverrun = scripted::Items(18, BytesOf(oKey));
  // The header claims a million items but the payload holds one, so the walk must stop at the
  // bytes it has.
  oOverrun.nItemCount = 1000000;  // far beyond the payload
  // Answers: an empty list, the overrun list, the one item's volume flagged as an internal move,
  // then a failed list.
  Peer oPeer({scripted::Items(18, {}), oOverrun, Answer{0, 300, 1, BytesOf(oInternal)},
              Answer{KADU10_SRVREP_UNKNOWN_VOLUMEID}});
  FakeBatch oBatch;
  Api a(oPeer, oBatch.get());
  // An empty list returns 0 and sends no get.
  EXPECT_EQ(KADU10VolumeHelper_ConfirmContainerContents(a.p, 1, "VLT1"), 0) << "an empty container";
  EXPECT_EQ(KADU10VolumeHelper_ConfirmContainerContents(a.p, 2, "VLT1"), 0);
  EXPECT_TRUE(Printed(oBatch, QELBATCH_PRINT_INFO, "Skipping Volume as it is not moving externally"));
  EXPECT_EQ(KADU10VolumeHelper_ConfirmContainerContents(a.p, 3, "VLT1"), 0);
  char sNotFound[KADU10_STRERROR_SIZE];
  KADU10StrError(KADU10_SRVREP_UNKNOWN_VOLUMEID, sNotFound, sizeof(sNotFound));
  // A failed list prints its error text and returns 0.
  EXPECT_TRUE(Printed(oBatch, QELBATCH_PRINT_ERROR, std::string("Container List Failed: ") + sNotFound));
  EXPECT_EQ(oPeer.Requests().size(), 4u) << "one GETVOLUME for the one whole item";
}

TEST(VolumeCalls, NoteContainerAndPeerThatHangsUp) {
  KADUVOLSKey oBox = Key("ACME", "BOX", "C0001");
  // Answers: add note, container 42's key, a failure for container 43, then a hang-up instead of a
  // reply to the get.
  Peer oPeer({Answer{0}, Answer{0, 18, 1, BytesOf(oBox)}, Answer{KADU10_SRVREP_UNKNOWN_VOLUMEID}, Answer{0, 0, 0, {}, true}});
  Api a(oPeer);
  const std::string sLong(300, 'n');
  // Customer 'ACMEX' goes out as 'ACME', and the 300-character note fills the note field only to
  // its size, as the payload check below shows.
  EXPECT_EQ(KADU10API_AddNote(a.p, "ACMEX", "LTO8", "A00001L8", sLong.c_str()), 0);
  EXPECT_STREQ(KADU10API_GetContainerAsString(a.p, 42), "ACME.BOX.C0001");
  EXPECT_STREQ(KADU10API_GetContainerAsString(a.p, 43), "None");
  KADUVOLS o{};
  // The hang-up makes the get return 15, and the hung-up request is still recorded, giving four
  // requests in all.
  EXPECT_EQ(KADU10VolumeHelper_GetVolume(a.p, "ACME", "LTO8", "A1", &o), 15) << "the reply never came";
  const auto aRequests = oPeer.Requests();
  ASSERT_EQ(aRequests.size(), 4u);
  EXPECT_EQ(aRequests[0].oHead.function, KADU10_SRVREQ_ADDNOTE);
  KADUNOTEEx oNote{};
  oNote.key = Key("ACME", "LTO8", "A00001L8");
  std::memset(oNote.data.note, 'n', sizeof(oNote.data.note));
  EXPECT_EQ(aRequests[0].aPayload, BytesOf(oNote));
  EXPECT_EQ(aRequests[1].oHead.function, KADU10_SRVREQ_GETCONTAINER);
  EXPECT_EQ(aRequests[1].aPayload, (Bytes{42, 0, 0, 0}));
  EXPECT_EQ(a.p->rclist[15], 1u) << "a transport failure is counted like any reply code";
}

// Out of memory the transport hands back no reply at all: every call then
// answers 25 and takes nothing from a reply that is not there.
TEST(VolumeCalls, EveryCallWithoutAReplyReturns25) {
  // nSent is static because the replacement send is a captureless lambda converted to a plain
  // function pointer; it is reset so a repeated run starts at 0.
  static int nSent = 0;
  nSent = 0;
  FakeBatch oBatch;
  KADU10API_CONTROL* p = KADU10API_Init(nullptr);
  p->pBatch = oBatch.get();
  // Replaces the client's send so every call gets a null reply without any network.
  p->oControl.send = [](QELTCPCLIENT_CONTROL*, const QELTCP_REQUEST*) -> QELTCP_REPLY* {
    ++nSent;
    return nullptr;
  };
  unsetenv("KADUUSERINHERIT");
  EXPECT_EQ(p->logon(p, "anna", "pw", 1, nullptr), KADU10API_NOREPLY);
  KADUVOLS oVolume = Volume(0, "VLT1", 3);
  const KADUVOLS oBefore = oVolume;
  EXPECT_EQ(KADU10VolumeHelper_GetVolume(p, "ACME", "LTO8", "V1", &oVolume), KADU10API_NOREPLY);
  EXPECT_EQ(KADU10VolumeHelper_AddVolume(p, "ACME", "LTO8", "V1", "VLT1", &oVolume), KADU10API_NOREPLY);
  // A failed get or add leaves the caller's volume unchanged.
  EXPECT_EQ(std::memcmp(&oVolume, &oBefore, sizeof(oVolume)), 0);
  KADUVOLSEx oEx{};
  oEx.key = Key("ACME", "LTO8", "V1");
  EXPECT_EQ(KADU10VolumeHelper_UpdateVolume(p, &oEx), KADU10API_NOREPLY);
  EXPECT_EQ(KADU10VolumeHelper_DeleteVolume(p, "ACME", "LTO8", "V1"), KADU10API_NOREPLY);
  QEL_DATE oDate{7};
  EXPECT_EQ(KADU10VolumeHelper_GetVolumeExpiry(p, "ACME", "LTO8", "V1", &oDate), KADU10API_NOREPLY);
  // Expiry is zeroed on failure here, as it is for a failed reply in
  // ExpiryGenericKeyAndAbsoluteLocation.
  EXPECT_EQ(oDate.nWord, 0u);
  KADUVOLSKey oKey = Key("X", "Y", "Z");
  const KADUVOLSKey oKeyBefore = oKey;
  EXPECT_EQ(KADU10VolumeHelper_GetGenericVolume(p, "ACME", "V1", &oKey), KADU10API_NOREPLY);
  EXPECT_EQ(KADU10VolumeHelper_KeySort(&oKey, &oKeyBefore), 0);
  KADUABSLOC oLoc{};
  oLoc.vslot = 5;
  char sText[32] = "old";
  EXPECT_EQ(KADU10VolumeHelper_GetAbsoluteLocation(p, "ACME", "LTO8", "V1", &oLoc, sText, sizeof(sText)),
            KADU10API_NOREPLY);
  // vslot is zeroed even when no reply arrives.
  EXPECT_EQ(oLoc.vslot, 0);
  // Confirm reports 0 updated when the list itself gets no reply.
  EXPECT_EQ(KADU10VolumeHelper_ConfirmContainerContents(p, 1, "VLT1"), 0);
  EXPECT_EQ(KADU10API_AddNote(p, "ACME", "LTO8", "V1", "note"), KADU10API_NOREPLY);
  EXPECT_EQ(KADU10API_GetContainer(p, 1, &oKey), KADU10API_NOREPLY);
  const KADUVOLSKey oZero{};
  EXPECT_EQ(std::memcmp(&oKey, &oZero, sizeof(oKey)), 0) << "zeroed first";
  EXPECT_STREQ(KADU10API_GetContainerAsString(p, 1), "None");
  EXPECT_EQ(KADU10API_ResetPassword(p, "anna", "old", "new"), KADU10API_NOREPLY);
  EXPECT_EQ(KADU10API_InheritUser(p, "bert"), KADU10API_NOREPLY);
  // GetServerID returns 1 when its request fails.
  EXPECT_EQ(KADU10API_GetServerID(p), 1) << "1 after a failed request";
  KADU10_BARCODEHELPER_CONTROL oHelper;
  ASSERT_EQ(KADU10BarcodeHelper_Init(&oHelper, p, nullptr), 1);
  KADU10BARCODERAW oLabel{};
  std::memcpy(oLabel.sLabel, "ACME.BOX.C1", 11);
  uint32_t n = 7;
  char sReason[64] = "";
  // With no reply to the split, GetContainerID returns 0, leaves n at 7 and gives the parse
  // reason.
  EXPECT_EQ(KADU10VolumeHelper_GetContainerID(&oHelper, &oLabel, &n, sReason), 0);
  EXPECT_EQ(n, 7u);
  EXPECT_STREQ(sReason, "Failed to parse the barcode of a of a container");
  oHelper.term(&oHelper);
  // Sixteen calls above make sixteen sends: a failed add sends no get, and a failed list sends no
  // per-item requests.
  EXPECT_EQ(nSent, 16) << "one request per call: no read-back, no item walk";
  p->term(p);
}
