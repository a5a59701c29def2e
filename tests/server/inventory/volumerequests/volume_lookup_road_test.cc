// Volume look-ups over TCP on a real home: absolute locations, serial and
// cartridge-memory look-ups with customers the session may not read, the
// catalog expiry, and the grouping by attribute value.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "QEL/QELByteOrder.h"
#include "inventory/site/KADU10AbsoluteLocation.h"
#include "inventory/volume/KADU10VolumeRules.h"
#include "kadu10/KADUCustomer.h"
#include "kadu10/KADUMedia.h"
#include "kadu10/KADURepository.h"
#include "kadu10/KADUZone.h"
#include "server/user_road.h"
#include "server/volume_home.h"

namespace {

using tcptest::Bytes;
using userroad::BytesOf;

// One GETVOLWITHABSOLUTE reply item: the resolved form of official, actual and scanned, then their
// raw coordinates. The static_assert pins the 120-byte wire size that Items relies on.
struct AbsoluteItem {
  KADUABSLOC aResolved[3];
  KADUCOORD aCoord[3];
};
static_assert(sizeof(AbsoluteItem) == 120);

// One GETVOLUMEBYATTRIBUTE reply item; the counts arrive little-endian, and the zero block must be
// all zero bytes, as Summary checks.
struct GroupItem {
  char mediaID[4];
  char value[256];
  char repositoryID[4];
  uint8_t zero[32];
  uint32_t nVolumes;
  uint32_t nMoving;
};
static_assert(sizeof(GroupItem) == 304);

// Reads a fixed-width field up to its first NUL, or all n bytes when it has none.
std::string Text(const char* p, size_t n) { return std::string(p, strnlen(p, n)); }

using Owner = std::array<char, 8>;

KADUCOORD Coord(const char* psRepository, uint32_t nSlot) {
  KADUCOORD o{};
  memcpy(o.repositoryID, psRepository, strnlen(psRepository, 4));
  o.slot = htole32(nSlot);
  return o;
}

// A volume with its official, actual and scanned coordinates.
TestVolume Volume(const char* psCustomer, const char* psMedia, const char* psSerial, KADUCOORD oOfficial,
                  KADUCOORD oActual, KADUCOORD oScanned, uint32_t nCMSerial = 0) {
  // cmserial is stored little-endian, with 0 as the default; the flags are left for PutVolume to
  // derive.
  TestVolume o(psCustomer, psMedia, psSerial);
  o.rec.location[0].co = oOfficial;
  o.rec.location[1].co = oActual;
  o.rec.location[2].co = oScanned;
  o.rec.cmserial = htole32(nCMSerial);
  return o;
}

// Attribute records as the attribute area stores them: short, so a read
// fills only the value's own bytes of the caller's buffer.
int ShortAttributeGet(KADU10ATTRIBUTE_CONTROL*, const char*, const char*, const char* psSerial, uint32_t nNumber,
                      void* pRecord, DB_TXN*) {
  const std::string sSerial = Text(psSerial, 10);
  const char* psValue = sSerial == "V1" ? "LONGVALUE" : sSerial == "V2" ? "S" : nullptr;
  if (psValue == nullptr || nNumber != 3) return 0;
  memcpy(static_cast<char*>(pRecord) + 52, psValue, strlen(psValue));
  return 1;
}

class VolumeLookupRoad : public userroad::Road {
 protected:
  // The volume control is initialised first because the repository control takes it, and the
  // dictionary comes before the attribute and catalog controls that take it. PEEK may read CUST
  // only, so the OTHR records stand for a customer the session may not read.
  void SetUp() override {
    userroad::Road::SetUp();
    KADU10CORE_CONTROL* c = core();
    ASSERT_EQ(KADU10VolumeControl_Init(&c->oVolume, &c->oDB), 1);
    KADU10CustomerControl_Init(&c->oCustomer, &c->oDB);
    KADU10MediaControl_Init(&c->oMedia, &c->oDB);
    KADU10RepositoryControl_Init(&c->oRepository, &c->oDB, &c->oVolume);
    KADU10ZoneControl_Init(&c->oZone, &c->oDB);
    KADU10DictionaryControl_Init(&c->oDictionary, &c->oDB);
    KADU10AttributeControl_Init(&c->oAttribute, &c->oDB, &c->oDictionary);
    KADU10CatalogControl_Init(&c->oCatalog, &c->oDB, &c->oDictionary);
    c->nMaxAttributes = 1000;
    StoreUser("PEEK", {{'C', 'U', 'S', 'T'}, KADU_ACCESS_READ});
    peek_ = LogOn("PEEK");
    // Empty customer and media records only need to exist; media keys are 8 bytes, customer plus
    // media, NUL-padded.
    for (const char* ps : {"CUST", "OTHR"}) Put(c->oCustomer.pCustomer, ps, 4, KADUCUSTOMER{});
    for (const char* ps : {"CUSTLTO\0", "CUSTDLT\0", "OTHRLTO\0"}) Put(c->oMedia.pMedia, ps, 8, KADUMEDIA{});
    KADUZONEEx oZone{};
    oZone.rec.firstslot = 1;
    oZone.rec.lastslot = 100;
    memcpy(oZone.rec.name, "PLAIN", 5);
    ASSERT_EQ(ZonePut(oZone), 1u);
    KADUREPOSITORYKEY oKey{};
    memcpy(oKey.customerID, "CUST", 4);
    memcpy(oKey.mediaID, "LTO", 3);
    memcpy(oKey.repositoryID, "LIB", 3);
    KADUREPOSITORY oRepository{};
    oRepository.range[0] = KADUREPOSITORYRANGE{1, 1, 10};
    Put(c->oRepository.pRepository, &oKey, sizeof(oKey), oRepository);

    // V1 rests at LIB 5. V2 is bound for VLT with no slot, sits at LIB 6 and was scanned at LIB 0.
    // DUP exists under three owners, and V9 shares cartridge-memory serial 999 with V1.
    const KADUCOORD oLib5 = Coord("LIB", 5), oLib6 = Coord("LIB", 6), oLib0 = Coord("LIB", 0);
    PutVolume(Volume("CUST", "LTO", "V1", oLib5, oLib5, oLib5, 999));
    PutVolume(Volume("CUST", "LTO", "V2", Coord("VLT", 0), oLib6, oLib0, 1234));
    PutVolume(Volume("CUST", "LTO", "DUP", oLib5, oLib5, oLib5));
    PutVolume(Volume("CUST", "DLT", "DUP", oLib5, oLib5, oLib5));
    PutVolume(Volume("OTHR", "LTO", "DUP", oLib5, oLib5, oLib5, 555));
    PutVolume(Volume("OTHR", "LTO", "V9", oLib5, oLib5, oLib5, 999));
  }
  // The client is dropped first, then the road, then each control in reverse of its set-up order.
  void TearDown() override {
    peek_.reset();
    userroad::Road::TearDown();
    KADU10CORE_CONTROL* c = core();
    c->oCatalog.term(&c->oCatalog);
    c->oAttribute.term(&c->oAttribute);
    c->oDictionary.term(&c->oDictionary);
    c->oZone.term(&c->oZone);
    c->oRepository.term(&c->oRepository);
    c->oMedia.term(&c->oMedia);
    c->oCustomer.term(&c->oCustomer);
    c->oVolume.term(&c->oVolume);
  }
  void StoreUser(const char* psID, KADUACCESSENTRY oAccess) {
    KADUUSEREx o = userroad::UserArg(psID, "", 3);
    o.user.accesscount = 1;
    o.user.access[0] = oAccess;
    Store(o);
  }
  // Writes a record straight into a database, past the server's requests, and fails the test if
  // the put fails.
  template <class Record>
  void Put(DB* pDB, const void* pKey, uint32_t nKey, Record o) {
    DBT k = VolumeHome::Dbt(const_cast<void*>(pKey), nKey);
    DBT d = VolumeHome::Dbt(&o, sizeof(o));
    ASSERT_EQ(pDB->put(pDB, nullptr, &k, &d, 0), 0);
  }
  // Derives the flags first, so the stored flags agree with the coordinates.
  void PutVolume(TestVolume o) {
    SetVolumeFlags(&o.rec);
    Put(core()->oVolume.pVolume, &o.key, sizeof(o.key), o.rec);
  }
  // Zones are stored through the server request by an admin with wildcard access; the reply's misc
  // field is returned, and SetUp expects it to be 1.
  uint32_t ZonePut(const KADUZONEEx& o) {
    KADUUSEREx oAdmin = userroad::UserArg("ZADMIN", "", 3);
    oAdmin.user.accesscount = 1;
    oAdmin.user.access[0] = KADUACCESSENTRY{{'*'}, 15};
    oAdmin.user.flags0 |= KADUUSER_F0_ADMIN;
    Store(oAdmin);
    const auto r = LogOn("ZADMIN")->Call(KADU10_SRVREQ_PUTZONE, BytesOf(o));
    EXPECT_EQ(r.oHead.rc, 0);
    return r.oHead.misc;
  }
  static Bytes Key(const char* psCustomer, const char* psMedia, const char* psSerial) {
    return BytesOf(TestVolume(psCustomer, psMedia, psSerial).key);
  }
  template <class Item>
  static std::vector<Item> Items(const tcptest::Reply& r) {
    std::vector<Item> a(r.oHead.itemcount);
    EXPECT_EQ(r.aPayload.size(), a.size() * sizeof(Item));
    if (!a.empty()) memcpy(a.data(), r.aPayload.data(), std::min(r.aPayload.size(), a.size() * sizeof(Item)));
    return a;
  }
  // Resolves a coordinate directly as CUST/LTO, giving the value the server reply must match byte
  // for byte.
  KADUABSLOC Resolve(const KADUCOORD& o) {
    KADUABSLOCREQUEST oAsk{{'C', 'U', 'S', 'T'}, {'L', 'T', 'O'}, {}, o.slot};
    memcpy(oAsk.repositoryID, o.repositoryID, 4);
    KADUABSLOC oOut;
    ResolveToAbsolute(core(), &oAsk, &oOut);
    return oOut;
  }

  std::unique_ptr<userroad::Client> peek_;
};

// Each item must carry the stored coordinates and, for each of the three, the same resolution a
// direct call gives.
TEST_F(VolumeLookupRoad, AbsoluteLocationsResolveEachDifferentCoordinate) {
  for (const char* psSerial : {"V1", "V2"}) {
    SCOPED_TRACE(psSerial);
    const auto r = peek_->Call(KADU10_SRVREQ_GETVOLWITHABSOLUTE, Key("CUST", "LTO", psSerial));
    ASSERT_EQ(r.oHead.rc, 0);
    const auto a = Items<AbsoluteItem>(r);
    ASSERT_EQ(a.size(), 1u);
    KADUVOLS oRecord;
    ASSERT_EQ(core()->oVolume.validate(&core()->oVolume, nullptr, "CUST", "LTO\0", psSerial, &oRecord), 0);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(memcmp(&a[0].aCoord[i], &oRecord.location[i].co, sizeof(KADUCOORD)), 0) << i;
      const KADUABSLOC oExpected = Resolve(oRecord.location[i].co);
      EXPECT_EQ(memcmp(&a[0].aResolved[i], &oExpected, sizeof(oExpected)), 0) << i;
    }
  }
  // V1: three equal locations, resolved once into the zone; V2: an unknown
  // repository, a slot of the zone and slot 0.
  const auto a1 = Items<AbsoluteItem>(peek_->Call(KADU10_SRVREQ_GETVOLWITHABSOLUTE, Key("CUST", "LTO", "V1")));
  EXPECT_EQ(Text(a1[0].aResolved[2].zoneID, 10), "PLAIN");
  const auto a2 = Items<AbsoluteItem>(peek_->Call(KADU10_SRVREQ_GETVOLWITHABSOLUTE, Key("CUST", "LTO", "V2")));
  EXPECT_EQ(Text(a2[0].aResolved[1].zoneID, 10), "PLAIN");
  // V2's scanned slot 0 resolves to the No-Alloc zone rather than PLAIN.
  EXPECT_EQ(Text(a2[0].aResolved[2].zoneID, 10), "No-Alloc");
  // An unknown serial reports UNKNOWN_VOLUMEID, while a volume of OTHR, which PEEK may not read,
  // reports UNKNOWN_CUSTOMERID.
  EXPECT_EQ(peek_->Code(KADU10_SRVREQ_GETVOLWITHABSOLUTE, Key("CUST", "LTO", "NONE")), KADU10_SRVREP_UNKNOWN_VOLUMEID);
  EXPECT_EQ(peek_->Code(KADU10_SRVREQ_GETVOLWITHABSOLUTE, Key("OTHR", "LTO", "V9")), KADU10_SRVREP_UNKNOWN_CUSTOMERID);
}

// The generic look-up returns one key even when it fails. NONE gives an empty media ID, and DUP,
// held by CUST under both LTO and DLT, gives code 101 with the DLT key.
TEST_F(VolumeLookupRoad, SerialLookupsKeepOtherCustomersHidden) {
  auto Generic = [&](const char* psCustomer, const char* psSerial) {
    KADUVOLSGENERICKey o{};
    memcpy(o.customerID, psCustomer, 4);
    memcpy(o.volumeID, psSerial, strnlen(psSerial, 10));
    return peek_->Call(KADU10_SRVREQ_GETGENERICVOLUME, BytesOf(o));
  };
  const struct {
    const char* psSerial;
    uint8_t nRC;
    const char* psMedia;
  } aGeneric[] = {{"V1", 0, "LTO"}, {"NONE", KADU10_SRVREP_UNKNOWN_VOLUMEID, ""}, {"DUP", 101, "DLT"}};
  for (const auto& o : aGeneric) {
    const auto r = Generic("CUST", o.psSerial);
    EXPECT_EQ(r.oHead.rc, o.nRC) << o.psSerial;
    const auto a = Items<KADUVOLSKey>(r);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(Text(a[0].mediaID, 4), o.psMedia) << o.psSerial;
  }

  // The cartridge-memory serial is sent as a little-endian 32-bit word.
  auto CM = [&](uint32_t n) { return peek_->Call(KADU10_SRVREQ_GETVOLUMEBYCMSERIAL, BytesOf(htole32(n))); };
  const auto aFound = Items<KADUVOLSKey>(CM(1234));
  ASSERT_EQ(aFound.size(), 1u);
  EXPECT_EQ(Text(aFound[0].volumeID, 10), "V2");
  EXPECT_EQ(CM(555).oHead.rc, KADU10_SRVREP_UNKNOWN_VOLUMEID);  // OTHR's: as if it did not exist
  EXPECT_EQ(CM(7).oHead.rc, KADU10_SRVREP_UNKNOWN_VOLUMEID);
  const auto aFirst = Items<KADUVOLSKey>(CM(999));  // CUST's comes first in index order
  ASSERT_EQ(aFirst.size(), 1u);
  EXPECT_EQ(Text(aFirst[0].customerID, 4), "CUST");

  Bytes aSerial(10, 0);
  memcpy(aSerial.data(), "DUP", 3);
  // The listing takes a 10-byte zero-padded serial and returns 8-byte customer-plus-media owners,
  // here with DLT before LTO.
  const auto aOwners = Items<Owner>(peek_->Call(KADU10_SRVREQ_LISTVOLUMEGENERIC, aSerial));
  ASSERT_EQ(aOwners.size(), 2u);  // OTHR's left out
  EXPECT_EQ(Text(aOwners[0].data(), 8), "CUSTDLT");
  EXPECT_EQ(Text(aOwners[1].data(), 8), "CUSTLTO");
  memcpy(aSerial.data(), "NONE", 4);
  EXPECT_TRUE(Items<Owner>(peek_->Call(KADU10_SRVREQ_LISTVOLUMEGENERIC, aSerial)).empty());
}

// Expiry answers with one 32-bit item, 0 when the catalog holds nothing for the volume; an unknown
// media ID is refused.
TEST_F(VolumeLookupRoad, ExpiryIsOneItemEvenWithoutCatalogEntries) {
  const auto r = peek_->Call(KADU10_SRVREQ_GETVOLUMEEXPIRY, Key("CUST", "LTO", "V1"));
  ASSERT_EQ(r.oHead.rc, 0);
  const auto a = Items<uint32_t>(r);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0], 0u);
  EXPECT_EQ(peek_->Code(KADU10_SRVREQ_GETVOLUMEEXPIRY, Key("CUST", "XXX", "V1")), KADU10_SRVREP_UNKNOWN_MEDIAID);
}

TEST_F(VolumeLookupRoad, AttributeGroupsCountVolumesAndMovingOnes) {
  // The request is the 4-byte customer followed by the attribute number, little-endian.
  auto Groups = [&](const char* psCustomer, uint32_t nNumber) {
    Bytes a(8, 0);
    memcpy(a.data(), psCustomer, 4);
    const uint32_t n = htole32(nNumber);
    memcpy(a.data() + 4, &n, 4);
    return peek_->Call(KADU10_SRVREQ_GETVOLUMEBYATTRIBUTE, a);
  };
  // Flattens each group to media/value/repository/volumes/moving, checking its zero block on the
  // way.
  auto Summary = [](const std::vector<GroupItem>& a) {
    std::vector<std::string> s;
    for (const GroupItem& o : a) {
      for (uint8_t b : o.zero) EXPECT_EQ(b, 0);
      s.push_back(Text(o.mediaID, 4) + "/" + Text(o.value, 256) + "/" + Text(o.repositoryID, 4) + "/" +
                  std::to_string(letoh32(o.nVolumes)) + "/" + std::to_string(letoh32(o.nMoving)));
    }
    return s;
  };
  // Without attribute records: one group per media type and repository.
  EXPECT_EQ(Summary(Items<GroupItem>(Groups("CUST", 3))), (std::vector<std::string>{"DLT//LIB/1/0", "LTO//LIB/3/1"}));
  // Short records: each value stands alone, never with a tail of the one
  // read before it.
  core()->oAttribute.get = ShortAttributeGet;
  // V1 and V2 split off by value, and DUP stays under LTO with an empty value; V2 carries the
  // moving count. If the buffer were not cleared between reads, V2's value S would show as
  // SONGVALUE.
  EXPECT_EQ(Summary(Items<GroupItem>(Groups("CUST", 3))),
            (std::vector<std::string>{"DLT//LIB/1/0", "LTO//LIB/1/0", "LTO/LONGVALUE/LIB/1/0", "LTO/S/LIB/1/1"}));
  // The walk stops once more groups exist than the limit.
  core()->nMaxAttributes = 1;
  // With a limit of 1 the reply still holds 2 groups, including the one that went past the limit.
  EXPECT_EQ(Items<GroupItem>(Groups("CUST", 3)).size(), 2u);
  EXPECT_EQ(Groups("NONE", 3).oHead.rc, KADU10_SRVREP_UNKNOWN_CUSTOMERID);
}

}  // namespace
