// Containers through the real server: a new container registered by its
// add, a move and a confirm carried into the volumes inside, each judged by
// its own media type's repositories, and the guards on a container that
// still holds volumes.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "integration/volume_support.h"
#include "kadu10/KADUContainer.h"

namespace {

using itest::ReplyPtr;
using vtest::Key;
using vtest::RC;
using vtest::Repo;
using vtest::Vol;

constexpr uint8_t kNoNext = 0x20;
constexpr uint8_t kLeave = 0x01;  // volumes arriving here leave their container
constexpr uint8_t kMove = 0x80;   // a container sent here takes its contents along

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
    for (const char* psMedia : {"BOX", "LTO", "DLT"}) {
      ASSERT_EQ(AddRepository(c, "CUST", psMedia, "LIB", 100, [](KADUREPOSITORY* r) {
                  r->flags1 = kNoNext;
                  r->flags3 = 0x01;  // deletable
                }),
                0);
      ASSERT_EQ(AddRepository(c, "CUST", psMedia, "VLT", 100, [](KADUREPOSITORY* r) {
                  r->flags1 = kNoNext;
                  r->flags4 = kMove;
                }),
                0);
    }
    // A repository only the LTO volumes know: a DLT volume sent there is refused.
    ASSERT_EQ(AddRepository(c, "CUST", "BOX", "OFF", 100, [](KADUREPOSITORY* r) {
                r->flags1 = kNoNext;
                r->flags2 = kLeave;
                r->flags4 = kMove;
              }),
              0);
    ASSERT_EQ(AddRepository(c, "CUST", "LTO", "OFF", 100, [](KADUREPOSITORY* r) { r->flags1 = kNoNext; }), 0);
  }
  uint8_t Add(const Vol& v) { return RC(a_->Send(KADU10_SRVREQ_ADDVOLUME, &v.x, sizeof(v.x))); }
  uint8_t Update(const KADUVOLSKey& k, const KADUVOLS& r) {
    KADUVOLSEx x{};
    x.key = k;
    x.data = r;
    return RC(a_->Send(KADU10_SRVREQ_UPDATEVOLUME, &x, sizeof(x)));
  }
  // Puts the volume into container nContainer.
  void PutInside(const KADUVOLSKey& k, uint32_t nContainer) {
    KADUVOLS r = Get(*a_, k);
    r.containerno = htole32(nContainer);
    ASSERT_EQ(Update(k, r), 0);
  }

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

  EXPECT_EQ(RC(a_->Send(KADU10_SRVREQ_DELETEVOLUME, &oBox, sizeof(oBox))), KADU10_SRVREP_FAILED_DEPENDENCY);

  // Sent to the vault: both follow with slot 0.
  r = Get(*a_, oBox);
  r.location[KADUVOLS_LOCATION_OFFICIAL].co = KADUCOORD{{'V', 'L', 'T', 0}, 0};
  ASSERT_EQ(Update(oBox, r), 0);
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

// Counting them would wait on the container update's own locks.
TEST_F(ContainerMoves, CarriedVolumesAreNotCountedAgainstTheTargetsCapacity) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  ASSERT_EQ(AddRepository(*a_, "CUST", "BOX", "CAP", 100, [](KADUREPOSITORY* r) {
              r->flags1 = kNoNext;
              r->flags4 = kMove;
            }),
            0);
  ASSERT_EQ(AddRepository(*a_, "CUST", "LTO", "CAP", 100, [](KADUREPOSITORY* r) {
              r->flags1 = kNoNext;
              r->capacity = htole32(2);
            }),
            0);
  const KADUVOLSKey oBox = Key("CUST", "BOX", "C1");
  ASSERT_EQ(Add(Vol("CUST", "BOX", "C1").Rest("LIB", 1)), 0);
  const char* aSerials[] = {"T1", "T2", "T3"};
  for (const char* ps : aSerials) {
    ASSERT_EQ(Add(Vol("CUST", "LTO", ps).Rest("LIB", 0)), 0) << ps;
    ASSERT_NO_FATAL_FAILURE(PutInside(Key("CUST", "LTO", ps), 1));
  }
  KADUVOLS r = Get(*a_, oBox);
  r.location[KADUVOLS_LOCATION_OFFICIAL].co = KADUCOORD{{'C', 'A', 'P', 0}, 0};
  ASSERT_EQ(Update(oBox, r), 0);
  int nThere = 0;
  for (const char* ps : aSerials)
    if (Repo(Get(*a_, Key("CUST", "LTO", ps)).location[KADUVOLS_LOCATION_OFFICIAL].co) == "CAP") ++nThere;
  EXPECT_EQ(nThere, 3);
}

TEST_F(ContainerMoves, UnregisteringNeedsAnEmptyContainer) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  const KADUVOLSKey oBox = Key("CUST", "BOX", "C1"), oTape = Key("CUST", "LTO", "T1");
  ASSERT_EQ(Add(Vol("CUST", "BOX", "C1").Rest("LIB", 1)), 0);
  ASSERT_EQ(Add(Vol("CUST", "LTO", "T1").Rest("LIB", 2)), 0);
  ASSERT_NO_FATAL_FAILURE(PutInside(oTape, 1));
  ReplyPtr p = a_->Send(KADU10_SRVREQ_LISTCONTAINER, nullptr, 0);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->rc, 0);
  ASSERT_EQ(p->var.length, 24u);
  EXPECT_EQ(static_cast<const uint8_t*>(p->var.address)[23], 1) << "one volume inside";
  const KADUCONTAINERKey oNumber{htole32(1)};
  p = a_->Send(KADU10_SRVREQ_GETCONTAINER, &oNumber, sizeof(oNumber));
  ASSERT_TRUE(p);
  ASSERT_EQ(p->rc, 0);
  ASSERT_EQ(p->var.length, sizeof(oBox));
  EXPECT_EQ(memcmp(p->var.address, &oBox, sizeof(oBox)), 0);

  KADUVOLS r = Get(*a_, oTape);
  r.containerno = 0;
  ASSERT_EQ(Update(oTape, r), 0);
  EXPECT_EQ(RC(a_->Send(KADU10_SRVREQ_DELETEVOLUME, &oBox, sizeof(oBox))), 0) << "empty now";
  p = a_->Send(KADU10_SRVREQ_GETCONTAINER, &oNumber, sizeof(oNumber));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->rc, 0) << "a deleted volume's registration stays";
}

}  // namespace
