/*
 * Handles the message requests on two databases: messages keyed by record number, and responses
 * keyed by message number and user id. Single reads and message writes are built as
 * KADU10DB_OPERATION values and handed to KADU10DBGet or KADU10DBWrite. The two lists walk a
 * cursor into a QELArray and leave the reply to AnswerList. Every handler first calls
 * KADU10ValidateRequest and stops if it fails. Response writes from unprivileged sessions go
 * through StoreResponse's transaction, so that only a pending response can be answered.
 */
#include "records/messages/KADU10MessageRequests.h"

#include <cstring>

#include "KADU10Core.h"
#include "QEL/QELArray.h"
#include "QEL/QELByteOrder.h"
#include "db/KADU10DBCursor.h"
#include "db/KADU10DBRecord.h"
#include "db/KADU10DBRecordKey.h"
#include "db/KADU10DBRetry.h"
#include "kadu10/KADU10Codes.h"
#include "records/messages/KADU10Message.h"
#include "request/KADU10RequestArgument.h"
#include "request/KADU10UpdateStamp.h"
#include "session/KADU10Validate.h"

namespace {

// The request argument when only a message number is sent; the number is little-endian, as the
// letoh32 calls that read it show.
struct MessageNumberArg {
  uint32_t number;
};

DBT UserMem(void* pData, uint32_t nLength) { return KADU10DBUserMem(pData, nLength); }

// Sends the collected items, or 75 without any when the array could not
// hold them all.
void AnswerList(KADU10SESSION* pSession, QELARRAY_CONTROL* pArray, uint32_t nCode, const char* psCaller) {
  // On failure the array is terminated here, because getreplyarea2 only takes it on the success
  // path; the session then gets the bare code.
  if (nCode != KADU10_SRVREP_OK) {
    pArray->term(pArray);
    return KADU10Answer(pSession, nCode, psCaller);
  }
  pSession->getreplyarea2(pSession, pArray, KADU10_SRVREP_OK, psCaller, 1);
}

// Flags bit 8 on a message the caller need not see; a privileged caller
// also gets the response counts.
void PrepareItem(KADU10MESSAGE_CONTROL* p, KADU10SESSION* pSession, time_t tNow, KADUMESSAGEITEM* pItem) {
  KADUMESSAGE& o = pItem->message;
  uint32_t nFlags = letoh32(o.flags);
  // Expired messages are flagged the same way as ones withheld from this user.
  if (!KADU10Message_IsLive(o.expiry, tNow)) nFlags |= KADUMESSAGE_FLAG_HIDDEN;
  if (!p->checkuserresponse(p, letoh32(pItem->number), pSession->oLogon.userid)) nFlags |= KADUMESSAGE_FLAG_HIDDEN;
  o.flags = htole32(nFlags);
  if (!KADU10Session_IsPrivileged(pSession)) return;
  uint32_t nTotal = 0, nAnswered = 0;
  p->countresponses(p, letoh32(pItem->number), &nTotal, &nAnswered);
  o.responses = htole32(nTotal);
  o.answered = htole32(nAnswered);
}

// Walks every message from the first with DB_NEXT and turns each record number into the item
// number. It returns OK at the end of the data, the cursor code on any other step error, and out
// of memory as soon as an append fails. tNow is taken once, so every item is judged against the
// same moment.
uint32_t CollectMessages(KADU10MESSAGE_CONTROL* p, KADU10SESSION* pSession, QELARRAY_CONTROL* pArray) {
  KADU10DBCursor oCursor(p->pMessage, "ListMessageDetail");
  if (!oCursor.Open()) return KADU10_SRVREP_DB_CURSOR_FAILED;
  const time_t tNow = time(nullptr);
  const bool bPrivileged = KADU10Session_IsPrivileged(pSession);
  while (true) {
    // The item is zeroed on each pass so nothing from the previous record carries over.
    KADUMESSAGEITEM oItem{};
    db_recno_t nRecord = 0;
    // The key is a record number, which becomes the message number below.
    DBT oKey = UserMem(&nRecord, sizeof(nRecord));
    DBT oData = UserMem(&oItem.message, sizeof(oItem.message));
    const int nResult = oCursor.Step(&oKey, &oData, DB_NEXT);
    if (nResult == DB_NOTFOUND) return KADU10_SRVREP_OK;
    if (nResult != 0) return KADU10_SRVREP_DB_CURSOR_FAILED;
    oItem.number = htole32(nRecord);
    PrepareItem(p, pSession, tNow, &oItem);
    // An unprivileged caller never sees a hidden message; a privileged one gets it with the flag
    // set. For example, an expired message is listed only for a privileged session.
    if (!bPrivileged && (letoh32(oItem.message.flags) & KADUMESSAGE_FLAG_HIDDEN) != 0) continue;
    if (pArray->append(pArray, &oItem, "ListMessageDetail", __LINE__) != 1) return KADU10_SRVREP_OUTOFMEMORY;
  }
}

// Positions with DB_SET_RANGE on the first key at or after (message, empty user id), then steps
// with DB_NEXT. For example, for message 7 with answers from users A and B, the walk yields (7,A),
// then (7,B), and stops at the first key of message 8 with OK.
uint32_t CollectResponses(DB* pDB, uint32_t nMessage, QELARRAY_CONTROL* pArray) {
  KADU10DBCursor oCursor(pDB, "ListMessageResponse");
  if (!oCursor.Open()) return KADU10_SRVREP_DB_CURSOR_FAILED;
  KADUMESSAGERESPONSEKEY oKeyData{};
  oKeyData.number = htole32(nMessage);
  // Kept aside because every cursor step overwrites oKeyData with the key it found; both sides
  // stay little-endian, so no conversion is needed.
  const uint32_t nWanted = oKeyData.number;
  for (uint32_t nFlag = DB_SET_RANGE;; nFlag = DB_NEXT) {
    KADUMESSAGERESPONSEITEM oItem{};
    DBT oKey = UserMem(&oKeyData, sizeof(oKeyData));
    DBT oData = UserMem(&oItem.response, sizeof(oItem.response));
    const int nResult = oCursor.Step(&oKey, &oData, nFlag);
    if (nResult == DB_NOTFOUND || (nResult == 0 && oKeyData.number != nWanted)) return KADU10_SRVREP_OK;
    if (nResult != 0) return KADU10_SRVREP_DB_CURSOR_FAILED;
    // The user id comes from the key just read, as the stored response does not carry it.
    std::memcpy(oItem.userid, oKeyData.userid, sizeof(oItem.userid));
    if (pArray->append(pArray, &oItem, "ListMessageResponse", __LINE__) != 1) return KADU10_SRVREP_OUTOFMEMORY;
  }
}

// The check for a pending response and the write run in one transaction, so
// two answers at once cannot both find the response pending.
uint32_t StoreResponse(DB* pDB, KADUMESSAGERESPONSEPUT* pPut, bool bMustBePending, int* pnDBResult) {
  uint32_t nCode = KADU10_SRVREP_OK;
  KADU10DBRedo(
      pDB->get_env(pDB),
      [&](DB_TXN* pTxn) -> KADU10DB_ATTEMPT {
        // Reset on each attempt, so a run that is attempted again does not keep an earlier
        // attempt's code.
        nCode = KADU10_SRVREP_OK;
        DBT oKey = UserMem(&pPut->key, sizeof(pPut->key));
        if (bMustBePending) {
          KADUMESSAGERESPONSE oStored{};
          DBT oStoredData = UserMem(&oStored, sizeof(oStored));
          // DB_RMW locks the stored response for the rest of the transaction, which keeps the
          // check and the put together.
          const int nRead = pDB->get(pDB, pTxn, &oKey, &oStoredData, DB_RMW);
          if (KADU10DBIsDeadlock(nRead)) return {nRead, false};
          // A missing response and one whose answer is already set are both refused, and nothing
          // is written.
          if (nRead != 0 || letoh32(oStored.answer) != 0) {
            nCode = KADU10_SRVREP_AUTH_FAILED;
            return {0, false};
          }
        }
        DBT oData = UserMem(&pPut->response, sizeof(pPut->response));
        const int nPut = pDB->put(pDB, pTxn, &oKey, &oData, 0);
        if (nPut != 0) nCode = KADU10_SRVREP_DB_WRITE_FAILED;
        // The transaction commits only when the put succeeded.
        return {nPut, nPut == 0};
      },
      pnDBResult);
  // A deadlock on the read returns without setting nCode, so a non-zero final result with an OK
  // code is reported here as a write failure.
  if (nCode == KADU10_SRVREP_OK && *pnDBResult != 0) nCode = KADU10_SRVREP_DB_WRITE_FAILED;
  return nCode;
}

}  // namespace

// Hands the lookup to KADU10DBGet with the message row; the key is the number already converted to
// host order.
void GetMessageDetail(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  const uint32_t nMessage = letoh32(KADU10RequestArgument<MessageNumberArg>(pRequest).number);
  KADU10DB_OPERATION oOp = {};
  oOp.pCore = pCore;
  oOp.pSession = pSession;
  oOp.nRow = KADU10DB_ROW_MESSAGE;
  oOp.pKey = &nMessage;
  KADU10DBGet(pCore->oMessage.pMessage, &oOp);
}

// With message number 0 the write runs without KADU10DB_WRITE_COMPARE. With any other number it
// compares, with oStored passed as the old record and the message's stamp as the stamp.
void PutMessageDetail(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  KADUMESSAGEITEM oItem = KADU10RequestArgument<KADUMESSAGEITEM>(pRequest);
  const uint32_t nMessage = letoh32(oItem.number);
  KADUMESSAGE oStored{};
  KADU10DB_OPERATION oOp = {};
  oOp.pCore = pCore;
  oOp.pSession = pSession;
  oOp.nRow = KADU10DB_ROW_MESSAGE;
  oOp.pKey = &nMessage;
  oOp.oWrite.pRecord = &oItem.message;
  oOp.oWrite.pStamp = &oItem.message.stamp;
  oOp.oWrite.pOld = &oStored;
  if (nMessage != 0) oOp.oWrite.nFlags = KADU10DB_WRITE_COMPARE;
  KADU10DBWrite(pCore->oMessage.pMessage, &oOp);
}

void ListMessageDetail(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  QELARRAY_CONTROL oArray;
  // Without the array nothing is read, and the session gets out of memory.
  if (QELArray_Init(&oArray, sizeof(KADUMESSAGEITEM), 16, 16, 0, 0) != 1)
    return KADU10Answer(pSession, KADU10_SRVREP_OUTOFMEMORY, "ListMessageDetail");
  const uint32_t nCode = CollectMessages(&pCore->oMessage, pSession, &oArray);
  AnswerList(pSession, &oArray, nCode, "ListMessageDetail");
}

void ListMessageResponse(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  const uint32_t nMessage = letoh32(KADU10RequestArgument<MessageNumberArg>(pRequest).number);
  QELARRAY_CONTROL oArray;
  // Same as ListMessageDetail's, sized for response items.
  if (QELArray_Init(&oArray, sizeof(KADUMESSAGERESPONSEITEM), 64, 64, 0, 0) != 1)
    return KADU10Answer(pSession, KADU10_SRVREP_OUTOFMEMORY, "ListMessageResponse");
  const uint32_t nCode = CollectResponses(pCore->oMessage.pResponse, nMessage, &oArray);
  AnswerList(pSession, &oArray, nCode, "ListMessageResponse");
}

// The user id is forced to the session's own unless a privileged session names a user. Only
// unprivileged writes must find the response pending, so a privileged session can overwrite an
// answered one.
void PutMessageResponse(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  KADUMESSAGERESPONSEPUT oPut = KADU10RequestArgument<KADUMESSAGERESPONSEPUT>(pRequest);
  const bool bPrivileged = KADU10Session_IsPrivileged(pSession);
  // A privileged session asks a user for an answer; anyone else answers
  // only for itself.
  if (!bPrivileged || oPut.key.userid[0] == '\0')
    std::memcpy(oPut.key.userid, pSession->oLogon.userid, sizeof(oPut.key.userid));
  // The stamp is set before the transaction, so an attempt that is run again writes the same
  // stamp.
  SetUpdate(pCore, pSession, &oPut.response.stamp);
  DB* pDB = pCore->oMessage.pResponse;
  if (pDB == nullptr) return KADU10Answer(pSession, KADU10_SRVREP_DB_OPEN_FAILED, "PutMessageResponse");
  if (KADU10DBRefuseReadOnly(pDB, pSession, KADU10_SRVREP_DB_WRITE_FAILED, "PutMessageResponse")) return;
  int nResult = 0;
  const uint32_t nCode = StoreResponse(pDB, &oPut, !bPrivileged, &nResult);
  KADU10REP* pReply = pSession->getreplyarea(pSession, 0, 0, nCode, "PutMessageResponse");
  // The reply carries nCode; the database result is attached only for a write failure.
  if (pReply != nullptr && nCode == KADU10_SRVREP_DB_WRITE_FAILED) KADU10DBSetReply(pReply, nCode, nResult);
}

void DeleteMessageResponse(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  KADUMESSAGERESPONSEKEY oKeyData = KADU10RequestArgument<KADUMESSAGERESPONSEKEY>(pRequest);
  DB* pDB = pCore->oMessage.pResponse;
  if (KADU10DBRefuseReadOnly(pDB, pSession, KADU10_SRVREP_DB_WRITE_FAILED, "DeleteMessageResponse")) return;
  // A missing database gives EINVAL. Otherwise the delete runs without a transaction inside
  // KADU10DBRetryWrite.
  const int nResult = pDB == nullptr ? EINVAL : KADU10DBRetryWrite(pDB->get_env(pDB), [&]() -> int {
    DBT oKey = UserMem(&oKeyData, sizeof(oKeyData));
    return pDB->del(pDB, nullptr, &oKey, 0);
  });
  // The reply starts as OK, and a non-zero result turns it into a write failure that carries the
  // result.
  KADU10REP* pReply = pSession->getreplyarea(pSession, 0, 0, KADU10_SRVREP_OK, "DeleteMessageResponse");
  if (pReply != nullptr && nResult != 0) KADU10DBSetReply(pReply, KADU10_SRVREP_DB_WRITE_FAILED, nResult);
}

// The key goes as the request carries it, number still little-endian, which is the form
// CollectResponses shows the response keys take.
void GetMessageResponse(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  const KADUMESSAGERESPONSEKEY oKey = KADU10RequestArgument<KADUMESSAGERESPONSEKEY>(pRequest);
  KADU10DB_OPERATION oOp = {};
  oOp.pCore = pCore;
  oOp.pSession = pSession;
  oOp.nRow = KADU10DB_ROW_MESSAGERESPONSE;
  oOp.pKey = &oKey;
  KADU10DBGet(pCore->oMessage.pResponse, &oOp);
}
