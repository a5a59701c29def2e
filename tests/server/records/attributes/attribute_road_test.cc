// Volume attributes over TCP on a real home: the type rules of PUTATTRIBUTE,
// the history they leave, the lists of one number and of referring volumes
// (with the customers a session may not read counted), and the type table.
#include <endian.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kadu10/KADUAttribute.h"
#include "kadu10/KADUCustomer.h"
#include "kadu10/KADUMedia.h"
#include "records/attributes/KADU10Attribute.h"
#include "records/attributes/KADU10Dictionary.h"
#include "server/user_road.h"
#include "server/volume_home.h"

namespace {

using tcptest::Bytes;
using userroad::BytesOf;

// The reply code the tests expect when a unique value is already held; such a reply carries the
// holder's volume key as its payload.
constexpr uint8_t kClash = 135;
// Type numbers of the table under test.
constexpr uint32_t kMandatory = 1;
constexpr uint32_t kUnique = 2;
constexpr uint32_t kWriteOnce = 3;
constexpr uint32_t kPlain = 4;
constexpr uint32_t kReference = 5;

// A zero-filled volume key from the three parts, each cut to its field width.
KADUVOLSKey VolKey(const char* psCustomer, const char* psMedia, const char* psSerial) {
  KADUVOLSKey o{};
  memcpy(o.customerID, psCustomer, strnlen(psCustomer, 4));
  memcpy(o.mediaID, psMedia, strnlen(psMedia, 4));
  memcpy(o.volumeID, psSerial, strnlen(psSerial, 10));
  return o;
}

// Attribute number in little-endian order, as the server reads it.
KADUATTRIBUTEKEY AttrKey(const KADUVOLSKey& oVolume, uint32_t nNumber) {
  KADUATTRIBUTEKEY o{};
  o.volume = oVolume;
  o.number = htole32(nNumber);
  return o;
}

// The PUTATTRIBUTE payload: key plus record, with the value cut to the field and the kind 0 unless
// given.
KADUATTRIBUTEPUT PutArg(const KADUVOLSKey& oVolume, uint32_t nNumber, const std::string& sValue, uint8_t nKind = 0) {
  KADUATTRIBUTEPUT o{};
  o.key = AttrKey(oVolume, nNumber);
  o.record.kind = nKind;
  memcpy(o.record.value, sValue.data(), std::min(sValue.size(), sizeof(o.record.value)));
  return o;
}

// Copies the payload into as many whole items as it holds; a trailing partial item is ignored.
template <class Item>
std::vector<Item> Items(const tcptest::Reply& r) {
  std::vector<Item> a(r.aPayload.size() / sizeof(Item));
  if (!a.empty()) memcpy(a.data(), r.aPayload.data(), a.size() * sizeof(Item));
  return a;
}

// Text up to its NUL or nMax bytes, whichever comes first.
std::string Value(const char* p, size_t nMax) { return std::string(p, strnlen(p, nMax)); }

class AttributeRoad : public userroad::Road {
 protected:
  // The customer and media areas come before the dictionary, and the dictionary before the
  // attribute area that uses it; ADMIN has an entry for every customer, PEEK one for CUST only,
  // which is why OTHR's records are hidden from PEEK later.
  void SetUp() override {
    userroad::Road::SetUp();
    KADU10CORE_CONTROL* c = core();
    KADU10CustomerControl_Init(&c->oCustomer, &c->oDB);
    KADU10MediaControl_Init(&c->oMedia, &c->oDB);
    KADU10DictionaryControl_Init(&c->oDictionary, &c->oDB);
    KADU10AttributeControl_Init(&c->oAttribute, &c->oDB, &c->oDictionary);
    StoreUser("ADMIN", {{{'*'}, 15}});
    StoreUser("PEEK", {{{'C', 'U', 'S', 'T'}, 3}});
    // Both customers get MED1 and only CUST gets MED2; the type table below is stored for CUST
    // alone, so OTHR has none.
    for (const char* ps : {"CUST", "OTHR"}) {
      PutCustomer(ps);
      PutMedia(ps, "MED1");
    }
    PutMedia("CUST", "MED2");
    admin_ = LogOn("ADMIN");
    peek_ = LogOn("PEEK");
    KADUATTRIBUTETYPEPUT oTypes{};
    memcpy(oTypes.customerID, "CUST", 4);
    // Entry n - 1 holds type n; the client byte 0x5A is checked later to prove client bytes are
    // stored as sent.
    auto Set = [&](uint32_t n, uint8_t nFlags, const char* psText) {
      oTypes.table.entry[n - 1].flags = nFlags;
      memcpy(oTypes.table.entry[n - 1].text, psText, strlen(psText));
      oTypes.table.entry[n - 1].client2[0] = 0x5A;
    };
    Set(kMandatory, KADUATTRIBUTETYPE_MANDATORY, "must");
    Set(kUnique, KADUATTRIBUTE_KIND_UNIQUE << KADUATTRIBUTETYPE_KINDSHIFT, "serial");
    Set(kWriteOnce, KADUATTRIBUTETYPE_WRITEONCE, "once");
    Set(kPlain, 0, "plain");
    Set(kReference, KADUATTRIBUTE_KIND_REFERENCE << KADUATTRIBUTETYPE_KINDSHIFT, "refers to");
    ASSERT_EQ(admin_->Code(KADU10_SRVREQ_PUTATTRIBUTETYPE, BytesOf(oTypes)), 0);
  }
  // The clients are closed before the road's own teardown, and the areas are termed afterwards,
  // the attribute area before the dictionary it uses.
  void TearDown() override {
    admin_.reset();
    peek_.reset();
    userroad::Road::TearDown();
    KADU10CORE_CONTROL* c = core();
    c->oAttribute.term(&c->oAttribute);
    c->oDictionary.term(&c->oDictionary);
    c->oMedia.term(&c->oMedia);
    c->oCustomer.term(&c->oCustomer);
  }

  // The access count follows the vector, so no more entries may be given than the user record's
  // access array holds.
  void StoreUser(const char* psID, std::vector<KADUACCESSENTRY> aAccess) {
    KADUUSEREx o = userroad::UserArg(psID, "", 3);
    o.user.accesscount = static_cast<uint8_t>(aAccess.size());
    for (size_t i = 0; i < aAccess.size(); ++i) o.user.access[i] = aAccess[i];
    Store(o);
  }
  // Writes straight into a database with no transaction, bypassing the requests and their checks.
  static void Put(DB* pDB, void* pKey, uint32_t nKey, void* pData, uint32_t nData) {
    DBT k = VolumeHome::Dbt(pKey, nKey);
    DBT d = VolumeHome::Dbt(pData, nData);
    ASSERT_EQ(pDB->put(pDB, nullptr, &k, &d, 0), 0);
  }
  // An all-zero customer record under a zero-padded four-byte key; only its presence matters to
  // the requests that check the customer exists.
  void PutCustomer(const char* psID) {
    char sKey[4] = {};
    memcpy(sKey, psID, strnlen(psID, 4));
    KADUCUSTOMER o{};
    Put(core()->oCustomer.pCustomer, sKey, 4, &o, sizeof(o));
  }
  // The media key is the customer and media fields side by side, eight bytes zero-padded.
  void PutMedia(const char* psCustomer, const char* psMedia) {
    char sKey[8] = {};
    memcpy(sKey, psCustomer, strnlen(psCustomer, 4));
    memcpy(sKey + 4, psMedia, strnlen(psMedia, 4));
    KADUMEDIA o{};
    Put(core()->oMedia.pMedia, sKey, 8, &o, sizeof(o));
  }

  tcptest::Reply PutValue(const KADUVOLSKey& o, uint32_t n, const std::string& s, uint8_t nKind = 0) {
    return admin_->Call(KADU10_SRVREQ_PUTATTRIBUTE, BytesOf(PutArg(o, n, s, nKind)));
  }
  // The stored value, or "<none>" (reply 44).
  std::string Stored(const KADUVOLSKey& o, uint32_t n) {
    tcptest::Reply r = admin_->Call(KADU10_SRVREQ_GETATTRIBUTE, BytesOf(AttrKey(o, n)));
    if (r.oHead.rc == KADU10_SRVREP_DB_READ_FAILED) return "<none>";
    EXPECT_EQ(r.oHead.rc, 0);
    EXPECT_EQ(r.aPayload.size(), sizeof(KADUATTRIBUTE));
    auto a = Items<KADUATTRIBUTE>(r);
    return a.empty() ? "<bad>" : Value(a[0].value, sizeof(a[0].value));
  }
  std::vector<KADUATTRIBUTEITEM> History(const KADUVOLSKey& o) {
    tcptest::Reply r = admin_->Call(KADU10_SRVREQ_LISTATTRIBUTEHISTORY, BytesOf(o));
    EXPECT_EQ(r.oHead.rc, 0);
    return Items<KADUATTRIBUTEITEM>(r);
  }

  std::unique_ptr<userroad::Client> admin_;
  std::unique_ptr<userroad::Client> peek_;
  const KADUVOLSKey v1_ = VolKey("CUST", "MED1", "VOL001");
  const KADUVOLSKey v2_ = VolKey("CUST", "MED1", "VOL002");
};

// The cases run in order on one shared state, so each expects what the earlier ones left: v1_
// holds SER-1 before v2_ tries it.
TEST_F(AttributeRoad, PutFollowsTheTypeRules) {
  struct Case {
    const char* psName;
    KADUVOLSKey oVolume;
    uint32_t nNumber;
    std::string sValue;
    uint8_t nRC;
    std::string sStored;  // afterwards
    size_t nHistory;      // history records of the volume afterwards
  };
  const std::vector<Case> aCases = {
      {"mandatory set", v1_, kMandatory, "M1", 0, "M1", 0},
      {"mandatory emptied", v1_, kMandatory, "", KADU10_SRVREP_DB_WRITE_FAILED, "M1", 0},
      {"unique set", v1_, kUnique, "SER-1", 0, "SER-1", 0},
      {"unique held by another", v2_, kUnique, "SER-1", kClash, "<none>", 0},
      {"unique put again on its own volume", v1_, kUnique, "SER-1", kClash, "SER-1", 0},
      {"write-once set", v1_, kWriteOnce, "W1", 0, "W1", 0},
      {"write-once same value", v1_, kWriteOnce, "W1", KADU10_SRVREP_DB_WRITE_FAILED, "W1", 0},
      {"write-once changed", v1_, kWriteOnce, "W2", KADU10_SRVREP_DB_WRITE_FAILED, "W1", 0},
      {"plain set", v1_, kPlain, "P1", 0, "P1", 0},
      {"plain unchanged", v1_, kPlain, "P1", 0, "P1", 0},
      {"plain changed", v1_, kPlain, "P2", 0, "P2", 1},
      {"plain removed", v1_, kPlain, "", 0, "<none>", 2},
      {"nothing to remove", v1_, kPlain, "", 0, "<none>", 2},
      {"untyped number", v1_, 0, "free", 0, "free", 2},
      {"number above 199", v1_, 200, "free", KADU10_SRVREP_DB_WRITE_FAILED, "<none>", 2},
  };
  for (const Case& c : aCases) {
    tcptest::Reply r = PutValue(c.oVolume, c.nNumber, c.sValue);
    EXPECT_EQ(r.oHead.rc, c.nRC) << c.psName;
    if (c.nRC == kClash) {
      ASSERT_EQ(r.aPayload.size(), sizeof(KADUVOLSKey)) << c.psName;
      EXPECT_EQ(memcmp(r.aPayload.data(), &v1_, sizeof(v1_)), 0) << c.psName << ": the holder's key";
    } else {
      EXPECT_TRUE(r.aPayload.empty()) << c.psName;
    }
    EXPECT_EQ(Stored(c.oVolume, c.nNumber), c.sStored) << c.psName;
    EXPECT_EQ(History(v1_).size(), c.nHistory) << c.psName;
  }
  // The first history record is the replaced P1 without the removed flag; the second is the
  // removed P2 with it, stamped with the session user.
  const auto aHistory = History(v1_);
  ASSERT_EQ(aHistory.size(), 2u);
  EXPECT_EQ(Value(aHistory[0].record.value, 256), "P1");
  EXPECT_EQ(le16toh(aHistory[0].record.flags) & KADUATTRIBUTE_FLAG_REMOVED, 0);
  EXPECT_EQ(Value(aHistory[1].record.value, 256), "P2") << "the removed text";
  EXPECT_EQ(le16toh(aHistory[1].record.flags) & KADUATTRIBUTE_FLAG_REMOVED, KADUATTRIBUTE_FLAG_REMOVED);
  EXPECT_EQ(le32toh(aHistory[1].number), kPlain);
  EXPECT_EQ(Value(aHistory[1].volumeID, 10), "VOL001");
  EXPECT_EQ(Value(aHistory[1].record.update.userid, 16), "ADMIN") << "the session's stamp";
}

TEST_F(AttributeRoad, TheStoredRecordCarriesItsTypesKindAndNumber) {
  // The put sends kind 0, yet the record reads back as unique: CUST's type table decides the kind
  // and the server fills in the number and update stamp.
  ASSERT_EQ(PutValue(v1_, kUnique, "SER-9", 0).oHead.rc, 0);
  tcptest::Reply r = admin_->Call(KADU10_SRVREQ_GETATTRIBUTE, BytesOf(AttrKey(v1_, kUnique)));
  ASSERT_EQ(r.oHead.rc, 0);
  const auto a = Items<KADUATTRIBUTE>(r);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].kind, KADUATTRIBUTE_KIND_UNIQUE);
  EXPECT_EQ(le32toh(a[0].number), kUnique);
  EXPECT_EQ(Value(a[0].update.userid, 16), "ADMIN");
  // Under the other customer (no type table) the record keeps the kind it carries.
  const KADUVOLSKey oOther = VolKey("OTHR", "MED1", "VOL001");
  // OTHR has no type table, so the kind sent with the record is kept, and unique still holds
  // across OTHR's volumes.
  ASSERT_EQ(PutValue(oOther, kUnique, "SER-9", KADUATTRIBUTE_KIND_UNIQUE).oHead.rc, 0) << "another customer's key";
  EXPECT_EQ(PutValue(VolKey("OTHR", "MED1", "VOL002"), kUnique, "SER-9", KADUATTRIBUTE_KIND_UNIQUE).oHead.rc, kClash);
  // The same value under CUST and MED2 is accepted, because the unique key includes customer and
  // media.
  EXPECT_EQ(PutValue(VolKey("CUST", "MED2", "VOL001"), kUnique, "SER-9").oHead.rc, 0) << "another media type";
}

TEST_F(AttributeRoad, ListsTheValuesOfOneNumberOfOneMediaType) {
  // Each value equals its serial so the check below can pair them; the other number, media and
  // customer must all stay out of the list.
  for (const char* ps : {"A1", "B2", "C3"}) ASSERT_EQ(PutValue(VolKey("CUST", "MED1", ps), kPlain, ps).oHead.rc, 0);
  ASSERT_EQ(PutValue(VolKey("CUST", "MED1", "B2"), kWriteOnce, "other number").oHead.rc, 0);
  ASSERT_EQ(PutValue(VolKey("CUST", "MED2", "D4"), kPlain, "other media").oHead.rc, 0);
  ASSERT_EQ(PutValue(VolKey("OTHR", "MED1", "E5"), kPlain, "other customer").oHead.rc, 0);
  KADUATTRIBUTELISTARG oArg{};
  memcpy(oArg.customerID, "CUST", 4);
  memcpy(oArg.mediaID, "MED1", 4);
  oArg.number = htole32(kPlain);
  tcptest::Reply r = admin_->Call(KADU10_SRVREQ_LISTATTRIBUTE, BytesOf(oArg));
  ASSERT_EQ(r.oHead.rc, 0);
  const auto a = Items<KADUATTRIBUTEITEM>(r);
  ASSERT_EQ(a.size(), 3u);
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(Value(a[i].volumeID, 10), Value(a[i].record.value, 256));
    EXPECT_EQ(le32toh(a[i].number), kPlain);
  }
  // With the media unknown the media code comes back; with both unknown the customer code wins.
  memcpy(oArg.mediaID, "NONE", 4);
  EXPECT_EQ(admin_->Code(KADU10_SRVREQ_LISTATTRIBUTE, BytesOf(oArg)), KADU10_SRVREP_UNKNOWN_MEDIAID);
  memcpy(oArg.customerID, "NONE", 4);
  EXPECT_EQ(admin_->Code(KADU10_SRVREQ_LISTATTRIBUTE, BytesOf(oArg)), KADU10_SRVREP_UNKNOWN_CUSTOMERID);
}

TEST_F(AttributeRoad, AssociationsListTheReadableReferringVolumes) {
  // The value names VOL001 and VOL002; lower-case vol003 and the record's own SRC1 are not
  // indexed.
  ASSERT_EQ(PutValue(VolKey("CUST", "MED1", "SRC1"), kReference, "CUST.MED1.VOL001, VOL002 vol003 SRC1").oHead.rc, 0);
  // OTHR has no type table, so the reference kind must be sent with the record.
  ASSERT_EQ(PutValue(VolKey("OTHR", "MED1", "SRC2"), kReference, "CUST.MED1.VOL002", KADUATTRIBUTE_KIND_REFERENCE)
                .oHead.rc,
            0);
  // itemexcluded counts the referring records left out because the session may not read their
  // customer.
  auto List = [&](userroad::Client& c, const KADUVOLSKey& o, uint32_t* pnExcluded = nullptr) {
    tcptest::Reply r = c.Call(KADU10_SRVREQ_LISTATTRIBUTEASSOC, BytesOf(o));
    EXPECT_EQ(r.oHead.rc, 0);
    if (pnExcluded != nullptr) *pnExcluded = r.oHead.itemexcluded;
    return Items<KADUATTRIBUTEASSOC>(r);
  };
  auto a = List(*admin_, v1_);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(Value(a[0].volume.volumeID, 10), "SRC1");
  EXPECT_EQ(le32toh(a[0].number), kReference);
  EXPECT_EQ(a[0].kind, KADUATTRIBUTE_KIND_REFERENCE);
  // The text comes from CUST's type table entry for the number, not from the record.
  EXPECT_EQ(Value(reinterpret_cast<const char*>(a[0].text), 40), "refers to");
  EXPECT_EQ(Value(a[0].value, 256), "CUST.MED1.VOL001, VOL002 vol003 SRC1");
  EXPECT_EQ(Value(a[0].update.userid, 16), "ADMIN");

  uint32_t nExcluded = 99;
  // VOL002 is named by SRC1 and by OTHR's SRC2, so ADMIN sees both and none is excluded.
  EXPECT_EQ(List(*admin_, v2_, &nExcluded).size(), 2u);
  EXPECT_EQ(nExcluded, 0u);
  // PEEK has no access to OTHR, so SRC2 is dropped and counted in itemexcluded.
  a = List(*peek_, v2_, &nExcluded);
  ASSERT_EQ(a.size(), 1u) << "OTHR's record is not readable";
  EXPECT_EQ(Value(a[0].volume.customerID, 4), "CUST");
  EXPECT_EQ(nExcluded, 1u);
  for (const char* ps : {"VOL003", "vol003", "SRC1"}) EXPECT_TRUE(List(*admin_, VolKey("CUST", "MED1", ps)).empty()) << ps;

  // A changed value moves its references.
  ASSERT_EQ(PutValue(VolKey("CUST", "MED1", "SRC1"), kReference, "VOL003").oHead.rc, 0);
  EXPECT_TRUE(List(*admin_, v1_).empty());
  EXPECT_EQ(List(*admin_, VolKey("CUST", "MED1", "VOL003")).size(), 1u);
}

// OTHR has no stored table, so the read fails until inittype creates one.
TEST_F(AttributeRoad, TypeTablesAreNumberedOnReadingAndCreatedOnceForANewCustomer) {
  EXPECT_EQ(admin_->Code(KADU10_SRVREQ_GETATTRIBUTETYPE, userroad::IDBytes("OTHR", 4)), KADU10_SRVREP_DB_READ_FAILED);
  KADU10ATTRIBUTE_CONTROL* p = &core()->oAttribute;
  ASSERT_EQ(p->inittype(p, nullptr, "OTHR", nullptr), 0u);
  tcptest::Reply r = admin_->Call(KADU10_SRVREQ_GETATTRIBUTETYPE, userroad::IDBytes("OTHR", 4));
  ASSERT_EQ(r.oHead.rc, 0);
  auto a = Items<KADUATTRIBUTETYPES>(r);
  ASSERT_EQ(a.size(), 1u);
  for (uint32_t i = 0; i < KADUATTRIBUTE_TYPES; ++i) {
    // The created table numbers each entry with its index plus one, except the last entry, which
    // reads 0, and all flags are clear.
    EXPECT_EQ(a[0].entry[i].number, i + 1 < KADUATTRIBUTE_TYPES ? i + 1 : 0u) << i;
    EXPECT_EQ(a[0].entry[i].flags, 0) << i;
  }
  // A second InitType keeps the stored table.
  ASSERT_EQ(p->inittype(p, nullptr, "CUST", nullptr), 0u);
  r = admin_->Call(KADU10_SRVREQ_GETATTRIBUTETYPE, userroad::IDBytes("CUST", 4));
  a = Items<KADUATTRIBUTETYPES>(r);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].entry[kMandatory - 1].flags, KADUATTRIBUTETYPE_MANDATORY);
  EXPECT_EQ(a[0].entry[kPlain - 1].client2[0], 0x5A) << "client bytes stored as sent";
  EXPECT_EQ(Value(a[0].update.userid, 16), "ADMIN");
}

}  // namespace
