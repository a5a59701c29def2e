// The SMTP client's sends and replies, each bounded by the control's
// time-out so that a stalled server fails the step instead of hanging, and
// cut short when the user interrupts the program.
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>

#include "QELSMTPInternal.h"

namespace {

using Clock = std::chrono::steady_clock;

bool Interrupted(const QELSMTP_CONTROL* p) { return p->Interrupted != nullptr && p->Interrupted(); }

// A call that a signal cut short is tried again, unless the user interrupted.
bool Retry(const QELSMTP_CONTROL* p) { return errno == EINTR && !Interrupted(p); }

// Waits for the socket until the deadline; 1 ready, 0 not.
int WaitSocket(const QELSMTP_CONTROL* p, int nSocket, short nEvents, Clock::time_point tDeadline) {
  for (;;) {
    if (Interrupted(p)) return 0;
    const auto nLeft = std::chrono::duration_cast<std::chrono::milliseconds>(tDeadline - Clock::now()).count();
    if (nLeft <= 0) return 0;
    struct pollfd o = {nSocket, nEvents, 0};
    const int n = poll(&o, 1, static_cast<int>(nLeft));
    if (n > 0) return 1;
    if (n < 0 && errno != EINTR) return 0;
  }
}

Clock::time_point Deadline(const QELSMTP_CONTROL* p) {
  return Clock::now() + std::chrono::milliseconds(p->nTimeoutMs);
}

// One reply line; the CR LF is dropped and what does not fit is read and
// dropped. 0 when nothing more came (end of connection, time-out, error).
int ReadLine(const QELSMTP_CONTROL* p, int nSocket, Clock::time_point tDeadline, char* pBuffer, size_t nSize,
             size_t* pnLength) {
  size_t nLength = 0;
  bool bAny = false;
  for (;;) {
    if (!WaitSocket(p, nSocket, POLLIN, tDeadline)) break;
    char c;
    const ssize_t n = recv(nSocket, &c, 1, 0);
    if (n < 0 && Retry(p)) continue;
    if (n <= 0) break;
    bAny = true;
    if (c == '\n') {
      if (nLength > 0 && pBuffer[nLength - 1] == '\r') --nLength;
      pBuffer[nLength] = '\0';
      *pnLength = nLength;
      return 1;
    }
    if (nLength + 1 < nSize) pBuffer[nLength++] = c;
  }
  pBuffer[nLength] = '\0';
  *pnLength = nLength;
  return bAny && nLength > 0 ? -1 : 0;  // -1: a last line without its end
}

// A reply line "NNN-" continues; anything else ends the reply.
bool IsContinuation(const char* psLine, size_t nLength) {
  return nLength >= 4 && psLine[3] == '-';
}

constexpr int kReplyLineLimit = 1000;

}  // namespace

int QELSMTP_SendAll(QELSMTP_CONTROL* p, int nSocket, const char* pText, size_t nLength) {
  const auto tDeadline = Deadline(p);
  while (nLength > 0) {
    const ssize_t n = send(nSocket, pText, nLength, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      pText += n;
      nLength -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && Retry(p)) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && WaitSocket(p, nSocket, POLLOUT, tDeadline)) continue;
    return 0;
  }
  return 1;
}

int QELSMTP_Send(QELSMTP_CONTROL* p, int nSocket, std::string_view sText) {
  if (p->PrintConversation != nullptr) p->PrintConversation(p, 1, sText.size(), sText.data());
  return QELSMTP_SendAll(p, nSocket, sText.data(), sText.size());
}

int QELSMTP_Get(QELSMTP_CONTROL* p, int nSocket, char cCode, char* pBuffer) {
  char sOwn[QELSMTP_REPLYSIZE];
  char* psReply = pBuffer != nullptr ? pBuffer : sOwn;
  char sLine[QELSMTP_REPLYSIZE];
  const auto tDeadline = Deadline(p);
  psReply[0] = '\0';
  for (int nLine = 0; nLine < kReplyLineLimit; ++nLine) {
    size_t nLength = 0;
    const int nRead = ReadLine(p, nSocket, tDeadline, sLine, sizeof(sLine), &nLength);
    if (nRead == 0) {
      psReply[0] = '\0';
      return 0;
    }
    if (p->PrintConversation != nullptr) p->PrintConversation(p, 0, nLength, sLine);
    std::memcpy(psReply, sLine, nLength + 1);
    if (nRead < 0) return 0;  // cut short: not a reply to act on
    if (!IsContinuation(sLine, nLength)) return psReply[0] == cCode;
  }
  return 0;
}
