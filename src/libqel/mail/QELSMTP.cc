// The SMTP client's connection: set-up, greeting, HELO and the end.
#include "QEL/QELSMTP.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "QELSMTPInternal.h"

namespace {

// Name sent in HELO when gethostname fails.
constexpr char kDefaultHostName[] = "localhost.localdomain";

// Maps a reason number to its text by indexing the table. Anything below zero or past the eight
// entries gives "Unknown Reason" instead of reading out of bounds.
const char* GetReason(int nReason) {
  static const char* const apsReasons[] = {"OK",          "No Welcome",      "Failed HELO",      "Failed MAILFROM",
                                           "Failed RCPT", "Failed DATA",     "No From Supplied", "No To Supplied"};
  if (nReason < 0 || nReason >= static_cast<int>(sizeof(apsReasons) / sizeof(apsReasons[0]))) return "Unknown Reason";
  return apsReasons[nReason];
}

int GetDomain(const char* psAddress, char* psDomain) {
  psDomain[0] = '\0';
  const char* pAt = psAddress != nullptr ? std::strchr(psAddress, '@') : nullptr;
  if (pAt == nullptr) return 0;
  size_t n = 0;
  for (const char* pc = pAt + 1; *pc != '\0' && *pc != '@' && n < QELSMTP_NAMESIZE - 1; ++pc) psDomain[n++] = *pc;
  psDomain[n] = '\0';
  return n > 0;
}

// No mail-exchanger lookup is made.
int GetMX(const char*, char*) { return QELSMTP_GETMX_RC_FAILED; }

int Verify(QELSMTP_CONTROL* p, const char* psAddress) {
  char sDomain[QELSMTP_NAMESIZE];
  char sMX[QELSMTP_NAMESIZE];
  // Both steps go through the control's pointers, so a caller that replaces GetDomain or GetMX
  // changes this path.
  if (!p->GetDomain(psAddress, sDomain)) return 0;
  // Without a mail exchanger there is nobody to ask; no lookup is made.
  if (p->GetMX(sDomain, sMX) != QELSMTP_GETMX_RC_OK) return 0;
  return 0;
}

// Setting the list to null makes a second Term harmless. It also makes a later Open without its
// own list report an undefined server.
void Term(QELSMTP_CONTROL* p) {
  if (p->poList != nullptr) freeaddrinfo(p->poList);
  p->poList = nullptr;
}

// QUIT is sent only while bStarted marks a message begun by Start and not yet ended; its reply is
// read and ignored. Returns 1 on every path.
int Close(QELSMTP_CONTROL* p, int nSocket) {
  if (nSocket < 0) return 1;
  if (p->bStarted) {
    QELSMTP_Send(p, nSocket, "QUIT\r\n");
    p->Get(p, nSocket, '2', nullptr);
    p->bStarted = 0;
  }
  shutdown(nSocket, SHUT_WR);
  close(nSocket);
  return 1;
}

int Open(QELSMTP_CONTROL* p, int* pnSocket, struct addrinfo* poList) {
  *pnSocket = -1;
  QELSMTP_PRINT(p, QELBATCH_PRINT_INFO, 0, "Opening Connection with SMTP Server");
  // Only the first entry of the list is tried; there is no walk along ai_next.
  struct addrinfo* po = poList != nullptr ? poList : p->poList;
  if (po == nullptr) {
    QELSMTP_PRINT(p, QELBATCH_PRINT_ERROR, 0, "Undefined SMTP Server");
    return 0;
  }
  const int nSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (nSocket < 0) {
    QELSMTP_PRINT(p, QELBATCH_PRINT_ERROR, 0, "Unable to create socket for SMTP: %s", std::strerror(errno));
    return 0;
  }
  if (connect(nSocket, po->ai_addr, po->ai_addrlen) != 0) {
    QELSMTP_PRINT(p, QELBATCH_PRINT_ERROR, 0, "Connection to SMTP Server failed: %s", std::strerror(errno));
    p->Close(p, nSocket);
    return 0;
  }
  char sReply[QELSMTP_REPLYSIZE];
  if (!p->Get(p, nSocket, '2', sReply)) {
    QELSMTP_PRINT(p, QELBATCH_PRINT_ERROR, 0, "SMTP Server did not respond");
    p->Close(p, nSocket);
    return 0;
  }
  *pnSocket = nSocket;
  const std::string sHelo = std::string("HELO ") + p->myserver + "\r\n";
  if (!QELSMTP_Send(p, nSocket, sHelo) || !p->Get(p, nSocket, '2', sReply)) {
    QELSMTP_PRINT(p, QELBATCH_PRINT_ERROR, 0, "SMTP Server did not accept HELO");
    return 0;
  }
  QELSMTP_PRINT(p, QELBATCH_PRINT_INFO, 0, "Initial SMTP conversation was OK");
  return 1;
}

void SetMyServer(QELSMTP_CONTROL* p) {
  char sHost[QELSMTP_NAMESIZE] = {};
  // Passing one byte less than the size of the zeroed buffer keeps a terminator even if the name
  // is cut.
  if (gethostname(sHost, sizeof(sHost) - 1) != 0) {
    std::snprintf(p->myserver, sizeof(p->myserver), "%s", kDefaultHostName);
    return;
  }
  std::snprintf(p->myserver, sizeof(p->myserver), "%s", sHost);
  struct addrinfo oHints = {};
  oHints.ai_flags = AI_CANONNAME;
  struct addrinfo* po = nullptr;
  // A canonical name from the resolver replaces the short host name. If the lookup fails or gives
  // an empty name, the short name stays.
  if (getaddrinfo(sHost, nullptr, &oHints, &po) == 0) {
    if (po != nullptr && po->ai_canonname != nullptr && po->ai_canonname[0] != '\0')
      std::snprintf(p->myserver, sizeof(p->myserver), "%s", po->ai_canonname);
    freeaddrinfo(po);
  }
}

}  // namespace

unsigned int QELSMTP_Init(QELSMTP_CONTROL* p, const char* psServerName, const char* psPort,
                          QELBATCH_CONTROL* pBatch) {
  // A null control cannot be zeroed or wired, so the program stops.
  if (p == nullptr) {
    std::fputs("QELSMTP_Init called without a control\n", stderr);
    std::abort();
  }
  // Zeroing first leaves nStatus 0, bStarted 0 and poList null before anything else is set.
  std::memset(p, 0, sizeof(*p));
  p->pBatch = pBatch;
  p->nTimeoutMs = QELSMTP_REPLY_TIMEOUT_MS;
  p->GetReason = GetReason;
  p->GetMX = GetMX;
  p->GetDomain = GetDomain;
  p->Term = Term;
  p->Open = Open;
  p->Close = Close;
  p->Get = QELSMTP_Get;
  p->Verify = Verify;
  p->PutEx = QELSMTP_PutEx;
  p->End = QELSMTP_End;
  p->MIME = QELSMTP_MIME;
  p->Start = QELSMTP_Start;
  std::snprintf(p->sMIMEBoundary, sizeof(p->sMIMEBoundary), "%s", "==QEL_Boundary");
  SetMyServer(p);
  // Without a server name no address is looked up, so Open fails unless it is given a list of its
  // own.
  if (psServerName == nullptr) return p->nStatus;
  std::snprintf(p->server, sizeof(p->server), "%s", psServerName);
  struct addrinfo oHints = {};
  oHints.ai_family = AF_INET;
  oHints.ai_socktype = SOCK_STREAM;
  oHints.ai_protocol = IPPROTO_TCP;
  // The lookup is IPv4 TCP only, matching the AF_INET socket that Open makes. The port defaults to
  // 25, and a failed lookup leaves poList null.
  if (getaddrinfo(p->server, psPort != nullptr ? psPort : "25", &oHints, &p->poList) != 0) p->poList = nullptr;
  return p->nStatus;
}
