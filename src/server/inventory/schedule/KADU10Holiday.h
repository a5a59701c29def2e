// The holiday area: the live holiday calendars, loaded at start by the
// option loader and replaced whole by PUTHOLIDAY, and the test whether a
// date is a holiday of a customer. Matches run in any thread while a store
// replaces the table: oGuard lets a match see the old or the new table
// whole, never a mixture.
#pragma once

#include <db.h>
#include <pthread.h>

#include <cstdint>
#include <ctime>
#include <type_traits>

#include "QEL/QELDate.h"
#include "kadu10/KADUCustomer.h"
#include "kadu10/KADUHoliday.h"
#include "inventory/customer/KADU10Customer.h"

struct KADU10DB_CONTROL;
struct KADU10HOLIDAY_CONTROL;

struct KADU10HOLIDAY_CONTROL {
  KADUHOLIDAYTABLE oTable;  // the live table, under oGuard once Init has run
  DB* pCustomer;            // the customer database, for the customers' calendar names
  pthread_rwlock_t oGuard;
  int (*term)(KADU10HOLIDAY_CONTROL* p);
  // 1 when tTime is exactly a holiday day of the customer; its description
  // (KADUHOLIDAY_REPLYSIZE bytes, NUL-padded) into psOut when not NULL.
  int (*match)(KADU10HOLIDAY_CONTROL* p, const KADUCUSTOMER* pCustomer, time_t tTime, char* psOut);
  int (*match2)(KADU10HOLIDAY_CONTROL* p, const KADUCUSTOMER* pCustomer, const QEL_DATE* pDate, char* psOut);
  // Replaces the live table whole.
  void (*replace)(KADU10HOLIDAY_CONTROL* p, const KADUHOLIDAYTABLE* pTable);
  // The live table's stamp time, as stored.
  timeval32 (*stamptime)(KADU10HOLIDAY_CONTROL* p);
};
static_assert(std::is_trivially_copyable_v<KADU10HOLIDAY_CONTROL>);

// Keeps the table the loader read, sets its sizes in memory, zeroes the
// rest of the block, opens the customer database and installs the
// operations. Returns 1.
int KADU10HolidayControl_Init(KADU10HOLIDAY_CONTROL* p, KADU10DB_CONTROL* pDBControl);
int KADU10Holiday_Term(KADU10HOLIDAY_CONTROL* p);
int KADU10HolidayControl_Match(KADU10HOLIDAY_CONTROL* p, const KADUCUSTOMER* pCustomer, time_t tTime, char* psOut);
int KADU10HolidayControl_Match2(KADU10HOLIDAY_CONTROL* p, const KADUCUSTOMER* pCustomer, const QEL_DATE* pDate,
                                char* psOut);
void KADU10HolidayControl_Replace(KADU10HOLIDAY_CONTROL* p, const KADUHOLIDAYTABLE* pTable);
timeval32 KADU10HolidayControl_StampTime(KADU10HOLIDAY_CONTROL* p);

// The three size fields every table carries, forced.
void KADU10HolidayTable_SetSizes(KADUHOLIDAYTABLE* p);
// The first matching day of the first matching entry in a table (no lock).
int KADU10HolidayTable_Match(const KADUHOLIDAYTABLE* p, const KADUCUSTOMER* pCustomer, time_t tTime, char* psOut);
