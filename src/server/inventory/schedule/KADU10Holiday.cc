/*
 * Keeps the holiday table in memory behind a reader-writer lock, and answers whether a customer's
 * holiday calendar names a given day. Replace copies a whole new table in under the write lock, so
 * readers see either the old table or the new one in full. Match and StampTime take the read lock
 * after KADU10DBReadUnkeyed. Table matching scans the entries whose pattern fits the customer's
 * calendar and returns the first day equal to the given time.
 */
#include "inventory/schedule/KADU10Holiday.h"

#include <syslog.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "KADU10LockOrder.h"
#include "QEL/QELByteOrder.h"
#include "QEL/QELFilter.h"
#include "db/KADU10DB.h"
#include "db/KADU10DBKeyMarks.h"

namespace {

// Exact equality, so tTime has to be the very value QELDate yields for that day.
bool DayMatches(const KADUHOLIDAYDAY& oDay, time_t tTime) { return QELDate(&oDay.date) == tTime; }

// The valid bit is read from the little-endian date word.
bool IsValidDay(const KADUHOLIDAYDAY& oDay) { return (letoh32(oDay.date.nWord) & QEL_DATE_VALID) != 0; }

}  // namespace

int KADU10HolidayControl_Init(KADU10HOLIDAY_CONTROL* p, KADU10DB_CONTROL* pDBControl) {
  syslog(LOG_INFO, "Initiating Holiday Management Subsystem");
  // The table came from the loader: everything after it starts afresh.
  constexpr size_t nAfter = offsetof(KADU10HOLIDAY_CONTROL, pCustomer);
  // This relies on pCustomer being declared after oTable; the table and everything before it are
  // kept.
  memset(reinterpret_cast<char*>(p) + nAfter, 0, sizeof(*p) - nAfter);
  // The header sizes are rewritten from this build's own structures.
  KADU10HolidayTable_SetSizes(&p->oTable);
  pthread_rwlock_init(&p->oGuard, nullptr);
  p->term = KADU10Holiday_Term;
  p->match = KADU10HolidayControl_Match;
  p->match2 = KADU10HolidayControl_Match2;
  p->replace = KADU10HolidayControl_Replace;
  p->stamptime = KADU10HolidayControl_StampTime;
  if (pDBControl != nullptr) p->pCustomer = pDBControl->open(pDBControl, nullptr, KADU10DB_ROW_CUSTOMER);
  // Without a database control, init still succeeds; with one, it succeeds only if the open
  // worked.
  return pDBControl == nullptr || p->pCustomer != nullptr ? 1 : 0;
}

int KADU10Holiday_Term(KADU10HOLIDAY_CONTROL* p) {
  syslog(LOG_INFO, "Terminating Holiday Subsystem");
  KADU10DBClose(p->pCustomer);
  p->pCustomer = nullptr;
  // The lock is destroyed last, after the database is closed.
  pthread_rwlock_destroy(&p->oGuard);
  return 1;
}

int KADU10HolidayControl_Match(KADU10HOLIDAY_CONTROL* p, const KADUCUSTOMER* pCustomer, time_t tTime, char* psOut) {
  // The live table may hold a store not yet on disk.
  KADU10DBReadUnkeyed();
  QELOrderedReadGuard oGuard(&p->oGuard, &kadu10lock::kHoliday);
  return KADU10HolidayTable_Match(&p->oTable, pCustomer, tTime, psOut);
}

int KADU10HolidayControl_Match2(KADU10HOLIDAY_CONTROL* p, const KADUCUSTOMER* pCustomer, const QEL_DATE* pDate,
                                char* psOut) {
  return KADU10HolidayControl_Match(p, pCustomer, QELDate(pDate), psOut);
}

void KADU10HolidayControl_Replace(KADU10HOLIDAY_CONTROL* p, const KADUHOLIDAYTABLE* pTable) {
  QELOrderedWriteGuard oGuard(&p->oGuard, &kadu10lock::kHoliday);
  // A whole-table copy under the write lock, so no reader sees a table half replaced.
  p->oTable = *pTable;
}

timeval32 KADU10HolidayControl_StampTime(KADU10HOLIDAY_CONTROL* p) {
  KADU10DBReadUnkeyed();
  QELOrderedReadGuard oGuard(&p->oGuard, &kadu10lock::kHoliday);
  return p->oTable.header.stamp.time;
}

void KADU10HolidayTable_SetSizes(KADUHOLIDAYTABLE* p) {
  p->header.totalsize = htole32(sizeof(KADUHOLIDAYTABLE));
  p->header.entrysize = htole32(sizeof(KADUHOLIDAY));
  p->header.maxentries = htole32(KADUHOLIDAY_MAX);
}

int KADU10HolidayTable_Match(const KADUHOLIDAYTABLE* p, const KADUCUSTOMER* pCustomer, time_t tTime, char* psOut) {
  // A stored count above KADUHOLIDAY_MAX scans only KADUHOLIDAY_MAX entries, so the loop stays
  // inside items.
  const uint32_t nCount = std::min<uint32_t>(letoh32(p->header.count), KADUHOLIDAY_MAX);
  for (uint32_t i = 0; i < nCount; ++i) {
    const KADUHOLIDAY& oEntry = p->items[i];
    // Entries whose pattern does not fit the customer's holiday calendar are skipped.
    if (!QELFilter(oEntry.pattern, pCustomer->holidaycalendar, sizeof(oEntry.pattern),
                   sizeof(pCustomer->holidaycalendar)))
      continue;
    for (const KADUHOLIDAYDAY& oDay : oEntry.days) {
      // The days are packed from the start; the first invalid day ends this entry's list.
      if (!IsValidDay(oDay)) break;
      if (!DayMatches(oDay, tTime)) continue;
      if (psOut != nullptr) {
        // The whole reply area is zeroed before the description is copied, so a short description
        // ends NUL-padded.
        memset(psOut, 0, KADUHOLIDAY_REPLYSIZE);
        memcpy(psOut, oDay.description, strnlen(oDay.description, sizeof(oDay.description)));
      }
      return 1;
    }
  }
  return 0;
}
