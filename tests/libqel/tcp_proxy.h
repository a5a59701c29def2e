// Loopback peers for client tests: a listener that serves one connection
// on a thread, and an HTTP proxy for one CONNECT tunnel. Bounded waits.
#pragma once

#include <poll.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "libqel/tcp_test_support.h"

namespace tcptest {

// A loopback listener whose one connection is served by fServe on a thread.
class OneShot {
 public:
  explicit OneShot(std::function<void(int)> fServe) {
    nListen_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in oAddr{};
    oAddr.sin_family = AF_INET;
    oAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(nListen_, reinterpret_cast<sockaddr*>(&oAddr), sizeof(oAddr));
    listen(nListen_, 4);
    socklen_t n = sizeof(oAddr);
    getsockname(nListen_, reinterpret_cast<sockaddr*>(&oAddr), &n);
    nPort_ = ntohs(oAddr.sin_port);
    thread_ = std::thread([this, fServe] {
      pollfd o{nListen_, POLLIN, 0};
      if (poll(&o, 1, 10000) <= 0) return;
      const int nSocket = accept(nListen_, nullptr, nullptr);
      if (nSocket < 0) return;
      bAccepted_ = true;
      fServe(nSocket);
      close(nSocket);
    });
  }
  ~OneShot() {
    shutdown(nListen_, SHUT_RDWR);
    thread_.join();
    close(nListen_);
  }
  uint16_t Port() const { return nPort_; }
  bool Accepted() const { return bAccepted_; }

 private:
  int nListen_ = -1;
  uint16_t nPort_ = 0;
  std::atomic<bool> bAccepted_{false};
  std::thread thread_;
};

// A proxy for one tunnel: reads the CONNECT request, answers with psStatus
// and, after a 200, relays bytes between the client and the target.
struct Proxy {
  std::string sRequest;
  std::atomic<bool> bClientEnded{false};
  std::unique_ptr<OneShot> pListener;

  Proxy(std::string sStatus, uint16_t nTarget) {
    pListener = std::make_unique<OneShot>([this, sStatus, nTarget](int nSocket) {
      char aLine[2048];
      while (QELTCP_ReceiveUntil(nSocket, aLine, sizeof(aLine), '\n') == 1 && aLine[0] != '\0')
        sRequest += std::string(aLine) + "\n";
      send(nSocket, sStatus.data(), sStatus.size(), MSG_NOSIGNAL);
      if (sStatus.find(" 200 ") == std::string::npos) {
        bClientEnded = QELTCP_ReceiveUntil(nSocket, aLine, sizeof(aLine), '\n') == 2;
        return;
      }
      Raw oTarget(nTarget);
      Relay(nSocket, oTarget.Socket());
    });
  }

  static void Relay(int a, int b) {
    const auto tEnd = Clock::now() + kDeadline;
    while (Clock::now() < tEnd) {
      pollfd o[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (poll(o, 2, 100) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (!(o[i].revents & (POLLIN | POLLHUP))) continue;
        uint8_t aChunk[16384];
        const ssize_t n = recv(o[i].fd, aChunk, sizeof(aChunk), 0);
        if (n <= 0) return;
        send(o[1 - i].fd, aChunk, static_cast<size_t>(n), MSG_NOSIGNAL);
      }
    }
  }
};

}  // namespace tcptest
