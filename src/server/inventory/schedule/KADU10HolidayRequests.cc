/*
 * Serves the three holiday requests. GetHoliday copies the stored calendar option whole into the
 * reply. PutHoliday stamps an incoming table and refuses it when it is older than the live table
 * or has more than KADUHOLIDAY_MAX entries; otherwise it stores the table as the option and only
 * then swaps it into the live table. CheckHoliday reads the customer record and asks the live
 * table whether the date is one of that customer's holidays, replying with the holiday's text.
 */
#include "inventory/schedule/KADU10HolidayRequests.h"

#include <cstring>
#include <memory>

#include "KADU10Core.h"
#include "QEL/QELByteOrder.h"
#include "inventory/customer/KADU10CustomerRecord.h"
#include "kadu10/KADU10Codes.h"
#include "request/KADU10RequestArgument.h"
#include "request/KADU10UpdateStamp.h"
#include "session/KADU10Validate.h"

void GetHoliday(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  KADU10OPTION_CONTROL* p = &pCore->oOption;
  auto pTable = std::make_unique<KADUHOLIDAYTABLE>();
  // The reply comes from the stored option, not from the live table in pCore->oHoliday.
  if (!p->get(p, KADU10_OPTION_HOLIDAYS, pTable.get()))
    return KADU10Answer(pSession, KADU10_SRVREP_DB_READ_FAILED, "GetHoliday");
  KADU10REP* pReply = pSession->getreplyarea(pSession, 1, sizeof(KADUHOLIDAYTABLE), KADU10_SRVREP_OK, "GetHoliday");
  if (pReply != nullptr) memcpy(pReply->var.address, pTable.get(), sizeof(KADUHOLIDAYTABLE));
}

void PutHoliday(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  // One store at a time: an older request cannot store over a newer one
  // that passed its stamp check.
  QELLockGuard oStore(&pCore->oOption.oStoreLock);
  auto pTable = std::make_unique<KADUHOLIDAYTABLE>();
  memcpy(pTable.get(), pRequest->var.address, sizeof(KADUHOLIDAYTABLE));
  SetUpdate(pCore, pSession, &pTable->header.stamp);
  KADU10HOLIDAY_CONTROL* pHoliday = &pCore->oHoliday;
  const timeval32 tLive = pHoliday->stamptime(pHoliday);
  if (IsUpdateOld(&tLive, &pTable->header.stamp.time))
    return KADU10Answer(pSession, KADU10_SRVREP_REQUEST_UPDATE_OLD, "PutHoliday");
  // Sizes are forced before the count check and the store, so a table sent with other size fields
  // is stored with the in-memory sizes.
  KADU10HolidayTable_SetSizes(pTable.get());
  if (letoh32(pTable->header.count) > KADUHOLIDAY_MAX)
    return KADU10Answer(pSession, KADU10_SRVREP_BADBARCODE, "PutHoliday");
  KADU10OPTION_CONTROL* p = &pCore->oOption;
  // Storing first means a failed write leaves the live table as it was, and the live table only
  // ever takes a table that has been stored.
  if (!p->put(p, KADU10_OPTION_HOLIDAYS, pTable.get()))
    return KADU10Answer(pSession, KADU10_SRVREP_DB_WRITE_FAILED, "PutHoliday");
  pHoliday->replace(pHoliday, pTable.get());
  KADU10Answer(pSession, KADU10_SRVREP_OK, "PutHoliday");
}

void CheckHoliday(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  const KADUHOLIDAYCHECK oArg = KADU10RequestArgument<KADUHOLIDAYCHECK>(pRequest);
  KADU10HOLIDAY_CONTROL* pHoliday = &pCore->oHoliday;
  KADUCUSTOMER oCustomer;
  const int nResult = KADU10CustomerRecord_Read(pHoliday->pCustomer, oArg.customerID, &oCustomer);
  // DB_NOTFOUND means the customer is unknown; any other nonzero result is a read failure.
  if (nResult == DB_NOTFOUND) return KADU10Answer(pSession, KADU10_SRVREP_UNKNOWN_CUSTOMERID, "CheckHoliday");
  if (nResult != 0) return KADU10Answer(pSession, KADU10_SRVREP_DB_READ_FAILED, "CheckHoliday");
  char sText[KADUHOLIDAY_REPLYSIZE];
  // A zero from match2 means the date is no holiday of this customer's calendars; otherwise sText
  // holds the holiday's NUL-padded description.
  if (!pHoliday->match2(pHoliday, &oCustomer, &oArg.date, sText))
    return KADU10Answer(pSession, KADU10_SRVREP_DATESNOTHOLIDAY, "CheckHoliday");
  KADU10REP* pReply = pSession->getreplyarea(pSession, 1, sizeof(sText), KADU10_SRVREP_OK, "CheckHoliday");
  if (pReply != nullptr) memcpy(pReply->var.address, sText, sizeof(sText));
}
