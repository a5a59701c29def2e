// Holidays and movement rules through the real server, in a zone with
// daylight saving: the holiday requests and the stored calendars, the rule
// requests, and CALCSMAN's date series with both weekends and with the
// holidays of customers that a session may or may not read.
#include <db.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "QEL/QELByteOrder.h"
#include "integration/home_records.h"
#include "integration/logon_support.h"
#include "integration/server_process.h"
#include "kadu10/KADU10Codes.h"
#include "kadu10/KADUCustomer.h"
#include "kadu10/KADUHoliday.h"
#include "kadu10/KADUOptions.h"
#include "kadu10/KADUSman.h"
#include "kadu10/KADUUser.h"
#include "server/inventory/schedule/sman_schedule.h"

namespace {

using itest::StoreRecord;

using itest::ReplyPtr;
using smantest::Date;
using smantest::Encode;
using smantest::Fields;

// The clerk is seeded in SetUp with read and write access to the customer pattern "AC*", so ACME
// and ACMX are within its access and ZEBR is not; the refusals and holiday checks below depend on
// that split.
constexpr char kClerk[] = "clerk";
constexpr char kClerkPassword[] = "clerkpw";

// One stored option record, or nothing.
std::optional<std::vector<uint8_t>> OptionRecord(const std::string& sHome, const char* psName) {
  // Opens the home's Berkeley DB environment directly, so it is meant for a home whose server is
  // stopped; any failing step returns nullopt. The unique_ptrs are declared environment first, so
  // the DB handle is closed before its environment.
  DB_ENV* pEnv = nullptr;
  if (db_env_create(&pEnv, 0) != 0) return std::nullopt;
  std::unique_ptr<DB_ENV, void (*)(DB_ENV*)> oEnv(pEnv, [](DB_ENV* p) { p->close(p, 0); });
  if (pEnv->open(pEnv, sHome.c_str(), DB_CREATE | DB_INIT_LOCK | DB_INIT_LOG | DB_INIT_MPOOL | DB_INIT_TXN, 0) != 0)
    return std::nullopt;
  DB* pDB = nullptr;
  if (db_create(&pDB, pEnv, 0) != 0) return std::nullopt;
  std::unique_ptr<DB, void (*)(DB*)> oDB(pDB, [](DB* p) { p->close(p, 0); });
  // KADU10.options is a btree keyed by the option name; the store below writes the Holidays key as
  // 8 bytes, which is its length without a NUL.
  if (pDB->open(pDB, nullptr, "KADU10.options", nullptr, DB_BTREE, DB_AUTO_COMMIT, 0) != 0) return std::nullopt;
  DBT oKey{};
  oKey.data = const_cast<char*>(psName);
  oKey.size = static_cast<uint32_t>(strlen(psName));
  DBT oData{};
  // With DB_DBT_MALLOC, Berkeley DB allocates the value buffer and the caller frees it, so the
  // bytes are copied into the vector before the free.
  oData.flags = DB_DBT_MALLOC;
  if (pDB->get(pDB, nullptr, &oKey, &oData, 0) != 0) return std::nullopt;
  std::vector<uint8_t> a(static_cast<uint8_t*>(oData.data), static_cast<uint8_t*>(oData.data) + oData.size);
  free(oData.data);
  return a;
}

// One stored option record's size, or -1.
long OptionSize(const std::string& sHome, const char* psName) {
  // Packs two facts into one number: the size when every byte is zero, minus the size when any
  // byte is set, and -1 when the record cannot be read. For example, the fresh 212020-byte holiday
  // record gives 212020, and 100 bytes of 0x11 give -100.
  const auto a = OptionRecord(sHome, psName);
  if (!a) return -1;
  const auto n = static_cast<long>(a->size());
  for (uint8_t b : *a)
    if (b != 0) return -n;  // negative: not all zero
  return n;
}

// Builds a customer whose only set field is the holiday calendar name. strnlen caps the copy at
// the field size, so a name that fills the field has no NUL.
KADUCUSTOMER Customer(const char* psCalendar) {
  KADUCUSTOMER o{};
  memcpy(o.holidaycalendar, psCalendar, strnlen(psCalendar, sizeof(o.holidaycalendar)));
  return o;
}

// Dates are compared as YYYY-MM-DD strings so a failing series prints readably.
std::string Text(const QEL_DATE& o) {
  int y = 0, m = 0, d = 0;
  QELDateUnMake(&o, &y, &m, &d);
  char s[16];
  snprintf(s, sizeof(s), "%04d-%02d-%02d", y, m, d);
  return s;
}

std::string Text(int y, int m, int d) { return Text(Date(y, m, d)); }

// The fixture sets TZ to a zone with daylight saving, so series that cross the late-March and
// late-October changes test date arithmetic across a 23- or 25-hour day. It seeds a clerk and
// three customers: ACME and ZEBR share calendar ACMECAL1, and ACMX uses OTHER.
class SMANServer : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    {
      itest::Seeder o(oHome_.Home());
      ASSERT_TRUE(o.Open());
      KADUUSER oUser = itest::User();
      oUser.accesscount = 1;
      // With accesscount 1, this single entry is the clerk's whole access list.
      oUser.access[0] = KADUACCESSENTRY{{'A', 'C', '*', 0}, KADU_ACCESS_READ | KADU_ACCESS_WRITE};
      ASSERT_NO_FATAL_FAILURE(o.AddUser(kClerk, oUser, kClerkPassword));
    }
    // ZEBR gets the same calendar as ACME, so any difference between their results can come only
    // from the session's access, not from the calendar.
    for (const auto& [psID, psCalendar] : {std::pair{"ACME", "ACMECAL1"}, {"ACMX", "OTHER"}, {"ZEBR", "ACMECAL1"}}) {
      const KADUCUSTOMER o = Customer(psCalendar);
      ASSERT_TRUE(StoreRecord(oHome_.Home(), "KADU10.customer", psID, 4, &o, sizeof(o)));
    }
  }
  void TearDown() override {
    // p_ is null after Stop or a failed start that was reset, so only a server still held is
    // terminated here.
    if (p_) {
      EXPECT_TRUE(p_->Terminate());
    }
    unsetenv("TZ");
    tzset();
  }
  // The default environment sends the server log to stderr, where tests search it through Err().
  // p_ is set even when the server is not listening, so a caller can still wait for its exit and
  // read its output.
  bool Start(const std::vector<std::string>& aEnv = {"KADUSYSLOGSTDERR=1"}) {
    bool bListening = false;
    p_ = itest::StartOnFreePort(oHome_, &nPort_, &bListening, {}, aEnv);
    return bListening;
  }
  void Stop() {
    // Requires a clean exit with status 0, and clears p_ so TearDown does not terminate the server
    // a second time.
    ASSERT_TRUE(p_->Terminate());
    ASSERT_TRUE(p_->ExitedWith(0)) << p_->Err();
    p_.reset();
  }
  std::unique_ptr<itest::Client> LogOn(const char* psUserID, const char* psPassword) {
    // Uses EXPECT, not ASSERT, so a failed logon still returns the client; its later requests then
    // fail at their own checks.
    auto p = std::make_unique<itest::Client>(nPort_);
    EXPECT_TRUE(p->Connected());
    EXPECT_EQ(p->Logon(itest::LogonRequest(psUserID, psPassword)), 0) << psUserID << "\n" << p_->Err();
    return p;
  }
  std::unique_ptr<itest::Client> Admin() { return LogOn(KADUUSER_BRINDLECOT, itest::kAdminPassword); }
  std::unique_ptr<itest::Client> Clerk() { return LogOn(kClerk, kClerkPassword); }

  // The weekend option set through PUTOPTIONS.
  void SetFriSat(itest::Client& c, bool bFriSat) {
    // Read-modify-write of the whole options record: only the Fri-Sat weekend bit is changed, and
    // every other option is sent back as it was read.
    ReplyPtr p = c.Send(KADU10_SRVREQ_GETOPTIONS, nullptr, 0);
    ASSERT_TRUE(p && p->rc == 0 && p->var.length == sizeof(KADUOPTIONS));
    KADUOPTIONS o;
    memcpy(&o, p->var.address, sizeof(o));
    // The cast keeps the complement mask at eight bits, so clearing removes only this one flag
    // bit.
    o.flags = bFriSat ? (o.flags | KADUOPTIONS_FLAG_FRISATWEEKEND)
                      : (o.flags & static_cast<uint8_t>(~KADUOPTIONS_FLAG_FRISATWEEKEND));
    ReplyPtr q = c.Send(KADU10_SRVREQ_PUTOPTIONS, &o, sizeof(o));
    ASSERT_TRUE(q && q->rc == 0);
  }

  struct Series {
    // 255 stays when no reply came, which no expected code below matches.
    uint8_t nRC = 255;
    std::vector<std::string> aDates;
  };
  // A zero end date is the default and none of the calls that use it expect a cut-off; the
  // customer ID is copied as exactly four bytes with no NUL, and nFlags travels as the request
  // flags.
  Series Calc(itest::Client& c, const Fields& f, const QEL_DATE& oStart, uint32_t nCount,
              const char* psCustomer = "ACME", const QEL_DATE& oEnd = QEL_DATE{0}, uint32_t nFlags = 0) {
    KADUSMANCALC o{};
    o.schedule = Encode(f);
    o.start = oStart;
    o.end = oEnd;
    o.count = htole32(nCount);
    memcpy(o.customerID, psCustomer, 4);
    Series s;
    ReplyPtr p = c.Send(KADU10_SRVREQ_CALCSMAN, &o, sizeof(o), 0, nFlags);
    if (!p) return s;
    s.nRC = p->rc;
    const auto* pDates = static_cast<const QEL_DATE*>(p->var.address);
    // Reads at most itemcount dates and stops at the end of the reply buffer, so a count larger
    // than the data gives fewer strings instead of reading past it.
    for (uint32_t i = 0; i < p->itemcount && (i + 1) * sizeof(QEL_DATE) <= p->var.length; ++i)
      s.aDates.push_back(Text(pDates[i]));
    return s;
  }

  itest::TempHome oHome_;
  std::unique_ptr<itest::ServerProcess> p_;
  uint16_t nPort_ = 0;
};

// Type 1: weekday w, where the cases show 1 as Monday and 5 as Friday. k picks the k-th such
// weekday of the month (for example, 2 gives second Tuesdays). r skips r dates between results
// when the search is strictly after the start.
Fields Weekday(uint32_t w, uint32_t k = 0, uint32_t r = 0) {
  Fields f;
  f.type = 1, f.weekday = w, f.week = k, f.repeat = r;
  return f;
}
// Type 3: day d of the month. The cases show that months without the day are skipped, so day 31
// from 10 April gives 31 May, 31 July and 31 August. mode and target move a date that lands on
// certain days.
Fields Monthly(uint32_t d, uint32_t r = 0, uint32_t mode = 0, uint32_t target = 0) {
  Fields f;
  f.type = 3, f.day = d, f.repeat = r, f.mode = mode, f.target = target;
  return f;
}
// With the yearly bit, d counts days of the year: day 60 is 1 March 2023 but 29 February 2024,
// while day 61 is 2 March in all three years.
Fields Yearly(uint32_t d) {
  Fields f = Monthly(d);
  f.yearly = 1;
  return f;
}
// Type 2: every n days. business counts only business days, so the weekend option changes the
// result, and excluded is a mask of days to leave out.
Fields EveryDays(uint32_t n, uint32_t business = 0, uint32_t excluded = 0) {
  Fields f;
  f.type = 2, f.days = n, f.business = business, f.excluded = excluded;
  return f;
}
Fields Anchored(uint32_t n, int32_t nOffset) {
  Fields f = EveryDays(n);
  // The anchor, 1 January 2024, is a Monday, so a 7-day step gives Mondays (21 and 28 October). An
  // offset of -3 moves each date to the Friday before (25 October and 1 November).
  f.anchored = 1, f.anchor = Date(2024, 1, 1).nWord, f.offset = nOffset;
  return f;
}
Fields MonthEnd(Fields f, uint32_t e) {
  f.monthend = e;
  return f;
}

// Each case holds its expected dates once under a Saturday-Sunday weekend and once under a
// Friday-Saturday weekend, so one list of cases covers both settings.
struct CalcCase {
  const char* psName;
  Fields f;
  QEL_DATE oStart;
  uint32_t nFlags;  // request flag bit 0: not strictly after, one date
  std::vector<std::string> aSatSun;
  std::vector<std::string> aFriSat;
};

// ACME's holiday table is still empty here and no case sets the holiday bit, so only the weekend
// choice moves any date.
TEST_F(SMANServer, CalcSMANGivesEachSchedulesDatesWithBothWeekends) {
  ASSERT_TRUE(Start()) << p_->Err();
  auto pAdmin = Admin();
  const std::vector<CalcCase> aCases = {
      {"Mondays across spring",
       Weekday(1),
       Date(2024, 3, 25),
       0,
       {Text(2024, 4, 1), Text(2024, 4, 8), Text(2024, 4, 15)},
       {Text(2024, 4, 1), Text(2024, 4, 8), Text(2024, 4, 15)}},
      {"Monday on a Monday, not after", Weekday(1), Date(2024, 3, 25), 1, {Text(2024, 3, 25)}, {Text(2024, 3, 25)}},
      {"every other Monday (R 1)",
       Weekday(1, 0, 1),
       Date(2024, 10, 21),
       0,
       {Text(2024, 11, 4), Text(2024, 11, 18), Text(2024, 12, 2)},
       {Text(2024, 11, 4), Text(2024, 11, 18), Text(2024, 12, 2)}},
      {"R without strictly-after has no effect",
       Weekday(1, 0, 1),
       Date(2024, 10, 21),
       1,
       {Text(2024, 10, 21)},
       {Text(2024, 10, 21)}},
      {"second Tuesdays",
       Weekday(2, 2),
       Date(2024, 9, 20),
       0,
       {Text(2024, 10, 8), Text(2024, 11, 12), Text(2024, 12, 10)},
       {Text(2024, 10, 8), Text(2024, 11, 12), Text(2024, 12, 10)}},
      {"fifth Thursdays",
       Weekday(4, 5),
       Date(2024, 9, 1),
       0,
       {Text(2024, 10, 31), Text(2025, 1, 30), Text(2025, 5, 29)},
       {Text(2024, 10, 31), Text(2025, 1, 30), Text(2025, 5, 29)}},
      {"day 31 from April",
       Monthly(31),
       Date(2024, 4, 10),
       0,
       {Text(2024, 5, 31), Text(2024, 7, 31), Text(2024, 8, 31)},
       {Text(2024, 5, 31), Text(2024, 7, 31), Text(2024, 8, 31)}},
      {"day 15, R 1, from 20 November",
       Monthly(15, 1),
       Date(2024, 11, 20),
       0,
       {Text(2025, 1, 15), Text(2025, 3, 15), Text(2025, 5, 15)},
       {Text(2025, 1, 15), Text(2025, 3, 15), Text(2025, 5, 15)}},
      {"yearly day 60",
       Yearly(60),
       Date(2023, 1, 10),
       0,
       {Text(2023, 3, 1), Text(2024, 2, 29), Text(2025, 3, 1)},
       {Text(2023, 3, 1), Text(2024, 2, 29), Text(2025, 3, 1)}},
      {"yearly day 61",
       Yearly(61),
       Date(2023, 1, 10),
       0,
       {Text(2023, 3, 2), Text(2024, 3, 2), Text(2025, 3, 2)},
       {Text(2023, 3, 2), Text(2024, 3, 2), Text(2025, 3, 2)}},
      {"anchored 7 days across autumn",
       Anchored(7, 0),
       Date(2024, 10, 20),
       0,
       {Text(2024, 10, 21), Text(2024, 10, 28), Text(2024, 11, 4)},
       {Text(2024, 10, 21), Text(2024, 10, 28), Text(2024, 11, 4)}},
      {"anchored 7 days, offset -3",
       Anchored(7, -3),
       Date(2024, 10, 20),
       0,
       {Text(2024, 10, 25), Text(2024, 11, 1), Text(2024, 11, 8)},
       {Text(2024, 10, 25), Text(2024, 11, 1), Text(2024, 11, 8)}},
      {"one business day at a time",
       EveryDays(1, 1),
       Date(2024, 3, 27),
       0,
       {Text(2024, 3, 28), Text(2024, 3, 29), Text(2024, 4, 1)},
       {Text(2024, 3, 28), Text(2024, 3, 31), Text(2024, 4, 1)}},
      {"every day but Saturday and Sunday",
       EveryDays(1, 0, 0x41),
       Date(2024, 10, 24),
       0,
       {Text(2024, 10, 25), Text(2024, 10, 28), Text(2024, 10, 29)},
       {Text(2024, 10, 25), Text(2024, 10, 28), Text(2024, 10, 29)}},
      {"Fridays but the last business day",
       MonthEnd(Weekday(5), 2),
       Date(2024, 5, 20),
       0,
       {Text(2024, 5, 24), Text(2024, 6, 7), Text(2024, 6, 14)},
       {Text(2024, 5, 24), Text(2024, 5, 31), Text(2024, 6, 7)}},
      {"Fridays but the last Friday",
       MonthEnd(Weekday(5), 4),
       Date(2024, 5, 20),
       0,
       {Text(2024, 5, 24), Text(2024, 6, 7), Text(2024, 6, 14)},
       {Text(2024, 5, 24), Text(2024, 6, 7), Text(2024, 6, 14)}},
      {"day 15 off the weekend, forward",
       Monthly(15, 0, 1, 7),
       Date(2024, 5, 20),
       0,
       {Text(2024, 6, 17), Text(2024, 7, 15), Text(2024, 8, 15)},
       {Text(2024, 6, 16), Text(2024, 7, 15), Text(2024, 8, 15)}},
      {"day 15 off the weekend, backward",
       Monthly(15, 0, 2, 7),
       Date(2024, 5, 20),
       0,
       {Text(2024, 6, 14), Text(2024, 7, 15), Text(2024, 8, 15)},
       {Text(2024, 6, 13), Text(2024, 7, 15), Text(2024, 8, 15)}},
      {"day 15 off the weekend, nearest",
       Monthly(15, 0, 3, 7),
       Date(2024, 5, 20),
       0,
       {Text(2024, 6, 14), Text(2024, 7, 15), Text(2024, 8, 15)},
       {Text(2024, 6, 16), Text(2024, 7, 15), Text(2024, 8, 15)}},
      {"day 15 to the nearest Thursday",
       Monthly(15, 0, 3, 4),
       Date(2024, 5, 20),
       0,
       {Text(2024, 6, 13), Text(2024, 7, 18), Text(2024, 8, 15)},
       {Text(2024, 6, 13), Text(2024, 7, 18), Text(2024, 8, 15)}},
  };
  // The weekend option is set on the server before its pass, and every case asks for three dates
  // from ACME with no end.
  for (bool bFriSat : {false, true}) {
    ASSERT_NO_FATAL_FAILURE(SetFriSat(*pAdmin, bFriSat));
    for (const CalcCase& c : aCases) {
      const Series s = Calc(*pAdmin, c.f, c.oStart, 3, "ACME", QEL_DATE{0}, c.nFlags);
      EXPECT_EQ(s.nRC, KADU10_SRVREP_OK) << c.psName;
      EXPECT_EQ(s.aDates, bFriSat ? c.aFriSat : c.aSatSun) << c.psName << (bFriSat ? " (Fri-Sat)" : " (Sat-Sun)");
    }
  }
}

// Covers the cap on the count, the end date, a schedule with no type, a prompt answer for an
// anchored schedule, and the argument length.
TEST_F(SMANServer, CalcSMANCountsEndsAndRefusals) {
  ASSERT_TRUE(Start()) << p_->Err();
  auto pClerk = Clerk();
  // Any logged-on session may ask; at most 1000 dates.
  Series s = Calc(*pClerk, EveryDays(1), Date(2024, 1, 1), 5000, "ZEBR");
  EXPECT_EQ(s.nRC, KADU10_SRVREP_OK);
  ASSERT_EQ(s.aDates.size(), 1000u);
  EXPECT_EQ(s.aDates.front(), Text(2024, 1, 2));
  // The start date is excluded, so the 1000th daily date from 1 January 2024 is 366 + 365 + 269
  // days on, which is 27 September 2026.
  EXPECT_EQ(s.aDates.back(), Text(2026, 9, 27));  // 1000 days on
  // The end date stops the series; it is not among the dates.
  s = Calc(*pClerk, Weekday(1), Date(2024, 3, 25), 10, "ACME", Date(2024, 4, 15));
  // Ten dates were asked for, but 15 April ends the series, leaving two.
  EXPECT_EQ(s.aDates, (std::vector<std::string>{Text(2024, 4, 1), Text(2024, 4, 8)}));
  // No type: no date at all.
  s = Calc(*pClerk, Fields{}, Date(2024, 3, 25), 10);
  EXPECT_EQ(s.nRC, KADU10_SRVREP_SMAN_OVERFLOW);
  EXPECT_TRUE(s.aDates.empty());
  // An anchored business-day schedule from an anchor of 0, promptly.
  Fields f = EveryDays(3, 1);
  f.anchored = 1;
  const auto tBegin = std::chrono::steady_clock::now();
  s = Calc(*pClerk, f, Date(2024, 3, 25), 1000);
  EXPECT_EQ(s.nRC, KADU10_SRVREP_OK);
  EXPECT_EQ(s.aDates.size(), 1000u);
  EXPECT_LT(std::chrono::steady_clock::now() - tBegin, std::chrono::seconds(5));
  // 27 bytes: the length is refused with the one expected.
  uint8_t a[27] = {};
  ReplyPtr p = pClerk->Send(KADU10_SRVREQ_CALCSMAN, a, sizeof(a));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->rc, KADU10_SRVREP_INVALID_ARG_LENGTH);
  // misc carries the length the server expects, which is 28 bytes.
  EXPECT_EQ(p->misc, 28u);
}

KADUHOLIDAYTABLE HolidayTable() {
  // The table has three entries. The first two share the pattern "ACME*" and the third is "*",
  // which matches every calendar; a pattern is matched against the customer's calendar name, not
  // its ID.
  KADUHOLIDAYTABLE o{};
  o.header.count = htole32(3);
  auto Day = [](KADUHOLIDAYDAY& d, const QEL_DATE& oDate, const char* psText) {
    d.date = oDate;
    // strnlen caps the copy at the description field, so a 20-character text fills it with no NUL.
    memcpy(d.description, psText, strnlen(psText, sizeof(d.description)));
  };
  memcpy(o.items[0].pattern, "ACME*", 5);
  Day(o.items[0].days[0], Date(2024, 4, 1), "Easter Monday");
  Day(o.items[0].days[1], Date(2024, 12, 25), "Christmas Day ACME!!");  // full, no NUL
  memcpy(o.items[1].pattern, "ACME*", 5);
  Day(o.items[1].days[0], Date(2024, 12, 25), "Second entry");
  Day(o.items[1].days[1], Date(2024, 10, 3), "Unity Day");
  Day(o.items[1].days[3], Date(2024, 12, 26), "Behind a gap");  // days[2] has no valid bit
  memcpy(o.items[2].pattern, "*", 1);
  Day(o.items[2].days[0], Date(2024, 1, 1), "New Year");
  return o;
}

// A fresh start creates the empty record. On restart, the server loads it as zero definitions.
// After that the test covers access, lengths, the entry limit, lookups and persistence.
TEST_F(SMANServer, HolidayRequestsStoreCheckAndKeepTheCalendars) {
  // A fresh home gets the empty record, stored as zeros.
  ASSERT_TRUE(Start()) << p_->Err();
  EXPECT_NE(p_->Err().find("Unable to find a Holiday record, so creating one"), std::string::npos);
  ASSERT_NO_FATAL_FAILURE(Stop());
  EXPECT_EQ(OptionSize(oHome_.Home(), "Holidays"), 212020);
  ASSERT_TRUE(Start()) << p_->Err();
  EXPECT_NE(p_->Err().find("0 Holiday Definitions loaded"), std::string::npos);

  auto pAdmin = Admin();
  auto pClerk = Clerk();
  auto pTable = std::make_unique<KADUHOLIDAYTABLE>(HolidayTable());
  // Both the read and the write of the table are refused to the clerk, even though it can read
  // customers.
  for (uint8_t nCode : {KADU10_SRVREQ_GETHOLIDAY, KADU10_SRVREQ_PUTHOLIDAY}) {
    ReplyPtr p = nCode == KADU10_SRVREQ_GETHOLIDAY ? pClerk->Send(nCode, nullptr, 0)
                                                   : pClerk->Send(nCode, pTable.get(), sizeof(KADUHOLIDAYTABLE));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->rc, KADU10_SRVREP_SECURITY_VIOLATION) << int{nCode};
  }
  // One byte short of the full table: the server refuses it and names the expected length in misc.
  std::vector<uint8_t> aShort(212019);
  ReplyPtr p = pAdmin->Send(KADU10_SRVREQ_PUTHOLIDAY, aShort.data(), aShort.size());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->rc, KADU10_SRVREP_INVALID_ARG_LENGTH);
  EXPECT_EQ(p->misc, 212020u);

  p = pAdmin->Send(KADU10_SRVREQ_PUTHOLIDAY, pTable.get(), sizeof(KADUHOLIDAYTABLE));
  ASSERT_TRUE(p);
  ASSERT_EQ(p->rc, KADU10_SRVREP_OK);
  auto pTooMany = std::make_unique<KADUHOLIDAYTABLE>(HolidayTable());
  pTooMany->header.count = htole32(257);
  // 257 is one more than the 256-entry maximum reported in the header below; the whole table is
  // refused, so the stored count stays 3.
  p = pAdmin->Send(KADU10_SRVREQ_PUTHOLIDAY, pTooMany.get(), sizeof(KADUHOLIDAYTABLE));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->rc, KADU10_SRVREP_BADBARCODE);

  // On a bad reply this returns a zeroed table, so the later comparisons fail instead of reading
  // invalid memory.
  auto Stored = [&] {
    ReplyPtr q = pAdmin->Send(KADU10_SRVREQ_GETHOLIDAY, nullptr, 0);
    EXPECT_TRUE(q && q->rc == 0 && q->var.length == sizeof(KADUHOLIDAYTABLE));
    auto pOut = std::make_unique<KADUHOLIDAYTABLE>();
    if (q && q->var.length == sizeof(KADUHOLIDAYTABLE)) memcpy(pOut.get(), q->var.address, sizeof(KADUHOLIDAYTABLE));
    return pOut;
  };
  auto pStored = Stored();
  // The server fills the header itself: the sizes, the entry limit, and a stamp holding the
  // storing user and a nonzero time. The items must come back byte for byte as sent.
  EXPECT_EQ(letoh32(pStored->header.totalsize), 212020u);
  EXPECT_EQ(letoh32(pStored->header.entrysize), 828u);
  EXPECT_EQ(letoh32(pStored->header.maxentries), 256u);
  EXPECT_EQ(letoh32(pStored->header.count), 3u) << "the refused table left it unchanged";
  EXPECT_EQ(std::string(pStored->header.stamp.userid), KADUUSER_BRINDLECOT);
  EXPECT_NE(pStored->header.stamp.time.tv_sec, 0u);
  EXPECT_EQ(memcmp(pStored->items, pTable->items, sizeof(pTable->items)), 0);

  struct {
    const char* psCustomer;
    QEL_DATE oDate;
    uint8_t nRC;
    const char* psText;
  } aChecks[] = {
      {"ACME", Date(2024, 4, 1), 0, "Easter Monday"},
      {"ACME", Date(2024, 12, 25), 0, "Christmas Day ACME!!"},  // the first entry wins
      {"ACME", Date(2024, 10, 3), 0, "Unity Day"},
      {"ACME", Date(2024, 12, 26), KADU10_SRVREP_DATESNOTHOLIDAY, ""},  // behind a day without the valid bit
      {"ACME", Date(2024, 1, 1), 0, "New Year"},
      {"ACMX", Date(2024, 4, 1), KADU10_SRVREP_DATESNOTHOLIDAY, ""},  // its calendar matches no "ACME*"
      {"ACMX", Date(2024, 1, 1), 0, "New Year"},
      {"ACNO", Date(2024, 1, 1), KADU10_SRVREP_UNKNOWN_CUSTOMERID, ""},
  };
  // The clerk checks holidays for customers it can read. A match returns a 40-byte description.
  // strnlen bounds the text, because a description that fills its field has no NUL.
  for (const auto& c : aChecks) {
    KADUHOLIDAYCHECK o{};
    memcpy(o.customerID, c.psCustomer, 4);
    o.date = c.oDate;
    ReplyPtr q = pClerk->Send(KADU10_SRVREQ_CHECKHOLIDAY, &o, sizeof(o));
    ASSERT_TRUE(q);
    EXPECT_EQ(q->rc, c.nRC) << c.psCustomer << " " << Text(c.oDate);
    const std::string sText = q->rc == 0 && q->var.length == 40
                                  ? std::string(static_cast<const char*>(q->var.address),
                                                strnlen(static_cast<const char*>(q->var.address), 40))
                                  : "";
    EXPECT_EQ(sText, c.psText) << c.psCustomer << " " << Text(c.oDate);
  }
  // A customer outside the session's access: refused before the check.
  KADUHOLIDAYCHECK oZebra{};
  memcpy(oZebra.customerID, "ZEBR", 4);
  oZebra.date = Date(2024, 1, 1);
  p = pClerk->Send(KADU10_SRVREQ_CHECKHOLIDAY, &oZebra, sizeof(oZebra));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->rc, KADU10_SRVREP_UNKNOWN_CUSTOMERID);

  // The holiday check of CALCSMAN: the customer's calendar only, and only
  // for a customer the session may read.
  Fields f = Weekday(1);
  f.holiday = 1;
  EXPECT_EQ(Calc(*pClerk, f, Date(2024, 3, 25), 1, "ACME").aDates, std::vector<std::string>{Text(2024, 4, 8)});
  EXPECT_EQ(Calc(*pClerk, f, Date(2024, 3, 25), 1, "ACMX").aDates, std::vector<std::string>{Text(2024, 4, 1)});
  EXPECT_EQ(Calc(*pAdmin, f, Date(2024, 3, 25), 1, "ZEBR").aDates, std::vector<std::string>{Text(2024, 4, 8)});
  EXPECT_EQ(Calc(*pClerk, f, Date(2024, 3, 25), 1, "ZEBR").aDates, std::vector<std::string>{Text(2024, 4, 1)});
  // A calendar for every customer ("*") applies to the readable customers only.
  Fields oDaily = EveryDays(1);
  oDaily.holiday = 1;
  // For a daily series from 31 December 2023, the "*" entry's New Year skips 1 January for the
  // readable ACMX. It does not for ZEBR, which the clerk cannot read.
  EXPECT_EQ(Calc(*pClerk, oDaily, Date(2023, 12, 31), 1, "ACMX").aDates, std::vector<std::string>{Text(2024, 1, 2)});
  EXPECT_EQ(Calc(*pClerk, oDaily, Date(2023, 12, 31), 1, "ZEBR").aDates, std::vector<std::string>{Text(2024, 1, 1)});
  // Without strictly-after a holiday candidate never moves on.
  EXPECT_EQ(Calc(*pClerk, f, Date(2024, 4, 1), 1, "ACME", QEL_DATE{0}, 1).nRC, KADU10_SRVREP_SMAN_OVERFLOW);

  // Kept over a restart.
  pAdmin.reset();
  pClerk.reset();
  ASSERT_NO_FATAL_FAILURE(Stop());
  ASSERT_TRUE(Start()) << p_->Err();
  EXPECT_NE(p_->Err().find("3 Holiday Definitions loaded"), std::string::npos);
  pAdmin = Admin();
  auto pAgain = Stored();
  EXPECT_EQ(memcmp(pAgain.get(), pStored.get(), sizeof(KADUHOLIDAYTABLE)), 0);
}

// Two tables in which the date is ACME's holiday only when read whole: in A
// its last entry holds it, in B its first.
TEST_F(SMANServer, CheckHolidayDuringReplacementsAnswersFromOneWholeTable) {
  ASSERT_TRUE(Start(itest::kNoRequestLines)) << p_->Err();
  auto pAdmin = Admin();
  auto pClerk = Clerk();
  // Every entry in both tables is an "ACME*" entry with a filler date, 2 January in A and 3
  // January in B. 6 June appears only in A's last entry and B's first, so a mix of A's head and
  // B's tail has no 6 June.
  auto pA = std::make_unique<KADUHOLIDAYTABLE>();
  auto pB = std::make_unique<KADUHOLIDAYTABLE>();
  for (auto* p : {pA.get(), pB.get()}) {
    p->header.count = htole32(KADUHOLIDAY_MAX);
    for (KADUHOLIDAY& o : p->items) {
      memcpy(o.pattern, "ACME*", 5);
      o.days[0].date = Date(2024, 1, p == pA.get() ? 2 : 3);
    }
  }
  pA->items[255].days[0].date = Date(2024, 6, 6);
  memcpy(pA->items[255].days[0].description, "A", 1);
  pB->items[0].days[0].date = Date(2024, 6, 6);
  memcpy(pB->items[0].days[0].description, "B", 1);
  std::atomic<bool> bStop{false};
  std::atomic<int> nStored{0};
  std::atomic<int> nWriterRC{0};
  // The writer uses the admin connection while the checks use the clerk's. It starts with B, since
  // i is even first, and ends with A at i = 39.
  std::thread oWriter([&] {
    for (int i = 0; i < 40; ++i) {
      ReplyPtr p = pAdmin->Send(KADU10_SRVREQ_PUTHOLIDAY, i % 2 ? pA.get() : pB.get(), sizeof(KADUHOLIDAYTABLE));
      if (!p || p->rc != 0) {
        nWriterRC = p ? p->rc : -1;
        break;
      }
      ++nStored;
    }
    bStop = true;
  });
  KADUHOLIDAYCHECK o{};
  memcpy(o.customerID, "ACME", 4);
  o.date = Date(2024, 6, 6);
  std::set<std::string> oSeen;
  auto Check = [&](int nCheck) {
    ReplyPtr p = pClerk->Send(KADU10_SRVREQ_CHECKHOLIDAY, &o, sizeof(o));
    ASSERT_TRUE(p);
    // "Not a holiday" is accepted only until the first "A" or "B" is seen. After that, any such
    // answer means a check read a mix of the two tables, and the ASSERT fails.
    if (oSeen.empty() && p->rc == KADU10_SRVREP_DATESNOTHOLIDAY) return;  // before the first store
    ASSERT_EQ(p->rc, 0) << "check " << nCheck;
    // The descriptions are one byte in a zeroed field, so the reply text ends with a NUL.
    oSeen.insert(std::string(static_cast<const char*>(p->var.address)));
  };
  // A slow disk can hold the first store back for a long time: the checks
  // run for as long as the stores do, bounded by time.
  const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // The loop ends at the first of three limits: the writer finishing, a million checks, or 120
  // seconds. Because Check asserts inside a lambda, HasFatalFailure is what stops the loop.
  for (int nChecks = 0; nChecks < 1000000 && !bStop && std::chrono::steady_clock::now() < tEnd; ++nChecks) {
    Check(nChecks);
    if (HasFatalFailure()) break;
  }
  bStop = true;
  oWriter.join();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(nWriterRC.load(), 0);
  // Only when all 40 stores succeeded is the final table known to be A.
  if (nStored == 40) {
    // The last store was A's.
    Check(-1);
    EXPECT_EQ(oSeen.count("A"), 1u);
  }
  EXPECT_FALSE(oSeen.empty());
  for (const std::string& s : oSeen) EXPECT_TRUE(s == "A" || s == "B") << s;
}

TEST_F(SMANServer, AnUnreadableHolidayRecordStopsTheStartAndStaysAsItWas) {
  // A home that has held data, as one whose record went bad would be.
  ASSERT_TRUE(Start()) << p_->Err();
  ASSERT_NO_FATAL_FAILURE(Stop());
  const auto aSession = OptionRecord(oHome_.Home(), "SessionID");
  const std::vector<uint8_t> aWrong(100, 0x11);
  // A 100-byte value replaces the Holidays record. The server must refuse to start and exit with
  // status 1.
  ASSERT_TRUE(StoreRecord(oHome_.Home(), "KADU10.options", "Holidays", 8, aWrong.data(), 100));
  ASSERT_FALSE(Start());
  ASSERT_TRUE(p_->Wait());
  EXPECT_TRUE(p_->ExitedWith(1)) << p_->Err();
  EXPECT_NE(p_->Err().find("Unable to read the Holiday record"), std::string::npos) << p_->Err();
  p_.reset();
  // The bad record is still the 100 bytes written. SessionID matches its earlier copy, so the
  // failed start wrote nothing.
  EXPECT_EQ(OptionSize(oHome_.Home(), "Holidays"), -100);
  EXPECT_EQ(OptionRecord(oHome_.Home(), "SessionID"), aSession) << "nothing was written";
}

KADUSMANEx RuleArg(const char* psCustomer, uint32_t nRule, uint8_t nFill) {
  // The whole rule is filled with one byte so a stored copy can be recognized, then marked
  // enabled. A rule number of 0 asks for a new rule, as the test shows.
  KADUSMANEx o{};
  memcpy(o.key.customerID, psCustomer, 4);
  o.key.rule = htole32(nRule);
  memset(&o.rule, nFill, sizeof(o.rule));
  o.rule.flags = KADUSMAN_FLAG_ENABLED;
  return o;
}

TEST_F(SMANServer, RuleRequestsNumberStoreAndList) {
  ASSERT_TRUE(Start()) << p_->Err();
  auto pClerk = Clerk();
  auto Put = [&](const KADUSMANEx& o) {
    ReplyPtr p = pClerk->Send(KADU10_SRVREQ_PUTSMAN, &o, sizeof(o));
    return p ? p->rc : 255;
  };
  auto Get = [&](const char* psCustomer, uint32_t nRule, KADUSMAN* pOut) {
    KADUSMANKEY k{};
    memcpy(k.customerID, psCustomer, 4);
    k.rule = htole32(nRule);
    ReplyPtr p = pClerk->Send(KADU10_SRVREQ_GETSMAN, &k, sizeof(k));
    if (p && p->rc == 0 && p->var.length == sizeof(KADUSMAN)) memcpy(pOut, p->var.address, sizeof(KADUSMAN));
    return p ? p->rc : 255;
  };
  // Rule numbers are kept per customer: ACME's two new rules become 1 and 2, and ACMX's first
  // becomes 1.
  EXPECT_EQ(Put(RuleArg("ACME", 0, 0x21)), 0);
  EXPECT_EQ(Put(RuleArg("ACME", 0, 0x22)), 0);
  EXPECT_EQ(Put(RuleArg("ACMX", 0, 0x23)), 0);
  KADUSMAN o{};
  ASSERT_EQ(Get("ACME", 2, &o), 0);
  // Stored as sent but the stamp.
  const KADUSMANEx oSent = RuleArg("ACME", 0, 0x22);
  // The comparison skips bytes 4 to 39, where the server writes its update stamp, and checks that
  // the stamp names the clerk.
  EXPECT_EQ(memcmp(&o, &oSent.rule, 4), 0);
  EXPECT_EQ(memcmp(reinterpret_cast<const uint8_t*>(&o) + 40, reinterpret_cast<const uint8_t*>(&oSent.rule) + 40, 88),
            0);
  EXPECT_EQ(std::string(o.update.userid), kClerk);
  ASSERT_EQ(Get("ACMX", 1, &o), 0);
  EXPECT_EQ(o.mediapattern[0], 0x23);
  // Rule 3 does not exist yet, and reading it gives a read failure.
  EXPECT_EQ(Get("ACME", 3, &o), KADU10_SRVREP_DB_READ_FAILED);

  // Updates compare with the stored rule.
  KADUSMANEx oUpdate{};
  // An update carries the stored rule with its stamp. Sending it back unchanged is refused as no
  // change.
  ASSERT_EQ(Get("ACME", 1, &oUpdate.rule), 0);
  memcpy(oUpdate.key.customerID, "ACME", 4);
  oUpdate.key.rule = htole32(1);
  EXPECT_EQ(Put(oUpdate), KADU10_SRVREP_NO_CHANGE);
  oUpdate.rule.clusterID = htole32(9);
  // The stale copy has the same content as the accepted update, but its stamp is from before that
  // update, so it is refused as out of date.
  KADUSMANEx oStale = oUpdate;
  EXPECT_EQ(Put(oUpdate), 0);
  EXPECT_EQ(Put(oStale), KADU10_SRVREP_REQUEST_UPDATE_OLD);
  KADUSMANEx oUnknown = RuleArg("ACME", 7, 0x24);
  // Updating a rule number that was never stored fails as a read.
  EXPECT_EQ(Put(oUnknown), KADU10_SRVREP_DB_READ_FAILED);
  // A new rule takes count + 1.
  EXPECT_EQ(Put(RuleArg("ACME", 0, 0x25)), 0);
  ASSERT_EQ(Get("ACME", 3, &o), 0);
  EXPECT_EQ(o.mediapattern[0], 0x25);
  const KADUSMANEx oFour = RuleArg("ACME", 4, 0x26);
  // Refused: a customer outside the session's access, a short argument.
  EXPECT_EQ(Put(RuleArg("ZEBR", 0, 0x27)), KADU10_SRVREP_UNKNOWN_CUSTOMERID);
  // oFour is sent one byte short only to trigger the length refusal; it is never stored.
  ReplyPtr p = pClerk->Send(KADU10_SRVREQ_PUTSMAN, &oFour, sizeof(oFour) - 1);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->rc, KADU10_SRVREP_INVALID_ARG_LENGTH);

  // The list holds ACME's three rules in rule order, and rule 1 shows the clusterID 9 from the
  // accepted update.
  p = pClerk->Send(KADU10_SRVREQ_LISTSMAN, "ACME", 4);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->rc, 0);
  ASSERT_EQ(p->itemcount, 3u);
  const auto* pItems = static_cast<const KADUSMANITEM*>(p->var.address);
  EXPECT_EQ(letoh32(pItems[0].rule), 1u);
  EXPECT_EQ(letoh32(pItems[0].data.clusterID), 9u);
  EXPECT_EQ(letoh32(pItems[1].rule), 2u);
  EXPECT_EQ(letoh32(pItems[2].rule), 3u);
  // No rules were stored for ACMY, so listing it succeeds with an empty list.
  p = pClerk->Send(KADU10_SRVREQ_LISTSMAN, "ACMY", 4);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->rc, 0);
  EXPECT_EQ(p->itemcount, 0u);
}

}  // namespace
