// What the benchmark programs share: the timed driver over N connections,
// its summary, and the bare loopback echo that every road is measured
// against in the same run.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "QEL/QELTCP.h"

namespace bench {

using Clock = std::chrono::steady_clock;
using Latencies = std::vector<double>;  // microseconds

struct Result {
  double nPerSecond = 0;
  double nP50 = 0;
  double nP99 = 0;
};

inline Result Summarise(std::vector<Latencies>& aPerThread, double nSeconds) {
  Latencies a;
  for (auto& v : aPerThread) a.insert(a.end(), v.begin(), v.end());
  Result o;
  if (a.empty()) return o;
  std::sort(a.begin(), a.end());
  o.nPerSecond = static_cast<double>(a.size()) / nSeconds;
  o.nP50 = a[a.size() / 2];
  o.nP99 = a[std::min(a.size() - 1, a.size() * 99 / 100)];
  return o;
}

// Runs fRoundTrip on nConnections threads for nSeconds; each call is one
// timed round trip and returns false to end its thread.
template <typename Setup>
Result Drive(int nConnections, double nSeconds, Setup fSetup) {
  std::vector<Latencies> aPerThread(static_cast<size_t>(nConnections));
  std::vector<std::thread> aThreads;
  std::atomic<bool> bGo{false};
  const auto tEnd = Clock::now() + std::chrono::duration<double>(nSeconds + 0.2);
  for (int i = 0; i < nConnections; ++i)
    aThreads.emplace_back([&, i] {
      auto fRoundTrip = fSetup();
      while (!bGo) std::this_thread::yield();
      Latencies& a = aPerThread[static_cast<size_t>(i)];
      a.reserve(1 << 20);
      while (Clock::now() < tEnd) {
        const auto t0 = Clock::now();
        if (!fRoundTrip()) break;
        a.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    });
  const auto tStart = Clock::now();
  bGo = true;
  for (auto& t : aThreads) t.join();
  return Summarise(aPerThread, std::chrono::duration<double>(Clock::now() - tStart).count());
}

// --- the bare echo ----------------------------------------------------------

inline bool ReadFull(int n, void* p, size_t nLength) {
  return QELTCP_Receive(n, p, static_cast<int32_t>(nLength), nullptr, nullptr) == static_cast<int32_t>(nLength);
}

class EchoServer {
 public:
  EchoServer() {
    nListen_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in oAddr{};
    oAddr.sin_family = AF_INET;
    oAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(nListen_, reinterpret_cast<sockaddr*>(&oAddr), sizeof(oAddr));
    listen(nListen_, 50);
    socklen_t n = sizeof(oAddr);
    getsockname(nListen_, reinterpret_cast<sockaddr*>(&oAddr), &n);
    nPort_ = ntohs(oAddr.sin_port);
    loop_ = std::thread([this] {
      for (;;) {
        const int nSocket = accept(nListen_, nullptr, nullptr);
        if (nSocket < 0) return;
        std::lock_guard<std::mutex> g(m_);
        sockets_.push_back(nSocket);
        threads_.emplace_back([nSocket] { Serve(nSocket); });
      }
    });
  }
  ~EchoServer() {
    shutdown(nListen_, SHUT_RDWR);
    loop_.join();
    close(nListen_);
    for (int n : sockets_) shutdown(n, SHUT_RDWR);
    for (auto& t : threads_) t.join();
    for (int n : sockets_) close(n);
  }
  uint16_t Port() const { return nPort_; }

 private:
  // A 4-byte length, then that many bytes; all of it goes back.
  static void Serve(int nSocket) {
    std::vector<uint8_t> a;
    for (;;) {
      uint32_t nLength = 0;
      if (!ReadFull(nSocket, &nLength, 4)) return;
      a.resize(nLength);
      if (!ReadFull(nSocket, a.data(), nLength)) return;
      if (QELTCP_SendAll(nSocket, &nLength, 4, a.data(), nLength) < 0) return;
    }
  }

  int nListen_ = -1;
  uint16_t nPort_ = 0;
  std::thread loop_;
  std::mutex m_;
  std::vector<int> sockets_;
  std::vector<std::thread> threads_;
};

// The bare echo of the payload: the floor that any protocol road is measured against.
inline Result RunEcho(int nConnections, double nSeconds, const std::vector<uint8_t>& aPayload) {
  const size_t nSize = aPayload.size();
  EchoServer oServer;
  const uint16_t nPort = oServer.Port();
  return Drive(nConnections, nSeconds, [&] {
    const int nSocket = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in oAddr{};
    oAddr.sin_family = AF_INET;
    oAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    oAddr.sin_port = htons(nPort);
    connect(nSocket, reinterpret_cast<sockaddr*>(&oAddr), sizeof(oAddr));
    auto pBuffer = std::make_shared<std::vector<uint8_t>>(nSize);
    auto pSocket = std::shared_ptr<int>(new int(nSocket), [](int* p) {
      close(*p);
      delete p;
    });
    return [pSocket, pBuffer, &aPayload, nSize] {
      uint32_t nLength = static_cast<uint32_t>(nSize);
      if (QELTCP_SendAll(*pSocket, &nLength, 4, aPayload.data(), nSize) < 0) return false;
      return ReadFull(*pSocket, &nLength, 4) && ReadFull(*pSocket, pBuffer->data(), nSize);
    };
  });
}

}  // namespace bench
