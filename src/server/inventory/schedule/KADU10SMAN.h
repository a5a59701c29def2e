// The movement-rule area: the customers' numbered rules (database
// "simplemanagement"), the choice of a volume's rule, and the calculation of
// a schedule's next move date with the customer's holidays.
#pragma once

#include <db.h>

#include <cstdint>
#include <ctime>
#include <type_traits>

#include "kadu10/KADUCustomer.h"
#include "kadu10/KADUSman.h"
#include "kadu10/KADUVolume.h"

struct KADU10DB_CONTROL;
struct KADU10DB_EXIT;
struct KADU10HOLIDAY_CONTROL;
struct KADU10SMAN_CONTROL;

inline constexpr uint32_t KADU10DB_ROW_SMAN = 41;
inline constexpr uint32_t KADU10SMAN_PASSES = 1000;

struct KADU10SMAN_CONTROL {
  KADU10DB_CONTROL* pDBControl;
  KADU10HOLIDAY_CONTROL* pHoliday;
  DB* pSMAN;  // row 41
  int (*term)(KADU10SMAN_CONTROL* p);
  // The customer's rule count plus 1 (1 when the rules cannot be walked).
  uint32_t (*getnewid)(KADU10SMAN_CONTROL* p, const char* psCustomer);
  // The number of the customer's first rule that the volume matches, with
  // the rule in *pOut; 0 when none does.
  uint32_t (*findrule)(KADU10SMAN_CONTROL* p, const char* psCustomer, const char* psMedia, const char* psSerial,
                       const KADUVOLS* pVolume, KADUSMAN* pOut);
  // The next move time (the day's 01:00:01, as QELTimeBOD) from tStart,
  // or 0 when none is found. A NULL customer has no holidays.
  time_t (*calc)(KADU10SMAN_CONTROL* p, const KADUSMANSCHEDULE* pSchedule, time_t tStart, int bAfter, int bFriSat,
                 const KADUCUSTOMER* pCustomer);
};
static_assert(std::is_trivially_copyable_v<KADU10SMAN_CONTROL>);

int KADU10SMANControl_Init(KADU10SMAN_CONTROL* p, KADU10DB_CONTROL* pDBControl, KADU10HOLIDAY_CONTROL* pHoliday);
int KADU10SMANControl_Term(KADU10SMAN_CONTROL* p);
uint32_t KADU10SMANControl_GetNewID(KADU10SMAN_CONTROL* p, const char* psCustomer);
uint32_t KADU10SMANControl_FindRule(KADU10SMAN_CONTROL* p, const char* psCustomer, const char* psMedia,
                                    const char* psSerial, const KADUVOLS* pVolume, KADUSMAN* pOut);
time_t KADU10SMANControl_Calc(KADU10SMAN_CONTROL* p, const KADUSMANSCHEDULE* pSchedule, time_t tStart, int bAfter,
                              int bFriSat, const KADUCUSTOMER* pCustomer);

// Sets the new volume's move date from its customer's first matching rule
// (the update exit, pExit->pKey the volume key): 0, or 46 when no rule
// matches.
uint32_t KADU10SetSMAN(KADU10DB_EXIT* pExit, KADUVOLS* pNew);

// 1 when the pattern matches the value, both read up to their NUL or
// KADUSMAN_PATTERNSIZE characters; an empty pattern matches only an empty
// value.
int KADU10SMANPattern_Match(const char* psPattern, const char* psValue, size_t nValueLength);
