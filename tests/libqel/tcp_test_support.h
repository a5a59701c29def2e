// A loopback server around QELTCPSERVER_CONTROL with one thread per
// connection and a replaceable handler, plus raw-socket helpers, for the
// wire protocol tests. Every wait has a deadline; a reply that does not come
// whole is a test failure of its own, never a reply code.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <thread>
#include <vector>

#include "QEL/QELTCP.h"
#include "QEL/QELTCPServer.h"

namespace tcptest {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

inline constexpr auto kDeadline = std::chrono::seconds(10);
// How long a reply may take: a loaded machine answers late, a hung server never.
inline constexpr auto kReplyDeadline = std::chrono::seconds(120);

// Polls cond until it holds or the deadline passes.
template <typename Cond>
bool WaitFor(Cond cond, std::chrono::milliseconds nLimit = std::chrono::milliseconds(10000)) {
  const auto tEnd = Clock::now() + nLimit;
  while (Clock::now() < tEnd) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return cond();
}

// A request's failure as the connection thread saw it.
struct Failure {
  uint32_t nProblem;
  uint32_t nLength;
};

// Receives requests, lets the handler fill the reply, sends it; ends the
// connection on the first failed receive.
using Handler = std::function<void(QELTCPSERVER_CLIENT* pClient, QELTCP_REQUEST* pRequest)>;

// The default handler: echoes the payload as 1-byte items; feedback is the
// request code, misc the optargs, itemavailable the flags as decoded.
inline void Echo(QELTCPSERVER_CLIENT* c, QELTCP_REQUEST* r) {
  QELTCP_REPLY* pReply = c->allocreply(c, r->var.length, 1);
  if (pReply == nullptr) return;
  if (r->var.length != 0) std::memcpy(pReply->var.address, r->var.address, r->var.length);
  pReply->feedback = r->function;
  pReply->misc = r->optargs;
  pReply->itemavailable = r->flags;
}

class Server {
 public:
  explicit Server(uint32_t nMaxReceive = 4096 + 32, Handler fHandler = Echo) : fHandler_(std::move(fHandler)) {
    QELTCPServer_Init(&o_);
    o_.nMaxReceive = nMaxReceive;
    o_.pUser = this;
  }
  ~Server() {
    Stop();
    o_.term(&o_);
  }

  // Starts the accept loop on a free loopback port; false when it did not listen.
  bool Start() {
    thread_ = std::thread([this] {
      nStartResult_ = o_.start(&o_, 0, Accept);
      bEnded_ = true;
    });
    if (!WaitFor([this] { return __atomic_load_n(&o_.bSocketOK, __ATOMIC_SEQ_CST) != 0 || bEnded_; })) return false;
    if (bEnded_) return false;
    sockaddr_in oAddr{};
    socklen_t n = sizeof(oAddr);
    getsockname(o_.nSocket, reinterpret_cast<sockaddr*>(&oAddr), &n);
    nPort_ = ntohs(oAddr.sin_port);
    return true;
  }

  void Stop() {
    if (thread_.joinable()) {
      o_.stop(&o_);
      thread_.join();
    }
    std::vector<std::unique_ptr<Connection>> aConnections;
    {
      std::lock_guard<std::mutex> g(m_);
      aConnections.swap(connections_);
    }
    for (auto& p : aConnections) QELTCPServer_Shutdown(&p->oClient, SHUT_RDWR);
    for (auto& p : aConnections) p->thread.join();
  }

  uint16_t Port() const { return nPort_; }
  QELTCPSERVER_CONTROL* Control() { return &o_; }
  int StartResult() const { return nStartResult_; }
  bool Ended() const { return bEnded_; }
  int Accepted() const { return nAccepted_; }
  void SetHandler(Handler f) {
    std::lock_guard<std::mutex> g(m_);
    fHandler_ = std::move(f);
  }
  std::vector<Failure> Failures() {
    std::lock_guard<std::mutex> g(m_);
    return failures_;
  }
  // Waits until a connection thread has recorded its failure.
  bool WaitFailures(size_t n) {
    return WaitFor([&] { return Failures().size() >= n; });
  }
  // The last connection's record as its thread left it (after its end).
  QELTCPSERVER_CLIENT LastClient() {
    std::lock_guard<std::mutex> g(m_);
    return oLast_;
  }

 private:
  struct Connection {
    QELTCPSERVER_CLIENT oClient;
    std::thread thread;
  };

  static int Accept(QELTCPSERVER_CONTROL* p) {
    auto* self = static_cast<Server*>(p->pUser);
    auto pConnection = std::make_unique<Connection>();
    pConnection->oClient = p->oClient;
    pConnection->oClient.nVersion = 3;
    Connection* pRaw = pConnection.get();
    std::lock_guard<std::mutex> g(self->m_);
    pRaw->thread = std::thread([self, pRaw] { self->Serve(&pRaw->oClient); });
    self->connections_.push_back(std::move(pConnection));
    ++self->nAccepted_;
    return 1;
  }

  void Serve(QELTCPSERVER_CLIENT* c) {
    for (;;) {
      QELTCP_REQUEST* r = c->receive(c);
      if (r == nullptr) break;
      c->bCompressReply = (r->flags & QELTCP_FLAG_COMPRESSREPLY) ? 1 : 0;
      Handler f;
      {
        std::lock_guard<std::mutex> g(m_);
        f = fHandler_;
      }
      f(c, r);
      QELTCPServer_FreeRequest(c, r);
      c->send(c);
    }
    std::lock_guard<std::mutex> g(m_);
    failures_.push_back({c->nProblem, c->nLength});
    c->releasereply(c);
    c->close(c);
    QELTCPServer_Release(c);
    oLast_ = *c;
  }

  QELTCPSERVER_CONTROL o_;
  Handler fHandler_;
  std::thread thread_;
  std::atomic<bool> bEnded_{false};
  std::atomic<int> nStartResult_{-1};
  std::atomic<int> nAccepted_{0};
  uint16_t nPort_ = 0;
  std::mutex m_;
  std::vector<std::unique_ptr<Connection>> connections_;
  std::vector<Failure> failures_;
  QELTCPSERVER_CLIENT oLast_{};
};

// A raw loopback connection for exact bytes.
class Raw {
 public:
  explicit Raw(uint16_t nPort) {
    nSocket_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in oAddr{};
    oAddr.sin_family = AF_INET;
    oAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    oAddr.sin_port = htons(nPort);
    bConnected_ = connect(nSocket_, reinterpret_cast<sockaddr*>(&oAddr), sizeof(oAddr)) == 0;
  }
  ~Raw() {
    if (nSocket_ >= 0) close(nSocket_);
  }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;

  bool Connected() const { return bConnected_; }
  int Socket() const { return nSocket_; }
  bool Send(const Bytes& a) {
    return send(nSocket_, a.data(), a.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(a.size());
  }

  // Exactly n bytes, or fewer when the stream ends or the deadline passes.
  Bytes Read(size_t n, std::chrono::milliseconds nLimit = kDeadline) {
    Bytes a;
    bClosed_ = false;
    const auto tEnd = Clock::now() + nLimit;
    while (a.size() < n && Clock::now() < tEnd) {
      pollfd o{nSocket_, POLLIN, 0};
      if (poll(&o, 1, 100) <= 0) continue;
      uint8_t aChunk[65536];
      const ssize_t nRead = recv(nSocket_, aChunk, std::min(sizeof(aChunk), n - a.size()), 0);
      if (nRead <= 0) {
        bClosed_ = true;
        break;
      }
      a.insert(a.end(), aChunk, aChunk + nRead);
    }
    return a;
  }
  // Whether the last Read stopped at the stream's end (not at its deadline).
  bool Closed() const { return bClosed_; }
  // Ends both directions: after a reply that did not come whole the stream
  // is out of step, and a late reply must not pass for the next one's.
  void Abandon() { shutdown(nSocket_, SHUT_RDWR); }

  // Whether the peer ends the stream (EOF or reset) before the deadline.
  bool WaitClosed() {
    const auto tEnd = Clock::now() + kDeadline;
    while (Clock::now() < tEnd) {
      pollfd o{nSocket_, POLLIN, 0};
      if (poll(&o, 1, 100) <= 0) continue;
      uint8_t c;
      const ssize_t n = recv(nSocket_, &c, 1, 0);
      if (n <= 0) return true;
    }
    return false;
  }

 private:
  int nSocket_ = -1;
  bool bConnected_ = false;
  bool bClosed_ = false;
};

inline void PutBE(Bytes& a, size_t nAt, uint32_t n) {
  a[nAt] = static_cast<uint8_t>(n >> 24);
  a[nAt + 1] = static_cast<uint8_t>(n >> 16);
  a[nAt + 2] = static_cast<uint8_t>(n >> 8);
  a[nAt + 3] = static_cast<uint8_t>(n);
}

inline void PutLE(Bytes& a, size_t nAt, uint32_t n) {
  for (int i = 0; i < 4; ++i) a[nAt + i] = static_cast<uint8_t>(n >> (8 * i));
}

inline uint32_t GetBE(const Bytes& a, size_t nAt) {
  return (uint32_t{a[nAt]} << 24) | (uint32_t{a[nAt + 1]} << 16) | (uint32_t{a[nAt + 2]} << 8) | a[nAt + 3];
}

// A request of the given version with every 32-bit field big-endian.
inline Bytes Request(uint8_t nFunction, uint8_t nVersion, uint32_t nFlags, const Bytes& aPayload = {},
                     uint32_t nCompression = 0, uint8_t nOverhang = 0) {
  Bytes a(QELTCP_REQUEST_WIRE + aPayload.size(), 0);
  PutBE(a, 0, static_cast<uint32_t>(a.size()));
  a[4] = nFunction;
  a[5] = nOverhang;
  a[6] = 1;
  a[7] = nVersion;
  PutBE(a, 8, nFlags);
  PutBE(a, 16, static_cast<uint32_t>(aPayload.size()) - nOverhang);
  PutBE(a, 20, nCompression);
  std::copy(aPayload.begin(), aPayload.end(), a.begin() + QELTCP_REQUEST_WIRE);
  return a;
}

// A reply read whole: the decoded header and the payload bytes as sent.
struct Reply {
  Bytes aWire;
  QELTCP_REPLY oHead{};
  Bytes aPayload;
};

// One whole reply into *pReply before the deadline; otherwise false, why
// not in *psWhyNot ("no reply within 120 s", "connection closed after 20 of
// 48 bytes of the reply"), and the connection abandoned.
inline bool TryReadReply(Raw& oRaw, Reply* pReply, std::string* psWhyNot,
                         std::chrono::milliseconds nLimit = kReplyDeadline) {
  const auto tEnd = Clock::now() + nLimit;
  auto fLeft = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(tEnd - Clock::now()); };
  auto fShort = [&](size_t nHave, size_t nWanted) {
    const auto nSeconds = std::chrono::duration_cast<std::chrono::seconds>(nLimit).count();
    *psWhyNot = oRaw.Closed() ? "connection closed after " + std::to_string(nHave) + " of " + std::to_string(nWanted) +
                                    " bytes of the reply"
                : nHave == 0 ? "no reply within " + std::to_string(nSeconds) + " s"
                             : "only " + std::to_string(nHave) + " of " + std::to_string(nWanted) +
                                   " bytes of the reply within " + std::to_string(nSeconds) + " s";
    oRaw.Abandon();
    return false;
  };
  *pReply = Reply{};
  pReply->aWire = oRaw.Read(QELTCP_REPLY_WIRE, fLeft());
  if (pReply->aWire.size() != QELTCP_REPLY_WIRE) return fShort(pReply->aWire.size(), QELTCP_REPLY_WIRE);
  QELTCP_DecodeReply(pReply->aWire.data(), &pReply->oHead);
  if (pReply->oHead.length < QELTCP_REPLY_WIRE) {
    *psWhyNot = "a reply whose length word says " + std::to_string(pReply->oHead.length) + " bytes";
    oRaw.Abandon();
    return false;
  }
  const size_t nPayload = pReply->oHead.length - QELTCP_REPLY_WIRE;
  if (nPayload > 0) pReply->aPayload = oRaw.Read(nPayload, fLeft());
  if (pReply->aPayload.size() != nPayload)
    return fShort(QELTCP_REPLY_WIRE + pReply->aPayload.size(), pReply->oHead.length);
  return true;
}

// One whole reply; one that does not come is a failure of the test where
// it was read, and what is returned then is empty with every header field 0.
inline Reply ReadReply(Raw& oRaw, std::chrono::milliseconds nLimit = kReplyDeadline,
                       std::source_location oAt = std::source_location::current()) {
  Reply o;
  std::string sWhyNot;
  if (!TryReadReply(oRaw, &o, &sWhyNot, nLimit)) {
    ADD_FAILURE_AT(oAt.file_name(), oAt.line()) << sWhyNot;
    o = Reply{};
  }
  return o;
}

// For a request the server must leave unanswered: the connection ends (or
// has ended) with no byte of a reply. One that stays open and silent for
// the limit is no such end.
inline ::testing::AssertionResult EndsUnanswered(Raw& oRaw, std::chrono::milliseconds nLimit = kReplyDeadline) {
  Reply o;
  std::string sWhyNot;
  if (TryReadReply(oRaw, &o, &sWhyNot, nLimit)) return ::testing::AssertionFailure() << "answered " << int{o.oHead.rc};
  if (!oRaw.Closed() || !o.aWire.empty()) return ::testing::AssertionFailure() << sWhyNot;
  return ::testing::AssertionSuccess();
}

}  // namespace tcptest
