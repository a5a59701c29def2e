// QELSMTP_CONTROL: plain-text e-mail to one SMTP server over one connection,
// one message after the other (HELO, MAIL FROM, RCPT TO, DATA). The caller
// writes the body lines through PutEx.
// Calling order: Init, Open, then (Start, PutEx..., End) per message, Close,
// Term. One connection per control, used by one thread.
#pragma once

#include <netdb.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "QEL/QELBatch.h"

// Reason codes of a failed Start; GetReason gives their texts.
enum QELSMTP_FAIL_STATUS {
  SMTP_FAIL_NOT = 0,
  SMTP_FAIL_NOWELCOME = 1,
  SMTP_FAIL_HELO = 2,
  SMTP_FAIL_MAILFROM = 3,
  SMTP_FAIL_RCPT = 4,
  SMTP_FAIL_DATA = 5,
  SMTP_FAIL_NOFROM = 6,
  SMTP_FAIL_NOTO = 7,
};

enum QELSMTP_GETMX_RC {
  QELSMTP_GETMX_RC_NOTAVAILABLE = 0,
  QELSMTP_GETMX_RC_OK = 1,
  QELSMTP_GETMX_RC_FAILED = 2,
};

struct QELSMTP_HEADERS {
  const char* fromaddress;
  const char* fromname;  // NULL: set to fromaddress
  const char* toaddress;
  const char* toname;  // NULL: set to toaddress
  const char* subject;
  const char* customheaders;  // sent as given, each header ending with a line feed
};

inline constexpr size_t QELSMTP_NAMESIZE = 256;
inline constexpr size_t QELSMTP_REPLYSIZE = 512;  // Get's buffers hold this many bytes
inline constexpr size_t QELSMTP_PUTSIZE = 10240;  // PutEx texts are cut to one less
// RFC 5321's time-out for a server's reply.
inline constexpr uint32_t QELSMTP_REPLY_TIMEOUT_MS = 5 * 60 * 1000;
// RFC 5321's longest text line, without its CR LF.
inline constexpr uint32_t QELSMTP_LINE_MAX = 998;

struct QELSMTP_CONTROL;

// Receives every text sent (bSent 1) and every reply line read (bSent 0).
using QELSMTP_TRACEPROC = void (*)(QELSMTP_CONTROL* p, int bSent, size_t nLength, const char* psText);

struct QELSMTP_CONTROL {
  struct addrinfo* poList;  // the server's addresses, or NULL; owned
  unsigned int nStatus;     // Init's result (0)
  char server[QELSMTP_NAMESIZE];
  char myserver[QELSMTP_NAMESIZE];  // this host's name for HELO
  uint32_t bStarted : 1;            // a message is open: from Start to End
  uint32_t bHTML : 1;               // MIME headers
  QELBATCH_CONTROL* pBatch;         // messages go through its print; NULL: silent
  char sMIMEBoundary[QELSMTP_NAMESIZE];
  // How long a reply (or a blocked send) may take; a step fails after it.
  uint32_t nTimeoutMs;
  uint32_t nBodyColumn;  // characters sent on the body's current line
  // Whether the user asked the program to stop (Control-C): a wait that a
  // signal interrupts then gives up, and no new wait begins. NULL: never.
  int (*Interrupted)();

  const char* (*GetReason)(int nReason);
  int (*GetMX)(const char* psDomain, char* psMX);
  int (*GetDomain)(const char* psAddress, char* psDomain);  // psDomain holds 256 bytes
  void (*Term)(QELSMTP_CONTROL* p);
  int (*Open)(QELSMTP_CONTROL* p, int* pnSocket, struct addrinfo* poList);
  int (*Close)(QELSMTP_CONTROL* p, int nSocket);
  int (*Get)(QELSMTP_CONTROL* p, int nSocket, char cCode, char* pBuffer);
  int (*Verify)(QELSMTP_CONTROL* p, const char* psAddress);
  int (*PutEx)(QELSMTP_CONTROL* p, int nSocket, const char* psFormat, ...) __attribute__((format(printf, 3, 4)));
  QELSMTP_TRACEPROC PrintConversation;  // NULL unless the caller installs one
  int (*End)(QELSMTP_CONTROL* p, int nSocket);
  int (*MIME)(QELSMTP_CONTROL* p, int nSocket, int bStart);
  int (*Start)(QELSMTP_CONTROL* p, int nSocket, QELSMTP_HEADERS* pHeaders, int* pnReason);
};
static_assert(std::is_trivially_copyable_v<QELSMTP_CONTROL>);

// Zeroes the control and installs the operations. psServerName NULL leaves
// poList NULL; a name that does not resolve does too, unreported. psPort
// NULL means "25". A NULL control stops the program.
unsigned int QELSMTP_Init(QELSMTP_CONTROL* p, const char* psServerName, const char* psPort,
                          QELBATCH_CONTROL* pBatch);

// Open: connect to the first address (poList NULL: the control's), read the
// greeting and send HELO; 1 when both were answered with 2xx.
// Start: refuses addresses that could change the commands (control
// characters, "<", ">") before sending anything; then MAIL FROM, RCPT TO,
// DATA and the headers. 0 with *pnReason set on failure; a refused RCPT or
// DATA is followed by RSET so that the next message can begin.
// PutEx: one body text; lines beginning with "." are sent with the dot
// doubled, and lines longer than servers take are folded. 0 when the send
// failed.
// Get: one whole reply, continuation lines included; its last line (at most
// QELSMTP_REPLYSIZE - 1 characters) goes to pBuffer. 1 when it begins with
// cCode; 0 as well after the time-out or the end of the connection.
// End: ends the open message; 1 only when the server accepted it (2xx).
// Close: QUIT when a message is still open, then the socket is shut down
// and closed.
