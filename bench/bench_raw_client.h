// What every benchmark client speaks without the project's client: the
// LOGON argument, and a bare protocol client on a raw socket for the
// programs that measure plain replies.
#pragma once

#include <arpa/inet.h>
#include <endian.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "QEL/QELTCP.h"
#include "kadu10/KADULogon.h"
#include "kadu10/KADUPassword.h"

namespace benchclient {

// The LOGON argument of a benchmark client: the User-ID cut to its field.
inline KADULOGON LogonArgument(const std::string& sUser, const char* psPassword) {
  KADULOGON o{};
  o.program.productID = htole16(1);
  o.program.os = 1;
  std::memcpy(o.userid, sUser.data(), std::min(sUser.size(), sizeof(o.userid)));
  std::memcpy(o.passwd, KADUEncryptPassword(psPassword), sizeof(o.passwd));
  return o;
}

// A bare protocol client on a raw socket: requests without the reply flags,
// so replies come back plain.
class RawClient {
 public:
  explicit RawClient(const std::string& sPort) {
    n_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in oAddr{};
    oAddr.sin_family = AF_INET;
    oAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    oAddr.sin_port = htons(static_cast<uint16_t>(std::atoi(sPort.c_str())));
    bOK_ = connect(n_, reinterpret_cast<sockaddr*>(&oAddr), sizeof(oAddr)) == 0;
    const int nOne = 1;
    setsockopt(n_, IPPROTO_TCP, TCP_NODELAY, &nOne, sizeof(nOne));
  }
  ~RawClient() { close(n_); }
  // Returns the reply code, or -1 when the exchange failed. A reply that has
  // come whole is taken in one receive.
  int Call(uint8_t nFunction, const void* pArg, uint32_t nArg) {
    if (!bOK_) return -1;
    QELTCP_REQUEST r{};
    r.length = QELTCP_REQUEST_WIRE + nArg;
    r.function = nFunction;
    r.os = 1;
    r.version = 3;
    r.var.length = nArg;
    uint8_t aWire[QELTCP_REQUEST_WIRE];
    QELTCP_EncodeRequest(&r, aWire);
    if (QELTCP_SendAll(n_, aWire, sizeof(aWire), pArg, nArg) < 0) return -1;
    if (a_.size() < kFirstRead) a_.resize(kFirstRead);
    size_t nHave = 0;
    if (!ReceiveUpTo(QELTCP_REPLY_WIRE, &nHave)) return -1;
    QELTCP_REPLY oReply;
    QELTCP_DecodeReply(a_.data(), &oReply);
    if (oReply.length < QELTCP_REPLY_WIRE) return -1;
    if (a_.size() < oReply.length) a_.resize(oReply.length);
    if (!ReceiveUpTo(oReply.length, &nHave)) return -1;
    return oReply.rc;
  }

 private:
  static constexpr size_t kFirstRead = 4096;

  // Receives until *pnHave reaches nNeed; the first call asks for as much as
  // fits (one reply is all the server sends).
  bool ReceiveUpTo(size_t nNeed, size_t* pnHave) {
    while (*pnHave < nNeed) {
      const ssize_t n = recv(n_, a_.data() + *pnHave, (*pnHave == 0 ? a_.size() : nNeed) - *pnHave, 0);
      if (n <= 0) return false;
      *pnHave += static_cast<size_t>(n);
    }
    return true;
  }

  int n_ = -1;
  bool bOK_ = false;
  std::vector<uint8_t> a_;
};

// A loopback port free a moment ago; 0 when none could be had.
inline uint16_t FreePort() {
  const int n = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in o{};
  o.sin_family = AF_INET;
  o.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t nLength = sizeof(o);
  const bool bOK = bind(n, reinterpret_cast<sockaddr*>(&o), sizeof(o)) == 0 &&
                   getsockname(n, reinterpret_cast<sockaddr*>(&o), &nLength) == 0;
  close(n);
  return bOK ? ntohs(o.sin_port) : 0;
}

}  // namespace benchclient
