// A loopback peer that speaks the wire protocol from a script: it records
// every request (header fields and the payload, inflated) and answers each
// with the next canned reply. Plain payloads only: the client encrypts only
// after a reply of version 4, and the peer answers version 3. Every wait is
// bounded.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <zlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "QEL/QELTCP.h"

namespace scripted {

using Bytes = std::vector<uint8_t>;

// One recorded request: the decoded header and the payload after any inflation.
struct Request {
  QELTCP_REQUEST oHead{};
  Bytes aPayload;
};

// One scripted reply: the code, item length and item count as placed in the reply header, and the
// payload bytes sent after it.
struct Answer {
  Answer() = default;
  explicit Answer(uint8_t rc, uint32_t nLength = 0, uint32_t nCount = 0, Bytes a = {}, bool bHang = false)
      : nRC(rc), nItemLength(nLength), nItemCount(nCount), aPayload(std::move(a)), bHangUp(bHang) {}
  uint8_t nRC = 0;
  uint32_t nItemLength = 0;
  uint32_t nItemCount = 0;
  Bytes aPayload;
  bool bHangUp = false;  // end the connection instead of answering
};

// Copies an object's bytes in host layout, padding included, so payloads can be compared byte for
// byte against structs built in a test.
template <typename T>
Bytes BytesOf(const T& o) {
  const auto* p = reinterpret_cast<const uint8_t*>(&o);
  return Bytes(p, p + sizeof(T));
}

// The item count is the payload size divided by the item length; for example, 54 bytes at length
// 18 give 3. A length of 0 gives a count of 0 instead of dividing by zero.
inline Answer Items(uint32_t nItemLength, const Bytes& aPayload, uint8_t nRC = 0) {
  return Answer(nRC, nItemLength, nItemLength ? static_cast<uint32_t>(aPayload.size() / nItemLength) : 0, aPayload);
}

class Peer {
 public:
  // Port 0 in the zeroed address lets the system pick a free loopback port, which getsockname
  // reads back before the serving thread starts.
  explicit Peer(std::vector<Answer> aScript = {}) : script_(aScript.begin(), aScript.end()) {
    nListen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in o{};
    o.sin_family = AF_INET;
    o.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(nListen_, reinterpret_cast<sockaddr*>(&o), sizeof(o));
    listen(nListen_, 4);
    socklen_t n = sizeof(o);
    getsockname(nListen_, reinterpret_cast<sockaddr*>(&o), &n);
    nPort_ = ntohs(o.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  // The stop flag is set before join so the thread's bounded polls end early; the listening socket
  // closes only after the thread is done with it.
  ~Peer() {
    bStop_ = true;
    thread_.join();
    close(nListen_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  std::string Port() const { return std::to_string(nPort_); }
  void Add(Answer o) {
    std::lock_guard<std::mutex> g(m_);
    script_.push_back(std::move(o));
  }
  std::vector<Request> Requests() {
    std::lock_guard<std::mutex> g(m_);
    return requests_;
  }

 private:
  // Waits for readable data; false when stopped or 10 seconds passed.
  bool Readable(int nSocket) {
    for (int i = 0; i < 100 && !bStop_; ++i) {
      pollfd o{nSocket, POLLIN, 0};
      if (poll(&o, 1, 100) > 0) return true;
    }
    return false;
  }
  // This loops because recv may return fewer bytes than asked; 0 (the client closed) or an error
  // ends the read with false.
  bool ReadExactly(int nSocket, uint8_t* p, size_t n) {
    while (n > 0) {
      if (!Readable(nSocket)) return false;
      const ssize_t nRead = recv(nSocket, p, n, 0);
      if (nRead <= 0) return false;
      p += nRead;
      n -= static_cast<size_t>(nRead);
    }
    return true;
  }
  // The client deflates payloads above 64 bytes; the record keeps them whole.
  static bool Inflate(Request& r) {
    // The uncompressed size is taken as the header's var.length plus var.compression, and
    // uncompress then shrinks nWhole to the size it really produced.
    uLongf nWhole = r.oHead.var.length + r.oHead.var.compression;
    Bytes a(nWhole);
    if (uncompress(a.data(), &nWhole, r.aPayload.data(), r.oHead.var.length) != Z_OK) return false;
    a.resize(nWhole);
    r.aPayload = std::move(a);
    return true;
  }
  void Serve() {
    int nSocket = -1;
    // Accepts a single connection, waiting about 10 seconds at most; if none arrives, the thread
    // just returns.
    for (int i = 0; i < 100 && !bStop_ && nSocket < 0; ++i) {
      pollfd o{nListen_, POLLIN, 0};
      if (poll(&o, 1, 100) > 0) nSocket = accept(nListen_, nullptr, nullptr);
    }
    if (nSocket < 0) return;
    for (int nRequests = 0; nRequests < 64; ++nRequests) {
      uint8_t aHead[QELTCP_REQUEST_WIRE];
      if (!ReadExactly(nSocket, aHead, sizeof(aHead))) break;
      Request r;
      QELTCP_DecodeRequest(aHead, &r.oHead);
      // A length below the header size or above 1 MiB ends the connection instead of sizing a
      // buffer from it.
      if (r.oHead.length < QELTCP_REQUEST_WIRE || r.oHead.length > (1u << 20)) break;
      r.aPayload.resize(r.oHead.length - QELTCP_REQUEST_WIRE);
      if (!ReadExactly(nSocket, r.aPayload.data(), r.aPayload.size())) break;
      if (r.oHead.var.compression != 0 && !Inflate(r)) break;
      Answer a;
      {
        std::lock_guard<std::mutex> g(m_);
        // The request is recorded before the answer is taken, so a hang-up still leaves its
        // request in the record. An empty script answers with a default Answer: code 0 and no
        // payload.
        requests_.push_back(r);
        if (!script_.empty()) {
          a = script_.front();
          script_.pop_front();
        }
      }
      if (a.bHangUp) break;
      QELTCP_REPLY o{};
      o.length = static_cast<uint32_t>(QELTCP_REPLY_WIRE + a.aPayload.size());
      o.rc = a.nRC;
      o.version = 3;
      o.itemlength = a.nItemLength;
      o.itemcount = a.nItemCount;
      // Every reply reports all of its items as available.
      o.itemavailable = a.nItemCount;
      o.var.length = static_cast<uint32_t>(a.aPayload.size());
      Bytes aWire(QELTCP_REPLY_WIRE);
      QELTCP_EncodeReply(&o, aWire.data());
      aWire.insert(aWire.end(), a.aPayload.begin(), a.aPayload.end());
      // MSG_NOSIGNAL keeps a client that already closed from raising SIGPIPE in the test process,
      // and a short send ends the connection.
      if (send(nSocket, aWire.data(), aWire.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(aWire.size())) break;
    }
    close(nSocket);
  }

  int nListen_ = -1;
  uint16_t nPort_ = 0;
  std::atomic<bool> bStop_{false};
  std::mutex m_;
  std::deque<Answer> script_;
  std::vector<Request> requests_;
  std::thread thread_;
};

}  // namespace scripted
