/*
 * Serves the movement-rule requests. PutSMAN writes one rule under its customer and rule number,
 * and assigns the next number when the key's rule is 0. GetSMAN reads one rule. ListSMAN gathers
 * all of a customer's rules, with their numbers, into an array reply. CalcSimpleManagement calls
 * calc repeatedly, each time starting from the date the previous call returned, to list move dates
 * for the schedule sent with the request.
 */
#include "inventory/schedule/KADU10SMANRequests.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "KADU10Core.h"
#include "QEL/QELArray.h"
#include "QEL/QELByteOrder.h"
#include "db/KADU10DBRecord.h"
#include "inventory/customer/KADU10CustomerRecord.h"
#include "inventory/schedule/KADU10SMANWalk.h"
#include "kadu10/KADU10Codes.h"
#include "request/KADU10RequestArgument.h"
#include "session/KADU10Validate.h"

namespace {

// The cap on the dates one CalcSimpleManagement returns; a count of 5000 yields at most 1000
// dates.
constexpr uint32_t kMaxDates = 1000;

KADU10DB_OPERATION SMANOperation(KADU10CORE_CONTROL* pCore, KADU10SESSION* pSession, const KADUSMANKEY* pKey) {
  KADU10DB_OPERATION o = {};
  o.pCore = pCore;
  o.pSession = pSession;
  o.nRow = KADU10DB_ROW_SMAN;
  o.pKey = pKey;
  return o;
}

// The customer's record when the session may read that customer (an
// unknown one reads as empty); NULL otherwise, so that no holidays apply and
// no session learns another customer's calendar.
const KADUCUSTOMER* CustomerForCalc(KADU10CORE_CONTROL* pCore, KADU10SESSION* pSession, const char* psCustomer,
                                    KADUCUSTOMER* pRecord) {
  uint32_t nRC = 0;
  if (KADU10AllowCustomer(psCustomer, pSession->pAccess, pSession->nAccessCount, KADU_ACCESS_READ, &nRC) != 1)
    return nullptr;
  KADU10CustomerRecord_Read(pCore->oHoliday.pCustomer, psCustomer, pRecord);
  return pRecord;
}

int WeekendOption(KADU10CORE_CONTROL* pCore) {
  KADUOPTIONS oOptions;
  pCore->oOption.options(&pCore->oOption, &oOptions);
  return (oOptions.flags & KADUOPTIONS_FLAG_FRISATWEEKEND) != 0 ? 1 : 0;
}

QEL_DATE DateOf(time_t t) {
  QEL_DATE o{};
  QELTime2Date(&o, t);
  return o;
}

}  // namespace

void PutSMAN(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  KADU10Answer(pSession, KADU10_SRVREP_OK, "PutSMAN");
  KADUSMANEx oArg = KADU10RequestArgument<KADUSMANEx>(pRequest);
  KADU10SMAN_CONTROL* p = &pCore->oSMAN;
  uint8_t nFlags = KADU10DB_WRITE_COMPARE;
  // Rule 0 asks for a new rule. It takes getnewid's count plus one, stored little-endian, and is
  // written without KADU10DB_WRITE_COMPARE. An existing number is written with that flag, and the
  // old record is placed in oOld.
  if (oArg.key.rule == 0) {
    oArg.key.rule = htole32(p->getnewid(p, oArg.key.customerID));
    nFlags = 0;
  }
  KADUSMAN oOld;
  KADU10DB_OPERATION oOp = SMANOperation(pCore, pSession, &oArg.key);
  oOp.oWrite.pRecord = &oArg.rule;
  oOp.oWrite.pStamp = &oArg.rule.update;
  oOp.oWrite.pOld = &oOld;
  oOp.oWrite.nFlags = nFlags;
  KADU10DBWrite(p->pSMAN, &oOp);
}

void GetSMAN(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  const KADUSMANKEY oKey = KADU10RequestArgument<KADUSMANKEY>(pRequest);
  KADU10DB_OPERATION oOp = SMANOperation(pCore, pSession, &oKey);
  KADU10DBGet(pCore->oSMAN.pSMAN, &oOp);
}

void ListSMAN(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  char sCustomer[KADUCUSTOMER_IDSIZE];
  memcpy(sCustomer, pRequest->var.address, sizeof(sCustomer));
  QELARRAY_CONTROL oArray;
  if (QELArray_Init(&oArray, sizeof(KADUSMANITEM), 1000, 100, 0, 0) != 1)
    return KADU10Answer(pSession, KADU10_SRVREP_OUTOFMEMORY, "ListSMAN");
  bool bCursor = true;
  bool bMemory = true;
  DB* pDB = pCore->oSMAN.pSMAN;
  const int nResult = KADU10SMANWalk(pDB, sCustomer, "ListSMAN", [&](uint32_t nRule, const KADUSMAN& oRule) {
    KADUSMANITEM oItem{};
    oItem.rule = htole32(nRule);
    oItem.data = oRule;
    // A failed append returns false, which stops the walk and marks the reply as out of memory.
    bMemory = oArray.append(&oArray, &oItem, "ListSMAN", __LINE__) == 1;
    return bMemory;
  }, &bCursor);
  uint32_t nCode = KADU10_SRVREP_OK;
  // Out of memory takes precedence over a walk error. For a walk error, bCursor (set by the walk)
  // chooses between a read failure and a cursor failure.
  if (!bMemory)
    nCode = KADU10_SRVREP_OUTOFMEMORY;
  else if (nResult != 0)
    nCode = bCursor ? KADU10_SRVREP_DB_READ_FAILED : KADU10_SRVREP_DB_CURSOR_FAILED;
  if (nCode != KADU10_SRVREP_OK) {
    // On error the array is released here; on success it is passed to getreplyarea2.
    oArray.term(&oArray);
    return KADU10Answer(pSession, nCode, "ListSMAN");
  }
  pSession->getreplyarea2(pSession, &oArray, KADU10_SRVREP_OK, "ListSMAN", 1);
}

void CalcSimpleManagement(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  const KADUSMANCALC oArg = KADU10RequestArgument<KADUSMANCALC>(pRequest);
  KADUCUSTOMER oRecord;
  const KADUCUSTOMER* pCustomer = CustomerForCalc(pCore, pSession, oArg.customerID, &oRecord);
  // Setting bit 0x1 in the request flags makes bAfter 0: only one date is asked for, and it may be
  // the start date itself.
  const int bAfter = (pRequest->flags & 1) == 0 ? 1 : 0;
  const uint32_t nCount = bAfter ? std::min(letoh32(oArg.count), kMaxDates) : 1;
  const int bFriSat = WeekendOption(pCore);
  time_t t = QELDate(&oArg.start);
  // An end date of 0 sets no end.
  const time_t tEnd = QELDate(&oArg.end);
  KADU10SMAN_CONTROL* p = &pCore->oSMAN;
  std::vector<QEL_DATE> aDates;
  uint32_t nRC = KADU10_SRVREP_OK;
  for (uint32_t i = 0; i < nCount; ++i) {
    const time_t x = p->calc(p, &oArg.schedule, t, bAfter, bFriSat, pCustomer);
    // calc returns 0 when it finds no date, so that case ends here as an overflow, as does any
    // result earlier than t.
    if (x < t) {
      nRC = KADU10_SRVREP_SMAN_OVERFLOW;
      break;
    }
    // A result equal to the start ends the series. It is listed only when dates on the start day
    // were asked for (bAfter 0).
    if (x == t) {
      if (!bAfter) aDates.push_back(DateOf(x));
      break;
    }
    // The end date is exclusive: a date at or after it is not listed.
    if (tEnd != 0 && x >= tEnd) break;
    aDates.push_back(DateOf(x));
    // Each following call starts from the date just found, so the series moves forward one
    // schedule step per call.
    t = x;
  }
  KADU10REP* pReply = pSession->getreplyarea(pSession, static_cast<uint32_t>(aDates.size()), sizeof(QEL_DATE), nRC,
                                             "CalcSimpleManagement");
  if (pReply != nullptr && !aDates.empty())
    memcpy(pReply->var.address, aDates.data(), aDates.size() * sizeof(QEL_DATE));
}
