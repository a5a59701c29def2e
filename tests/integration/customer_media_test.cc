// Customers and media types through the real server: the replies of every
// request, the computed fields over volumes seeded before the start, the
// full list's roll-up (a parent loop included), and what sessions with
// narrow access entries may list.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "QEL/QELByteOrder.h"
#include "integration/logon_support.h"
#include "integration/server_process.h"
#include "integration/volume_seeder.h"
#include "kadu10/KADU10Codes.h"
#include "kadu10/KADUCustomer.h"
#include "kadu10/KADUMedia.h"
#include "kadu10/KADUOptions.h"
#include "kadu10/KADUUser.h"
#include "inventory/customer/KADU10Customer.h"

namespace {

using itest::ReplyPtr;

// Logon IDs and the shared password of the two narrow-access users that SetUp seeds; LogOn uses
// them in the tests that check what such sessions may do.
constexpr char kClerk[] = "clerk";
constexpr char kBoss[] = "boss";
constexpr char kPassword[] = "secretpw";

// IDs and parent are copied without a terminator, at most 4 bytes, into a zeroed item, so "ROOT"
// fills the field and "" leaves it all zero.
KADUCUSTOMERITEM Customer(const char* psID, const char* psParent = "", uint8_t nFlags = 0) {
  KADUCUSTOMERITEM o{};
  memcpy(o.customerID, psID, strnlen(psID, 4));
  memcpy(o.record.parent, psParent, strnlen(psParent, 4));
  snprintf(o.record.description, sizeof(o.record.description), "customer %.4s", psID);
  o.record.flags = nFlags;
  // Marker values stored little-endian; the short customer list reads them back as 0x01020304 at
  // byte 24 and 9 at byte 28 of the HIDN item.
  o.record.shortvalue = htole32(0x01020304);
  o.record.shortbyte = 9;
  o.record.client5[0] = 0x5A;
  return o;
}

// Builds a media item like Customer: 4-byte IDs without terminator, a description naming the type,
// and the two flag bytes the tests pass for default and other bits.
KADUMEDIAITEM Media(const char* psCustomer, const char* psMedia, uint8_t nFlags1 = 0, uint8_t nFlags3 = 0) {
  KADUMEDIAITEM o{};
  memcpy(o.key.customerID, psCustomer, strnlen(psCustomer, 4));
  memcpy(o.key.mediaID, psMedia, strnlen(psMedia, 4));
  snprintf(o.record.description, sizeof(o.record.description), "media %.4s", psMedia);
  o.record.flags1 = nFlags1;
  o.record.flags3 = nFlags3;
  // Marker byte that the short media list shows again at byte 27 of the LTO item.
  o.record.client2[0] = 0x77;
  return o;
}

// Volume key of customer, media type and serial; serials longer than 10 characters are cut to 10.
KADUVOLSKey VolKey(const char* psCustomer, const char* psMedia, const std::string& sSerial) {
  KADUVOLSKey k{};
  memcpy(k.customerID, psCustomer, strnlen(psCustomer, 4));
  memcpy(k.mediaID, psMedia, strnlen(psMedia, 4));
  memcpy(k.volumeID, sSerial.data(), std::min<size_t>(sSerial.size(), 10));
  return k;
}

// A volume at rest in LIB, or moving from LIB to VLT.
KADUVOLS Volume(bool bMoving, uint32_t nFlags = 0) {
  // Location 0 differs from 1 and 2 only for a moving volume; the computed fields count such
  // volumes as moving, e.g. CHLD's one and GRND's one make ROOT's descendantmoving 2.
  KADUVOLS r{};
  memcpy(r.location[0].co.repositoryID, bMoving ? "VLT" : "LIB", 3);
  memcpy(r.location[1].co.repositoryID, "LIB", 3);
  memcpy(r.location[2].co.repositoryID, "LIB", 3);
  // Flags are stored little-endian, as every number the tests write into records.
  r.flags.nWord = htole32(nFlags);
  return r;
}

// Each test gets a fresh home with users and volumes already seeded, starts the server on a free
// port with Start, and logs on with Admin or LogOn; customers and media types are added through
// requests afterwards.
class CustomerMediaServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Day figures below are worked out in UTC; TearDown unsets TZ again.
    setenv("TZ", "UTC", 1);
    tzset();
    {
      // The seeder is closed at the end of this block, before the volume seeder opens the same
      // home.
      itest::Seeder o(oHome_.Home());
      ASSERT_TRUE(o.Open());
      KADUUSER oClerk = itest::User();
      // Entries are tried in order: the clerk's first entry gives SECR no rights, so SECR is
      // refused even though "*" with read follows.
      oClerk.accesscount = 2;
      oClerk.access[0] = KADUACCESSENTRY{{'S', 'E', 'C', 'R'}, 0};
      oClerk.access[1] = KADUACCESSENTRY{{'*', 0, 0, 0}, KADU_ACCESS_READ};
      ASSERT_NO_FATAL_FAILURE(o.AddUser(kClerk, oClerk, kPassword));
      ASSERT_NO_FATAL_FAILURE(o.AddGroup("ALL", {KADUACCESSENTRY{{'*', 0, 0, 0}, 15}}));
      // The boss is in group ALL ("*" with 15), but its own "A*" read entry comes first, which the
      // last access test relies on.
      KADUUSER oBoss = itest::User("", 1);
      memcpy(oBoss.groupID, "ALL", 3);
      oBoss.accesscount = 1;
      oBoss.access[0] = KADUACCESSENTRY{{'A', '*', 0, 0}, KADU_ACCESS_READ};
      ASSERT_NO_FATAL_FAILURE(o.AddUser(kBoss, oBoss, kPassword));
    }
    // Volumes go straight into the database before any customer exists; the server's computed
    // fields count them once the customers are added.
    itest::VolumeSeeder v(oHome_.Home());
    ASSERT_TRUE(v.Open());
    // Serials run S1, S2, ... so every Put has its own key.
    int n = 0;
    auto Put = [&](const char* psCustomer, const char* psMedia, bool bMoving, uint32_t nFlags = 0) {
      ASSERT_EQ(v.Put(VolKey(psCustomer, psMedia, "S" + std::to_string(++n)), Volume(bMoving, nFlags)), 0);
    };
    // Seeded totals: ROOT 2 (this failed audit one and OFFSITE), CHLD 3 (one moving, one needing
    // intervention, one do-not-slot on DLT), GRND 1 moving, ORPH 1, HIDN 4.
    Put("ROOT", "LTO", false, KADUVOLFLAGS_FAILEDAUDIT);
    {
      // Offsite three days ago, synchronised five days ago.
      KADUVOLS r = Volume(false, KADUVOLFLAGS_ISOFFSITE);
      // Noon of those UTC days: the figures count calendar days.
      const uint32_t tNoon = static_cast<uint32_t>(time(nullptr)) / 86400 * 86400 + 43200;
      // Now divided and multiplied by 86400 is midnight UTC of today; plus 43200 is noon, so minus
      // 3 or 5 whole days lands at noon of the day 3 or 5 days back, giving daysoffsite 3 and
      // dayssync 5 at any hour of the run.
      r.dates.lastextmove = htole32(tNoon - 3 * 86400);
      r.lastsync = htole32(tNoon - 5 * 86400);
      ASSERT_EQ(v.Put(VolKey("ROOT", "LTO", "OFFSITE"), r), 0);
    }
    // CHLD's three volumes span two media types, so it counts 2 media types and carries the
    // intervention and do-not-slot marks.
    Put("CHLD", "LTO", true);
    Put("CHLD", "LTO", false, KADUVOLFLAGS_INTERVENTION);
    Put("CHLD", "DLT", false, KADUVOLFLAGS_DONOTSLOT);
    Put("GRND", "LTO", true);
    Put("ORPH", "LTO", false);
    // HIDN's four volumes count in ROOT's roll-up only in a list that includes hidden customers: 8
    // with them, 4 without.
    for (int i = 0; i < 4; ++i) Put("HIDN", "LTO", false);
  }
  // Tests that already ended and reset p_ skip the Terminate check.
  void TearDown() override {
    if (p_) {
      EXPECT_TRUE(p_->Terminate());
    }
    unsetenv("TZ");
    tzset();
  }
  // StartOnFreePort writes the port it chose into nPort_; the server's standard error is shown
  // when it is not listening.
  void Start() {
    bool bListening = false;
    p_ = itest::StartOnFreePort(oHome_, &nPort_, &bListening);
    ASSERT_TRUE(bListening) << p_->Err();
  }
  // Failures are only expected, not asserted, so the caller always gets the client back and its
  // later requests report their own errors.
  std::unique_ptr<itest::Client> LogOn(const char* psUserID, const char* psPassword) {
    auto p = std::make_unique<itest::Client>(nPort_);
    EXPECT_TRUE(p->Connected());
    EXPECT_EQ(p->Logon(itest::LogonRequest(psUserID, psPassword)), 0) << psUserID << "\n" << p_->Err();
    return p;
  }
  std::unique_ptr<itest::Client> Admin() { return LogOn(KADUUSER_BRINDLECOT, itest::kAdminPassword); }

  // A missing reply maps to 255, which no expected code in these tests uses, so it always fails
  // the comparison.
  static uint8_t RC(const ReplyPtr& p) { return p ? p->rc : 255; }
  // The tree: ROOT <- CHLD <- GRND, ORPH under an unknown parent, HIDN
  // hidden under ROOT.
  void AddTree(itest::Client& c) {
    // ORPH's parent NONE is never added, yet its add must answer 0: an unknown parent is stored as
    // it is.
    for (const KADUCUSTOMERITEM& o : {Customer("ROOT"), Customer("CHLD", "ROOT"), Customer("GRND", "CHLD"),
                                 Customer("ORPH", "NONE"), Customer("HIDN", "ROOT", KADUCUSTOMER_FLAG_HIDDEN)})
      ASSERT_EQ(RC(c.Send(KADU10_SRVREQ_ADDCUSTOMER, &o, sizeof(o))), 0) << std::string(o.customerID, 4);
  }
  // Copies the reply only when it is exactly one KADUCUSTOMER long; otherwise the caller gets a
  // zeroed record and a failed expectation.
  KADUCUSTOMER Get(itest::Client& c, const char* psID) {
    KADUCUSTOMER r{};
    ReplyPtr p = c.Send(KADU10_SRVREQ_GETCUSTOMER, psID, 4);
    EXPECT_TRUE(p && p->rc == 0 && p->var.length == sizeof(r)) << psID;
    if (p && p->var.length == sizeof(r)) memcpy(&r, p->var.address, sizeof(r));
    return r;
  }

  itest::TempHome oHome_;
  std::unique_ptr<itest::ServerProcess> p_;
  uint16_t nPort_ = 0;
};

// One admin session runs every case in order, so each code depends on the ones before it: LIM1
// exists only because "lim1" was added, and ROOT LTO is default only because "root"/"lto" was.
TEST_F(CustomerMediaServer, EachRequestAnswersItsCodes) {
  ASSERT_NO_FATAL_FAILURE(Start());
  auto c = Admin();
  ASSERT_NO_FATAL_FAILURE(AddTree(*c));
  // A customer filter that only the upper-cased ID matches.
  ReplyPtr pOptions = c->Send(KADU10_SRVREQ_GETOPTIONS, nullptr, 0);
  ASSERT_TRUE(pOptions && pOptions->rc == 0);
  KADUOPTIONS oOptions;
  memcpy(&oOptions, pOptions->var.address, sizeof(oOptions));
  snprintf(oOptions.customerfilter, sizeof(oOptions.customerfilter), "[A-Z]*");
  ASSERT_EQ(RC(c->Send(KADU10_SRVREQ_PUTOPTIONS, &oOptions, sizeof(oOptions))), 0);

  // Lower-case ID with a limit of one media type and media filter "L*": "LIM1" then passes
  // "[A-Z]*", and its second type is refused with 91.
  KADUCUSTOMERITEM oLimited = Customer("lim1");
  oLimited.record.mediatypelimit = htole16(1);
  snprintf(oLimited.record.mediafilter, sizeof(oLimited.record.mediafilter), "L*");
  const KADUCUSTOMERITEM oStored = Customer("ROOT");
  // Lower-case IDs with the default bit; added as ROOT/LTO, which the later "second default" case
  // refuses with 9.
  const KADUMEDIAITEM oLTO = Media("root", "lto", KADUMEDIA_FLAG1_DEFAULT);
  struct Case {
    const char* psName;
    uint8_t nFunction;
    std::vector<uint8_t> aArg;
    uint8_t nRC;
  };
  // Raw bytes of any record, sent as the request's argument exactly as laid out in memory.
  auto Bytes = [](const auto& o) {
    const auto* b = reinterpret_cast<const uint8_t*>(&o);
    return std::vector<uint8_t>(b, b + sizeof(o));
  };
  // "delete media with volumes" answers 90 because ROOT LTO has the volumes seeded in SetUp; "get
  // unknown" and "delete customer unknown" use NONE, never added.
  const std::vector<Case> aCases = {
      {"add upper-cases and passes the filter", KADU10_SRVREQ_ADDCUSTOMER, Bytes(oLimited), 0},
      {"add again", KADU10_SRVREQ_ADDCUSTOMER, Bytes(Customer("LIM1")), 8},
      {"add with '-'", KADU10_SRVREQ_ADDCUSTOMER, Bytes(Customer("AB-D")), 37},
      {"add refused by the filter", KADU10_SRVREQ_ADDCUSTOMER, Bytes(Customer("1ABC")), 96},
      {"add as its own parent", KADU10_SRVREQ_ADDCUSTOMER, Bytes(Customer("SELF", "SELF")), 105},
      {"update closing a loop", KADU10_SRVREQ_UPDATECUSTOMER, Bytes(Customer("ROOT", "GRND")), 105},
      {"update unknown", KADU10_SRVREQ_UPDATECUSTOMER, Bytes(Customer("NONE")), 2},
      {"get unknown", KADU10_SRVREQ_GETCUSTOMER, {'N', 'O', 'N', 'E'}, 2},
      {"short argument", KADU10_SRVREQ_GETCUSTOMER, {'R', 'O', 'O'}, 14},
      {"add media upper-cased", KADU10_SRVREQ_ADDMEDIA, Bytes(oLTO), 0},
      {"add media again", KADU10_SRVREQ_ADDMEDIA, Bytes(Media("ROOT", "LTO")), 9},
      {"second default", KADU10_SRVREQ_ADDMEDIA, Bytes(Media("ROOT", "DLT", KADUMEDIA_FLAG1_DEFAULT)), 9},
      {"media of unknown customer", KADU10_SRVREQ_ADDMEDIA, Bytes(Media("NONE", "LTO")), 2},
      {"media limit", KADU10_SRVREQ_ADDMEDIA, Bytes(Media("LIM1", "LTO")), 0},
      {"media limit reached", KADU10_SRVREQ_ADDMEDIA, Bytes(Media("LIM1", "LT2")), 91},
      {"get media unknown", KADU10_SRVREQ_GETMEDIA, Bytes(Media("ROOT", "XXX").key), 3},
      {"delete customer with media", KADU10_SRVREQ_DELETECUSTOMER, {'R', 'O', 'O', 'T'}, 90},
      {"delete media with volumes", KADU10_SRVREQ_DELETEMEDIA, Bytes(Media("ROOT", "LTO").key), 90},
      {"delete media unknown", KADU10_SRVREQ_DELETEMEDIA, Bytes(Media("ROOT", "XXX").key), 3},
      {"delete customer unknown", KADU10_SRVREQ_DELETECUSTOMER, {'N', 'O', 'N', 'E'}, 2},
  };
  for (const Case& o : aCases) {
    ReplyPtr p = c->Send(o.nFunction, o.aArg.data(), o.aArg.size());
    EXPECT_EQ(RC(p), o.nRC) << o.psName;
    // Only the short-argument case checks misc, which must read 4 for its 3-byte argument.
    if (o.nRC == 14 && p) {
      EXPECT_EQ(p->misc, 4u) << o.psName;
    }
  }
  // Media filter: a second customer without a limit.
  KADUCUSTOMERITEM oFiltered = Customer("FILT");
  snprintf(oFiltered.record.mediafilter, sizeof(oFiltered.record.mediafilter), "L*");
  // FILT has no media type limit, so only its "L*" media filter can refuse the DLT type below,
  // with 95.
  ASSERT_EQ(RC(c->Send(KADU10_SRVREQ_ADDCUSTOMER, &oFiltered, sizeof(oFiltered))), 0);
  const KADUMEDIAITEM oRefused = Media("filt", "dlt");
  EXPECT_EQ(RC(c->Send(KADU10_SRVREQ_ADDMEDIA, &oRefused, sizeof(oRefused))), 95);

  // Stamps are the server's; an unchanged update answers 17, an old one 16.
  KADUCUSTOMER oRoot = Get(*c, "ROOT");
  EXPECT_NE(oRoot.update.time.tv_sec, 0u);
  // The record is replaced by the one AddTree sent, keeping only the server's stamp, so nothing
  // but the stamp differs from what is stored and the update answers 17.
  KADUCUSTOMERITEM oUpdate{{'R', 'O', 'O', 'T'}, oRoot};
  oUpdate.record = oStored.record;
  oUpdate.record.update = oRoot.update;
  EXPECT_EQ(RC(c->Send(KADU10_SRVREQ_UPDATECUSTOMER, &oUpdate, sizeof(oUpdate))), 17);
  oUpdate.record.description[0] = 'Y';
  // A real change answers 0 and moves the stored stamp on, so the copy's stamp is stale from here.
  EXPECT_EQ(RC(c->Send(KADU10_SRVREQ_UPDATECUSTOMER, &oUpdate, sizeof(oUpdate))), 0);
  oUpdate.record.description[0] = 'Z';
  // A stamp of 1 second is older than the stored one and answers 16.
  oUpdate.record.update.time.tv_sec = htole32(1);
  EXPECT_EQ(RC(c->Send(KADU10_SRVREQ_UPDATECUSTOMER, &oUpdate, sizeof(oUpdate))), 16);

  // The type already default keeps its bit on update; a second one may not.
  const KADUMEDIAKEY oLTOKey = Media("ROOT", "LTO").key;
  // The key is sent as its 8 bytes, customer ID then media ID.
  ReplyPtr pMedia = c->Send(KADU10_SRVREQ_GETMEDIA, &oLTOKey, 8);
  ASSERT_TRUE(pMedia && pMedia->rc == 0 && pMedia->var.length == sizeof(KADUMEDIA));
  KADUMEDIAITEM oDefault = Media("ROOT", "LTO");
  memcpy(&oDefault.record, pMedia->var.address, sizeof(KADUMEDIA));
  oDefault.record.description[0] = 'Q';
  EXPECT_EQ(RC(c->Send(KADU10_SRVREQ_UPDATEMEDIA, &oDefault, sizeof(oDefault))), 0);
  const KADUMEDIAITEM oDLT = Media("ROOT", "DLT");
  // DLT is added without the default bit, so only the update below tries to make it a second
  // default.
  ASSERT_EQ(RC(c->Send(KADU10_SRVREQ_ADDMEDIA, &oDLT, sizeof(oDLT))), 0);
  ReplyPtr pDLT = c->Send(KADU10_SRVREQ_GETMEDIA, &oDLT.key, 8);
  ASSERT_TRUE(pDLT && pDLT->rc == 0);
  KADUMEDIAITEM oSecond = oDLT;
  memcpy(&oSecond.record, pDLT->var.address, sizeof(KADUMEDIA));
  oSecond.record.flags1 |= KADUMEDIA_FLAG1_DEFAULT;
  // ROOT LTO keeps its default bit, so this answers 9, as the add did.
  EXPECT_EQ(RC(c->Send(KADU10_SRVREQ_UPDATEMEDIA, &oSecond, sizeof(oSecond))), 9);
  // A type without volumes goes; the customer then keeps one.
  EXPECT_EQ(RC(c->Send(KADU10_SRVREQ_DELETEMEDIA, &oDLT.key, 8)), 0);
  EXPECT_EQ(RC(c->Send(KADU10_SRVREQ_GETMEDIA, &oDLT.key, 8)), 3);

  // A session without administrator rights stores nothing.
  auto k = LogOn(kClerk, kPassword);
  const KADUCUSTOMERITEM oNew = Customer("NEWC");
  // 40 for the clerk, whose access entries give read at most; the get with the admin session
  // confirms nothing was stored.
  EXPECT_EQ(RC(k->Send(KADU10_SRVREQ_ADDCUSTOMER, &oNew, sizeof(oNew))), 40);
  EXPECT_EQ(RC(c->Send(KADU10_SRVREQ_GETCUSTOMER, "NEWC", 4)), 2);
}

// ROOT LTO, CHLD LTO and CHLD DLT are added here; the counts checked come from the volumes SetUp
// seeded before the start.
TEST_F(CustomerMediaServer, ReadsComputeTheirFieldsAndTheFullListRollsUp) {
  ASSERT_NO_FATAL_FAILURE(Start());
  auto c = Admin();
  ASSERT_NO_FATAL_FAILURE(AddTree(*c));
  for (const KADUMEDIAITEM& o : {Media("CHLD", "LTO"), Media("CHLD", "DLT"), Media("ROOT", "LTO")})
    ASSERT_EQ(RC(c->Send(KADU10_SRVREQ_ADDMEDIA, &o, sizeof(o))), 0);

  // CHLD: 2 media types, 3 volumes, 1 moving, intervention from one volume and do-not-slot in its
  // state; its descendant figures are 0 in a single read.
  const KADUCUSTOMER oChild = Get(*c, "CHLD");
  EXPECT_EQ(letoh16(oChild.mediatypes), 2);
  EXPECT_EQ(letoh32(oChild.volumes), 3u);
  EXPECT_EQ(letoh32(oChild.moving), 1u);
  EXPECT_EQ(oChild.flags & KADUCUSTOMER_FLAG_INTERVENTION, KADUCUSTOMER_FLAG_INTERVENTION);
  EXPECT_EQ(oChild.state, KADUCUSTOMER_STATE_COMPUTED | KADUCUSTOMER_STATE_DONOTSLOT);
  EXPECT_EQ(letoh32(oChild.descendantvolumes), 0u);
  EXPECT_EQ(letoh32(oChild.descendantmoving), 0u);
  // 65535 stands for no volume to count days from: CHLD has none offsite and none synchronised.
  EXPECT_EQ(letoh16(oChild.daysoffsite), 65535);
  EXPECT_EQ(letoh16(oChild.dayssync), 65535);
  // The DR strategy figures of a server without strategies.
  EXPECT_EQ(letoh16(oChild.drstrategies), 0);
  EXPECT_EQ(letoh16(oChild.drstrategieswitherrors), 0);
  EXPECT_EQ(letoh16(oChild.dritemerrors), 0);
  EXPECT_EQ(letoh16(oChild.daysdr), 65535);
  const KADUCUSTOMER oRoot = Get(*c, "ROOT");
  // ROOT's figures come from the FAILEDAUDIT volume and the OFFSITE volume with its stamps 3 and 5
  // days back.
  EXPECT_EQ(letoh16(oRoot.failedaudit), 1);
  EXPECT_EQ(letoh16(oRoot.repositories), 1);
  EXPECT_EQ(oRoot.state, KADUCUSTOMER_STATE_COMPUTED);
  EXPECT_EQ(oRoot.flags & KADUCUSTOMER_FLAG_INTERVENTION, 0);
  EXPECT_EQ(letoh16(oRoot.daysoffsite), 3);
  EXPECT_EQ(letoh16(oRoot.dayssync), 5);
  const KADUMEDIAKEY oRootKey = Media("ROOT", "LTO").key;
  ReplyPtr pRootMedia = c->Send(KADU10_SRVREQ_GETMEDIA, &oRootKey, sizeof(oRootKey));
  ASSERT_TRUE(pRootMedia && pRootMedia->rc == 0 && pRootMedia->var.length == sizeof(KADUMEDIA));
  KADUMEDIA oRootMedia;
  memcpy(&oRootMedia, pRootMedia->var.address, sizeof(oRootMedia));
  EXPECT_EQ(letoh16(oRootMedia.daysoffsite), 3);
  EXPECT_EQ(letoh16(oRootMedia.dayssync), 5);
  EXPECT_EQ(letoh16(oRootMedia.failedaudit), 1);
  EXPECT_EQ(oRootMedia.flags2, KADUMEDIA_FLAG2_COMPUTED);

  const KADUMEDIAKEY oKey = Media("CHLD", "LTO").key;
  ReplyPtr pMedia = c->Send(KADU10_SRVREQ_GETMEDIA, &oKey, sizeof(oKey));
  ASSERT_TRUE(pMedia && pMedia->rc == 0 && pMedia->var.length == sizeof(KADUMEDIA));
  KADUMEDIA oMedia;
  memcpy(&oMedia, pMedia->var.address, sizeof(oMedia));
  EXPECT_EQ(letoh32(oMedia.volumes), 2u);
  EXPECT_EQ(letoh32(oMedia.moving), 1u);
  // CHLD LTO holds the moving volume and the intervention volume; the do-not-slot volume is under
  // DLT, so its 2 volumes and flags leave that out.
  EXPECT_EQ(oMedia.flags2, KADUMEDIA_FLAG2_COMPUTED | KADUMEDIA_FLAG2_INTERVENTION);
  EXPECT_EQ(letoh32(oMedia.repositories), 0u);
  EXPECT_EQ(letoh32(oMedia.scratchdeficit), 0u);
  EXPECT_EQ(letoh16(oMedia.daysoffsite), 65535);

  // Full list: key order, roll-up over three levels, the orphan stops at its
  // unknown parent; the hidden customer counts for ROOT while listed.
  ReplyPtr pFull = c->Send(KADU10_SRVREQ_LISTCUSTOMER, nullptr, 0, 0, 0x4);
  ASSERT_TRUE(pFull && pFull->rc == 0);
  ASSERT_EQ(pFull->itemcount, 5u);
  ASSERT_EQ(pFull->var.length, 5u * 336);
  std::vector<KADUCUSTOMERITEM> aFull(5);
  memcpy(aFull.data(), pFull->var.address, 5 * 336);
  const char* aOrder[] = {"CHLD", "GRND", "HIDN", "ORPH", "ROOT"};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(std::string(aFull[i].customerID, 4), aOrder[i]);
  // ROOT's descendants: CHLD 3 + GRND 1 + HIDN 4 = 8 volumes, of which CHLD's and GRND's moving
  // ones make 2; CHLD's only descendant GRND gives 1.
  EXPECT_EQ(letoh32(aFull[4].record.descendantvolumes), 3u + 1 + 4);
  EXPECT_EQ(letoh32(aFull[4].record.descendantmoving), 2u);
  EXPECT_EQ(letoh32(aFull[0].record.descendantvolumes), 1u);
  EXPECT_EQ(letoh32(aFull[3].record.descendantvolumes), 0u);
  // The rest of a full item is what a single read shows.
  KADUCUSTOMER oFromList = aFull[0].record;
  // Every byte before descendantvolumes must equal the single read of CHLD, so the full list
  // computes the same fields.
  EXPECT_EQ(memcmp(&oFromList, &oChild, offsetof(KADUCUSTOMER, descendantvolumes)), 0);

  // 0x1 with 0x4 leaves HIDN out and counts it in itemexcluded; ROOT, now the fourth item, rolls
  // up only CHLD 3 + GRND 1.
  ReplyPtr pHidden = c->Send(KADU10_SRVREQ_LISTCUSTOMER, nullptr, 0, 0, 0x4 | 0x1);
  ASSERT_TRUE(pHidden && pHidden->rc == 0);
  EXPECT_EQ(pHidden->itemcount, 4u);
  EXPECT_EQ(pHidden->itemexcluded, 1u);
  std::vector<KADUCUSTOMERITEM> aShown(4);
  memcpy(aShown.data(), pHidden->var.address, 4 * 336);
  EXPECT_EQ(letoh32(aShown[3].record.descendantvolumes), 4u);

  // Short items carry the stored bytes 316-319 as they are.
  ReplyPtr pShort = c->Send(KADU10_SRVREQ_LISTCUSTOMER, nullptr, 0, 0, 0x2);
  // Short items are 40 bytes: ID at 0, 20 bytes of description at 4, shortvalue at 24, shortbyte
  // at 28, flags at 32 and parent at 36; HIDN is the third in key order.
  ASSERT_TRUE(pShort && pShort->rc == 0 && pShort->var.length == 5u * 40);
  const auto* b = static_cast<const uint8_t*>(pShort->var.address) + 2 * 40;  // HIDN
  const KADUCUSTOMERITEM oHidden = Customer("HIDN", "ROOT", KADUCUSTOMER_FLAG_HIDDEN);
  EXPECT_EQ(memcmp(b, "HIDN", 4), 0);
  EXPECT_EQ(memcmp(b + 4, oHidden.record.description, 20), 0);
  EXPECT_EQ(letoh32(*reinterpret_cast<const uint32_t*>(b + 24)), 0x01020304u);
  EXPECT_EQ(b[28], 9);
  EXPECT_EQ(memcmp(b + 32, &oHidden.record.flags, 4), 0);
  EXPECT_EQ(memcmp(b + 36, "ROOT", 4), 0);

  ReplyPtr pKeys = c->Send(KADU10_SRVREQ_LISTCUSTOMER, nullptr, 0);
  // Without flags only the 4-byte IDs come, in key order.
  ASSERT_TRUE(pKeys && pKeys->rc == 0 && pKeys->var.length == 20);
  EXPECT_EQ(std::string(static_cast<const char*>(pKeys->var.address), 20), "CHLDGRNDHIDNORPHROOT");

  // Media lists: key and short items of one customer.
  ReplyPtr pIDs = c->Send(KADU10_SRVREQ_LISTMEDIA, "CHLD", 4);
  // Media IDs come as 4 bytes each in key order, DLT before LTO, with the unused fourth byte zero.
  ASSERT_TRUE(pIDs && pIDs->rc == 0 && pIDs->var.length == 8);
  EXPECT_EQ(std::string(static_cast<const char*>(pIDs->var.address), 8), std::string("DLT\0LTO\0", 8));
  ReplyPtr pShortMedia = c->Send(KADU10_SRVREQ_LISTMEDIA, "CHLD", 4, 0, 0x2);
  // With 0x2 each media item is 28 bytes; the second is LTO.
  ASSERT_TRUE(pShortMedia && pShortMedia->rc == 0 && pShortMedia->var.length == 2u * 28);
  const auto* m = static_cast<const uint8_t*>(pShortMedia->var.address) + 28;
  EXPECT_EQ(memcmp(m, "LTO", 4), 0);
  EXPECT_EQ(m[24 + 3], 0x77);

  // No health totals yet: an empty reply.
  ReplyPtr pHealth = c->Send(KADU10_SRVREQ_LISTCUSTOMERHEALTHTOTALS, "ROOT", 4);
  ASSERT_TRUE(pHealth);
  EXPECT_EQ(pHealth->rc, 0);
  EXPECT_EQ(pHealth->itemcount, 0u);
}

// OPEN and SECR get media types through the admin session; the clerk, refused SECR by its first
// access entry, then lists.
TEST_F(CustomerMediaServer, AllCustomersMediaListShowsOnlyReadableCustomers) {
  ASSERT_NO_FATAL_FAILURE(Start());
  auto c = Admin();
  for (const KADUCUSTOMERITEM& o : {Customer("OPEN"), Customer("SECR")})
    ASSERT_EQ(RC(c->Send(KADU10_SRVREQ_ADDCUSTOMER, &o, sizeof(o))), 0);
  for (const KADUMEDIAITEM& o : {Media("OPEN", "LTO"), Media("SECR", "LTO"), Media("SECR", "DLT")})
    ASSERT_EQ(RC(c->Send(KADU10_SRVREQ_ADDMEDIA, &o, sizeof(o))), 0);
  auto k = LogOn(kClerk, kPassword);
  const char aAll[4] = {};
  ReplyPtr pAll = k->Send(KADU10_SRVREQ_LISTMEDIA, aAll, 4, 0, 0x4);
  ASSERT_TRUE(pAll && pAll->rc == 0);
  ASSERT_EQ(pAll->itemcount, 1u);
  // The media list drops SECR's two types without counting them in itemexcluded, unlike the
  // customer list below.
  EXPECT_EQ(pAll->itemexcluded, 0u);
  EXPECT_EQ(memcmp(pAll->var.address, "OPENLTO", 7), 0);
  ReplyPtr pSecret = k->Send(KADU10_SRVREQ_LISTMEDIA, "SECR", 4);
  ASSERT_TRUE(pSecret);
  // Asking for SECR's types directly answers 0 with no items, not an error code.
  EXPECT_EQ(pSecret->rc, 0);
  EXPECT_EQ(pSecret->itemcount, 0u);
  // SECR is refused to the clerk: left out of the customer list and counted.
  ReplyPtr pCustomers = k->Send(KADU10_SRVREQ_LISTCUSTOMER, nullptr, 0);
  ASSERT_TRUE(pCustomers && pCustomers->rc == 0);
  EXPECT_EQ(pCustomers->itemcount, 1u);
  EXPECT_EQ(pCustomers->itemexcluded, 1u);

  // An administrator whose own entry "A*"/read comes before the group's
  // "*"/15: updating ABCD is refused, BCDE passes the gate (and is unknown).
  auto b = LogOn(kBoss, kPassword);
  const KADUCUSTOMERITEM oABCD = Customer("ABCD");
  // ABCD meets "A*"/read first and is refused with 40 although the group's entry would allow it.
  EXPECT_EQ(RC(b->Send(KADU10_SRVREQ_UPDATECUSTOMER, &oABCD, sizeof(oABCD))), 40);
  const KADUCUSTOMERITEM oBCDE = Customer("BCDE");
  EXPECT_EQ(RC(b->Send(KADU10_SRVREQ_UPDATECUSTOMER, &oBCDE, sizeof(oBCDE))), 2);
}

// Each of the three customer list forms, keys, short and full, must answer 0 with no items on a
// server holding no customers.
TEST_F(CustomerMediaServer, ServerWithoutCustomersListsNothing) {
  ASSERT_NO_FATAL_FAILURE(Start());
  auto c = Admin();
  for (uint32_t nFlags : {0u, 0x2u, 0x4u}) {
    ReplyPtr p = c->Send(KADU10_SRVREQ_LISTCUSTOMER, nullptr, 0, 0, nFlags);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->rc, 0);
    EXPECT_EQ(p->itemcount, 0u);
  }
  const char aAll[4] = {};
  ReplyPtr p = c->Send(KADU10_SRVREQ_LISTMEDIA, aAll, 4);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->rc, 0);
  EXPECT_EQ(p->itemcount, 0u);
}

// A loop LOPA <-> LOPB with KIDS under LOPA is written straight into the customer database, past
// the add and update requests that answer 105 for a loop.
TEST_F(CustomerMediaServer, ParentLoopStoredBeforeStartDoesNotHangTheFullList) {
  {
    itest::Seeder o(oHome_.Home());
    ASSERT_TRUE(o.Open());
    KADU10CORE_CONTROL* pCore = o.Core();
    // Init answers 1 when it opens the customer database; term closes it before the server starts
    // on the same home.
    ASSERT_EQ(KADU10CustomerControl_Init(&pCore->oCustomer, &pCore->oDB), 1);
    DB* pDB = pCore->oCustomer.pCustomer;
    for (const KADUCUSTOMERITEM& a : {Customer("LOPA", "LOPB"), Customer("LOPB", "LOPA"), Customer("KIDS", "LOPA")}) {
      KADUCUSTOMERITEM c = a;
      DBT k{}, d{};
      k.data = c.customerID;
      k.size = 4;
      d.data = &c.record;
      d.size = sizeof(c.record);
      // Key is the 4-byte ID, data the bare record, as in the server's database.
      ASSERT_EQ(pDB->put(pDB, nullptr, &k, &d, 0), 0);
    }
    pCore->oCustomer.term(&pCore->oCustomer);
  }
  {
    itest::VolumeSeeder v(oHome_.Home());
    ASSERT_TRUE(v.Open());
    // One volume each, so every descendant count below is a count of customers.
    ASSERT_EQ(v.Put(VolKey("KIDS", "LTO", "K1"), Volume(false)), 0);
    ASSERT_EQ(v.Put(VolKey("LOPA", "LTO", "A1"), Volume(false)), 0);
    ASSERT_EQ(v.Put(VolKey("LOPB", "LTO", "B1"), Volume(false)), 0);
  }
  ASSERT_NO_FATAL_FAILURE(Start());
  auto c = Admin();
  ReplyPtr p = c->Send(KADU10_SRVREQ_LISTCUSTOMER, nullptr, 0, 0, 0x4);
  // The full list must answer at all: with a parent walk that never stopped, it would not.
  ASSERT_TRUE(p && p->rc == 0 && p->itemcount == 3u) << p_->Err();
  std::vector<KADUCUSTOMERITEM> a(3);
  memcpy(a.data(), p->var.address, 3 * 336);
  // KIDS under LOPA under LOPB under LOPA: each chain stops where it meets
  // itself, so every customer counts once for each of its other ancestors.
  EXPECT_EQ(std::string(a[1].customerID, 4), "LOPA");
  // Items in key order: KIDS, LOPA, LOPB; LOPA counts KIDS and LOPB, LOPB counts KIDS and LOPA,
  // KIDS counts none.
  EXPECT_EQ(letoh32(a[1].record.descendantvolumes), 1u + 1);  // KIDS and LOPB
  EXPECT_EQ(letoh32(a[2].record.descendantvolumes), 1u + 1);  // KIDS and LOPA
  EXPECT_EQ(letoh32(a[0].record.descendantvolumes), 0u);
}

// ROOT gets one type and CHLD two, none with the default bit; the server is ended before the
// database is opened directly.
TEST_F(CustomerMediaServer, DefaultMediaID) {
  ASSERT_NO_FATAL_FAILURE(Start());
  auto c = Admin();
  ASSERT_NO_FATAL_FAILURE(AddTree(*c));
  for (const KADUMEDIAITEM& o : {Media("ROOT", "LTO"), Media("CHLD", "LTO"), Media("CHLD", "DLT")})
    ASSERT_EQ(RC(c->Send(KADU10_SRVREQ_ADDMEDIA, &o, sizeof(o))), 0);
  p_->Terminate();
  p_.reset();
  itest::Seeder o(oHome_.Home());
  ASSERT_TRUE(o.Open());
  KADU10CORE_CONTROL* pCore = o.Core();
  ASSERT_EQ(KADU10MediaControl_Init(&pCore->oMedia, &pCore->oDB), 1);
  KADU10MEDIA_CONTROL* m = &pCore->oMedia;
  char sMedia[4] = {};
  // ROOT's only type is answered with 1 and written to sMedia, although it was added without the
  // default bit.
  EXPECT_EQ(m->getdefaultmediaid(m, "ROOT", sMedia), 1);
  EXPECT_EQ(std::string(sMedia, 3), "LTO");
  // CHLD, with two types and no default, answers 0, as ORPH with no type at all does.
  EXPECT_EQ(m->getdefaultmediaid(m, "CHLD", sMedia), 0);
  EXPECT_EQ(m->getdefaultmediaid(m, "ORPH", sMedia), 0);
  m->term(m);
}

// Health totals are seeded under the customer's ID and a little-endian day before the server
// starts; ROOT is added afterwards through AddTree.
TEST_F(CustomerMediaServer, HealthTotalsComeInKeyByteOrder) {
  {
    itest::Seeder o(oHome_.Home());
    ASSERT_TRUE(o.Open());
    KADU10CORE_CONTROL* pCore = o.Core();
    ASSERT_EQ(KADU10CustomerControl_Init(&pCore->oCustomer, &pCore->oDB), 1);
    DB* pDB = pCore->oCustomer.pHealth;
    // Days 1 and 256 of ROOT, and one of ROOU, which must not show.
    for (const auto& [psID, nDay] : {std::pair{"ROOT", 1u}, {"ROOT", 256u}, {"ROOU", 2u}}) {
      // ROOU shares ROOT's first three bytes, so a list that stopped only at a different full ID
      // would show it.
      KADUCUSTOMERHEALTHKEY oKey{};
      memcpy(oKey.customerID, psID, 4);
      oKey.day = htole32(nDay);
      KADUCUSTOMERHEALTH oTotals{};
      // Score of hour 3 is the day modulo 100: 1 for day 1, 56 for day 256.
      oTotals.hours[3].score = static_cast<int32_t>(htole32(nDay % 100));
      DBT k{}, d{};
      k.data = &oKey;
      k.size = sizeof(oKey);
      d.data = &oTotals;
      d.size = sizeof(oTotals);
      ASSERT_EQ(pDB->put(pDB, nullptr, &k, &d, 0), 0);
    }
    pCore->oCustomer.term(&pCore->oCustomer);
  }
  ASSERT_NO_FATAL_FAILURE(Start());
  auto c = Admin();
  ASSERT_NO_FATAL_FAILURE(AddTree(*c));
  ReplyPtr p = c->Send(KADU10_SRVREQ_LISTCUSTOMERHEALTHTOTALS, "ROOT", 4);
  ASSERT_TRUE(p && p->rc == 0);
  ASSERT_EQ(p->itemcount, 2u);
  // Each item is 196 bytes starting with the 4-byte day, which matches the day plus 24 hours of 8
  // bytes.
  ASSERT_EQ(p->var.length, 2u * 196);
  const auto* b = static_cast<const uint8_t*>(p->var.address);
  uint32_t nFirst, nSecond;
  memcpy(&nFirst, b, 4);
  memcpy(&nSecond, b + 196, 4);
  EXPECT_EQ(letoh32(nFirst), 256u);  // bytes 00 01 00 00 sort before 01 00 00 00
  EXPECT_EQ(letoh32(nSecond), 1u);
  int32_t nScore;
  // Byte 4 + 3 * 8 of the second item holds hours[3].score of day 1, so 1.
  memcpy(&nScore, b + 196 + 4 + 3 * 8, 4);
  EXPECT_EQ(letoh32(static_cast<uint32_t>(nScore)), 1u);
  // An unknown customer answers 2, even though totals can exist without one, as shown below.
  EXPECT_EQ(RC(c->Send(KADU10_SRVREQ_LISTCUSTOMERHEALTHTOTALS, "NONE", 4)), 2);
  // Deleting the customer leaves its totals.
  ASSERT_EQ(RC(c->Send(KADU10_SRVREQ_DELETECUSTOMER, "GRND", 4)), 0);
  ASSERT_EQ(RC(c->Send(KADU10_SRVREQ_DELETECUSTOMER, "CHLD", 4)), 0);
  ASSERT_EQ(RC(c->Send(KADU10_SRVREQ_DELETECUSTOMER, "HIDN", 4)), 0);
  ASSERT_EQ(RC(c->Send(KADU10_SRVREQ_DELETECUSTOMER, "ROOT", 4)), 0);
  EXPECT_EQ(RC(c->Send(KADU10_SRVREQ_GETCUSTOMER, "ROOT", 4)), 2);
  const KADUCUSTOMERITEM oAgain = Customer("ROOT");
  // After ROOT is added again, its totals from before the delete are listed once more: 2 items.
  ASSERT_EQ(RC(c->Send(KADU10_SRVREQ_ADDCUSTOMER, &oAgain, sizeof(oAgain))), 0);
  ReplyPtr q = c->Send(KADU10_SRVREQ_LISTCUSTOMERHEALTHTOTALS, "ROOT", 4);
  ASSERT_TRUE(q && q->rc == 0);
  EXPECT_EQ(q->itemcount, 2u);
}

}  // namespace
