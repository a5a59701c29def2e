// The client request API: connects to the server (directly or through the
// HTTP proxy of KADUSERVERPROXY), logs a user on, sends requests and hands
// back their replies, counts requests and reply codes, keeps an optional
// trace file (KADUAPILOGDIR) and prints a session report at term.
//
// Contract: one control serves one thread. Messages go through pBatch's
// print (message number 0); without pBatch the API is silent, but for a
// payload key that stops connect (below). Replies
// returned by send are freed with freereply.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>

#include "QEL/QELBatch.h"
#include "QEL/QELTCP.h"
#include "QEL/QELTCPClient.h"
#include "kadu10/KADULogonStat.h"
#include "kadu10/KADUServerInfo.h"
#include "kadu10/KADUVolume.h"

using KADU10REQ = QELTCP_REQUEST;

// The reply code every call returns when no reply could be had at all.
inline constexpr int KADU10API_NOREPLY = 25;

struct KADU10API_CONTROL;

typedef void (*KADU10API_TRACEPROC)(KADU10API_CONTROL* p, const char* psFormat, ...)
    __attribute__((format(printf, 2, 3)));

struct KADU10API_CONTROL {
  QELTCPCLIENT_CONTROL oControl;  // first: the API control stands for a TCP client control
  KADUSERVERID* pServerDetails;   // filled after logon; NULL without memory
  QELBATCH_CONTROL* pBatch;       // print target; NULL = silent
  FILE* pAPILogFile;              // the trace file, or NULL
  uint32_t bAutoPrintErrors : 1;  // print every non-zero reply code
  uint32_t bNoMD5Password : 1;    // the password goes as typed
  uint32_t bSSO : 1;              // reserved
  uint32_t bDynamic : 1;          // Init allocated the control
  uint32_t nOTP;                  // the one-time password the next logon sends
  time_t tStart;
  time_t tLastTrace;
  uint32_t rclist[256];         // replies received per reply code
  uint32_t functioncalls[256];  // requests sent per request code, while tracing

  int (*freereply)(QELTCP_REPLY* pReply);
  int (*kerberos)(KADU10API_CONTROL* p);  // reserved; never set
  int (*connect)(KADU10API_CONTROL* p, const char* psServer, const char* psPort);
  int (*connectviaproxy)(KADU10API_CONTROL* p, const char* psServer, const char* psPort, const char* psProxyServer,
                         const char* psProxyPort, const char* psProxyUser, const char* psProxyPassword);
  int (*logon)(KADU10API_CONTROL* p, const char* psUser, const char* psPassword, uint32_t nPGMID,
               KADULOGONSTAT* pStat);
  int (*term)(KADU10API_CONTROL* p);
  QELTCP_REPLY* (*send)(KADU10API_CONTROL* p, KADU10REQ* pRequest);
  const char* (*getreplystring)(const QELTCP_REPLY* pReply, uint32_t nIndex);
  KADU10API_TRACEPROC trace;
};

// NULL allocates the control (term frees it); a failed allocation prints to
// the console and aborts. The trace file, when KADUAPILOGDIR names a folder,
// is "KADUAPILOG-<pid>.txt" there: created with mode 0600, truncated, and
// never opened through a symbolic link.
KADU10API_CONTROL* KADU10API_Init(KADU10API_CONTROL* pControl);

// 0 connected, 24 the connection failed, 23 no password for the proxy user.
// A payload cipher that could not start (a malformed KADUPAYLOADKEY) gives
// 24 before anything is opened, and the reason is printed: through pBatch,
// or on standard error without one.
int KADU10API_Connect(KADU10API_CONTROL* p, const char* psServer, const char* psPort);
int KADU10API_ConnectViaProxy(KADU10API_CONTROL* p, const char* psServer, const char* psPort,
                              const char* psProxyServer, const char* psProxyPort, const char* psProxyUser,
                              const char* psProxyPassword);
// A User-ID containing "@" is sent as the e-mail address. The reply code;
// a failed logon leaves the connection shut down. pStat may be NULL.
int KADU10API_Logon(KADU10API_CONTROL* p, const char* psUser, const char* psPassword, uint32_t nPGMID,
                    KADULOGONSTAT* pStat);
int KADU10API_Term(KADU10API_CONTROL* p);  // 1
// Sets version 3. NULL only when no memory was left for a reply.
QELTCP_REPLY* KADU10API_Send(KADU10API_CONTROL* p, KADU10REQ* pRequest);
int KADU10API_FreeReply(QELTCP_REPLY* pReply);  // its reply code; 25 for NULL
// Item nIndex as text (at most 99 characters, up to its first NUL) in a
// buffer of the calling thread; "index-error" when the item is not wholly
// inside the payload.
const char* KADU10API_GetFromArray(const QELTCP_REPLY* pReply, uint32_t nIndex);
void KADU10API_APILog(KADU10API_CONTROL* p, const char* psFormat, ...) __attribute__((format(printf, 2, 3)));
void KADU10API_SendCallback(QELTCPCLIENT_CONTROL* pClient, QELTCP_REPLY* pReply);

// Single requests; each returns the reply code (25 without a reply).
int KADU10API_InheritUser(KADU10API_CONTROL* p, const char* psUser);
// 0 without pServerDetails, else 1 (also after a failed request).
int KADU10API_GetServerID(KADU10API_CONTROL* p);
int KADU10API_AddNote(KADU10API_CONTROL* p, const char* psCustomer, const char* psMedia, const char* psVolume,
                      const char* psNote);
int KADU10API_GetContainer(KADU10API_CONTROL* p, uint32_t nContainerID, KADUVOLSKey* pContainer);
// "None" for container 0 (nothing sent) or a failed lookup; else the key
// text. The text lies in a buffer of the calling thread.
const char* KADU10API_GetContainerAsString(KADU10API_CONTROL* p, uint32_t nContainerID);
int KADU10API_ResetPassword(KADU10API_CONTROL* p, const char* psUser, const char* psOldPassword,
                            const char* psNewPassword);

// 1 when every bit of nRequired's low byte is granted by nAccess. With
// psAccess: "None" when nAccess grants nothing, else the names of the
// granted Read, Write, Alter and Catalog bits are appended, joined by ",";
// the caller leaves 25 bytes free behind the text it already holds.
int KADUCheckAccess(uint32_t nRequired, uint32_t nAccess, char* psAccess);
// "%u", or "level.slot" for a level-form slot; 9 characters at most, in a
// buffer of the calling thread.
const char* KADUZoneSlotFormat(int32_t nSlot);
