// Request/reply round trips through the protocol's server and client ends,
// against a bare loopback echo of the same sizes measured in the same run.
//
//   wire_bench [--compressible] [connections=8] [seconds=3] [size ...=64 4096]
//
// Payloads are random bytes, so compression (zlib level 9) is tried above 64
// bytes and never pays; --compressible sends text-like bytes instead. The
// protocol road also encrypts both ways after the first reply.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "QEL/QELTCP.h"
#include "QEL/QELTCPClient.h"
#include "QEL/QELTCPServer.h"
#include "bench_roads.h"

namespace {

using bench::Drive;
using bench::Result;

bool bCompressible = false;

std::vector<uint8_t> RandomBytes(size_t n) {
  std::mt19937 o(42);
  std::vector<uint8_t> a(n);
  for (auto& b : a) b = static_cast<uint8_t>(bCompressible ? "VOL00 CUSTA\0\0\0\0 LIB1 "[o() % 24] : o());
  return a;
}

// --- the protocol road ------------------------------------------------------

class ProtocolServer {
 public:
  // Spins until the loop thread reports its listening socket is ready, since nSocket cannot be
  // read before then; getsockname then gives the port that clients of RunProtocol connect to.
  explicit ProtocolServer(uint32_t nMaxReceive) {
    QELTCPServer_Init(&o_);
    o_.nMaxReceive = nMaxReceive;
    o_.pUser = this;
    loop_ = std::thread([this] { o_.start(&o_, 0, Accept); });
    while (!__atomic_load_n(&o_.bSocketOK, __ATOMIC_SEQ_CST)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    sockaddr_in oAddr{};
    socklen_t n = sizeof(oAddr);
    getsockname(o_.nSocket, reinterpret_cast<sockaddr*>(&oAddr), &n);
    nPort_ = ntohs(oAddr.sin_port);
  }
  // The order matters: stop and join the accept loop first, so no new session is added while
  // clients_ is walked, then shut down every accepted socket so that sessions blocked in receive
  // can end before their threads are joined.
  ~ProtocolServer() {
    o_.stop(&o_);
    loop_.join();
    {
      std::lock_guard<std::mutex> g(m_);
      for (auto& p : clients_) QELTCPServer_Shutdown(p.get(), SHUT_RDWR);
    }
    for (auto& t : threads_) t.join();
    o_.term(&o_);
  }
  uint16_t Port() const { return nPort_; }

 private:
  // Runs on the loop thread for each accepted connection. It copies p->oClient into a heap object
  // whose address stays fixed even when the vector grows, and that pointer is what the session
  // thread keeps. The lock guards against the destructor walking clients_ at the same time.
  static int Accept(QELTCPSERVER_CONTROL* p) {
    auto* self = static_cast<ProtocolServer*>(p->pUser);
    std::lock_guard<std::mutex> g(self->m_);
    self->clients_.push_back(std::make_unique<QELTCPSERVER_CLIENT>(p->oClient));
    QELTCPSERVER_CLIENT* c = self->clients_.back().get();
    self->threads_.emplace_back([c] { Serve(c); });
    return 1;
  }

  // The session's road in short: receive, echo the argument as items, send.
  static void Serve(QELTCPSERVER_CLIENT* c) {
    // Version 3 matches the version that RunProtocol's requests carry.
    c->nVersion = 3;
    for (;;) {
      QELTCP_REQUEST* r = c->receive(c);
      if (r == nullptr) break;
      // The reply is compressed only when this request asks for it.
      c->bCompressReply = (r->flags & QELTCP_FLAG_COMPRESSREPLY) ? 1 : 0;
      QELTCP_REPLY* pReply = c->allocreply(c, r->var.length, 1);
      // Copying is skipped when allocation failed or the argument is empty. A zero-length memcpy
      // source may be null, so the length check keeps that call out.
      if (pReply != nullptr && r->var.length != 0) std::memcpy(pReply->var.address, r->var.address, r->var.length);
      // The argument has already been copied into the reply, so the request can be freed before
      // sending.
      QELTCPServer_FreeRequest(c, r);
      c->send(c);
    }
    c->close(c);
    QELTCPServer_Release(c);
  }

  QELTCPSERVER_CONTROL o_;
  uint16_t nPort_ = 0;
  std::thread loop_;
  std::mutex m_;
  std::vector<std::unique_ptr<QELTCPSERVER_CLIENT>> clients_;
  std::vector<std::thread> threads_;
};

Result RunProtocol(int nConnections, double nSeconds, size_t nSize) {
  // The receive limit leaves 64 bytes above the payload; for size 4096 that is 4160.
  ProtocolServer oServer(static_cast<uint32_t>(nSize + 64));
  const std::string sPort = std::to_string(oServer.Port());
  const std::vector<uint8_t> aPayload = RandomBytes(nSize);
  // For each connection, Drive calls the outer lambda once to connect, then calls the returned
  // lambda for each round trip. The shared_ptr keeps the client alive for as long as that closure
  // exists.
  return Drive(nConnections, nSeconds, [&] {
    auto pClient = std::make_shared<QELTCPCLIENT_CONTROL>();
    QELTCPClient_Init(pClient.get());
    pClient->connect(pClient.get(), "127.0.0.1", sPort.c_str());
    return [pClient, &aPayload, nSize] {
      QELTCP_REQUEST r{};
      r.function = 40;
      r.version = 3;
      r.var.length = static_cast<uint32_t>(nSize);
      r.var.address = const_cast<uint8_t*>(aPayload.data());
      QELTCP_REPLY* pReply = pClient->send(pClient.get(), &r);
      // A round trip counts only with a reply, rc 0 and the full echoed length. A 4096-byte
      // request answered with 4000 bytes fails.
      const bool bOK = pReply != nullptr && pReply->rc == 0 && pReply->var.length == nSize;
      std::free(pReply);
      // A failed round trip closes the connection.
      if (!bOK) pClient->close(pClient.get());
      return bOK;
    };
  });
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<const char*> aArgs;
  for (int i = 1; i < argc; ++i) {
    // --compressible is accepted at any position; every other argument is positional.
    if (std::strcmp(argv[i], "--compressible") == 0)
      bCompressible = true;
    else
      aArgs.push_back(argv[i]);
  }
  // atoi and atof give 0 for text that is not a number, so such input fails the check below.
  const int nConnections = aArgs.size() > 0 ? std::atoi(aArgs[0]) : 8;
  const double nSeconds = aArgs.size() > 1 ? std::atof(aArgs[1]) : 3.0;
  std::vector<size_t> aSizes;
  // Sizes start at the third positional argument; with none given, 64 and 4096 are used.
  for (size_t i = 2; i < aArgs.size(); ++i) aSizes.push_back(static_cast<size_t>(std::atol(aArgs[i])));
  if (aSizes.empty()) aSizes = {64, 4096};
  if (nConnections < 1 || nSeconds <= 0) {
    std::fprintf(stderr, "usage: wire_bench [--compressible] [connections] [seconds] [size ...]\n");
    return 1;
  }
  std::printf("%d connections, %.1f s per run, loopback, %s payloads\n", nConnections, nSeconds,
              bCompressible ? "compressible" : "random");
  std::printf("%-10s %8s %14s %10s %10s\n", "road", "bytes", "requests/s", "p50 us", "p99 us");
  for (size_t nSize : aSizes) {
    const Result oProtocol = RunProtocol(nConnections, nSeconds, nSize);
    // RandomBytes uses the fixed seed 42, so the echo run gets the same bytes as the protocol run
    // for the same size.
    const Result oEcho = bench::RunEcho(nConnections, nSeconds, RandomBytes(nSize));
    std::printf("%-10s %8zu %14.0f %10.1f %10.1f\n", "protocol", nSize, oProtocol.nPerSecond, oProtocol.nP50,
                oProtocol.nP99);
    std::printf("%-10s %8zu %14.0f %10.1f %10.1f\n", "bare echo", nSize, oEcho.nPerSecond, oEcho.nP50, oEcho.nP99);
  }
  return 0;
}
