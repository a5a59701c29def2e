/*
 * Blocking socket helpers: an exact-length receive that reports progress, a gathered send of a
 * header and a body that resumes after partial writes, and a line reader that reads one byte at a
 * time. All three retry when a call is interrupted (EINTR).
 */
#include <sys/socket.h>
#include <sys/uio.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "QEL/QELTCP.h"

int32_t QELTCP_Receive(int nSocket, void* pBuffer, int32_t nLength, QELTCP_PROGRESSPROC pProgress, void* pUser) {
  // A length of zero or less is returned as given, and nothing is read.
  if (nLength <= 0) return nLength;
  auto* p = static_cast<uint8_t*>(pBuffer);
  int32_t nDone = 0;
  while (nDone < nLength) {
    const ssize_t n = recv(nSocket, p + nDone, static_cast<size_t>(nLength - nDone), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // The peer closed the connection, so the count received so far is returned; the caller
    // compares it with nLength to detect a short read.
    if (n == 0) break;
    nDone += static_cast<int32_t>(n);
    if (pProgress) pProgress(static_cast<int32_t>(n), pUser);
  }
  return nDone;
}

int64_t QELTCP_SendAll(int nSocket, const void* pHead, size_t nHead, const void* pBody, size_t nBody) {
  // Either part may be empty; empty parts are skipped before each sendmsg.
  iovec aPart[2] = {{const_cast<void*>(pHead), nHead}, {const_cast<void*>(pBody), nBody}};
  iovec* pPart = aPart;
  int nParts = 2;
  int64_t nSent = 0;
  while (nParts > 0) {
    if (pPart->iov_len == 0) {
      ++pPart;
      --nParts;
      continue;
    }
    msghdr oMsg{};
    oMsg.msg_iov = pPart;
    oMsg.msg_iovlen = static_cast<size_t>(nParts);
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE.
    ssize_t n = sendmsg(nSocket, &oMsg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    nSent += n;
    // Step past what went out; a part may have gone out only in part.
    while (nParts > 0 && static_cast<size_t>(n) >= pPart->iov_len) {
      n -= static_cast<ssize_t>(pPart->iov_len);
      ++pPart;
      --nParts;
    }
    if (nParts > 0) {
      pPart->iov_base = static_cast<uint8_t*>(pPart->iov_base) + n;
      pPart->iov_len -= static_cast<size_t>(n);
    }
  }
  return nSent;
}

// Returns 1 when cBreak is seen, 2 on an error or a close, and 3 when the buffer fills first. The
// buffer is zeroed first, so it always holds a terminated string of at most nLength-1 characters.
int QELTCP_ReceiveUntil(int nSocket, char* pBuffer, size_t nLength, char cBreak) {
  if (nLength == 0) return 0;
  std::memset(pBuffer, 0, nLength);
  for (size_t nDone = 0; nDone < nLength - 1;) {
    char c;
    const ssize_t n = recv(nSocket, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 2;
    if (c == cBreak) {
      // Drop a trailing carriage return; the buffer has none before byte 0.
      if (nDone > 0 && !std::isprint(static_cast<unsigned char>(pBuffer[nDone - 1]))) pBuffer[nDone - 1] = '\0';
      return 1;
    }
    pBuffer[nDone++] = c;
  }
  return 3;
}
