// A container move whose own write fails: the volumes inside were rewritten
// in the same transaction, so none of them may keep its change. The volume
// database's put is replaced by one that refuses the container's key.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "QEL/QELByteOrder.h"
#include "inventory/customer/KADU10Customer.h"
#include "inventory/customer/KADU10Media.h"
#include "inventory/schedule/KADU10Holiday.h"
#include "inventory/schedule/KADU10SMAN.h"
#include "inventory/site/KADU10Repository.h"
#include "inventory/volume/KADU10Volume.h"
#include "kadu10/KADUCustomer.h"
#include "kadu10/KADUMedia.h"
#include "kadu10/KADURepository.h"
#include "options/KADU10Option.h"
#include "records/attributes/KADU10Attribute.h"
#include "records/attributes/KADU10Dictionary.h"
#include "records/history/KADU10Track.h"
#include "records/movement/KADU10Container.h"
#include "records/movement/KADU10Stock.h"
#include "records/movement/KADU10Tag.h"
#include "server/user_road.h"

namespace {

using tcptest::Bytes;
using userroad::BytesOf;

// Checks that a container move and the moves of the volumes inside it share one transaction, so
// when any write fails none of them persists. The fixture opens every control the volume requests
// touch and logs on an administrator with all rights on customer CUST; Prepare adds that customer,
// a container media BOX and a plain media LTO, each with repositories LIB and VLT, where only VLT
// carries kMove. Each test swaps the volume database's put for FailingPut, which returns EIO for
// the key held in gFailing and forwards every other key. It sends a move, puts the real function
// back, and then compares the stored records and the history count with what they were before.
constexpr uint8_t kNoNext = 0x20;
constexpr uint8_t kMove = 0x80;

void Text(char* ps, const char* psFrom, size_t n) {
  // The field is zeroed first, so a shorter string is zero-padded, and a string of n or more
  // characters fills the field with no NUL.
  memset(ps, 0, n);
  memcpy(ps, psFrom, strnlen(psFrom, n));
}

KADUVOLSKey Key(const char* psMedia, const char* psSerial) {
  KADUVOLSKey k{};
  Text(k.customerID, "CUST", 4);
  Text(k.mediaID, psMedia, 4);
  Text(k.volumeID, psSerial, 10);
  return k;
}

KADUVOLSKey gFailing;  // the key whose put fails
// The volume database's own put, saved so FailingPut can forward to it and TearDown can restore
// it; nullptr means it is not replaced.
int (*gRealPut)(DB*, DB_TXN*, DBT*, DBT*, uint32_t) = nullptr;
int gnOtherPuts = 0;  // puts of other keys that went through meanwhile

int FailingPut(DB* pDB, DB_TXN* pTxn, DBT* pKey, DBT* pData, uint32_t nFlags) {
  // The key is matched by size and bytes, and a match returns EIO without the real put ever being
  // called.
  if (pKey->size == sizeof(gFailing) && memcmp(pKey->data, &gFailing, sizeof(gFailing)) == 0) return EIO;
  ++gnOtherPuts;
  return gRealPut(pDB, pTxn, pKey, pData, nFlags);
}

class ContainerFault : public userroad::Road {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Road::SetUp());
    KADU10CORE_CONTROL* c = core();
    ASSERT_EQ(KADU10OptionControl_Init(&c->oOption, &c->oDB), 1);
    ASSERT_EQ(KADU10VolumeControl_Init(&c->oVolume, &c->oDB), 1);
    ASSERT_EQ(KADU10TrackControl_Init(c, &c->oTrack, &c->oDB), 1);
    KADU10StockControl_Init(&c->oStock, &c->oDB);
    KADU10CustomerControl_Init(&c->oCustomer, &c->oDB);
    KADU10MediaControl_Init(&c->oMedia, &c->oDB);
    KADU10RepositoryControl_Init(&c->oRepository, &c->oDB, &c->oVolume);
    KADU10HolidayControl_Init(&c->oHoliday, &c->oDB);
    KADU10SMANControl_Init(&c->oSMAN, &c->oDB, &c->oHoliday);
    KADU10DictionaryControl_Init(&c->oDictionary, &c->oDB);
    KADU10AttributeControl_Init(&c->oAttribute, &c->oDB, &c->oDictionary);
    KADU10TagControl_Init(&c->oTag, &c->oDB);
    KADU10ContainerControl_Init(&c->oContainer, &c->oDB, &c->oVolume);
    KADUUSEREx o = userroad::UserArg("admin", "", 3);
    o.user.flags0 |= 1;  // administrator
    o.user.accesscount = 1;
    o.user.access[0] = KADUACCESSENTRY{{'C', 'U', 'S', 'T'}, KADU_ACCESS_ALL};
    ASSERT_NO_FATAL_FAILURE(Store(o));
    p_ = LogOn("admin");
  }
  void TearDown() override {
    p_.reset();
    Road::TearDown();
    KADU10CORE_CONTROL* c = core();
    // Restores the real put if a test stopped before doing so, before any control is termed.
    if (gRealPut != nullptr) c->oVolume.pVolume->put = gRealPut;
    gRealPut = nullptr;
    c->oContainer.term(&c->oContainer);
    c->oTag.term(&c->oTag);
    c->oAttribute.term(&c->oAttribute);
    c->oDictionary.term(&c->oDictionary);
    c->oSMAN.term(&c->oSMAN);
    c->oHoliday.term(&c->oHoliday);
    c->oRepository.term(&c->oRepository);
    c->oMedia.term(&c->oMedia);
    c->oCustomer.term(&c->oCustomer);
    c->oStock.term(&c->oStock);
    c->oTrack.term(&c->oTrack);
    c->oVolume.term(&c->oVolume);
    c->oOption.term(&c->oOption);
  }

  void Prepare() {
    struct {
      char id[4];
      KADUCUSTOMER r;
    } oCustomer{};
    // Pins the size of the customer argument: a four-byte ID followed by the customer record.
    static_assert(sizeof(oCustomer) == 336);
    Text(oCustomer.id, "CUST", 4);
    ASSERT_EQ(p_->Code(KADU10_SRVREQ_ADDCUSTOMER, BytesOf(oCustomer)), 0);
    for (const char* psMedia : {"BOX", "LTO"}) {
      KADUMEDIAITEM oMedia{};
      Text(oMedia.key.customerID, "CUST", 4);
      Text(oMedia.key.mediaID, psMedia, 4);
      // Only BOX is marked as a container media, so only BOX volumes can hold others.
      if (psMedia[0] == 'B') oMedia.record.flags2 = KADUMEDIA_FLAG2_CONTAINER;
      ASSERT_EQ(p_->Code(KADU10_SRVREQ_ADDMEDIA, BytesOf(oMedia)), 0) << psMedia;
      for (const char* psID : {"LIB", "VLT"}) {
        auto o = std::make_unique<KADUREPOSITORYEx>();
        memset(o.get(), 0, sizeof(*o));
        Text(o->key.customerID, "CUST", 4);
        Text(o->key.mediaID, psMedia, 4);
        Text(o->key.repositoryID, psID, 4);
        o->rec.range[0] =
            KADUREPOSITORYRANGE{htole32(1), static_cast<int32_t>(htole32(1)), static_cast<int32_t>(htole32(100))};
        o->rec.flags1 = kNoNext;
        // Both repositories carry kNoNext, but only VLT carries kMove, and VLT is where the tests
        // move the box.
        if (psID[0] == 'V') o->rec.flags4 = kMove;
        ASSERT_EQ(p_->Code(KADU10_SRVREQ_ADDREPOSITORY, BytesOf(*o)), 0) << psMedia << psID;
      }
    }
  }
  uint8_t Write(uint8_t nCode, const KADUVOLSKey& k, const KADUVOLS& r) {
    // The request takes the key and the whole record together; the reply code alone is returned.
    KADUVOLSEx x{};
    x.key = k;
    x.data = r;
    return p_->Code(nCode, BytesOf(x));
  }
  KADUVOLS Stored(const KADUVOLSKey& k) {
    KADUVOLS r{};
    // validate returns 0 when the volume is found; a missing volume fails the test and returns a
    // zeroed record.
    EXPECT_EQ(core()->oVolume.validate(&core()->oVolume, nullptr, k.customerID, k.mediaID, k.volumeID, &r), 0);
    return r;
  }
  static KADUVOLS AtRest(const char* psRepository, uint32_t nSlot) {
    KADUVOLS r{};
    // Every location is set to the same repository and little-endian slot, so the volume starts at
    // rest in one place.
    for (KADULOCATION& l : r.location) {
      Text(l.co.repositoryID, psRepository, 4);
      l.co.slot = htole32(nSlot);
    }
    return r;
  }
  size_t HistoryRecords() { return Dump(core()->oTrack.pTrack).size(); }

  std::unique_ptr<userroad::Client> p_;
};

TEST_F(ContainerFault, AFailedContainerWriteLeavesEveryVolumeInsideAsItWas) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  const KADUVOLSKey oBox = Key("BOX", "C1");
  ASSERT_EQ(Write(KADU10_SRVREQ_ADDVOLUME, oBox, AtRest("LIB", 1)), 0);
  // The box's add registers it as container 1, which the volumes below then name.
  ASSERT_EQ(le32toh(Stored(oBox).containerno), 1u);
  const KADUVOLSKey aInside[] = {Key("LTO", "T1"), Key("LTO", "T2"), Key("LTO", "T3")};
  for (uint32_t i = 0; i < 3; ++i) {
    ASSERT_EQ(Write(KADU10_SRVREQ_ADDVOLUME, aInside[i], AtRest("LIB", 10 + i)), 0);
    KADUVOLS r = Stored(aInside[i]);
    // Each volume is put into container 1 by updating its stored record rather than by a fresh
    // add.
    r.containerno = htole32(1);
    ASSERT_EQ(Write(KADU10_SRVREQ_UPDATEVOLUME, aInside[i], r), 0);
  }
  KADUVOLS aBefore[3];
  // Snapshots are taken only after the updates, so they already hold the container number.
  for (int i = 0; i < 3; ++i) aBefore[i] = Stored(aInside[i]);
  const size_t nHistory = HistoryRecords();

  KADUVOLS oMove = Stored(oBox);
  oMove.location[KADUVOLS_LOCATION_OFFICIAL].co = KADUCOORD{{'V', 'L', 'T', 0}, 0};
  DB* pVolume = core()->oVolume.pVolume;
  // The failing key is the box itself, so its own write is refused after the volumes inside have
  // been written.
  gFailing = oBox;
  gRealPut = pVolume->put;
  pVolume->put = FailingPut;
  gnOtherPuts = 0;
  EXPECT_EQ(Write(KADU10_SRVREQ_UPDATEVOLUME, oBox, oMove), KADU10_SRVREP_DB_WRITE_FAILED);
  // The real put goes back at once, so every check below reads through it.
  pVolume->put = gRealPut;
  EXPECT_EQ(gnOtherPuts, 3) << "the volumes inside were written before the container";
  for (int i = 0; i < 3; ++i) {
    const KADUVOLS r = Stored(aInside[i]);
    // Byte-for-byte equality after three successful puts shows those writes were rolled back with
    // the box's.
    EXPECT_EQ(memcmp(&r, &aBefore[i], sizeof(r)), 0) << i;
  }
  EXPECT_EQ(Stored(oBox).location[KADUVOLS_LOCATION_OFFICIAL].co.repositoryID[0], 'L');
  EXPECT_EQ(HistoryRecords(), nHistory) << "no move history either";

  // The same move with a working put carries them: the failure was the cause.
  ASSERT_EQ(Write(KADU10_SRVREQ_UPDATEVOLUME, oBox, oMove), 0);
  for (const KADUVOLSKey& k : aInside)
    EXPECT_EQ(memcmp(Stored(k).location[KADUVOLS_LOCATION_OFFICIAL].co.repositoryID, "VLT", 4), 0);
  EXPECT_GT(HistoryRecords(), nHistory);
}

TEST_F(ContainerFault, AFailedWriteOfAVolumeInsideSaysWhyAndMovesNone) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  const KADUVOLSKey oBox = Key("BOX", "C1");
  ASSERT_EQ(Write(KADU10_SRVREQ_ADDVOLUME, oBox, AtRest("LIB", 1)), 0);
  const KADUVOLSKey aInside[] = {Key("LTO", "T1"), Key("LTO", "T2"), Key("LTO", "T3")};
  for (uint32_t i = 0; i < 3; ++i) {
    ASSERT_EQ(Write(KADU10_SRVREQ_ADDVOLUME, aInside[i], AtRest("LIB", 10 + i)), 0);
    KADUVOLS r = Stored(aInside[i]);
    r.containerno = htole32(1);
    ASSERT_EQ(Write(KADU10_SRVREQ_UPDATEVOLUME, aInside[i], r), 0);
  }
  KADUVOLS oMove = Stored(oBox);
  oMove.location[KADUVOLS_LOCATION_OFFICIAL].co = KADUCOORD{{'V', 'L', 'T', 0}, 0};
  DB* pVolume = core()->oVolume.pVolume;
  // This time the second volume inside is refused, while the box's own write would succeed.
  gFailing = aInside[1];
  gRealPut = pVolume->put;
  pVolume->put = FailingPut;
  KADUVOLSEx x{};
  x.key = oBox;
  x.data = oMove;
  const tcptest::Reply o = p_->Call(KADU10_SRVREQ_UPDATEVOLUME, BytesOf(x));
  pVolume->put = gRealPut;
  // The reply names the write's failure, as the other disk refusals do.
  EXPECT_EQ(o.oHead.rc, KADU10_SRVREP_DB_TRANSACTION_FAILED);
  EXPECT_EQ(o.oHead.feedback, EIO);
  EXPECT_EQ(Stored(oBox).location[KADUVOLS_LOCATION_OFFICIAL].co.repositoryID[0], 'L');
  // Neither the box nor any volume inside leaves LIB.
  for (const KADUVOLSKey& k : aInside)
    EXPECT_EQ(Stored(k).location[KADUVOLS_LOCATION_OFFICIAL].co.repositoryID[0], 'L');
}

}  // namespace
