// The movement-rule area on a real database: which rule a volume gets, and
// the move date that KADU10SetSMAN sets from it.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "KADU10Core.h"
#include "QEL/QELByteOrder.h"
#include "QEL/QELLock.h"
#include "db/KADU10DBRecord.h"
#include "db/KADU10DBRecordKey.h"
#include "kadu10/KADU10Codes.h"
#include "server/db_home.h"
#include "server/inventory/schedule/sman_schedule.h"

namespace {

using smantest::Encode;
using smantest::Fields;

// The result is broken down in the zone fixed by SetUp, so tm_wday agrees with the rule's weekday
// numbering used here.
tm Local(time_t t) {
  tm o{};
  localtime_r(&t, &o);
  return o;
}

class SMANArea : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fixed zone makes local weekdays and day differences the same on every host; TearDown
    // restores the environment.
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    ASSERT_EQ(oHome_.Open(), 1);
    KADU10CORE_CONTROL* pCore = oHome_.core();
    QELLock_Init(&pCore->oOption.oLock);
    pCore->oOption.options = KADU10OptionControl_Options;
    // The holiday area is initialised first because SMAN's Init takes it as an argument.
    KADU10HolidayControl_Init(&pCore->oHoliday, oHome_.db());
    KADU10SMANControl_Init(&pCore->oSMAN, oHome_.db(), &pCore->oHoliday);
    ASSERT_NE(pCore->oSMAN.pSMAN, nullptr);
    ASSERT_NE(pCore->oHoliday.pCustomer, nullptr);
    // This is the volume the rules are matched against: customer ACME, media LTO8, serial A00001,
    // actual location LIB1, official location VLT1 and cluster 7.
    memcpy(oKey_.customerID, "ACME", 4);
    memcpy(oKey_.mediaID, "LTO8", 4);
    memcpy(oKey_.volumeID, "A00001", 6);
    memcpy(oVolume_.location[KADUVOLS_LOCATION_ACTUAL].co.repositoryID, "LIB1", 4);
    memcpy(oVolume_.location[KADUVOLS_LOCATION_OFFICIAL].co.repositoryID, "VLT1", 4);
    oVolume_.clusterID = htole32(7);
  }
  void TearDown() override {
    oHome_.core()->oSMAN.term(&oHome_.core()->oSMAN);
    oHome_.core()->oHoliday.term(&oHome_.core()->oHoliday);
    unsetenv("TZ");
    tzset();
  }
  void PutRule(const char* psCustomer, uint32_t nRule, const KADUSMAN& o) {
    KADUSMANKEY k{};
    memcpy(k.customerID, psCustomer, 4);
    // The rule number is stored little-endian, so rule 1 is stored as 01 00 00 00 and rule 256 as
    // 00 01 00 00. The btree orders keys by these bytes.
    k.rule = htole32(nRule);
    DBT oKey = KADU10DBUserMem(&k, sizeof(k));
    DBT oData = KADU10DBUserMem(const_cast<KADUSMAN*>(&o), sizeof(o));
    DB* pDB = oHome_.core()->oSMAN.pSMAN;
    ASSERT_EQ(pDB->put(pDB, nullptr, &oKey, &oData, DB_AUTO_COMMIT), 0);
  }
  // The default patterns all match the fixture volume: "LTO*" matches LTO8, "LIB?" matches LIB1,
  // and "*" matches any serial or official location.
  static KADUSMAN Rule(const Fields& f = Fields{}, uint8_t nFlags = KADUSMAN_FLAG_ENABLED) {
    KADUSMAN o{};
    o.flags = nFlags;
    memcpy(o.mediapattern, "LTO*", 4);
    memcpy(o.serialpattern, "*", 1);
    memcpy(o.actualpattern, "LIB?", 4);
    memcpy(o.officialpattern, "*", 1);
    o.schedule = Encode(f);
    return o;
  }
  // Returns the number of the rule found, or 0 when no rule matches.
  uint32_t Find() {
    KADU10SMAN_CONTROL* p = &oHome_.core()->oSMAN;
    KADUSMAN o{};
    return p->findrule(p, oKey_.customerID, oKey_.mediaID, oKey_.volumeID, &oVolume_, &o);
  }
  uint32_t Set() {
    KADU10DB_EXIT oExit{};
    oExit.pCore = oHome_.core();
    oExit.pKey = &oKey_;
    return KADU10SetSMAN(&oExit, &oVolume_);
  }
  bool UseMoveDate() const { return (letoh32(oVolume_.flags.nWord) & KADUVOLFLAGS_USEMOVEDATE) != 0; }
  // This sets bit tm_wday, with Sunday at bit 0. Rules 11 and 20 below show that a rule whose
  // weekdays include today's bit is skipped.
  static uint8_t TodayBit() {
    const time_t t = time(nullptr);
    tm o{};
    localtime_r(&t, &o);
    return static_cast<uint8_t>(1u << o.tm_wday);
  }
  static QEL_DATE DateIn(int nDays) {
    QEL_DATE o{};
    QELTime2Date(&o, time(nullptr) + nDays * 86400);
    return o;
  }

  OpenHome oHome_;
  KADUVOLSKey oKey_{};
  KADUVOLS oVolume_{};
};

TEST_F(SMANArea, FindRuleTakesTheFirstEnabledRuleThatMatchesTheVolume) {
  // With no rules, findrule gives 0, KADU10SetSMAN refuses with SMANNORULE, and the first free
  // number is 1.
  EXPECT_EQ(Find(), 0u);
  EXPECT_EQ(Set(), static_cast<uint32_t>(KADU10_SRVREP_SMANNORULE));
  EXPECT_EQ(oHome_.core()->oSMAN.getnewid(&oHome_.core()->oSMAN, "ACME"), 1u);
  PutRule("ACME", 1, Rule(Fields{}, 0));                              // disabled
  // These create rules 3, 5 and 9; each has one extra flag bit besides enabled, and none of them
  // is found.
  for (uint8_t nBit : {0x02, 0x04, 0x08}) PutRule("ACME", 1 + nBit, Rule(Fields{}, KADUSMAN_FLAG_ENABLED | nBit));
  KADUSMAN o = Rule();
  o.clusterID = htole32(8);
  PutRule("ACME", 10, o);  // another cluster
  o = Rule();
  o.weekdays = TodayBit();
  PutRule("ACME", 11, o);  // not today
  o = Rule();
  memcpy(o.mediapattern, "DLT*", 4);
  PutRule("ACME", 12, o);
  o = Rule();
  memset(o.serialpattern, 0, sizeof(o.serialpattern));  // empty: only an empty serial
  PutRule("ACME", 13, o);
  o = Rule();
  memset(o.actualpattern, 0, sizeof(o.actualpattern));
  memcpy(o.actualpattern, "LIB", 3);  // "LIB1" does not match "LIB"
  PutRule("ACME", 14, o);
  PutRule("ACMF", 1, Rule());  // another customer
  EXPECT_EQ(Find(), 0u);
  // The ACMF rule is not counted, so the nine ACME rules give 10 even though numbers up to 14 are
  // taken.
  EXPECT_EQ(oHome_.core()->oSMAN.getnewid(&oHome_.core()->oSMAN, "ACME"), 10u);  // nine rules

  o = Rule();
  o.clusterID = htole32(7);
  // Every weekday bit except today's is set, so this rule applies today; its serial pattern
  // matches A00001. Rule 21 would match too, but 20 comes first.
  o.weekdays = static_cast<uint8_t>(0x7F & ~TodayBit());
  memcpy(o.serialpattern, "A000[0-9]*", 10);  // full, no NUL
  PutRule("ACME", 20, o);
  PutRule("ACME", 21, Rule());
  EXPECT_EQ(Find(), 20u);
  // Rules go in the order of the number's stored bytes: 256 before 1.
  PutRule("ACME", 256, Rule());
  EXPECT_EQ(Find(), 256u);
}

TEST_F(SMANArea, SetSMANSetsTheMoveDateByTheRule) {
  Fields oWeekly;
  // Type 1 with weekday 3 asks for the next Wednesday after today, so the move date is 1 to 7 days
  // away.
  oWeekly.type = 1, oWeekly.weekday = 3;
  KADUSMAN o = Rule(oWeekly);
  PutRule("ACME", 1, o);
  ASSERT_EQ(Set(), 0u);
  EXPECT_EQ(letoh32(oVolume_.smanrule), 1u);
  EXPECT_TRUE(UseMoveDate());
  const time_t tMove = QELDate(&oVolume_.dates.move);
  const int nDays = QELTimeDayDiff(time(nullptr), tMove);
  EXPECT_GE(nDays, 1);  // strictly after today
  EXPECT_LE(nDays, 7);
  EXPECT_EQ(Local(tMove).tm_wday, 3);

  // A saved date after tomorrow is kept under flag bit 4; tomorrow is not.
  o.flags |= KADUSMAN_FLAG_KEEPSAVED;
  PutRule("ACME", 1, o);
  // With KEEPSAVED, a saved date 20 days out becomes the move date. Tomorrow's saved date is not
  // kept, so the weekly date is computed again.
  oVolume_.dates.movedatesave = DateIn(20);
  ASSERT_EQ(Set(), 0u);
  EXPECT_EQ(oVolume_.dates.move.nWord, DateIn(20).nWord);
  oVolume_.dates.movedatesave = DateIn(1);
  ASSERT_EQ(Set(), 0u);
  EXPECT_EQ(Local(QELDate(&oVolume_.dates.move)).tm_wday, 3);
}

TEST_F(SMANArea, SetSMANByScheduleType) {
  Fields f;
  f.type = 0;
  PutRule("ACME", 1, Rule(f));
  KADU10VolumeHelper_SetFlags(&oVolume_.flags, KADUVOLFLAGS_USEMOVEDATE);
  // Type 0 clears USEMOVEDATE even though it was set before the call.
  ASSERT_EQ(Set(), 0u);
  EXPECT_FALSE(UseMoveDate());

  f.type = 4;  // keep the volume's own date
  PutRule("ACME", 1, Rule(f));
  // Type 4 keeps a nonzero move date and sets USEMOVEDATE; a zero date clears the flag instead.
  oVolume_.dates.move = DateIn(3);
  ASSERT_EQ(Set(), 0u);
  EXPECT_TRUE(UseMoveDate());
  EXPECT_EQ(oVolume_.dates.move.nWord, DateIn(3).nWord);
  oVolume_.dates.move = QEL_DATE{0};
  ASSERT_EQ(Set(), 0u);
  EXPECT_FALSE(UseMoveDate());

  f.type = 2, f.days = 0;  // finds no date: today's is stored
  PutRule("ACME", 1, Rule(f));
  ASSERT_EQ(Set(), 0u);
  EXPECT_TRUE(UseMoveDate());
  EXPECT_EQ(oVolume_.dates.move.nWord, DateIn(0).nWord);
}

}  // namespace
