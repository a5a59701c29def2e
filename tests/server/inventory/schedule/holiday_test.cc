// The holiday calendars: which entry and day a customer's date matches, and
// matches that run while the table is replaced.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "QEL/QELByteOrder.h"
#include "inventory/schedule/KADU10Holiday.h"
#include "server/inventory/schedule/sman_schedule.h"

namespace {

using smantest::Date;

void SetEntry(KADUHOLIDAYTABLE* p, uint32_t i, const char* psPattern, std::vector<std::pair<QEL_DATE, std::string>> a) {
  KADUHOLIDAY& o = p->items[i];
  memcpy(o.pattern, psPattern, strnlen(psPattern, sizeof(o.pattern)));
  for (size_t d = 0; d < a.size(); ++d) {
    o.days[d].date = a[d].first;
    memcpy(o.days[d].description, a[d].second.data(), std::min(a[d].second.size(), sizeof(o.days[d].description)));
  }
  if (letoh32(p->header.count) <= i) p->header.count = htole32(i + 1);
}

KADUCUSTOMER Customer(const char* psCalendar) {
  KADUCUSTOMER o{};
  memcpy(o.holidaycalendar, psCalendar, strnlen(psCalendar, sizeof(o.holidaycalendar)));
  return o;
}

class HolidayArea : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    p_ = std::make_unique<KADU10HOLIDAY_CONTROL>();
    memset(p_.get(), 0, sizeof(*p_));
  }
  void TearDown() override {
    if (p_->term != nullptr) p_->term(p_.get());
    unsetenv("TZ");
    tzset();
  }
  std::string Match(const char* psCalendar, const QEL_DATE& oDate) {
    const KADUCUSTOMER o = Customer(psCalendar);
    char s[KADUHOLIDAY_REPLYSIZE];
    memset(s, 'x', sizeof(s));
    if (!p_->match2(p_.get(), &o, &oDate, s)) return "none";
    return std::string(s, strnlen(s, sizeof(s)));
  }
  std::unique_ptr<KADU10HOLIDAY_CONTROL> p_;
};

TEST_F(HolidayArea, InitKeepsTheLoadedTableAndSetsItsSizes) {
  SetEntry(&p_->oTable, 0, "*", {{Date(2024, 12, 25), "Christmas"}});
  KADU10HolidayControl_Init(p_.get(), nullptr);
  EXPECT_EQ(letoh32(p_->oTable.header.totalsize), 212020u);
  EXPECT_EQ(letoh32(p_->oTable.header.entrysize), 828u);
  EXPECT_EQ(letoh32(p_->oTable.header.maxentries), 256u);
  EXPECT_EQ(Match("ANY", Date(2024, 12, 25)), "Christmas");
}

TEST_F(HolidayArea, TheFirstMatchingDayOfTheFirstMatchingEntryWins) {
  KADUHOLIDAYTABLE& t = p_->oTable;
  SetEntry(&t, 0, "EU*", {{Date(2024, 5, 1), "Labour Day"}, {Date(2024, 12, 25), "Christmas EU"}});
  // Its third day lacks the valid bit: the fourth is never reached.
  SetEntry(&t, 1, "DE*",
           {{Date(2024, 10, 3), "Unity Day"},
            {Date(2024, 12, 25), "Christmas DE"},
            {QEL_DATE{0}, ""},
            {Date(2024, 12, 26), "Boxing Day"}});
  SetEntry(&t, 2, "*", {{Date(2024, 12, 26), "Second Day"}, {Date(2024, 12, 25), "Christmas All"}});
  SetEntry(&t, 3, "1234567890ABCDEF", {{Date(2024, 7, 4), "Full pattern"}});
  KADU10HolidayControl_Init(p_.get(), nullptr);
  const struct {
    const char* psCalendar;
    QEL_DATE oDate;
    const char* psExpected;
  } aCases[] = {
      {"EUROPE", Date(2024, 12, 25), "Christmas EU"},  // entries 0 and 2 match: the first wins
      {"DE-BERLN", Date(2024, 12, 25), "Christmas DE"},
      {"DE-BERLN", Date(2024, 12, 26), "Second Day"},  // entry 1 ends at its third day
      {"DE-BERLN", Date(2024, 10, 3), "Unity Day"},
      {"US", Date(2024, 10, 3), "none"},
      {"US", Date(2024, 12, 25), "Christmas All"},
      {"EUROPE", Date(2024, 5, 2), "none"},
      {"12345678", Date(2024, 7, 4), "none"},  // the pattern wants 16 characters
  };
  for (const auto& c : aCases) EXPECT_EQ(Match(c.psCalendar, c.oDate), c.psExpected) << c.psCalendar;
  // A full 8-character calendar name and full 20-character texts, no NULs.
  SetEntry(&t, 0, "ABCDEFGH", {{Date(2024, 8, 8), "12345678901234567890"}});
  p_->replace(p_.get(), &t);
  EXPECT_EQ(Match("ABCDEFGH", Date(2024, 8, 8)), "12345678901234567890");
  // An empty pattern matches no named calendar.
  KADUHOLIDAYTABLE oEmpty{};
  SetEntry(&oEmpty, 0, "", {{Date(2024, 8, 8), "Empty"}});
  p_->replace(p_.get(), &oEmpty);
  EXPECT_EQ(Match("ABCDEFGH", Date(2024, 8, 8)), "none");
}

TEST_F(HolidayArea, ACountAboveTheTableIsReadAsTheTable) {
  SetEntry(&p_->oTable, 255, "*", {{Date(2024, 1, 1), "Last"}});
  p_->oTable.header.count = htole32(100000);
  KADU10HolidayControl_Init(p_.get(), nullptr);
  EXPECT_EQ(Match("X", Date(2024, 1, 1)), "Last");
}

// Two tables in which the date is a holiday only when an entry is read whole
// from one of them: in A the last entry holds it, in B the first. A match
// that saw a mixture (B's head and A's first entries) would find none.
TEST_F(HolidayArea, MatchesDuringReplacementsSeeOneWholeTable) {
  auto pA = std::make_unique<KADUHOLIDAYTABLE>();
  auto pB = std::make_unique<KADUHOLIDAYTABLE>();
  for (uint32_t i = 0; i < KADUHOLIDAY_MAX; ++i) {
    SetEntry(pA.get(), i, "*", {{Date(2024, 1, 2), "A"}});
    SetEntry(pB.get(), i, "*", {{Date(2024, 1, 3), "B"}});
  }
  SetEntry(pA.get(), 255, "*", {{Date(2024, 6, 6), "A"}});
  SetEntry(pB.get(), 0, "*", {{Date(2024, 6, 6), "B"}});
  p_->oTable = *pA;
  KADU10HolidayControl_Init(p_.get(), nullptr);
  std::atomic<bool> bStop{false};
  std::atomic<int> nMisses{0};
  std::atomic<int> nMatches{0};
  std::vector<std::thread> aReaders;
  const KADUCUSTOMER oCustomer = Customer("C");
  const QEL_DATE oDate = Date(2024, 6, 6);
  for (int r = 0; r < 3; ++r)
    aReaders.emplace_back([&] {
      while (!bStop) {
        if (p_->match2(p_.get(), &oCustomer, &oDate, nullptr))
          ++nMatches;
        else
          ++nMisses;
      }
    });
  const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (int i = 0; (i < 300 || nMatches < 3000) && std::chrono::steady_clock::now() < tEnd; ++i)
    p_->replace(p_.get(), i % 2 ? pA.get() : pB.get());
  bStop = true;
  for (auto& t : aReaders) t.join();
  EXPECT_EQ(nMisses.load(), 0);
  EXPECT_GT(nMatches.load(), 0);
}

}  // namespace
