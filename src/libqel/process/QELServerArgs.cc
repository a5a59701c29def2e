/*
 * Parses "user:password@server:port" or "server:port" into a control block set up by
 * QELServerArgs_Init. Fields the text leaves out keep the defaults given to Init. The text is
 * copied into p->sWork and cut there in place, so parsed pointers point into sWork and stay good
 * only until the next parse.
 */
#include "QEL/QELServerArgs.h"

#include <cstring>

#include "QEL/QELBatch.h"

namespace {

enum Field { kUser, kPassword, kServer, kPort, kFieldCount };

// Pointers into sWork, null where the text has no such token; bAt tells whether any '@' was seen.
struct Tokens {
  const char* field[kFieldCount] = {};
  bool bAt = false;
};

// Cuts sWork into tokens in place. A token's pointer is taken at its first
// character, so an empty token leaves its field as it was.
Tokens Tokenize(char* s) {
  Tokens o;
  Field nField = kUser;
  bool bStarted = false;
  for (char* c = s; *c != '\0'; ++c) {
    const bool bAt = *c == '@';
    // "bob:pa:ss@host:99" gives user bob, password "pa:ss", server host, port 99.
    const bool bColon = *c == ':' && nField != kPassword;  // the password keeps further colons
    if (bAt || bColon) {
      nField = bAt ? kServer : (nField == kUser ? kPassword : kPort);
      o.bAt = o.bAt || bAt;
      *c = '\0';
      bStarted = false;
      continue;
    }
    if (!bStarted) o.field[nField] = c;
    bStarted = true;
  }
  return o;
}

void Take(const char*& psPart, const char* psToken) {
  if (psToken != nullptr) psPart = psToken;
}

const char* OrEmpty(const char* ps) { return ps != nullptr ? ps : ""; }

}  // namespace

int QELServerArgs_Init(QELSERVERARGS_CONTROL* p, const char* psUser, const char* psPassword, const char* psServer,
                       const char* psPort) {
  // Zeroing also clears nFlags, the password-masking flag.
  std::memset(p, 0, sizeof(*p));
  p->psUser = p->psDefaultUser = OrEmpty(psUser);
  p->psPassword = p->psDefaultPassword = OrEmpty(psPassword);
  p->psServer = p->psDefaultServer = OrEmpty(psServer);
  p->psPort = p->psDefaultPort = OrEmpty(psPort);
  p->parse = QELServerArgs_Parse;
  return 1;
}

int QELServerArgs_Parse(QELSERVERARGS_CONTROL* p, const char* psString, QELBATCH_CONTROL* pBatch) {
  const char* psText = OrEmpty(psString);
  // strnlen stops at the buffer size, so a length equal to it means there is no room for the NUL.
  const size_t nLength = strnlen(psText, sizeof(p->sWork));
  if (nLength >= sizeof(p->sWork)) {
    if (pBatch)
      pBatch->print(pBatch, QELBATCH_PRINT_ERROR, 1, "Server argument refused: longer than %d characters",
                    QELSERVERARGS_WORK_SIZE - 1);
    return 0;
  }
  std::memcpy(p->sWork, psText, nLength + 1);
  // Reset on every parse, so a field missing from this text takes Init's default, not the last
  // parse's value.
  p->psUser = p->psDefaultUser;
  p->psPassword = p->psDefaultPassword;
  p->psServer = p->psDefaultServer;
  p->psPort = p->psDefaultPort;

  const Tokens o = Tokenize(p->sWork);
  if (o.bAt) {
    Take(p->psUser, o.field[kUser]);
    Take(p->psPassword, o.field[kPassword]);
    Take(p->psServer, o.field[kServer]);
    Take(p->psPort, o.field[kPort]);
  } else {
    // server:port, read from the tokens that stood in the user's place
    Take(p->psServer, o.field[kUser]);
    Take(p->psPort, o.field[kPassword]);
  }
  // A password beginning with '-' sets nFlags to 1, which prints it as asterisks.
  if (p->psPassword[0] == '-') p->nFlags = 1;
  if (pBatch)
    pBatch->print(pBatch, QELBATCH_PRINT_INFO, 1, "Server Interpreted as: Server(%s) Port(%s) User(%s) Password(%s)",
                  p->psServer, p->psPort, p->psUser, p->nFlags == 1 ? "******" : p->psPassword);
  return 1;
}
