// The message area: messages that administrators post (row 4, a queue whose
// record number is the message number), the responses users owe them (row
// 5, keyed by message number and User-ID) and the by-user index of those
// responses (row 6). Logon asks it how many live messages wait for a user.
#pragma once

#include <db.h>

#include <cstdint>
#include <ctime>
#include <type_traits>

#include "kadu10/KADUMessage.h"

struct KADU10DB_CONTROL;
struct KADU10MESSAGE_CONTROL;

inline constexpr uint32_t KADU10DB_ROW_MESSAGE = 4;
inline constexpr uint32_t KADU10DB_ROW_MESSAGERESPONSE = 5;
inline constexpr uint32_t KADU10DB_ROW_MESSAGEUSER = 6;

// The by-user index's key: the User-ID as the response key holds it, 1 when
// the response is answered (0 while it waits), then the message number
// big-endian. Unique, so a response is put and removed in O(log n) however
// many its user has, and a user's waiting responses come first, in message
// order, before any answered one.
struct KADU10MESSAGE_USERKEY {
  char userid[16];
  uint8_t answered;
  uint8_t aNumber[4];
};
static_assert(sizeof(KADU10MESSAGE_USERKEY) == 21);

struct KADU10MESSAGE_CONTROL {
  DB* pMessage;
  DB* pResponse;
  DB* pByUser;
  int (*term)(KADU10MESSAGE_CONTROL* p);
  uint8_t (*checkmessages)(KADU10MESSAGE_CONTROL* p, const char* psUserID);
  int (*checkuserresponse)(KADU10MESSAGE_CONTROL* p, uint32_t nMessage, const char* psUserID);
  int (*countresponses)(KADU10MESSAGE_CONTROL* p, uint32_t nMessage, uint32_t* pnTotal, uint32_t* pnAnswered);
};
static_assert(std::is_trivially_copyable_v<KADU10MESSAGE_CONTROL>);

// Opens rows 4, 5 and 6 and associates the index (an index of an older
// form is made anew); 0 (nothing left open) when any of that fails: the
// server does not start without them.
int KADU10MessageControl_Init(KADU10MESSAGE_CONTROL* p, KADU10DB_CONTROL* pDB);
int KADU10MessageControl_Term(KADU10MESSAGE_CONTROL* p);

// The live messages whose response of the user (16 characters) is still
// pending, modulo 256. Reads the user's waiting responses only.
uint8_t KADU10MessageControl_CheckMessages(KADU10MESSAGE_CONTROL* p, const char* psUserID);
// 1 when the user's response to the message exists with answer 0.
int KADU10MessageControl_CheckUserResponse(KADU10MESSAGE_CONTROL* p, uint32_t nMessage, const char* psUserID);
// All responses of the message and those answered; 0 when no cursor could
// be had (both then 0).
int KADU10MessageControl_CountResponses(KADU10MESSAGE_CONTROL* p, uint32_t nMessage, uint32_t* pnTotal,
                                        uint32_t* pnAnswered);
// 1 when the message exists and has not expired at tNow.
int KADU10MessageControl_IsMessageLive(KADU10MESSAGE_CONTROL* p, uint32_t nMessage, time_t tNow);
// Whether a message with this expiry date is live at tNow.
bool KADU10Message_IsLive(QEL_DATE oExpiry, time_t tNow);

// Key extractor of the by-user index (KADU10MESSAGE_USERKEY).
int KADU10MessageControl_UserCallback(DB* pSecondary, const DBT* pKey, const DBT* pData, DBT* pResult);
