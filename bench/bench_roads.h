// What the benchmark programs share: the timed driver over N connections,
// its summary, and the bare loopback echo that every road is measured
// against in the same run.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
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
  double nMax = 0;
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
  o.nMax = a.back();
  return o;
}

// The rate of calls timed one by one on several connections: their count
// over the summed times of the busiest connection, not the wall.
inline Result BusyRate(std::vector<Latencies>& aPerThread) {
  double nBusiest = 0;
  for (const auto& a : aPerThread) {
    double n = 0;
    for (double x : a) n += x;
    nBusiest = std::max(nBusiest, n / 1e6);
  }
  return Summarise(aPerThread, nBusiest > 0 ? nBusiest : 1);
}

// Runs fRoundTrip on nConnections threads for nSeconds; each call is one
// timed round trip and returns false to end its thread. The clock starts
// once every thread has set up (connected and logged on): a logon is not
// part of the road.
template <typename Setup>
Result Drive(int nConnections, double nSeconds, Setup fSetup) {
  std::vector<Latencies> aPerThread(static_cast<size_t>(nConnections));
  std::vector<std::thread> aThreads;
  std::atomic<int> nReady{0};
  std::atomic<bool> bGo{false};
  Clock::time_point tEnd;
  for (int i = 0; i < nConnections; ++i)
    aThreads.emplace_back([&, i] {
      auto fRoundTrip = fSetup();
      Latencies& a = aPerThread[static_cast<size_t>(i)];
      a.reserve(1 << 20);
      ++nReady;
      while (!bGo) std::this_thread::yield();
      while (Clock::now() < tEnd) {
        const auto t0 = Clock::now();
        if (!fRoundTrip()) break;
        a.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    });
  while (nReady < nConnections) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto tStart = Clock::now();
  tEnd = tStart + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(nSeconds));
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
  // A 4-byte length, then that many bytes; all of it goes back. A small
  // frame costs one receive and one send, as on the server's road.
  static void Serve(int nSocket) {
    std::vector<uint8_t> a(4096);
    size_t nHave = 0;
    for (;;) {
      uint32_t nLength = 0;
      while (nHave < 4 || nHave < 4 + size_t{nLength}) {
        if (nHave >= 4) {
          std::memcpy(&nLength, a.data(), 4);
          if (a.size() < 4 + size_t{nLength}) a.resize(4 + size_t{nLength});
          if (nHave >= 4 + size_t{nLength}) break;
        }
        const ssize_t n = recv(nSocket, a.data() + nHave, a.size() - nHave, 0);
        if (n <= 0) return;
        nHave += static_cast<size_t>(n);
      }
      std::memcpy(&nLength, a.data(), 4);
      const size_t nFrame = 4 + size_t{nLength};
      if (QELTCP_SendAll(nSocket, a.data(), nFrame, nullptr, 0) < 0) return;
      std::memmove(a.data(), a.data() + nFrame, nHave - nFrame);
      nHave -= nFrame;
    }
  }

  int nListen_ = -1;
  uint16_t nPort_ = 0;
  std::thread loop_;
  std::mutex m_;
  std::vector<int> sockets_;
  std::vector<std::thread> threads_;
};

// The echo server in a child process of its own, as the server under test
// is: a switch between the client's and the server's threads then changes
// the address space on both roads alike.
class EchoProcess {
 public:
  EchoProcess() {
    int aPipe[2];
    if (pipe(aPipe) != 0) return;
    nPID_ = fork();
    if (nPID_ == 0) {
      close(aPipe[0]);
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      EchoServer oServer;
      const uint16_t nPort = oServer.Port();
      if (write(aPipe[1], &nPort, sizeof(nPort)) != sizeof(nPort)) _exit(1);
      for (;;) pause();  // until the parent's SIGKILL
    }
    close(aPipe[1]);
    if (nPID_ > 0 && read(aPipe[0], &nPort_, sizeof(nPort_)) != sizeof(nPort_)) nPort_ = 0;
    close(aPipe[0]);
  }
  ~EchoProcess() {
    if (nPID_ <= 0) return;
    kill(nPID_, SIGKILL);
    waitpid(nPID_, nullptr, 0);
  }
  EchoProcess(const EchoProcess&) = delete;
  EchoProcess& operator=(const EchoProcess&) = delete;
  uint16_t Port() const { return nPort_; }

 private:
  pid_t nPID_ = -1;
  uint16_t nPort_ = 0;
};

// Round trips of the payload through the echo on nPort; the reply is taken
// in one receive when it has come whole.
inline Result DriveEcho(uint16_t nPort, int nConnections, double nSeconds, const std::vector<uint8_t>& aPayload) {
  const size_t nSize = aPayload.size();
  return Drive(nConnections, nSeconds, [&] {
    const int nSocket = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in oAddr{};
    oAddr.sin_family = AF_INET;
    oAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    oAddr.sin_port = htons(nPort);
    connect(nSocket, reinterpret_cast<sockaddr*>(&oAddr), sizeof(oAddr));
    auto pBuffer = std::make_shared<std::vector<uint8_t>>(4 + nSize);
    auto pSocket = std::shared_ptr<int>(new int(nSocket), [](int* p) {
      close(*p);
      delete p;
    });
    return [pSocket, pBuffer, &aPayload, nSize] {
      uint32_t nLength = static_cast<uint32_t>(nSize);
      if (QELTCP_SendAll(*pSocket, &nLength, 4, aPayload.data(), nSize) < 0) return false;
      return ReadFull(*pSocket, pBuffer->data(), pBuffer->size());
    };
  });
}

// The bare echo of the payload: the floor that any protocol road is measured
// against. Its server runs in this process: the floor for a server that
// runs in it too.
inline Result RunEcho(int nConnections, double nSeconds, const std::vector<uint8_t>& aPayload) {
  EchoServer oServer;
  return DriveEcho(oServer.Port(), nConnections, nSeconds, aPayload);
}

// The same floor for a server that runs as a process of its own.
inline Result RunEchoProcess(int nConnections, double nSeconds, const std::vector<uint8_t>& aPayload) {
  EchoProcess oServer;
  if (oServer.Port() == 0) return Result{};
  return DriveEcho(oServer.Port(), nConnections, nSeconds, aPayload);
}

}  // namespace bench
