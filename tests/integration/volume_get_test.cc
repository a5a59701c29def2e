// GETVOLUME through the real server: its replies, and the values computed
// on read over volumes seeded with stale computed values.
#include <gtest/gtest.h>

#include <ctime>

#include "integration/volume_seeder.h"
#include "integration/volume_support.h"
#include "kadu10/KADUHoliday.h"

namespace {

using vtest::Key;
using vtest::VolumeServer;

// Computed values as a client might have sent them: reads must not trust them.
void Stale(KADUVOLS* r) {
  // The reads in ComputesDueInOverdueAndDuplicates return LATE and REST with duein 30 and 0,
  // duplicate counts of 1 and containercount 0. None of those are the numbers stored here.
  r->flags.nWord |= htole32(KADUVOLFLAGS_COMPUTED);
  r->duein = htole16(999);
  r->globaldups = htole16(77);
  r->customerdups = htole16(77);
  r->containercount = htole32(5);
}

// location[0] is the VLT target and the others are LIB, so the volume is moving. The move began
// nStartedAgo seconds before now. The key is left empty for the caller's Put.
KADUVOLS Moving(uint32_t nStartedAgo) {
  vtest::Vol v("", "", "");
  v.At(0, "VLT").At(1, "LIB", 1).At(2, "LIB", 1);
  v.x.data.dates.lastextmove = htole32(static_cast<uint32_t>(time(nullptr)) - nStartedAgo);
  return v.x.data;
}

// SetUp seeds the files before Start. Prepare needs a running server, so every test calls Start
// and then Prepare.
class GetVolumeServer : public VolumeServer {
 protected:
  void SetUp() override {
    VolumeServer::SetUp();
    itest::VolumeSeeder s(oHome_.Home());
    ASSERT_TRUE(s.Open());
    // LATE is two hours into a move against the vault's due-in of 30 from Prepare: 120 > 30, so it
    // is overdue. OVERRIDE's 600 outlasts 120, and ONTIME's single minute is within 30.
    KADUVOLS r = Moving(2 * 3600);
    Stale(&r);
    ASSERT_EQ(s.Put(Key("CUST", "LTO", "LATE"), r), 0);
    r = Moving(2 * 3600);
    r.movethresholdoverride = htole16(600);
    ASSERT_EQ(s.Put(Key("CUST", "LTO", "OVERRIDE"), r), 0);
    r = Moving(60);
    ASSERT_EQ(s.Put(Key("CUST", "LTO", "ONTIME"), r), 0);
    r = vtest::Vol("", "", "").Rest("LIB", 2).x.data;
    Stale(&r);
    ASSERT_EQ(s.Put(Key("CUST", "LTO", "REST"), r), 0);
    // DUP exists three times: twice under CUST (LTO and DLT) and once under OTHR. That gives the
    // global 3 and customer 2 read back. OTHR is never added as a customer.
    for (const char* psOwner : {"CUST/LTO", "CUST/DLT", "OTHR/LTO"}) {
      const std::string sOwner(psOwner);
      ASSERT_EQ(s.Put(Key(sOwner.substr(0, 4).c_str(), sOwner.substr(5).c_str(), "DUP"), r), 0);
    }
    // HOLIDAY is stored with its valid bit cleared, yet a read is expected to set it. NODATE keeps
    // a date but loses USEMOVEDATE and is expected without the bit. The read follows the flag, not
    // the stored bit.
    r = vtest::Vol("", "", "").Rest("LIB", 3).Flags(KADUVOLFLAGS_USEMOVEDATE).x.data;
    r.dates.move = vtest::Date(2030, 12, 25);
    r.dates.move.nWord &= htole32(~QEL_DATE_VALID);
    ASSERT_EQ(s.Put(Key("CUST", "LTO", "HOLIDAY"), r), 0);
    r.dates.move = vtest::Date(2030, 12, 27);
    ASSERT_EQ(s.Put(Key("CUST", "LTO", "WORKDAY"), r), 0);
    r.flags.nWord &= htole32(~KADUVOLFLAGS_USEMOVEDATE);
    ASSERT_EQ(s.Put(Key("CUST", "LTO", "NODATE"), r), 0);
  }

  void Prepare(itest::Client& c) {
    // The "CAL" pattern links this customer to the one holiday table item. That item lists
    // 2030-12-25, so HOLIDAY's move date falls on a holiday and WORKDAY's 27th does not.
    ASSERT_EQ(AddCustomer(c, "CUST", 0, "CAL"), 0);
    ASSERT_EQ(AddMedia(c, "CUST", "LTO"), 0);
    ASSERT_EQ(AddMedia(c, "CUST", "DLT"), 0);
    ASSERT_EQ(AddRepository(c, "CUST", "LTO", "LIB", 100), 0);
    ASSERT_EQ(AddRepository(c, "CUST", "LTO", "VLT", 100, [](KADUREPOSITORY* r) { r->duein = htole16(30); }), 0);
    // The table is zeroed so that every item and day past the first is empty.
    auto pTable = std::make_unique<KADUHOLIDAYTABLE>();
    memset(pTable.get(), 0, sizeof(KADUHOLIDAYTABLE));
    pTable->header.count = htole32(1);
    memcpy(pTable->items[0].pattern, "CAL", 3);
    pTable->items[0].days[0].date = vtest::Date(2030, 12, 25);
    ASSERT_EQ(vtest::RC(c.Send(KADU10_SRVREQ_PUTHOLIDAY, pTable.get(), sizeof(KADUHOLIDAYTABLE))), 0);
  }
};

TEST_F(GetVolumeServer, AnswersUnknownOwnersAndVolumes) {
  ASSERT_NO_FATAL_FAILURE(Start());
  auto c = Admin();
  ASSERT_NO_FATAL_FAILURE(Prepare(*c));
  KADUVOLS r{};
  // Each unknown part of the key draws its own reply code. The same serial REST answers 0 once
  // customer and media are known.
  EXPECT_EQ(Get(*c, Key("NONE", "LTO", "REST"), &r), KADU10_SRVREP_UNKNOWN_CUSTOMERID);
  EXPECT_EQ(Get(*c, Key("CUST", "NONE", "REST"), &r), KADU10_SRVREP_UNKNOWN_MEDIAID);
  EXPECT_EQ(Get(*c, Key("CUST", "LTO", "NOSUCH"), &r), KADU10_SRVREP_UNKNOWN_VOLUMEID);
  EXPECT_EQ(Get(*c, Key("CUST", "LTO", "REST"), &r), 0);
}

TEST_F(GetVolumeServer, ComputesDueInOverdueAndDuplicates) {
  ASSERT_NO_FATAL_FAILURE(Start());
  auto c = Admin();
  ASSERT_NO_FATAL_FAILURE(Prepare(*c));
  struct Case {
    const char* psSerial;
    uint16_t nDueIn;
    bool bOverdue;
  } aCases[] = {
      {"LATE", 30, true},        // the target's due-in, two hours gone
      {"OVERRIDE", 600, false},  // its own due-in wins
      {"ONTIME", 30, false},
      {"REST", 0, false},  // not moving: no due-in, never overdue
  };
  for (const Case& o : aCases) {
    SCOPED_TRACE(o.psSerial);
    const KADUVOLS r = Get(*c, Key("CUST", "LTO", o.psSerial));
    EXPECT_EQ(le16toh(r.duein), o.nDueIn);
    EXPECT_EQ((vtest::FlagsOf(r) & KADUVOLFLAGS_OVERDUE) != 0, o.bOverdue);
    // Nothing here has a description, a tag, a favorite or contents.
    EXPECT_EQ(vtest::FlagsOf(r) & (KADUVOLFLAGS_HASDESCRIPTION | KADUVOLFLAGS_HASTAG | KADUVOLFLAGS_FAVORITE), 0u);
    EXPECT_EQ(r.containercount, 0u);
    EXPECT_EQ(le16toh(r.globaldups), 1u);
    EXPECT_EQ(le16toh(r.customerdups), 1u);
  }
  const KADUVOLS r = Get(*c, Key("CUST", "LTO", "DUP"));
  EXPECT_EQ(le16toh(r.globaldups), 3u);
  EXPECT_EQ(le16toh(r.customerdups), 2u);
}

TEST_F(GetVolumeServer, MoveDateOnHolidayAndItsValidBit) {
  ASSERT_NO_FATAL_FAILURE(Start());
  auto c = Admin();
  ASSERT_NO_FATAL_FAILURE(Prepare(*c));
  struct Case {
    const char* psSerial;
    bool bHoliday;
    bool bValid;
  } aCases[] = {{"HOLIDAY", true, true}, {"WORKDAY", false, true}, {"NODATE", false, false}};
  for (const Case& o : aCases) {
    SCOPED_TRACE(o.psSerial);
    const KADUVOLS r = Get(*c, Key("CUST", "LTO", o.psSerial));
    // Only HOLIDAY's date matches the table. The valid bit in the reply follows USEMOVEDATE, set
    // for HOLIDAY and WORKDAY and cleared for NODATE.
    EXPECT_EQ((vtest::FlagsOf(r) & KADUVOLFLAGS_MOVEONHOLIDAY) != 0, o.bHoliday);
    EXPECT_EQ((le32toh(r.dates.move.nWord) & QEL_DATE_VALID) != 0, o.bValid);
  }
}

}  // namespace
