/*
 * Serves consignment requests. Reads go through KADU10DBGet with a read-access exit. Number 0 on a
 * put appends a new consignment and its journal record in one transaction. Any other put is a
 * compared KADU10DBWrite: the before-exit checks write access and a one-step status advance and
 * stamps the step, while the after-exit journals in the same transaction and collects the mails.
 * Mails are spooled only after the step is committed (and, for updates, flushed). The list skips
 * and counts records the session may not read.
 */
#include "records/movement/KADU10ConsignmentRequests.h"

#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "KADU10Core.h"
#include "QEL/QELByteOrder.h"
#include "db/KADU10DBCursor.h"
#include "db/KADU10DBRecord.h"
#include "db/KADU10DBRecordKey.h"
#include "db/KADU10DBRetry.h"
#include "kadu10/KADU10Codes.h"
#include "kadu10/KADU10MailSpool.h"
#include "kadu10/KADU10StatData.h"
#include "kadu10/KADUConsignment.h"
#include "kadu10/KADUUser.h"
#include "records/movement/KADU10Consignment.h"
#include "request/KADU10RequestArgument.h"
#include "request/KADU10UpdateStamp.h"
#include "session/KADU10Thread.h"
#include "session/KADU10Validate.h"

namespace {

uint8_t StatusOf(const KADUCONSIGNMENT& o) { return o.status & KADUCONSIGNMENT_STATUSMASK; }

// Only a result of 1 allows access; the extra code it returns is ignored.
bool MayAccess(KADU10SESSION* pSession, const char* psCustomerID, uint32_t nBits) {
  uint32_t nRC = 0;
  return KADU10AllowCustomer(psCustomerID, pSession->pAccess, pSession->nAccessCount, nBits, &nRC) == 1;
}

// 0 written (or switched off), else the journal's result.
int Journal(KADU10CORE_CONTROL* pCore, KADU10SESSION* pSession, uint32_t nNumber, const KADUCONSIGNMENT& o,
            DB_TXN* pTxn) {
  // Builds the journal record from the consignment, with the number little-endian and the status
  // masked. The journal write joins the caller's transaction.
  KADU10STATCONSIGN oStat{};
  SetSessionID(pSession->pConnection, &oStat.session);
  oStat.consignment = htole32(nNumber);
  std::memcpy(oStat.customerID, o.customerID, sizeof(oStat.customerID));
  oStat.time = o.time;
  oStat.status = StatusOf(o);
  oStat.category = o.category;
  return pCore->oJournal.write(&pCore->oJournal, KADU10_STATTYPE_CONSIGN, &oStat, pTxn);
}

// One mail of a stored step, spooled once the step is committed: a mail
// about a step that was never stored would tell of something that did not
// happen.
struct StepMail {
  std::string sUserID;
  // The mail type given to spool: 3 for the administrator's Cast mail, 2 for the opener's.
  int32_t nType;
  std::string sText;
};
using StepMails = std::vector<StepMail>;

std::string Formatted(const char* psFormat, ...) __attribute__((format(printf, 1, 2)));
std::string Formatted(const char* psFormat, ...) {
  // The text is capped at KADU10_EMAILSPOOL_TEXT characters; vsnprintf cuts anything longer.
  char s[KADU10_EMAILSPOOL_TEXT + 1] = {};
  va_list a;
  va_start(a, psFormat);
  vsnprintf(s, sizeof(s), psFormat, a);
  va_end(a);
  return s;
}

// Cast tells the built-in administrator; every step but Open tells the
// user who opened the consignment.
StepMails MailsOf(uint32_t nNumber, const KADUCONSIGNMENT& o) {
  StepMails a;
  const uint8_t nStatus = StatusOf(o);
  if (nStatus == KADUCONSIGNMENT_OPEN) return a;
  // The opener is the user in step 0's stamp; strnlen allows a field with no NUL.
  const std::string sOpener(o.steps[0].stamp.userid, strnlen(o.steps[0].stamp.userid, sizeof(o.steps[0].stamp.userid)));
  if (nStatus == KADUCONSIGNMENT_CAST) {
    const time_t tTime = letoh32(o.time);
    struct tm oTime {};
    char sTime[32] = {};
    // If the time cannot be converted, the mail carries an empty time.
    if (localtime_r(&tTime, &oTime) != nullptr) strftime(sTime, sizeof(sTime), "%Y-%m-%d %H:%M:%S", &oTime);
    // A Cast consignment sends two mails, this one and the opener's. For example, number 42 shows
    // as 000042.
    a.push_back({KADUUSER_BRINDLECOT, 3,
                 Formatted("%.*s;%6.6d;%s;%s", static_cast<int>(sizeof(o.customerID)), o.customerID,
                           static_cast<int>(nNumber), sOpener.c_str(), sTime)});
  }
  // The opener's mail gives the padded number and the status text.
  a.push_back({sOpener, 2, Formatted("%6.6d;%s", static_cast<int>(nNumber), GetConsignmentStatusText(nStatus))});
  return a;
}

// Stops at the first mail refused (the disk's reserve, a lost log) and says
// how many were not spooled; the step stands either way.
void Spool(KADU10CORE_CONTROL* pCore, uint32_t nNumber, const StepMails& a) {
  KADU10EMAIL_CONTROL* pMail = &pCore->oEMail;
  // Without a spool function no mail is sent and nothing is logged.
  if (pMail->spool == nullptr) return;
  for (size_t n = 0; n < a.size(); ++n) {
    // For example, with two mails and the first refused, the log says 2 were not spooled.
    if (pMail->spool(pMail, a[n].sUserID.c_str(), a[n].nType, "%s", a[n].sText.c_str()) == 0) {
      syslog(LOG_WARNING, "Consignment %u: %zu of its status mails were not spooled", nNumber, a.size() - n);
      return;
    }
  }
}

// A new consignment: the step into its first status is this session's,
// slot 0 always, stamped as the record is; no other step has happened yet.
void StampAdded(KADU10CORE_CONTROL* pCore, KADU10SESSION* pSession, KADUCONSIGNMENT* p) {
  // For example, a record added as Cast gets the record's stamp in slot 0 and the Cast slot, and
  // every other slot is zeroed.
  SetUpdate(pCore, pSession, &p->stamp);
  const uint8_t nStatus = StatusOf(*p);
  for (uint32_t n = 0; n < KADUCONSIGNMENT_STATUSES; ++n) {
    if (n == 0 || n == nStatus)
      p->steps[n].stamp = p->stamp;
    else
      std::memset(&p->steps[n].stamp, 0, sizeof(p->steps[n].stamp));
  }
}

// The append, its journal record in the same transaction, then the mails.
void AddConsignment(KADU10CORE_CONTROL* pCore, KADU10SESSION* pSession, KADUCONSIGNMENT* pRecord) {
  DB* pDB = pCore->oConsignment.pConsignment;
  if (pDB == nullptr) return KADU10Answer(pSession, KADU10_SRVREP_DB_OPEN_FAILED, "PutConsignment");
  if (KADU10DBRefuseReadOnly(pDB, pSession, KADU10_SRVREP_DB_WRITE_FAILED, "PutConsignment")) return;
  StampAdded(pCore, pSession, pRecord);
  db_recno_t nNumber = 0;
  int nResult = 0;
  const KADU10DB_TXNEND nEnd = KADU10DBRedo(
      pDB->get_env(pDB),
      [&](DB_TXN* pTxn) -> KADU10DB_ATTEMPT {
        // Reset on each attempt; DB_APPEND writes the new record number into it.
        nNumber = 0;
        DBT oKey = KADU10DBUserMem(&nNumber, sizeof(nNumber));
        DBT oData = KADU10DBUserMem(pRecord, sizeof(*pRecord));
        const int nPut = pDB->put(pDB, pTxn, &oKey, &oData, DB_APPEND);
        if (nPut != 0) return {nPut, false};
        // A consignment without its journal record is not stored.
        const int nJournal = Journal(pCore, pSession, nNumber, *pRecord, pTxn);
        return {nJournal, nJournal == 0};
      },
      &nResult);
  // Any end other than a commit logs the result and replies with a write failure; no mail is sent.
  if (nEnd != KADU10DB_TXNEND::Committed) {
    syslog(LOG_INFO, "Write Error: %s", db_strerror(nResult));
    KADU10REP* pReply = pSession->getreplyarea(pSession, 0, 0, KADU10_SRVREP_DB_WRITE_FAILED, "PutConsignment");
    if (pReply != nullptr) KADU10DBSetReply(pReply, KADU10_SRVREP_DB_WRITE_FAILED, nResult);
    return;
  }
  Spool(pCore, nNumber, MailsOf(nNumber, *pRecord));
  KADU10REP* pReply = pSession->getreplyarea(pSession, 0, 0, KADU10_SRVREP_OK, "PutConsignment");
  // The reply's misc field carries the new consignment number.
  if (pReply != nullptr) pReply->misc = nNumber;
}

// Lets the read exit tell GetConsignment that access was refused.
struct ReadRefusal {
  bool bRefused = false;
};

uint32_t GetConsignmentExit(KADU10DB_EXIT* pExit) {
  // Checks read access against the customer of the record that was read.
  const auto* p = static_cast<const KADUCONSIGNMENT*>(pExit->pNew);
  if (MayAccess(pExit->pSession, p->customerID, KADU_ACCESS_READ)) return KADU10_SRVREP_OK;
  static_cast<ReadRefusal*>(pExit->pContext1)->bRefused = true;
  return KADU10_SRVREP_AUTH_FAILED;
}

// Copies the summary fields; the number goes little-endian.
KADUCONSIGNMENTITEM ItemOf(db_recno_t nNumber, const KADUCONSIGNMENT& o) {
  KADUCONSIGNMENTITEM oItem{};
  oItem.number = htole32(nNumber);
  std::memcpy(oItem.customerID, o.customerID, sizeof(oItem.customerID));
  std::memcpy(&oItem.status, &o.status, sizeof(oItem.status));
  oItem.time = o.time;
  std::memcpy(oItem.description, o.description, sizeof(oItem.description));
  return oItem;
}

}  // namespace

// Write access is checked against the stored customer, not the one sent. The new status must be
// exactly one past the stored one: Accepted to Sent passes, while Cast to Sent or an unchanged
// status fails. Only the new status's step is stamped by this session; every other step is copied
// from the stored record, so the request cannot rewrite history.
uint32_t PutConsignmentExit(KADU10DB_EXIT* pExit) {
  const auto* pOld = static_cast<const KADUCONSIGNMENT*>(pExit->pOld);
  auto* pNew = static_cast<KADUCONSIGNMENT*>(pExit->pNew);
  if (!MayAccess(pExit->pSession, pOld->customerID, KADU_ACCESS_WRITE)) return KADU10_SRVREP_AUTH_FAILED;
  const uint8_t nStatus = StatusOf(*pNew);
  if (nStatus >= KADUCONSIGNMENT_STATUSES || nStatus != StatusOf(*pOld) + 1) return KADU10_SRVREP_BADCONSIGMENTSTATUS;
  for (uint32_t n = 0; n < KADUCONSIGNMENT_STATUSES; ++n) {
    if (n == nStatus)
      SetUpdate(pExit->pCore, pExit->pSession, &pNew->steps[n].stamp);
    else
      pNew->steps[n].stamp = pOld->steps[n].stamp;
  }
  return KADU10_SRVREP_OK;
}

uint32_t PutConsignmentExit2(KADU10DB_EXIT* pExit) {
  const auto* pNew = static_cast<const KADUCONSIGNMENT*>(pExit->pNew);
  uint32_t nNumber = 0;
  // The key is the host-order number that PutConsignment passed.
  std::memcpy(&nNumber, pExit->pKey, sizeof(nNumber));
  const int nJournal = Journal(pExit->pCore, pExit->pSession, nNumber, *pNew, pExit->pTxn);
  // The write fails with its journal record (a deadlock redoes it whole).
  if (nJournal != 0) {
    // The journal's result is passed back through the exit.
    pExit->nDBResult = nJournal;
    return KADU10_SRVREP_DB_WRITE_FAILED;
  }
  // Spooled by the handler once the write is on disk.
  if (pExit->pContext1 != nullptr) *static_cast<StepMails*>(pExit->pContext1) = MailsOf(nNumber, *pNew);
  return KADU10_SRVREP_OK;
}

void GetConsignment(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  // The number is converted to host order and used as the key.
  const uint32_t nNumber = letoh32(KADU10RequestArgument<uint32_t>(pRequest));
  ReadRefusal oRefusal;
  KADU10DB_OPERATION oOp = {};
  oOp.pCore = pCore;
  oOp.pSession = pSession;
  oOp.pContext1 = &oRefusal;
  oOp.nRow = KADU10DB_ROW_CONSIGNMENT;
  oOp.pKey = &nNumber;
  oOp.oRead.pExit = GetConsignmentExit;
  KADU10DBGet(pCore->oConsignment.pConsignment, &oOp);
  // The exit's refusal is answered here with an authorization failure.
  if (oRefusal.bRefused) KADU10Answer(pSession, KADU10_SRVREP_AUTH_FAILED, "GetConsignment");
}

void PutConsignment(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  // The request's argument is copied into heap storage that lives until the handler returns.
  auto pPut = std::make_unique<KADUCONSIGNMENTPUT>(KADU10RequestArgument<KADUCONSIGNMENTPUT>(pRequest));
  const uint32_t nNumber = letoh32(pPut->number);
  // Number 0 means a new consignment, which takes the append path.
  if (nNumber == 0) return AddConsignment(pCore, pSession, &pPut->record);
  auto pStored = std::make_unique<KADUCONSIGNMENT>();
  KADU10DB_OPERATION oOp = {};
  oOp.pCore = pCore;
  oOp.pSession = pSession;
  oOp.nRow = KADU10DB_ROW_CONSIGNMENT;
  oOp.pKey = &nNumber;
  oOp.oWrite.pRecord = &pPut->record;
  oOp.oWrite.pStamp = &pPut->record.stamp;
  oOp.oWrite.pOld = pStored.get();
  oOp.oWrite.nFlags = KADU10DB_WRITE_COMPARE;
  oOp.oWrite.pExitBefore = PutConsignmentExit;
  oOp.oWrite.pExitAfter = PutConsignmentExit2;
  StepMails aMails;
  // PutConsignmentExit2 fills aMails only when the write reaches it.
  oOp.pContext1 = &aMails;
  // A failed write has already been answered and sends no mail.
  if (KADU10DBWrite(pCore->oConsignment.pConsignment, &oOp) != 1) return;
  // A mail tells of the step only once the step is on disk; after a failed
  // flush the step sends no mail (and its reply is never sent).
  if (KADU10DBFlushCommits(pCore->oDB.pEnv) != 0) {
    syslog(LOG_WARNING, "Consignment %u: its status mails were not spooled", nNumber);
    return;
  }
  // Mails go out only after the write and its flush have succeeded.
  Spool(pCore, nNumber, aMails);
}

void ListConsignment(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  // Walks every consignment from the first record. Those the session may not read are counted
  // rather than sent, and the reply's itemexcluded field reports that count.
  KADU10DBCursor oCursor(pCore->oConsignment.pConsignment, "ListConsignment");
  if (!oCursor.Open()) return KADU10Answer(pSession, KADU10_SRVREP_DB_CURSOR_FAILED, "ListConsignment");
  std::vector<KADUCONSIGNMENTITEM> aItems;
  aItems.reserve(1000);
  uint32_t nExcluded = 0;
  while (true) {
    db_recno_t nNumber = 0;
    KADUCONSIGNMENT oRecord;
    DBT oKey = KADU10DBUserMem(&nNumber, sizeof(nNumber));
    DBT oData = KADU10DBUserMem(&oRecord, sizeof(oRecord));
    const int nResult = oCursor.Step(&oKey, &oData, DB_NEXT);
    if (nResult == DB_NOTFOUND) break;
    // A cursor error mid-walk discards the items gathered so far.
    if (nResult != 0) return KADU10Answer(pSession, KADU10_SRVREP_DB_CURSOR_FAILED, "ListConsignment");
    if (!MayAccess(pSession, oRecord.customerID, KADU_ACCESS_READ)) {
      ++nExcluded;
      continue;
    }
    aItems.push_back(ItemOf(nNumber, oRecord));
  }
  KADU10REP* pReply = pSession->getreplyarea(pSession, static_cast<uint32_t>(aItems.size()),
                                             sizeof(KADUCONSIGNMENTITEM), KADU10_SRVREP_OK, "ListConsignment");
  if (pReply == nullptr) return;
  // The copy is skipped when the list is empty, so memcpy never gets the data pointer of an empty
  // vector.
  if (!aItems.empty()) std::memcpy(pReply->var.address, aItems.data(), aItems.size() * sizeof(KADUCONSIGNMENTITEM));
  pReply->itemexcluded = nExcluded;
}
