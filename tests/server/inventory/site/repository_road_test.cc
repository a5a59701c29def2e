// Repositories and zones over TCP on a real home: every handler registered,
// the inventory areas open, users stored with their access entries.
#include <endian.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "inventory/site/KADU10SlotRange.h"
#include "kadu10/KADUCustomer.h"
#include "kadu10/KADUMedia.h"
#include "kadu10/KADURepository.h"
#include "kadu10/KADUZone.h"
#include "server/user_road.h"
#include "server/volume_home.h"

namespace {

using tcptest::Bytes;
using userroad::BytesOf;

// Drives repository requests over TCP against a real home. SetUp opens the volume, customer,
// media, repository and zone controls. It stores ADMIN, an administrator with the "*" pattern, and
// PEEK, who has only a CUST access entry and is not an administrator; it also adds customers CUST
// and OTHR, each with LTO media, and logs both users on. The helpers write records straight into
// the databases and read them back through the controls' validate, so each test can set up state
// and check what a request left behind. kFlagShort and kFlagFull are option words that pick the
// short or full list items.
constexpr uint32_t kFlagShort = 2;
constexpr uint32_t kFlagFull = 4;

// A request with the optional argument word set.
Bytes WithOptArgs(uint8_t nCode, const Bytes& aArg, uint32_t nOptArgs) {
  // The option word is written big-endian at byte 12 of the built request; the Client helpers have
  // no way to set it.
  Bytes a = tcptest::Request(nCode, 3, 0, aArg);
  tcptest::PutBE(a, 12, nOptArgs);
  return a;
}

// Each ID is zero-padded to 4 bytes, and a 4-character ID has no NUL.
KADUREPOSITORYKEY Key(const char* psCustomer, const char* psMedia, const char* psRepository) {
  KADUREPOSITORYKEY o{};
  memcpy(o.customerID, psCustomer, strnlen(psCustomer, 4));
  memcpy(o.mediaID, psMedia, strnlen(psMedia, 4));
  memcpy(o.repositoryID, psRepository, strnlen(psRepository, 4));
  return o;
}

// The description is set to the ID; the ranges fill rec.range from the start.
KADUREPOSITORYEx Repository(const char* psCustomer, const char* psMedia, const char* psRepository,
                            std::vector<KADUREPOSITORYRANGE> aRanges = {}) {
  KADUREPOSITORYEx o{};
  o.key = Key(psCustomer, psMedia, psRepository);
  memcpy(o.rec.description, psRepository, strnlen(psRepository, 4));
  for (size_t i = 0; i < aRanges.size(); ++i) o.rec.range[i] = aRanges[i];
  return o;
}

class RepositoryRoad : public userroad::Road {
 protected:
  void SetUp() override {
    userroad::Road::SetUp();
    KADU10CORE_CONTROL* c = core();
    // The volume control comes first because the repository control is given its address.
    ASSERT_EQ(KADU10VolumeControl_Init(&c->oVolume, &c->oDB), 1);
    KADU10CustomerControl_Init(&c->oCustomer, &c->oDB);
    KADU10MediaControl_Init(&c->oMedia, &c->oDB);
    KADU10RepositoryControl_Init(&c->oRepository, &c->oDB, &c->oVolume);
    KADU10ZoneControl_Init(&c->oZone, &c->oDB);
    // ADMIN's "*" entry has access 15 and the administrator flag; PEEK's access is 1 for CUST
    // only, without the flag.
    StoreUser("ADMIN", {{{'*'}, 15}}, true);
    StoreUser("PEEK", {{{'C', 'U', 'S', 'T'}, 1}}, false);
    PutCustomer("CUST");
    PutCustomer("OTHR");
    PutMedia("CUST", "LTO");
    PutMedia("OTHR", "LTO");
    admin_ = LogOn("ADMIN");
    peek_ = LogOn("PEEK");
  }
  void TearDown() override {
    // The clients go before the road, and the controls are ended in the reverse of their Init
    // order.
    admin_.reset();
    peek_.reset();
    userroad::Road::TearDown();
    KADU10CORE_CONTROL* c = core();
    c->oZone.term(&c->oZone);
    c->oRepository.term(&c->oRepository);
    c->oMedia.term(&c->oMedia);
    c->oCustomer.term(&c->oCustomer);
    c->oVolume.term(&c->oVolume);
  }

  void StoreUser(const char* psID, std::vector<KADUACCESSENTRY> aAccess, bool bAdmin) {
    KADUUSEREx o = userroad::UserArg(psID, "", 3);
    o.user.accesscount = static_cast<uint8_t>(aAccess.size());
    for (size_t i = 0; i < aAccess.size(); ++i) o.user.access[i] = aAccess[i];
    if (bAdmin) o.user.flags0 |= KADUUSER_F0_ADMIN;
    Store(o);
  }
  // An ASSERT inside this void helper stops only the helper, so callers go on after a failed put.
  static void Put(DB* pDB, void* pKey, uint32_t nKey, void* pData, uint32_t nData) {
    DBT k = VolumeHome::Dbt(pKey, nKey);
    DBT d = VolumeHome::Dbt(pData, nData);
    ASSERT_EQ(pDB->put(pDB, nullptr, &k, &d, 0), 0);
  }
  // The key is the 4-byte ID; nFlags lets a test add a hidden customer.
  void PutCustomer(const char* psID, uint8_t nFlags = 0) {
    char sKey[4] = {};
    memcpy(sKey, psID, strnlen(psID, 4));
    KADUCUSTOMER o{};
    memcpy(o.description, psID, strnlen(psID, 4));
    o.flags = nFlags;
    Put(core()->oCustomer.pCustomer, sKey, 4, &o, sizeof(o));
  }
  // The key is the customer ID followed by the media ID, 8 bytes in all.
  void PutMedia(const char* psCustomer, const char* psMedia, KADUMEDIA o = {}) {
    char sKey[8] = {};
    memcpy(sKey, psCustomer, strnlen(psCustomer, 4));
    memcpy(sKey + 4, psMedia, strnlen(psMedia, 4));
    Put(core()->oMedia.pMedia, sKey, 8, &o, sizeof(o));
  }
  // Returns the Berkeley DB result. SetVolumeFlags runs on the record before it is stored.
  int PutVolume(TestVolume o) {
    SetVolumeFlags(&o.rec);
    DB* pDB = core()->oVolume.pVolume;
    DBT k = VolumeHome::Dbt(&o.key, sizeof(o.key));
    DBT d = VolumeHome::Dbt(&o.rec, sizeof(o.rec));
    return pDB->put(pDB, nullptr, &k, &d, 0);
  }
  // r stays zeroed if validate finds no such volume.
  KADUVOLS GetVolume(const TestVolume& o) {
    KADUVOLS r{};
    KADU10VOLUME_CONTROL* v = &core()->oVolume;
    v->validate(v, nullptr, o.key.customerID, o.key.mediaID, o.key.volumeID, &r);
    return r;
  }
  // The stored repository count of a repository key.
  bool Stored(const KADUREPOSITORYKEY& oKey) {
    KADUREPOSITORY o;
    KADU10REPOSITORY_CONTROL* p = &core()->oRepository;
    // Passing no session means a missing key posts no reply and just gives a non-zero result.
    return p->validate(p, nullptr, oKey.customerID, oKey.mediaID, oKey.repositoryID, &o) == 0;
  }
  template <class Item>
  static std::vector<Item> Items(const tcptest::Reply& r) {
    // The item count comes from the reply header. A payload of another size is reported, and the
    // copy is capped so that a short payload is not overread.
    std::vector<Item> a(r.oHead.itemcount);
    EXPECT_EQ(r.aPayload.size(), a.size() * sizeof(Item));
    if (!a.empty()) memcpy(a.data(), r.aPayload.data(), std::min(r.aPayload.size(), a.size() * sizeof(Item)));
    return a;
  }

  std::unique_ptr<userroad::Client> admin_;
  std::unique_ptr<userroad::Client> peek_;
};

TEST_F(RepositoryRoad, RefusalsStoreNothing) {
  // LIB gets one range of slots. The media ONE allows a single repository, with LIB as its initial
  // one, so a second repository ("limit") and deleting LIB ("initial repository") are both
  // refused. V1 at rest in LIB makes deleting CUST/LTO/LIB answer 90.
  ASSERT_EQ(admin_->Code(KADU10_SRVREQ_ADDREPOSITORY, BytesOf(Repository("CUST", "LTO", "LIB", {{1, 1, 10}}))), 0);
  KADUMEDIA oLimited{};
  oLimited.repositorylimit = 1;
  memcpy(oLimited.initialrepository, "LIB", 3);
  PutMedia("CUST", "ONE", oLimited);
  ASSERT_EQ(admin_->Code(KADU10_SRVREQ_ADDREPOSITORY, BytesOf(Repository("CUST", "ONE", "LIB"))), 0);
  ASSERT_EQ(PutVolume(TestVolume("CUST", "LTO", "V1").Rest("LIB", 1)), 0);
  struct Case {
    const char* psName;
    userroad::Client* pClient;
    uint8_t nCode;
    Bytes aArg;
    uint8_t nExpected;
    KADUREPOSITORYKEY oNotStored;
  };
  auto add = [](const char* c, const char* m, const char* r, std::vector<KADUREPOSITORYRANGE> a = {}) {
    return BytesOf(Repository(c, m, r, a));
  };
  const KADUREPOSITORYKEY oNone = Key("CUST", "LTO", "NONE");
  const Case aCases[] = {
      {"unknown customer", admin_.get(), KADU10_SRVREQ_ADDREPOSITORY, add("NONE", "LTO", "X"), 2, Key("NONE", "LTO", "X")},
      {"no access", peek_.get(), KADU10_SRVREQ_GETREPOSITORY, BytesOf(Key("OTHR", "LTO", "LIB")), 2, oNone},
      {"unknown media", admin_.get(), KADU10_SRVREQ_ADDREPOSITORY, add("CUST", "DLT", "X"), 3, Key("CUST", "DLT", "X")},
      {"unknown repository", admin_.get(), KADU10_SRVREQ_GETREPOSITORY, BytesOf(Key("CUST", "LTO", "X")), 5, oNone},
      {"exists", admin_.get(), KADU10_SRVREQ_ADDREPOSITORY, add("CUST", "LTO", "LIB"), 11, oNone},
      {"wrong length", admin_.get(), KADU10_SRVREQ_GETREPOSITORY, Bytes(11, 'A'), 14, oNone},
      {"no change", admin_.get(), KADU10_SRVREQ_UPDATEREPOSITORY, Bytes(), 17, oNone},
      {"illegal key", admin_.get(), KADU10_SRVREQ_ADDREPOSITORY, add("CUST", "LTO", "A-B"), 37, Key("CUST", "LTO", "A-B")},
      {"not an administrator", peek_.get(), KADU10_SRVREQ_ADDREPOSITORY, add("CUST", "LTO", "X"), 40, Key("CUST", "LTO", "X")},
      {"inverted range", admin_.get(), KADU10_SRVREQ_ADDREPOSITORY, add("CUST", "LTO", "X", {{1, 9, 3}}), 45, Key("CUST", "LTO", "X")},
      {"negative range", admin_.get(), KADU10_SRVREQ_ADDREPOSITORY, add("CUST", "LTO", "X", {{1, -3, 3}}), 45, Key("CUST", "LTO", "X")},
      {"total would wrap", admin_.get(), KADU10_SRVREQ_ADDREPOSITORY,
       add("CUST", "LTO", "X", {{1, 1, INT_MAX}, {2, 1, INT_MAX}, {3, 1, INT_MAX}}), 45, Key("CUST", "LTO", "X")},
      {"update inverted", admin_.get(), KADU10_SRVREQ_UPDATEREPOSITORY, add("CUST", "LTO", "LIB", {{1, 5, 4}}), 45, oNone},
      {"reserved init", admin_.get(), KADU10_SRVREQ_ADDREPOSITORY, add("cust", "lto", "init"), 50, Key("CUST", "LTO", "INIT")},
      {"reserved HOME", admin_.get(), KADU10_SRVREQ_ADDREPOSITORY, add("CUST", "LTO", "HOME"), 50, Key("CUST", "LTO", "HOME")},
      {"update NEXT", admin_.get(), KADU10_SRVREQ_UPDATEREPOSITORY, add("CUST", "LTO", "NEXT"), 50, oNone},
      {"update HOME is not refused", admin_.get(), KADU10_SRVREQ_UPDATEREPOSITORY, add("CUST", "LTO", "HOME"), 5, oNone},
      {"holds volumes", admin_.get(), KADU10_SRVREQ_DELETEREPOSITORY, BytesOf(Key("CUST", "LTO", "LIB")), 90, oNone},
      {"limit", admin_.get(), KADU10_SRVREQ_ADDREPOSITORY, add("CUST", "ONE", "TWO"), 91, Key("CUST", "ONE", "TWO")},
      {"initial repository", admin_.get(), KADU10_SRVREQ_DELETEREPOSITORY, BytesOf(Key("CUST", "ONE", "LIB")), 131, oNone},
  };
  // The unchanged update: the stored record as read back, stamp included.
  KADUREPOSITORYEx oSame{};
  oSame.key = Key("CUST", "LTO", "LIB");
  // The IDs are 4-byte fields, hence the explicit padding in "LTO\0" and "LIB\0".
  core()->oRepository.validate(&core()->oRepository, nullptr, "CUST", "LTO\0", "LIB\0", &oSame.rec);
  for (const Case& c : aCases) {
    // The case with an empty argument sends the record exactly as stored, so the update finds
    // nothing to change and answers 17.
    const Bytes aArg = c.aArg.empty() ? BytesOf(oSame) : c.aArg;
    EXPECT_EQ(c.pClient->Code(c.nCode, aArg), c.nExpected) << c.psName;
    // Cases whose key starts with "NO" are not adding a new key, so the stored check is skipped
    // for them.
    if (c.oNotStored.repositoryID[0] != 'N' || c.oNotStored.repositoryID[1] != 'O') {
      EXPECT_FALSE(Stored(c.oNotStored)) << c.psName;
    }
  }
  // The refusals must not have removed the repositories they touched.
  EXPECT_TRUE(Stored(Key("CUST", "LTO", "LIB")));
  EXPECT_TRUE(Stored(Key("CUST", "ONE", "LIB")));
  // Lower-case keys are stored upper-cased, access checked on that form.
  EXPECT_EQ(admin_->Code(KADU10_SRVREQ_ADDREPOSITORY, add("cust", "lto", "vlt")), 0);
  EXPECT_TRUE(Stored(Key("CUST", "LTO", "VLT")));
}

TEST_F(RepositoryRoad, SlotTotalsAndComputedFields) {
  ASSERT_EQ(admin_->Code(KADU10_SRVREQ_ADDREPOSITORY,
                         BytesOf(Repository("CUST", "LTO", "LIB", {{1, 10, 19}, {2, 0, 99}, {3, 1, 1}}))), 0);
  ASSERT_EQ(PutVolume(TestVolume("CUST", "LTO", "S1").Rest("LIB", 1).Flags(KADUVOLFLAGS_SCRATCH)), 0);
  KADUREPOSITORYEx oUpdate{};
  oUpdate.key = Key("CUST", "LTO", "LIB");
  core()->oRepository.validate(&core()->oRepository, nullptr, "CUST", "LTO\0", "LIB\0", &oUpdate.rec);
  EXPECT_EQ(oUpdate.rec.slottotal, 11u);
  oUpdate.rec.range[3] = {4, 5, 9};
  // One scratch volume against a scratch target of 3 sets the scratch-short flag in the record
  // read back.
  oUpdate.rec.scratchtarget = 3;
  ASSERT_EQ(admin_->Code(KADU10_SRVREQ_UPDATEREPOSITORY, BytesOf(oUpdate)), 0);
  const auto r = admin_->Call(KADU10_SRVREQ_GETREPOSITORY, BytesOf(Key("CUST", "LTO", "LIB")));
  ASSERT_EQ(r.oHead.rc, 0);
  const auto a = Items<KADUREPOSITORY>(r);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].slottotal, 16u);
  EXPECT_EQ(a[0].volumes, 1u);
  EXPECT_EQ(a[0].scratch, 1u);
  EXPECT_NE(a[0].flags2 & KADUREPOSITORY_FLAGS2_SCRATCHSHORT, 0);
  EXPECT_EQ(memcmp(a[0].repositoryID, "LIB", 4), 0);
}

TEST_F(RepositoryRoad, ReservedEntriesInEveryMode) {
  KADUMEDIA oMedia{};
  // With the reserved flag on the media, HOME, INIT and NEXT appear among the stored AAA, IZZ and
  // ZZZ, in ID order.
  oMedia.flags2 = KADUMEDIA_FLAG2_RESERVED;
  PutMedia("CUST", "RES", oMedia);
  for (const char* psID : {"AAA", "IZZ", "ZZZ"})
    ASSERT_EQ(admin_->Code(KADU10_SRVREQ_ADDREPOSITORY, BytesOf(Repository("CUST", "RES", psID))), 0);
  Bytes aArg = BytesOf(Key("CUST", "RES", ""));
  aArg.resize(8);  // Customer-ID and Media-ID
  const char* aOrder[] = {"AAA", "HOME", "INIT", "IZZ", "NEXT", "ZZZ"};
  // Cuts the payload into records of nSize bytes and takes each record's first four bytes as an
  // ID, dropping the padding.
  auto ids = [](const Bytes& a, size_t nSize) {
    std::vector<std::string> v;
    for (size_t i = 0; i + nSize <= a.size(); i += nSize) v.emplace_back(reinterpret_cast<const char*>(&a[i]), strnlen(reinterpret_cast<const char*>(&a[i]), 4));
    return v;
  };
  const std::vector<std::string> aExpected(std::begin(aOrder), std::end(aOrder));
  ASSERT_EQ(admin_->Call(KADU10_SRVREQ_LISTREPOSITORY, aArg).oHead.rc, 0);
  EXPECT_EQ(ids(admin_->Call(KADU10_SRVREQ_LISTREPOSITORY, aArg).aPayload, 4), aExpected);
  const auto aShort = Items<KADUREPOSITORYSHORTITEM>(admin_->Call(KADU10_SRVREQ_LISTREPOSITORY, aArg, kFlagShort));
  ASSERT_EQ(aShort.size(), 6u);
  // The reserved HOME short item must match this exactly: ID, description and reserved flag, with
  // every other byte zero.
  KADUREPOSITORYSHORTITEM oHome{};
  memcpy(oHome.repositoryID, "HOME", 4);
  memcpy(oHome.description, "Home Repository", 15);
  oHome.flags[2] = KADUREPOSITORY_FLAGS3_RESERVED;
  EXPECT_EQ(BytesOf(aShort[1]), BytesOf(oHome));
  const auto aFull = Items<KADUREPOSITORYFULLITEM>(admin_->Call(KADU10_SRVREQ_LISTREPOSITORY, aArg, kFlagFull));
  ASSERT_EQ(aFull.size(), 6u);
  KADUREPOSITORYFULLITEM oNext{};
  memcpy(oNext.repositoryID, "NEXT", 4);
  memcpy(oNext.rec.description, "Next Repository", 15);
  oNext.rec.flags3 = KADUREPOSITORY_FLAGS3_RESERVED;
  EXPECT_EQ(BytesOf(aFull[4]), BytesOf(oNext));
  EXPECT_EQ(memcmp(aFull[0].rec.repositoryID, "AAA", 4), 0);  // computed copy in full items
  // Without the media flag: only the stored ones.
  Bytes aPlain = BytesOf(Key("CUST", "LTO", ""));
  aPlain.resize(8);
  EXPECT_EQ(admin_->Call(KADU10_SRVREQ_LISTREPOSITORY, aPlain).oHead.itemcount, 0u);
}

TEST_F(RepositoryRoad, LibraryLeavesOutHiddenAndUnreadable) {
  PutCustomer("HIDE", KADUCUSTOMER_FLAG_HIDDEN);
  PutMedia("HIDE", "LTO");
  KADUMEDIA oHidden{};
  oHidden.flags3 = KADUMEDIA_FLAG3_HIDDEN;
  PutMedia("CUST", "HID", oHidden);
  KADUREPOSITORYEx oHiddenRepository = Repository("CUST", "LTO", "HREP");
  oHiddenRepository.rec.flags3 = KADUREPOSITORY_FLAGS3_HIDDEN;
  for (const KADUREPOSITORYEx& o : {Repository("CUST", "LTO", "LIB"), Repository("OTHR", "LTO", "LIB"),
                                    Repository("HIDE", "LTO", "LIB"), Repository("CUST", "HID", "LIB"),
                                    oHiddenRepository})
    ASSERT_EQ(admin_->Code(KADU10_SRVREQ_ADDREPOSITORY, BytesOf(o)), 0);
  // A library item's key is its customer ID followed by its repository ID, 8 bytes in all.
  auto keys = [&](userroad::Client* p) {
    std::vector<std::string> v;
    for (const KADULIBRARYITEM& o : Items<KADULIBRARYITEM>(p->Call(KADU10_SRVREQ_LISTLIBRARY)))
      v.emplace_back(std::string(o.customerID, 4) + std::string(o.repositoryID, 4));
    return v;
  };
  using V = std::vector<std::string>;
  // The hidden customer, the hidden media and the hidden repository are all left out. PEEK also
  // loses OTHR, which its access entry does not cover.
  EXPECT_EQ(keys(admin_.get()), (V{std::string("CUSTLIB\0", 8), std::string("OTHRLIB\0", 8)}));
  EXPECT_EQ(keys(peek_.get()), (V{std::string("CUSTLIB\0", 8)}));
}

TEST_F(RepositoryRoad, BadSlotsInKeyByteOrder) {
  KADUREPOSITORYBADSLOTKEY o{Key("CUST", "LTO", "LIB"), 0};
  for (int32_t n : {256, 1, 2}) {
    o.slot = n;
    // Putting slot 2 a second time answers a write failure rather than storing a duplicate.
    ASSERT_EQ(admin_->Call(KADU10_SRVREQ_PUTREPOSITORYBADSLOT, BytesOf(o)).oHead.rc, 0) << n;
  }
  o.slot = 2;
  EXPECT_EQ(admin_->Code(KADU10_SRVREQ_PUTREPOSITORYBADSLOT, BytesOf(o)), KADU10_SRVREP_DB_WRITE_FAILED);
  EXPECT_EQ(Items<int32_t>(admin_->Call(KADU10_SRVREQ_LISTREPOSITORYBADSLOT, BytesOf(o.repository))),
            (std::vector<int32_t>{256, 1, 2}));  // little-endian bytes: 00 01 .. before 01 00 ..
  KADU10REPOSITORY_CONTROL* p = &core()->oRepository;
  EXPECT_EQ(p->isslotblocked(p, nullptr, "CUST", "LTO\0", "LIB\0", 256), 0);  // 0: blocked
  EXPECT_EQ(p->isslotblocked(p, nullptr, "CUST", "LTO\0", "LIB\0", 3), 1);
  // Clearing: the request word says so; an absent slot answers 44.
  tcptest::Raw oRaw(nPort_);
  // A raw connection logs on by itself because the option word can only be set through
  // WithOptArgs.
  ASSERT_TRUE(oRaw.Send(tcptest::Request(userroad::kTestLogOn, 3, 0, userroad::IDBytes("ADMIN"))));
  ASSERT_EQ(tcptest::ReadReply(oRaw).oHead.rc, 0);
  // Option word 1 turns the put into a clear. The first clear of slot 1 succeeds; the second finds
  // nothing and answers a read failure.
  auto clear = [&](int32_t n) {
    o.slot = n;
    EXPECT_TRUE(oRaw.Send(WithOptArgs(KADU10_SRVREQ_PUTREPOSITORYBADSLOT, BytesOf(o), 1)));
    return tcptest::ReadReply(oRaw).oHead.rc;
  };
  EXPECT_EQ(clear(1), 0);
  EXPECT_EQ(clear(1), KADU10_SRVREP_DB_READ_FAILED);
  EXPECT_EQ(Items<int32_t>(admin_->Call(KADU10_SRVREQ_LISTREPOSITORYBADSLOT, BytesOf(o.repository))),
            (std::vector<int32_t>{256, 2}));
}

TEST_F(RepositoryRoad, OffsiteBitRewritesOnlyConfirmedVolumes) {
  ASSERT_EQ(admin_->Code(KADU10_SRVREQ_ADDREPOSITORY, BytesOf(Repository("CUST", "LTO", "VLT"))), 0);
  const TestVolume oHere = TestVolume("CUST", "LTO", "HERE").Rest("VLT", 1);
  // MOVING has VLT in locations 0 and 1 but LIB in location 2, so it is not confirmed in VLT; ELSE
  // rests in LIB.
  const TestVolume oMoving = TestVolume("CUST", "LTO", "MOVING").At(0, "VLT", 2).At(1, "VLT", 2).At(2, "LIB", 2);
  const TestVolume oElse = TestVolume("CUST", "LTO", "ELSE").Rest("LIB", 1);
  // Left offsite by a clearing that stopped short.
  const TestVolume oLeft = TestVolume("CUST", "LTO", "LEFT").Rest("VLT", 3).Flags(KADUVOLFLAGS_ISOFFSITE);
  for (const TestVolume& v : {oHere, oMoving, oElse, oLeft}) ASSERT_EQ(PutVolume(v), 0);
  auto offsite = [&](const TestVolume& v) { return (GetVolume(v).flags.nWord & KADUVOLFLAGS_ISOFFSITE) != 0; };
  KADUREPOSITORYEx o{};
  o.key = Key("CUST", "LTO", "VLT");
  // The record is read back before each update so the argument matches what is stored, stamp
  // included.
  core()->oRepository.validate(&core()->oRepository, nullptr, "CUST", "LTO\0", "VLT\0", &o.rec);
  memcpy(o.rec.description, "changed", 7);
  // An update that leaves the bit alone leaves the volumes alone.
  ASSERT_EQ(admin_->Code(KADU10_SRVREQ_UPDATEREPOSITORY, BytesOf(o)), 0);
  // After the first update LEFT still carries the bit.
  EXPECT_FALSE(offsite(oHere));
  EXPECT_TRUE(offsite(oLeft));
  // The same update again finishes the job, then finds nothing left.
  core()->oRepository.validate(&core()->oRepository, nullptr, "CUST", "LTO\0", "VLT\0", &o.rec);
  EXPECT_EQ(admin_->Code(KADU10_SRVREQ_UPDATEREPOSITORY, BytesOf(o)), 0);
  EXPECT_FALSE(offsite(oLeft));
  // The third identical update changes neither the record nor any volume, and answers NO_CHANGE.
  EXPECT_EQ(admin_->Code(KADU10_SRVREQ_UPDATEREPOSITORY, BytesOf(o)), KADU10_SRVREP_NO_CHANGE);
  core()->oRepository.validate(&core()->oRepository, nullptr, "CUST", "LTO\0", "VLT\0", &o.rec);
  // Setting the bit marks only the volumes confirmed in VLT: HERE gets it, while MOVING and ELSE
  // do not.
  o.rec.flags1 |= KADUREPOSITORY_FLAGS1_OFFSITE;
  ASSERT_EQ(admin_->Code(KADU10_SRVREQ_UPDATEREPOSITORY, BytesOf(o)), 0);
  EXPECT_TRUE(offsite(oHere));
  EXPECT_FALSE(offsite(oMoving));  // not confirmed there
  EXPECT_FALSE(offsite(oElse));
  core()->oRepository.validate(&core()->oRepository, nullptr, "CUST", "LTO\0", "VLT\0", &o.rec);
  // Clearing the bit clears it from HERE again.
  o.rec.flags1 &= static_cast<uint8_t>(~KADUREPOSITORY_FLAGS1_OFFSITE);
  ASSERT_EQ(admin_->Code(KADU10_SRVREQ_UPDATEREPOSITORY, BytesOf(o)), 0);
  EXPECT_FALSE(offsite(oHere));
}

}  // namespace
