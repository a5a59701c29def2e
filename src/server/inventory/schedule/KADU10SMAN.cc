/*
 * Holds the customers' movement rules in the row-41 database and applies them to volumes. Init
 * opens that database and installs the operations. GetNewID and FindRule walk one customer's rules
 * through KADU10SMANWalk. KADU10SetSMAN runs as an update exit: it picks the volume's first
 * matching rule, records the rule's number in the volume and sets the move date from the rule's
 * schedule through calc, passing the customer's record for the holiday check.
 */
#include "inventory/schedule/KADU10SMAN.h"

#include <syslog.h>

#include <cassert>
#include <cerrno>
#include <cstring>
#include <memory>

#include "KADU10Core.h"
#include "QEL/QELByteOrder.h"
#include "QEL/QELFilter.h"
#include "db/KADU10DB.h"
#include "db/KADU10DBRecord.h"
#include "db/KADU10DBRecordKey.h"
#include "db/KADU10DBRetry.h"
#include "inventory/customer/KADU10CustomerRecord.h"
#include "inventory/schedule/KADU10Holiday.h"
#include "inventory/schedule/KADU10SMANSchedule.h"
#include "inventory/schedule/KADU10SMANWalk.h"

int KADU10SMANControl_Init(KADU10SMAN_CONTROL* p, KADU10DB_CONTROL* pDBControl, KADU10HOLIDAY_CONTROL* pHoliday) {
  assert(pDBControl != nullptr);
  syslog(LOG_INFO, "Initiating Simple Management Subsystem");
  memset(p, 0, sizeof(*p));
  p->pDBControl = pDBControl;
  p->pHoliday = pHoliday;
  p->term = KADU10SMANControl_Term;
  p->getnewid = KADU10SMANControl_GetNewID;
  p->findrule = KADU10SMANControl_FindRule;
  p->calc = KADU10SMANControl_Calc;
  p->pSMAN = pDBControl->open(pDBControl, nullptr, KADU10DB_ROW_SMAN);
  // The operations are installed even when the open fails; a return of 0 is the only sign of that
  // failure.
  return p->pSMAN != nullptr ? 1 : 0;
}

int KADU10SMANControl_Term(KADU10SMAN_CONTROL* p) {
  syslog(LOG_INFO, "Terminating Simple Management Subsystem");
  KADU10DBClose(p->pSMAN);
  p->pSMAN = nullptr;
  return 1;
}

uint32_t KADU10SMANControl_GetNewID(KADU10SMAN_CONTROL* p, const char* psCustomer) {
  uint32_t nCount = 0;
  const int nResult = KADU10SMANWalk(p->pSMAN, psCustomer, "KADU10SMANControl_GetNewID",
                                     [&](uint32_t, const KADUSMAN&) {
                                       ++nCount;
                                       return true;
                                     });
  // The new id is the count plus one, so three rules give 4. A failed walk gives 1, whatever the
  // database holds.
  return nResult == 0 ? nCount + 1 : 1;
}

int KADU10SMANPattern_Match(const char* psPattern, const char* psValue, size_t nValueLength) {
  const size_t nPattern = strnlen(psPattern, KADUSMAN_PATTERNSIZE);
  const size_t nValue = strnlen(psValue, nValueLength);
  // An empty pattern is no wildcard: it matches only a value that is also empty within
  // nValueLength characters.
  if (nPattern == 0) return nValue == 0 ? 1 : 0;
  return QELFilter(psPattern, psValue, nPattern, nValue);
}

namespace {

bool RuleMatches(const KADUSMAN& oRule, uint8_t nTodayBit, const char* psMedia, const char* psSerial,
                 const KADUVOLS* pVolume) {
  if ((oRule.flags & KADUSMAN_FLAG_ENABLED) == 0 || (oRule.flags & KADUSMAN_FLAG_BLOCKED) != 0) return false;
  const uint32_t nCluster = letoh32(oRule.clusterID);
  if (nCluster != 0 && nCluster != letoh32(pVolume->clusterID)) return false;
  // A rule whose weekday mask is nonzero and includes today is skipped; a mask of 0 lets the rule
  // apply on every day.
  if (oRule.weekdays != 0 && (oRule.weekdays & nTodayBit) != 0) return false;
  const KADUCOORD& oActual = pVolume->location[KADUVOLS_LOCATION_ACTUAL].co;
  const KADUCOORD& oOfficial = pVolume->location[KADUVOLS_LOCATION_OFFICIAL].co;
  // All four patterns must match. Each value is bounded by its field's size, so a value that fills
  // its field without a NUL is still read.
  return KADU10SMANPattern_Match(oRule.mediapattern, psMedia, sizeof(KADUVOLSKey::mediaID)) &&
         KADU10SMANPattern_Match(oRule.serialpattern, psSerial, sizeof(KADUVOLSKey::volumeID)) &&
         KADU10SMANPattern_Match(oRule.actualpattern, oActual.repositoryID, sizeof(oActual.repositoryID)) &&
         KADU10SMANPattern_Match(oRule.officialpattern, oOfficial.repositoryID, sizeof(oOfficial.repositoryID));
}

}  // namespace

uint32_t KADU10SMANControl_FindRule(KADU10SMAN_CONTROL* p, const char* psCustomer, const char* psMedia,
                                    const char* psSerial, const KADUVOLS* pVolume, KADUSMAN* pOut) {
  const time_t tNow = time(nullptr);
  tm oNow{};
  localtime_r(&tNow, &oNow);
  // tm_wday counts from 0 for Sunday, so Wednesday (3) gives bit 0x08.
  const auto nTodayBit = static_cast<uint8_t>(1u << oNow.tm_wday);
  uint32_t nFound = 0;
  KADU10SMANWalk(p->pSMAN, psCustomer, "KADU10SMANControl_FindRule", [&](uint32_t nRule, const KADUSMAN& oRule) {
    // Returning true moves on to the next rule. Returning false stops the walk at the first match,
    // so *pOut is left untouched when no rule matches.
    if (!RuleMatches(oRule, nTodayBit, psMedia, psSerial, pVolume)) return true;
    nFound = nRule;
    *pOut = oRule;
    return false;
  });
  return nFound;
}

namespace {

bool IsAfterTomorrow(const QEL_DATE& oDate, time_t tNow) {
  const time_t tDate = QELDate(&oDate);
  // A date that reads as 0 never counts. Any other date must be later than one second after
  // QELTimeBOD of this time tomorrow.
  return tDate != 0 && tDate > QELTimeBOD(tNow + 86400) + 1;
}

QEL_DATE DateOf(time_t t) {
  QEL_DATE o{};
  QELTime2Date(&o, t);
  return o;
}

}  // namespace

uint32_t KADU10SetSMAN(KADU10DB_EXIT* pExit, KADUVOLS* pNew) {
  KADU10CORE_CONTROL* pCore = pExit->pCore;
  KADU10SMAN_CONTROL* p = &pCore->oSMAN;
  const auto* pKey = static_cast<const KADUVOLSKey*>(pExit->pKey);
  KADUCUSTOMER oCustomer;
  KADU10CustomerRecord_Read(p->pHoliday != nullptr ? p->pHoliday->pCustomer : nullptr, pKey->customerID, &oCustomer);
  KADUSMAN oRule{};
  const uint32_t nRule = p->findrule(p, pKey->customerID, pKey->mediaID, pKey->volumeID, pNew, &oRule);
  // The number is written even when it is 0, so a volume with no matching rule carries 0.
  pNew->smanrule = htole32(nRule);
  if (nRule == 0) return KADU10_SRVREP_SMANNORULE;
  const time_t tNow = time(nullptr);
  // With KEEPSAVED, a saved move date later than tomorrow becomes the move date and the schedule
  // is not consulted.
  if ((oRule.flags & KADUSMAN_FLAG_KEEPSAVED) != 0 && IsAfterTomorrow(pNew->dates.movedatesave, tNow)) {
    KADU10VolumeHelper_SetFlags(&pNew->flags, KADUVOLFLAGS_USEMOVEDATE);
    pNew->dates.move = pNew->dates.movedatesave;
    return KADU10_SRVREP_OK;
  }
  const KADU10SMAN_SCHEDULE oSchedule = KADU10SMANSchedule_Decode(oRule.schedule);
  switch (oSchedule.nType) {
    case KADU10SMAN_TYPE_NONE:
      KADU10VolumeHelper_UnSetFlags(&pNew->flags, KADUVOLFLAGS_USEMOVEDATE);
      break;
    case KADU10SMAN_TYPE_KEEP:
      if (pNew->dates.move.nWord != 0)
        KADU10VolumeHelper_SetFlags(&pNew->flags, KADUVOLFLAGS_USEMOVEDATE);
      else
        KADU10VolumeHelper_UnSetFlags(&pNew->flags, KADUVOLFLAGS_USEMOVEDATE);
      break;
    default: {
      KADUOPTIONS oOptions;
      pCore->oOption.options(&pCore->oOption, &oOptions);
      const int bFriSat = (oOptions.flags & KADUOPTIONS_FLAG_FRISATWEEKEND) != 0;
      // bAfter 1 asks for a day after today. When calc finds none (0), today's date is used
      // instead, so this branch always sets a move date.
      const time_t x = p->calc(p, &oRule.schedule, tNow, 1, bFriSat, &oCustomer);
      KADU10VolumeHelper_SetFlags(&pNew->flags, KADUVOLFLAGS_USEMOVEDATE);
      pNew->dates.move = DateOf(x != 0 ? x : tNow);
      break;
    }
  }
  return KADU10_SRVREP_OK;
}
