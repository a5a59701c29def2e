// Whether this host can listen on an address and port, tried with a bind.
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "QEL/QELNet.h"

namespace {

// Deleter that lets the unique_ptr below free the resolved list on every return.
struct AddressesFree {
  void operator()(addrinfo* p) const { freeaddrinfo(p); }
};

// 0 when the address binds, else its errno.
int TryBind(const addrinfo* pAddress) {
  // The socket is closed before returning, so a successful probe does not keep the port.
  const int nSocket = socket(pAddress->ai_family, pAddress->ai_socktype | SOCK_CLOEXEC, pAddress->ai_protocol);
  if (nSocket < 0) return errno;
  // SO_REUSEADDR keeps a port whose old connections linger in TIME_WAIT from counting as busy.
  const int nOn = 1;
  int nError = 0;
  if (setsockopt(nSocket, SOL_SOCKET, SO_REUSEADDR, &nOn, sizeof(nOn)) != 0 ||
      bind(nSocket, pAddress->ai_addr, pAddress->ai_addrlen) != 0)
    nError = errno;
  close(nSocket);
  return nError;
}

}  // namespace

int QELTCP_CanListen(const char* psHost, unsigned nPort, char* psWhy, size_t nWhy) {
  if (psWhy != nullptr && nWhy > 0) *psWhy = '\0';
  addrinfo oHints{};
  oHints.ai_family = AF_UNSPEC;
  oHints.ai_socktype = SOCK_STREAM;
  oHints.ai_flags = AI_PASSIVE;
  addrinfo* pList = nullptr;
  const std::string sPort = std::to_string(nPort);
  if (const int nResult = getaddrinfo(psHost, sPort.c_str(), &oHints, &pList); nResult != 0) {
    if (psWhy != nullptr && nWhy > 0) std::snprintf(psWhy, nWhy, "%s", gai_strerror(nResult));
    return 0;
  }
  const std::unique_ptr<addrinfo, AddressesFree> oList(pList);
  // Stays EADDRNOTAVAIL only if the list holds no entry; otherwise the last entry's error is the
  // one reported.
  int nError = EADDRNOTAVAIL;
  // Returns 1 at the first address that binds. With a null host, AI_PASSIVE yields the wildcard
  // addresses.
  for (const addrinfo* p = pList; p != nullptr; p = p->ai_next) {
    nError = TryBind(p);
    if (nError == 0) return 1;
  }
  if (psWhy != nullptr && nWhy > 0) std::snprintf(psWhy, nWhy, "%s", std::strerror(nError));
  return 0;
}
