// Containers through the real server: a new container registered by its
// add, a move and a confirm carried into the volumes inside, each judged by
// its own media type's repositories, and the guards on a container that
// still holds volumes, and a move that carries only what its sender may
// update.
#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

#include "integration/home_records.h"
#include "integration/volume_seeder.h"
#include "integration/volume_support.h"
#include "kadu10/KADUContainer.h"
#include "kadu10/KADUIdentity.h"

namespace {

using itest::ReplyPtr;
using vtest::Key;
using vtest::RC;
using vtest::Repo;
using vtest::Vol;

// Written into flags1 of every repository these tests add, so that byte never tells one repository
// here from another.
constexpr uint8_t kNoNext = 0x20;
constexpr uint8_t kLeave = 0x01;  // volumes arriving here leave their container
constexpr uint8_t kMove = 0x80;   // a container sent here takes its contents along
// Passed to the confirm of a container arriving here (repository bytes 62, 63).
constexpr uint8_t kSyncLeave = 0x20;    // the volumes inside leave it
// kSyncLeave and kTagRequired are stored in flags3 and kSyncConfirm in flags4 beside kMove, as the
// tests below set them.
constexpr uint8_t kSyncConfirm = 0x40;  // those sent here are confirmed here
constexpr uint8_t kTagRequired = 0x80;  // byte 62: containers sent here need a tag

// The record as it stands with the fields a carried confirm may change
// taken from another: what must not differ beside them.
KADUVOLS Except(KADUVOLS r, const KADUVOLS& oFrom) {
  // r arrives as a copy, so the caller's record stays as it was; once containerno and update match
  // oFrom, a byte comparison with oFrom can differ only in some other field, which is what the
  // confirm tests assert.
  r.containerno = oFrom.containerno;
  r.update = oFrom.update;
  return r;
}

// Every test calls Prepare first: it starts the server, keeps an administrator connection in a_
// and gives customer CUST a container type BOX and two volume types LTO and DLT, each with
// repositories LIB and VLT; the helpers below all send through a_.
class ContainerMoves : public vtest::VolumeServer {
 protected:
  void Prepare() {
    ASSERT_NO_FATAL_FAILURE(Start());
    a_ = Admin();
    itest::Client& c = *a_;
    ASSERT_EQ(AddCustomer(c, "CUST"), 0);
    ASSERT_EQ(AddMedia(c, "CUST", "BOX", [](KADUMEDIA* m) { m->flags2 = KADUMEDIA_FLAG2_CONTAINER; }), 0);
    ASSERT_EQ(AddMedia(c, "CUST", "LTO"), 0);
    ASSERT_EQ(AddMedia(c, "CUST", "DLT"), 0);
    // LIB carries flags3 0x01 and no move bit, while VLT carries kMove, so only a container sent
    // to VLT takes its contents along.
    for (const char* psMedia : {"BOX", "LTO", "DLT"}) {
      ASSERT_EQ(AddRepository(c, "CUST", psMedia, "LIB", 100,
                              [](KADUREPOSITORY* r) {
                                r->flags1 = kNoNext;
                                r->flags3 = 0x01;  // deletable
                              }),
                0);
      ASSERT_EQ(AddRepository(c, "CUST", psMedia, "VLT", 100,
                              [](KADUREPOSITORY* r) {
                                r->flags1 = kNoNext;
                                r->flags4 = kMove;
                              }),
                0);
    }
    // A repository only the LTO volumes know: a DLT volume sent there is refused.
    ASSERT_EQ(AddRepository(c, "CUST", "BOX", "OFF", 100,
                            [](KADUREPOSITORY* r) {
                              // BOX's OFF adds kLeave in flags2 to kMove, so a container sent
                              // there still carries its contents.
                              r->flags1 = kNoNext;
                              r->flags2 = kLeave;
                              r->flags4 = kMove;
                            }),
              0);
    // No OFF is added for DLT; the first test relies on that to see the disk stay at VLT while the
    // tape follows to OFF.
    ASSERT_EQ(AddRepository(c, "CUST", "LTO", "OFF", 100, [](KADUREPOSITORY* r) { r->flags1 = kNoNext; }), 0);
  }
  // Sends the whole request record and returns the code RC takes from the reply.
  uint8_t Add(const Vol& v) { return RC(a_->Send(KADU10_SRVREQ_ADDVOLUME, &v.x, sizeof(v.x))); }
  // A repository for each of the three media types.
  void AddEverywhere(const char* psID, void (*edit)(KADUREPOSITORY*)) {
    for (const char* psMedia : {"BOX", "LTO", "DLT"})
      ASSERT_EQ(AddRepository(*a_, "CUST", psMedia, psID, 100, edit), 0);
  }
  // The container C1 in LIB with a tape and a disk inside.
  void Fill() {
    // C1 is the first container added to a fresh server, which registers it as number 1 (the first
    // test checks this), so PutInside can refer to it by 1; each volume gets its own slot in LIB.
    ASSERT_EQ(Add(Vol("CUST", "BOX", "C1").Rest("LIB", 1)), 0);
    ASSERT_EQ(Add(Vol("CUST", "LTO", "T1").Rest("LIB", 2)), 0);
    ASSERT_EQ(Add(Vol("CUST", "DLT", "D1").Rest("LIB", 3)), 0);
    ASSERT_NO_FATAL_FAILURE(PutInside(Key("CUST", "LTO", "T1"), 1));
    ASSERT_NO_FATAL_FAILURE(PutInside(Key("CUST", "DLT", "D1"), 1));
  }
  // The container's official location (and with bArrived its actual and
  // scanned too) set to the repository: the update's reply.
  ReplyPtr Send(const char* psRepository, bool bArrived) {
    KADUVOLSEx x{};
    x.key = Key("CUST", "BOX", "C1");
    // The current record is read first so every field except the locations written below goes back
    // unchanged.
    x.data = Get(*a_, x.key);
    // With bArrived false only index 0 is rewritten, with it true indices 0 to 2; each coordinate
    // is zeroed before the name is copied, which also leaves its slot at 0.
    for (int i = 0; i < (bArrived ? 3 : 1); ++i) x.data.location[i].co = KADUCOORD{};
    for (int i = 0; i < (bArrived ? 3 : 1); ++i) vtest::CopyText(x.data.location[i].co.repositoryID, psRepository, 4);
    return a_->Send(KADU10_SRVREQ_UPDATEVOLUME, &x, sizeof(x));
  }
  // Only the actual and scanned locations set: the container arrived.
  uint8_t Arrive(const char* psRepository) {
    KADUVOLSEx x{};
    x.key = Key("CUST", "BOX", "C1");
    // The official location keeps whatever an earlier Send set.
    x.data = Get(*a_, x.key);
    for (int i : {KADUVOLS_LOCATION_ACTUAL, KADUVOLS_LOCATION_SCANNED}) {
      x.data.location[i].co = KADUCOORD{};
      vtest::CopyText(x.data.location[i].co.repositoryID, psRepository, 4);
    }
    return RC(a_->Send(KADU10_SRVREQ_UPDATEVOLUME, &x, sizeof(x)));
  }
  uint8_t Update(const KADUVOLSKey& k, const KADUVOLS& r) {
    KADUVOLSEx x{};
    x.key = k;
    x.data = r;
    return RC(a_->Send(KADU10_SRVREQ_UPDATEVOLUME, &x, sizeof(x)));
  }
  // Puts the volume into container nContainer.
  void PutInside(const KADUVOLSKey& k, uint32_t nContainer) {
    KADUVOLS r = Get(*a_, k);
    // Stored little-endian with htole32, as the tests read container numbers back with le32toh.
    r.containerno = htole32(nContainer);
    ASSERT_EQ(Update(k, r), 0);
  }

  // The administrator's connection, opened by Prepare; the 2038 test drops it before stopping the
  // server and opens a new one after the restart.
  std::unique_ptr<itest::Client> a_;
};

TEST_F(ContainerMoves, AMoveCarriesTheContentsEachByItsOwnRules) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  const KADUVOLSKey oBox = Key("CUST", "BOX", "C1"), oTape = Key("CUST", "LTO", "T1"), oDisk = Key("CUST", "DLT", "D1");
  ASSERT_EQ(Add(Vol("CUST", "BOX", "C1").Rest("LIB", 1)), 0);
  KADUVOLS r = Get(*a_, oBox);
  ASSERT_EQ(le32toh(r.containerno), 1u) << "registered by its add";
  EXPECT_NE(vtest::FlagsOf(r) & KADUVOLFLAGS_ISCONTAINER, 0u);
  ASSERT_EQ(Add(Vol("CUST", "LTO", "T1").Rest("LIB", 2)), 0);
  ASSERT_EQ(Add(Vol("CUST", "DLT", "D1").Rest("LIB", 3)), 0);
  ASSERT_NO_FATAL_FAILURE(PutInside(oTape, 1));
  ASSERT_NO_FATAL_FAILURE(PutInside(oDisk, 1));

  // Refused while T1 and D1 still name container 1; UnregisteringNeedsAnEmptyContainer shows the
  // same delete passing once the container is empty.
  EXPECT_EQ(RC(a_->Send(KADU10_SRVREQ_DELETEVOLUME, &oBox, sizeof(oBox))), KADU10_SRVREP_FAILED_DEPENDENCY);

  // Sent to the vault: both follow with slot 0.
  r = Get(*a_, oBox);
  // The aggregate fills repositoryID with three letters and a terminating zero and sets slot 0.
  r.location[KADUVOLS_LOCATION_OFFICIAL].co = KADUCOORD{{'V', 'L', 'T', 0}, 0};
  ASSERT_EQ(Update(oBox, r), 0);
  // Only the official location follows the container: the actual one stays LIB, and each volume
  // carries the move-request flag.
  for (const KADUVOLSKey& k : {oTape, oDisk}) {
    const KADUVOLS o = Get(*a_, k);
    EXPECT_EQ(Repo(o.location[KADUVOLS_LOCATION_OFFICIAL].co), "VLT") << k.mediaID;
    EXPECT_EQ(o.location[KADUVOLS_LOCATION_OFFICIAL].co.slot, 0u) << k.mediaID;
    EXPECT_EQ(Repo(o.location[KADUVOLS_LOCATION_ACTUAL].co), "LIB") << k.mediaID;
    EXPECT_NE(vtest::FlagsOf(o) & KADUVOLFLAGS_MOVEREQ, 0u) << k.mediaID;
  }
  ReplyPtr p = a_->Send(KADU10_SRVREQ_LISTTRACK, &oTape, sizeof(oTape));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->rc, 0);

  // Sent on to OFF, which the DLT media type does not know: the tape
  // follows, the disk keeps its record.
  r = Get(*a_, oBox);
  r.location[KADUVOLS_LOCATION_OFFICIAL].co = KADUCOORD{{'O', 'F', 'F', 0}, 0};
  ASSERT_EQ(Update(oBox, r), 0);
  EXPECT_EQ(Repo(Get(*a_, oTape).location[KADUVOLS_LOCATION_OFFICIAL].co), "OFF");
  EXPECT_EQ(Repo(Get(*a_, oDisk).location[KADUVOLS_LOCATION_OFFICIAL].co), "VLT");
}

TEST_F(ContainerMoves, AConfirmWithOnlyTheLeaveSwitchClearsTheContainerNumberAndNothingElse) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  // LVE has the leave switch in flags3 but no kMove in flags4, so the Send below changes only the
  // container's official location.
  ASSERT_NO_FATAL_FAILURE(AddEverywhere("LVE", [](KADUREPOSITORY* r) {
    r->flags1 = kNoNext;
    r->flags3 = kSyncLeave;
  }));
  ASSERT_NO_FATAL_FAILURE(Fill());
  ReplyPtr p = Send("LVE", false);
  ASSERT_EQ(RC(p), 0) << "no move switch: the contents stay where they are";
  const KADUVOLSKey oTape = Key("CUST", "LTO", "T1"), oDisk = Key("CUST", "DLT", "D1");
  // These snapshots are taken after the Send, so they hold each volume as it stood just before the
  // arrival.
  const KADUVOLS oTapeBefore = Get(*a_, oTape), oDiskBefore = Get(*a_, oDisk);
  ASSERT_EQ(Repo(oTapeBefore.location[KADUVOLS_LOCATION_OFFICIAL].co), "LIB");

  ASSERT_EQ(Arrive("LVE"), 0);
  for (const auto& [k, oBefore] : {std::pair{oTape, oTapeBefore}, std::pair{oDisk, oDiskBefore}}) {
    const KADUVOLS oAfter = Get(*a_, k);
    // Compared with plain 0u, since zero reads the same in either byte order.
    EXPECT_EQ(oAfter.containerno, 0u) << k.mediaID;
    const KADUVOLS oExpected = Except(oBefore, oAfter);
    EXPECT_EQ(memcmp(&oExpected, &oAfter, sizeof(oAfter)), 0) << k.mediaID << ": nothing else changes";
  }
  EXPECT_EQ(le32toh(Get(*a_, Key("CUST", "BOX", "C1")).containerno), 1u) << "the container keeps its number";
}

TEST_F(ContainerMoves, AContentVolumeThatTargetsAnotherRepositoryOnlyLeaves) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  // CNF has leave, confirm and move together, so the Send below already carries both volumes'
  // official locations to CNF.
  ASSERT_NO_FATAL_FAILURE(AddEverywhere("CNF", [](KADUREPOSITORY* r) {
    r->flags1 = kNoNext;
    r->flags3 = kSyncLeave;
    r->flags4 = kSyncConfirm | kMove;
  }));
  ASSERT_NO_FATAL_FAILURE(Fill());
  ASSERT_EQ(RC(Send("CNF", false)), 0);
  const KADUVOLSKey oTape = Key("CUST", "LTO", "T1"), oDisk = Key("CUST", "DLT", "D1");
  ASSERT_EQ(Repo(Get(*a_, oDisk).location[KADUVOLS_LOCATION_OFFICIAL].co), "CNF");
  // The tape is sent elsewhere on its own while its container travels.
  KADUVOLS r = Get(*a_, oTape);
  r.location[KADUVOLS_LOCATION_OFFICIAL].co = KADUCOORD{{'V', 'L', 'T', 0}, 0};
  ASSERT_EQ(Update(oTape, r), 0);
  const KADUVOLS oTapeBefore = Get(*a_, oTape);

  ASSERT_EQ(Arrive("CNF"), 0);
  const KADUVOLS oTapeAfter = Get(*a_, oTape);
  EXPECT_EQ(oTapeAfter.containerno, 0u);
  const KADUVOLS oExpected = Except(oTapeBefore, oTapeAfter);
  EXPECT_EQ(memcmp(&oExpected, &oTapeAfter, sizeof(oTapeAfter)), 0) << "only the leave switch applies";
  const KADUVOLS oDiskAfter = Get(*a_, oDisk);
  EXPECT_EQ(oDiskAfter.containerno, 0u);
  // The disk still targeted CNF, so beside clearing its container number the confirm writes CNF
  // with slot 0 into its scanned location.
  EXPECT_EQ(Repo(oDiskAfter.location[KADUVOLS_LOCATION_SCANNED].co), "CNF") << "confirmed where it was sent";
  EXPECT_EQ(oDiskAfter.location[KADUVOLS_LOCATION_SCANNED].co.slot, 0u);
}

// A content volume refused by its own rules, and the container's own
// outcome (an arrival that needs an intervention): the client sees the
// container's.
TEST_F(ContainerMoves, TheReplyIsTheContainersOwn) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  // ARR is added for BOX and LTO only, with kMove; DLT has no ARR, so the disk's part of the move
  // is refused by its own media type.
  for (const char* psMedia : {"BOX", "LTO"})
    ASSERT_EQ(AddRepository(*a_, "CUST", psMedia, "ARR", 100,
                            [](KADUREPOSITORY* r) {
                              r->flags1 = kNoNext;
                              r->flags4 = kMove;
                            }),
              0);
  ASSERT_NO_FATAL_FAILURE(Fill());
  // bArrived true sets official, actual and scanned at once, so the move and the arrival come in
  // one update, and the reply must carry the container's intervention code rather than the disk's
  // refusal.
  ReplyPtr p = Send("ARR", true);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->rc, KADU10_SRVREP_INTERVENTION);
  // misc and feedback must stay 0 too, so nothing from the refused disk shows in the reply.
  EXPECT_EQ(p->misc, 0u);
  EXPECT_EQ(p->feedback, 0u);
  EXPECT_EQ(Repo(Get(*a_, Key("CUST", "LTO", "T1")).location[KADUVOLS_LOCATION_OFFICIAL].co), "ARR");
  EXPECT_EQ(Repo(Get(*a_, Key("CUST", "DLT", "D1")).location[KADUVOLS_LOCATION_OFFICIAL].co), "LIB")
      << "the disk's media type does not know ARR";
}

// Stamps of 2038 and later are above the largest signed 32-bit number.
TEST_F(ContainerMoves, ContentsStampedAfter2038StillMove) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  ASSERT_EQ(Add(Vol("CUST", "BOX", "C1").Rest("LIB", 1)), 0);
  // The client is dropped before the server stops; with the server down, the seeder writes the two
  // content records straight into the home rather than through a request.
  a_.reset();
  ASSERT_TRUE(p_->Terminate());
  // 0x90000000 is 2415919104, above 2147483647, so read as a signed 32-bit number it would be
  // negative.
  constexpr uint32_t kLate = 0x90000000u;  // 2046
  {
    itest::VolumeSeeder o(oHome_.Home());
    ASSERT_TRUE(o.Open());
    for (const KADUVOLSKey& k : {Key("CUST", "LTO", "T1"), Key("CUST", "DLT", "D1")}) {
      // Zero-filled, then every location set to LIB with the late stamp and container number 1, so
      // both volumes already sit inside C1 when the server restarts.
      KADUVOLS r{};
      for (KADULOCATION& l : r.location) {
        vtest::CopyText(l.co.repositoryID, "LIB", 4);
        l.update.time.tv_sec = htole32(kLate);
      }
      r.containerno = htole32(1);
      r.update.time.tv_sec = htole32(kLate);
      ASSERT_EQ(o.Put(k, r), 0);
    }
  }
  ASSERT_NO_FATAL_FAILURE(Start());
  a_ = Admin();
  // The seeded stamp must come back whole through the server before the move is tried.
  ASSERT_EQ(le32toh(Get(*a_, Key("CUST", "LTO", "T1")).update.time.tv_sec), kLate);
  ASSERT_EQ(RC(Send("VLT", false)), 0);
  for (const KADUVOLSKey& k : {Key("CUST", "LTO", "T1"), Key("CUST", "DLT", "D1")}) {
    const KADUVOLS r = Get(*a_, k);
    EXPECT_EQ(Repo(r.location[KADUVOLS_LOCATION_OFFICIAL].co), "VLT") << k.mediaID;
    // The move writes a new stamp, so the seeded late one must be gone.
    EXPECT_NE(le32toh(r.update.time.tv_sec), kLate) << k.mediaID << ": stamped by the move";
  }
}

// A tag record written by another program before the start.
TEST_F(ContainerMoves, ATagLetsAContainerMoveWhereTagsAreRequired) {
  KADUVOLSKey oTagged = Key("CUST", "BOX", "C1");
  // 140 bytes of one repeated value serve as the tag's data; the checks below look only at whether
  // each container has a tag.
  const std::vector<uint8_t> aTag(140, 0x54);
  ASSERT_TRUE(itest::StoreRecord(oHome_.Home(), "KADU10.volume-container-tag", &oTagged, sizeof(oTagged), aTag.data(),
                                 static_cast<uint32_t>(aTag.size()), DB_HASH));
  // Prepare runs after the record is stored, so the tag is already in the home when the server
  // starts.
  ASSERT_NO_FATAL_FAILURE(Prepare());
  for (const char* psMedia : {"BOX", "LTO", "DLT"})
    ASSERT_EQ(AddRepository(*a_, "CUST", psMedia, "TAG", 100,
                            [](KADUREPOSITORY* r) {
                              r->flags1 = kNoNext;
                              r->flags3 = kTagRequired;
                              r->flags4 = kMove;
                            }),
              0);
  ASSERT_NO_FATAL_FAILURE(Fill());
  // C2 gets no stored tag, to set beside C1.
  ASSERT_EQ(Add(Vol("CUST", "BOX", "C2").Rest("LIB", 4)), 0);
  EXPECT_NE(vtest::FlagsOf(Get(*a_, oTagged)) & KADUVOLFLAGS_HASTAG, 0u);
  const KADUVOLSKey oUntagged = Key("CUST", "BOX", "C2");
  EXPECT_EQ(vtest::FlagsOf(Get(*a_, oUntagged)) & KADUVOLFLAGS_HASTAG, 0u);

  // The move goes through because C1 has a tag, and the tape inside follows it to TAG.
  ASSERT_EQ(RC(Send("TAG", false)), 0);
  EXPECT_EQ(Repo(Get(*a_, oTagged).location[KADUVOLS_LOCATION_OFFICIAL].co), "TAG");
  EXPECT_EQ(Repo(Get(*a_, Key("CUST", "LTO", "T1")).location[KADUVOLS_LOCATION_OFFICIAL].co), "TAG");
  KADUVOLS r = Get(*a_, oUntagged);
  r.location[KADUVOLS_LOCATION_OFFICIAL].co = KADUCOORD{{'T', 'A', 'G', 0}, 0};
  // The untagged container is refused with MUSTHAVETAGSET.
  EXPECT_EQ(Update(oUntagged, r), KADU10_SRVREP_MUSTHAVETAGSET);
  EXPECT_EQ(Repo(Get(*a_, oUntagged).location[KADUVOLS_LOCATION_OFFICIAL].co), "LIB");
}

// Each carried volume is judged against the target's capacity with those
// carried before it counted: the ones that no longer fit keep their records.
TEST_F(ContainerMoves, CarriedVolumesAreCountedAgainstTheTargetsCapacity) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  // CAP for BOX carries kMove so the container takes its tapes along; CAP for LTO is limited by
  // its capacity field to 3.
  ASSERT_EQ(AddRepository(*a_, "CUST", "BOX", "CAP", 100,
                          [](KADUREPOSITORY* r) {
                            r->flags1 = kNoNext;
                            r->flags4 = kMove;
                          }),
            0);
  ASSERT_EQ(AddRepository(*a_, "CUST", "LTO", "CAP", 100,
                          [](KADUREPOSITORY* r) {
                            r->flags1 = kNoNext;
                            r->capacity = htole32(3);
                          }),
            0);
  // One tape is there already.
  ASSERT_EQ(Add(Vol("CUST", "LTO", "HERE").Rest("CAP", 1)), 0);
  const KADUVOLSKey oBox = Key("CUST", "BOX", "C1");
  ASSERT_EQ(Add(Vol("CUST", "BOX", "C1").Rest("LIB", 1)), 0);
  const char* aSerials[] = {"T1", "T2", "T3"};
  for (const char* ps : aSerials) {
    ASSERT_EQ(Add(Vol("CUST", "LTO", ps).Rest("LIB", 0)), 0) << ps;
    ASSERT_NO_FATAL_FAILURE(PutInside(Key("CUST", "LTO", ps), 1));
  }
  KADUVOLS r = Get(*a_, oBox);
  r.location[KADUVOLS_LOCATION_OFFICIAL].co = KADUCOORD{{'C', 'A', 'P', 0}, 0};
  // Worked count: HERE takes one of the three places, two carried tapes take the other two, and
  // the third carried tape no longer fits and keeps its LIB record.
  ASSERT_EQ(Update(oBox, r), 0) << "the container itself fits";
  EXPECT_EQ(Repo(Get(*a_, oBox).location[KADUVOLS_LOCATION_OFFICIAL].co), "CAP");
  int nThere = 0, nLeft = 0;
  for (const char* ps : aSerials) {
    const KADUVOLS o = Get(*a_, Key("CUST", "LTO", ps));
    if (Repo(o.location[KADUVOLS_LOCATION_OFFICIAL].co) == "CAP") ++nThere;
    if (Repo(o.location[KADUVOLS_LOCATION_OFFICIAL].co) == "LIB") {
      ++nLeft;
      EXPECT_EQ(vtest::FlagsOf(o) & KADUVOLFLAGS_MOVEREQ, 0u) << ps << " keeps its old record";
    }
  }
  EXPECT_EQ(nThere, 2) << "one there and two carried fill the three places";
  EXPECT_EQ(nLeft, 1);
  // A tape sent there on its own now finds it full.
  ASSERT_EQ(Add(Vol("CUST", "LTO", "LATE").Rest("LIB", 0)), 0);
  r = Get(*a_, Key("CUST", "LTO", "LATE"));
  r.location[KADUVOLS_LOCATION_OFFICIAL].co = KADUCOORD{{'C', 'A', 'P', 0}, 0};
  EXPECT_EQ(Update(Key("CUST", "LTO", "LATE"), r), KADU10_SRVREP_VOLUME_EXCEEDED_CAPACITY);
}

TEST_F(ContainerMoves, UnregisteringNeedsAnEmptyContainer) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  const KADUVOLSKey oBox = Key("CUST", "BOX", "C1"), oTape = Key("CUST", "LTO", "T1");
  ASSERT_EQ(Add(Vol("CUST", "BOX", "C1").Rest("LIB", 1)), 0);
  ASSERT_EQ(Add(Vol("CUST", "LTO", "T1").Rest("LIB", 2)), 0);
  ASSERT_NO_FATAL_FAILURE(PutInside(oTape, 1));
  // LISTCONTAINER takes no request data; the test reads the last of its 24 reply bytes as the
  // count of volumes inside.
  ReplyPtr p = a_->Send(KADU10_SRVREQ_LISTCONTAINER, nullptr, 0);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->rc, 0);
  ASSERT_EQ(p->var.length, 24u);
  EXPECT_EQ(static_cast<const uint8_t*>(p->var.address)[23], 1) << "one volume inside";
  // Container number 1 goes little-endian into the request key, as containerno is stored.
  const KADUCONTAINERKey oNumber{htole32(1)};
  p = a_->Send(KADU10_SRVREQ_GETCONTAINER, &oNumber, sizeof(oNumber));
  ASSERT_TRUE(p);
  ASSERT_EQ(p->rc, 0);
  // GETCONTAINER answers with the key of the container volume itself, compared byte for byte with
  // C1's key.
  ASSERT_EQ(p->var.length, sizeof(oBox));
  EXPECT_EQ(memcmp(p->var.address, &oBox, sizeof(oBox)), 0);

  KADUVOLS r = Get(*a_, oTape);
  // Clearing the tape's containerno leaves C1 empty, which is all the delete below needs.
  r.containerno = 0;
  ASSERT_EQ(Update(oTape, r), 0);
  EXPECT_EQ(RC(a_->Send(KADU10_SRVREQ_DELETEVOLUME, &oBox, sizeof(oBox))), 0) << "empty now";
  p = a_->Send(KADU10_SRVREQ_GETCONTAINER, &oNumber, sizeof(oNumber));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->rc, 0) << "a deleted volume's registration stays";
}

// Two customers, each with a clerk who may change only its own volumes. A
// container's move carries along only the volumes inside whose customer
// the mover may update: another customer's volume put into it keeps its
// record and its history, while the container and the mover's own volume
// move.
class ContainerAcrossCustomers : public vtest::VolumeServer {
 protected:
  // The clerks are seeded into the home in SetUp, before any test calls Prepare and so before the
  // server starts; each gets one access entry for its own customer with read, write and alter.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(VolumeServer::SetUp());
    itest::Seeder o(oHome_.Home());
    ASSERT_TRUE(o.Open());
    for (const auto& [psUserID, psCustomer] : {std::pair{"acmeclerk", "ACME"}, std::pair{"betaclerk", "BETA"}}) {
      KADUUSER u = itest::User();
      u.accesscount = 1;
      // The entry's customer field gets exactly the four letters of ACME or BETA.
      u.access[0] = KADUACCESSENTRY{{psCustomer[0], psCustomer[1], psCustomer[2], psCustomer[3]},
                                    KADU_ACCESS_READ | KADU_ACCESS_WRITE | KADU_ACCESS_ALTER};
      ASSERT_NO_FATAL_FAILURE(o.AddUser(psUserID, u, "clerkpw"));
    }
  }
  void Prepare() {
    ASSERT_NO_FATAL_FAILURE(Start());
    a_ = Admin();
    itest::Client& c = *a_;
    for (const char* psCustomer : {"ACME", "BETA"}) {
      ASSERT_EQ(AddCustomer(c, psCustomer), 0);
      ASSERT_EQ(AddMedia(c, psCustomer, "BOX", [](KADUMEDIA* m) { m->flags2 = KADUMEDIA_FLAG2_CONTAINER; }), 0);
      ASSERT_EQ(AddMedia(c, psCustomer, "LTO"), 0);
      for (const char* psMedia : {"BOX", "LTO"}) {
        ASSERT_EQ(AddRepository(c, psCustomer, psMedia, "LIB", 100, [](KADUREPOSITORY* r) { r->flags1 = kNoNext; }),
                  0);
        ASSERT_EQ(AddRepository(c, psCustomer, psMedia, "VLT", 100,
                                [](KADUREPOSITORY* r) {
                                  r->flags1 = kNoNext;
                                  r->flags4 = kMove;
                                }),
                  0);
      }
    }
  }
  // Static and given the client, so the same request can be sent as either clerk or as the
  // administrator.
  static uint8_t Update(itest::Client& c, const KADUVOLSKey& k, const KADUVOLS& r) {
    KADUVOLSEx x{};
    x.key = k;
    x.data = r;
    return RC(c.Send(KADU10_SRVREQ_UPDATEVOLUME, &x, sizeof(x)));
  }
  // Counts track items as the administrator; a missing reply is recorded as a failure but yields 0
  // so the test runs on.
  size_t History(const KADUVOLSKey& k) {
    ReplyPtr p = a_->Send(KADU10_SRVREQ_LISTTRACK, &k, sizeof(k));
    EXPECT_TRUE(p);
    return p ? p->itemcount : 0;
  }

  std::unique_ptr<itest::Client> a_;
};

TEST_F(ContainerAcrossCustomers, AMoveLeavesTheVolumesOfACustomerTheMoverMayNotUpdate) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  const KADUVOLSKey oBox = Key("ACME", "BOX", "C1"), oOwn = Key("ACME", "LTO", "A1"), oOther = Key("BETA", "LTO", "B1");
  // Volumes are added by the administrator, each in its own LIB slot.
  auto add = [&](const KADUVOLSKey& k, uint32_t nSlot) {
    Vol v(k.customerID, k.mediaID, k.volumeID);
    return RC(a_->Send(KADU10_SRVREQ_ADDVOLUME, &v.Rest("LIB", nSlot).x, sizeof(v.x)));
  };
  ASSERT_EQ(add(oBox, 1), 0);
  ASSERT_EQ(le32toh(Get(*a_, oBox).containerno), 1u);
  ASSERT_EQ(add(oOwn, 2), 0);
  ASSERT_EQ(add(oOther, 3), 0);

  auto acme = LogOn("acmeclerk", "clerkpw");
  auto beta = LogOn("betaclerk", "clerkpw");
  KADUVOLS r = Get(*acme, oOwn);
  r.containerno = htole32(1);
  ASSERT_EQ(Update(*acme, oOwn, r), 0);
  // The BETA clerk puts a BETA volume into ACME's container.
  r = Get(*beta, oOther);
  r.containerno = htole32(1);
  // Accepted: the BETA clerk may update its own volume even though container 1 is an ACME volume.
  ASSERT_EQ(Update(*beta, oOther, r), 0);
  KADUVOLS oUnused{};
  // Get with a record pointer returns the code instead of asserting, so the refusal can be checked
  // here.
  ASSERT_NE(Get(*acme, oOther, &oUnused), 0) << "the ACME clerk may not even read it";

  // Snapshots and history counts taken before the move, to show afterwards exactly what changed.
  const KADUVOLS oOtherBefore = Get(*a_, oOther);
  const size_t nOtherHistory = History(oOther);
  const size_t nOwnHistory = History(oOwn);
  r = Get(*acme, oBox);
  r.location[KADUVOLS_LOCATION_OFFICIAL].co = KADUCOORD{{'V', 'L', 'T', 0}, 0};
  // The clerk moves the container, and its contents are judged one by one against what the ACME
  // clerk may update.
  ASSERT_EQ(Update(*acme, oBox, r), 0) << "the container's own move goes on";

  EXPECT_EQ(Repo(Get(*a_, oBox).location[KADUVOLS_LOCATION_OFFICIAL].co), "VLT");
  const KADUVOLS oOwnAfter = Get(*a_, oOwn);
  EXPECT_EQ(Repo(oOwnAfter.location[KADUVOLS_LOCATION_OFFICIAL].co), "VLT") << "carried";
  EXPECT_NE(vtest::FlagsOf(oOwnAfter) & KADUVOLFLAGS_MOVEREQ, 0u);
  // The carried volume gains track history, while the other's count below must stay the same.
  EXPECT_GT(History(oOwn), nOwnHistory);
  const KADUVOLS oOtherAfter = Get(*a_, oOther);
  EXPECT_EQ(Repo(oOtherAfter.location[KADUVOLS_LOCATION_OFFICIAL].co), "LIB");
  EXPECT_EQ(vtest::FlagsOf(oOtherAfter) & KADUVOLFLAGS_MOVEREQ, 0u);
  EXPECT_EQ(memcmp(&oOtherAfter, &oOtherBefore, sizeof(oOtherBefore)), 0) << "record untouched, stamp included";
  EXPECT_EQ(History(oOther), nOtherHistory);
}

}  // namespace
