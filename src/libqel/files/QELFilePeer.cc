// Names the peer of a socket, for the log line of a program run from inetd.
#include <netdb.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>

#include "QEL/QELFile.h"

namespace {

constexpr size_t kTextSize = 256;
// Numeric forms only: an IPv6 address with a scope name, a port number.
constexpr size_t kHostSize = 80;
// Room for a five-digit port and its NUL.
constexpr size_t kPortSize = 8;

// EAI_SYSTEM leaves the cause in errno.
const char* NameInfoError(int nRc, std::span<char> oBuffer) {
  if (nRc == EAI_SYSTEM) return strerror_r(errno, oBuffer.data(), oBuffer.size());
  return gai_strerror(nRc);
}

}  // namespace

// Formats the peer as host:port in a static buffer that the next call overwrites. A peer that is
// neither IPv4 nor IPv6, such as a Unix socket, gives an empty text. Failures give
// "getpeername(...)" or "getnameinfo(...)" with the reason.
const char* QELFILE_GetConnectionFromFile(int nDescriptor) {
  static char sText[kTextSize];
  std::array<char, 256> sError{};
  sockaddr_storage oPeer{};
  socklen_t nPeerLength = sizeof(oPeer);
  if (getpeername(nDescriptor, reinterpret_cast<sockaddr*>(&oPeer), &nPeerLength) != 0) {
    std::snprintf(sText, sizeof(sText), "getpeername(%s)", strerror_r(errno, sError.data(), sError.size()));
    return sText;
  }
  if (oPeer.ss_family != AF_INET && oPeer.ss_family != AF_INET6) {
    sText[0] = '\0';
    return sText;
  }
  std::array<char, kHostSize> sHost{};
  std::array<char, kPortSize> sPort{};
  const int nRc = getnameinfo(reinterpret_cast<sockaddr*>(&oPeer), nPeerLength, sHost.data(), sHost.size(),
                              sPort.data(), sPort.size(), NI_NUMERICHOST | NI_NUMERICSERV);
  if (nRc != 0) {
    std::snprintf(sText, sizeof(sText), "getnameinfo(%s)", NameInfoError(nRc, sError));
    return sText;
  }
  // Brackets keep an IPv6 address apart from its port, as in [::1]:514.
  if (oPeer.ss_family == AF_INET)
    std::snprintf(sText, sizeof(sText), "%s:%s", sHost.data(), sPort.data());
  else
    std::snprintf(sText, sizeof(sText), "[%s]:%s", sHost.data(), sPort.data());
  return sText;
}
