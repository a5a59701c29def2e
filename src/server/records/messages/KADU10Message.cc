/*
 * Keeps the message area's three databases together: Init opens messages, responses and the
 * by-user index and associates the index with the responses, and Term closes them in reverse.
 * CheckMessages walks the index for one user's waiting responses, closes the cursor, then reads
 * each message to check its expiry. CountResponses and CheckUserResponse read the responses
 * database directly. UserCallback is the associate's extractor and builds each index key from a
 * response's key and answer.
 */
#include "records/messages/KADU10Message.h"

#include <endian.h>
#include <syslog.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "QEL/QELByteOrder.h"
#include "db/KADU10DB.h"
#include "db/KADU10DBCursor.h"
#include "db/KADU10DBIndexFill.h"
#include "db/KADU10DBRetry.h"

namespace {

// Size and ulen are the same, so a get fills at most nLength bytes of the caller's fixed-size
// record.
DBT UserMem(void* pData, uint32_t nLength) {
  DBT o{};
  o.data = pData;
  o.size = o.ulen = nLength;
  o.flags = DB_DBT_USERMEM;
  return o;
}

// The message number is stored little-endian and the User-ID is copied up to 16 bytes with no
// terminator. A null User-ID leaves the user part zero, which CountResponses uses as the start of
// its range.
KADUMESSAGERESPONSEKEY ResponseKey(uint32_t nMessage, const char* psUserID) {
  KADUMESSAGERESPONSEKEY o{};
  o.number = htole32(nMessage);
  if (psUserID != nullptr) std::memcpy(o.userid, psUserID, strnlen(psUserID, sizeof(o.userid)));
  return o;
}

void Close(DB** ppDB) {
  KADU10DBClose(*ppDB);
  *ppDB = nullptr;
}

}  // namespace

int KADU10MessageControl_Init(KADU10MESSAGE_CONTROL* p, KADU10DB_CONTROL* pDB) {
  syslog(LOG_INFO, "Initiating Message Subsystem");
  // Every handle starts null, so when Reform fails pByUser stays null and the check below fails.
  std::memset(p, 0, sizeof(*p));
  p->term = KADU10MessageControl_Term;
  p->checkmessages = KADU10MessageControl_CheckMessages;
  p->checkuserresponse = KADU10MessageControl_CheckUserResponse;
  p->countresponses = KADU10MessageControl_CountResponses;
  p->pMessage = pDB->open(pDB, nullptr, KADU10DB_ROW_MESSAGE);
  p->pResponse = pDB->open(pDB, nullptr, KADU10DB_ROW_MESSAGERESPONSE);
  // An index of an older form (the User-ID alone, its responses as unsorted
  // duplicates) goes, and the associate fills it anew.
  if (KADU10DBIndex_Reform(pDB, KADU10DB_ROW_MESSAGEUSER) == 0)
    p->pByUser = pDB->open(pDB, nullptr, KADU10DB_ROW_MESSAGEUSER);
  // All three must open and the association must succeed; otherwise whatever did open is closed
  // and Init returns 0.
  if (p->pMessage != nullptr && p->pResponse != nullptr && p->pByUser != nullptr &&
      KADU10DBAssociate(pDB, p->pResponse, p->pByUser, KADU10MessageControl_UserCallback, pDB->nAssociateFlags) == 0)
    return 1;
  // Closed in the same order as in Term: the index before its primary.
  Close(&p->pByUser);
  Close(&p->pResponse);
  Close(&p->pMessage);
  return 0;
}

int KADU10MessageControl_Term(KADU10MESSAGE_CONTROL* p) {
  syslog(LOG_INFO, "Terminating Message Subsystem");
  // The index first: the primary must not outlive its association.
  Close(&p->pByUser);
  Close(&p->pResponse);
  Close(&p->pMessage);
  return 1;
}

bool KADU10Message_IsLive(QEL_DATE oExpiry, time_t tNow) {
  oExpiry.nWord = letoh32(oExpiry.nWord);
  // An expiry without the valid bit never expires.
  if ((oExpiry.nWord & QEL_DATE_VALID) == 0) return true;
  // Live only while the expiry is strictly after tNow, so an expiry equal to tNow counts as
  // expired.
  return QELDate(&oExpiry) > tNow;
}

int KADU10MessageControl_IsMessageLive(KADU10MESSAGE_CONTROL* p, uint32_t nMessage, time_t tNow) {
  DB* pDB = p->pMessage;
  // Record numbers start at 1, so message 0 is never live.
  if (pDB == nullptr || nMessage == 0) return 0;
  KADUMESSAGE oMessage;
  db_recno_t nKey = nMessage;
  const int nResult = KADU10DBRetry(pDB->get_env(pDB), [&]() -> int {
    DBT oKey = UserMem(&nKey, sizeof(nKey));
    DBT oData = UserMem(&oMessage, sizeof(oMessage));
    return pDB->get(pDB, nullptr, &oKey, &oData, 0);
  });
  // A failed read, a missing message included, reads as not live.
  return nResult == 0 && KADU10Message_IsLive(oMessage.expiry, tNow) ? 1 : 0;
}

uint8_t KADU10MessageControl_CheckMessages(KADU10MESSAGE_CONTROL* p, const char* psUserID) {
  std::vector<uint32_t> aWaiting;
  {
    // The cursor lives in this block only, so it is closed before any message is read below.
    KADU10DBCursor oCursor(p->pByUser, "CheckMessages");
    if (!oCursor.Open()) return 0;
    KADU10MESSAGE_USERKEY oFrom{};
    std::memcpy(oFrom.userid, psUserID, strnlen(psUserID, sizeof(oFrom.userid)));
    // From the user's first waiting response to the last: the answered ones
    // after them are never read.
    for (uint32_t nFlag = DB_SET_RANGE;; nFlag = DB_NEXT) {
      KADU10MESSAGE_USERKEY oKey = oFrom;
      DBT oIndexKey = UserMem(&oKey, sizeof(oKey));
      // DB_DBT_PARTIAL with a zero length returns none of the response's data, only the index key.
      DBT oResponse{};  // the key tells all: the response is not read
      oResponse.flags = DB_DBT_USERMEM | DB_DBT_PARTIAL;
      if (oCursor.Get()->get(oCursor.Get(), &oIndexKey, &oResponse, nFlag) != 0) break;
      // Waiting keys (answered 0) sort before answered ones of the same user, so the walk stops at
      // the first answered key, a key of another user or a key of the wrong size.
      if (oIndexKey.size != sizeof(oKey) || std::memcmp(oKey.userid, oFrom.userid, sizeof(oKey.userid)) != 0 ||
          oKey.answered != 0)
        break;
      uint32_t nNumber = 0;
      // The number is big-endian in the key so that byte order sorts numerically; it is turned
      // back to host order here.
      std::memcpy(&nNumber, oKey.aNumber, sizeof(nNumber));
      aWaiting.push_back(be32toh(nNumber));
    }
  }
  // Each message read once the cursor is closed: no retry pauses under its lock.
  const time_t tNow = time(nullptr);
  uint8_t nCount = 0;
  for (uint32_t nMessage : aWaiting)
    if (KADU10MessageControl_IsMessageLive(p, nMessage, tNow)) ++nCount;
  return nCount;
}

int KADU10MessageControl_CheckUserResponse(KADU10MESSAGE_CONTROL* p, uint32_t nMessage, const char* psUserID) {
  DB* pDB = p->pResponse;
  if (pDB == nullptr) return 0;
  KADUMESSAGERESPONSEKEY oKeyData = ResponseKey(nMessage, psUserID);
  KADUMESSAGERESPONSE oResponse{};
  const int nResult = KADU10DBRetry(pDB->get_env(pDB), [&]() -> int {
    DBT oKey = UserMem(&oKeyData, sizeof(oKeyData));
    DBT oData = UserMem(&oResponse, sizeof(oResponse));
    return pDB->get(pDB, nullptr, &oKey, &oData, 0);
  });
  // Both a missing response and an answered one give 0.
  return nResult == 0 && letoh32(oResponse.answer) == 0 ? 1 : 0;
}

int KADU10MessageControl_CountResponses(KADU10MESSAGE_CONTROL* p, uint32_t nMessage, uint32_t* pnTotal,
                                        uint32_t* pnAnswered) {
  *pnTotal = 0;
  *pnAnswered = 0;
  KADU10DBCursor oCursor(p->pResponse, "CountResponses");
  if (!oCursor.Open()) return 0;
  // Compared in stored little-endian form, which avoids converting each key read.
  const uint32_t nWanted = htole32(nMessage);
  KADUMESSAGERESPONSEKEY oKeyData = ResponseKey(nMessage, nullptr);
  for (uint32_t nFlag = DB_SET_RANGE;; nFlag = DB_NEXT) {
    KADUMESSAGERESPONSE oResponse{};
    DBT oKey = UserMem(&oKeyData, sizeof(oKeyData));
    DBT oData = UserMem(&oResponse, sizeof(oResponse));
    const int nResult = oCursor.Step(&oKey, &oData, nFlag);
    // Every key of one message shares the same first four bytes, so they are adjacent whatever the
    // byte order. The walk ends at the first key of another message or at a failed step.
    if (nResult != 0 || oKeyData.number != nWanted) break;
    ++*pnTotal;
    if (letoh32(oResponse.answer) != 0) ++*pnAnswered;
  }
  return 1;
}

int KADU10MessageControl_UserCallback(DB*, const DBT* pKey, const DBT* pData, DBT* pResult) {
  // A key too short to hold a response key is left out of the index.
  if (pKey->size < sizeof(KADUMESSAGERESPONSEKEY)) return DB_DONOTINDEX;
  // Allocated with malloc because DB_DBT_APPMALLOC below hands the buffer to the database library,
  // which frees it.
  auto* pIndexKey = static_cast<KADU10MESSAGE_USERKEY*>(std::malloc(sizeof(KADU10MESSAGE_USERKEY)));
  if (pIndexKey == nullptr) return ENOMEM;
  KADUMESSAGERESPONSEKEY oResponseKey;
  std::memcpy(&oResponseKey, pKey->data, sizeof(oResponseKey));
  // A short record reads as one whose answer is 0, as the walk reads it.
  KADUMESSAGERESPONSE oResponse{};
  std::memcpy(&oResponse, pData->data, std::min<size_t>(pData->size, sizeof(oResponse)));
  std::memcpy(pIndexKey->userid, oResponseKey.userid, sizeof(pIndexKey->userid));
  pIndexKey->answered = letoh32(oResponse.answer) != 0 ? 1 : 0;
  // Little-endian in the response key and big-endian in the index key, so the index orders a
  // user's responses by message number.
  const uint32_t nNumber = htobe32(letoh32(oResponseKey.number));
  std::memcpy(pIndexKey->aNumber, &nNumber, sizeof(pIndexKey->aNumber));
  std::memset(pResult, 0, sizeof(*pResult));
  pResult->data = pIndexKey;
  pResult->size = sizeof(KADU10MESSAGE_USERKEY);
  pResult->flags = DB_DBT_APPMALLOC;
  return 0;
}
