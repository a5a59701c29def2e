// The tests' clients see a missing reply: a peer that ends the connection
// before or inside a reply, or stays silent, fails the test that asked,
// with what came, never passing as a reply code; and a reply that comes
// late answers no later request.
#include <arpa/inet.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "integration/logon_support.h"
#include "integration/server_process.h"
#include "libqel/tcp_test_support.h"

namespace {

using namespace std::chrono_literals;
using tcptest::Bytes;

// A whole reply of nPayload bytes, rc 7.
Bytes WholeReply(uint32_t nPayload) {
  QELTCP_REPLY o{};
  o.length = QELTCP_REPLY_WIRE + nPayload;
  o.version = 3;
  o.rc = 7;
  o.var.length = nPayload;
  Bytes a(QELTCP_REPLY_WIRE + nPayload, 'x');
  QELTCP_EncodeReply(&o, a.data());
  return a;
}

// What the peer does once a request has come: send the first nSend bytes
// of the reply after the pause, then end the connection or stay silent.
struct Act {
  size_t nSend;
  std::chrono::milliseconds nPause;
  bool bEnd;
};

// Takes one connection on loopback and plays one act on it.
class Peer {
 public:
  Peer(const Bytes& aReply, Act o) : oListener_(false) {
    thread_ = std::thread([this, aReply, o] {
      pollfd oWait{oListener_.Socket(), POLLIN, 0};
      if (poll(&oWait, 1, 10000) != 1) return;
      const int n = accept(oListener_.Socket(), nullptr, nullptr);
      if (n < 0) return;
      uint8_t aRequest[4096];
      (void)!recv(n, aRequest, sizeof(aRequest), 0);
      std::this_thread::sleep_for(o.nPause);
      if (o.nSend > 0) (void)!send(n, aReply.data(), std::min(o.nSend, aReply.size()), MSG_NOSIGNAL);
      // Silent: whatever comes next is read, until the other end ends.
      for (uint8_t c; !o.bEnd && !bStop_;) {
        pollfd oNext{n, POLLIN, 0};
        if (poll(&oNext, 1, 50) == 1 && recv(n, &c, 1, 0) <= 0) break;
      }
      close(n);
    });
  }
  ~Peer() {
    bStop_ = true;
    thread_.join();
  }
  uint16_t Port() const { return oListener_.Port(); }

 private:
  itest::Listener oListener_;
  std::atomic<bool> bStop_{false};
  std::thread thread_;
};

struct Case {
  const char* psWhat;
  uint32_t nPayload;
  Act oAct;
  const char* psFailure;  // empty: a whole reply
};

TEST(TestClients, AReplyThatDoesNotComeWholeFailsTheTestThatAsked) {
  const Case aCases[] = {
      {"ended before the reply", 0, {0, 0ms, true}, "connection closed after 0 of 44 bytes of the reply"},
      {"ended in the header", 0, {20, 0ms, true}, "connection closed after 20 of 44 bytes of the reply"},
      {"ended in the payload", 56, {50, 0ms, true}, "connection closed after 50 of 100 bytes of the reply"},
      {"silent", 0, {0, 0ms, false}, "no reply within 1 s"},
      {"whole", 56, {100, 0ms, true}, ""},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.psWhat);
    Peer oPeer(WholeReply(c.nPayload), c.oAct);
    tcptest::Raw o(oPeer.Port());
    ASSERT_TRUE(o.Send(tcptest::Request(KADU10_SRVREQ_PING, 3, 0)));
    if (*c.psFailure == 0) {
      EXPECT_EQ(tcptest::ReadReply(o, 1s).oHead.rc, 7);
    } else {
      EXPECT_NONFATAL_FAILURE(tcptest::ReadReply(o, 1s), c.psFailure);
    }
  }
  // The project's client, as the process tests use it.
  for (const Case& c : aCases) {
    if (!c.oAct.bEnd) continue;  // its limit is minutes
    SCOPED_TRACE(c.psWhat);
    Peer oPeer(WholeReply(c.nPayload), c.oAct);
    itest::Client o(oPeer.Port());
    ASSERT_TRUE(o.Connected());
    if (*c.psFailure == 0) {
      const itest::ReplyPtr p = o.Send(KADU10_SRVREQ_PING, nullptr, 0);
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(p->rc, 7);
    } else {
      EXPECT_NONFATAL_FAILURE(o.Send(KADU10_SRVREQ_PING, nullptr, 0), c.psFailure);
    }
  }
}

TEST(TestClients, AServerThatMayEndTheConnectionFailsNothingWhenItDoes) {
  Peer oPeer(WholeReply(0), {0, 0ms, true});
  itest::Client o(oPeer.Port());
  ASSERT_TRUE(o.Connected());
  o.MayEnd();
  EXPECT_EQ(o.Send(KADU10_SRVREQ_PING, nullptr, 0), nullptr);
  EXPECT_EQ(o.Send(KADU10_SRVREQ_PING, nullptr, 0), nullptr) << "nor once it has ended";
}

// The reply comes after the reader gave up: the next read on the
// connection must not take it for its own.
TEST(TestClients, AReplyThatComesLateAnswersNoLaterRequest) {
  Peer oPeer(WholeReply(0), {44, 1500ms, false});
  tcptest::Raw o(oPeer.Port());
  ASSERT_TRUE(o.Send(tcptest::Request(KADU10_SRVREQ_PING, 3, 0)));
  EXPECT_NONFATAL_FAILURE(tcptest::ReadReply(o, 1s), "no reply within 1 s");
  std::this_thread::sleep_for(1s);  // the late reply is on its way
  o.Send(tcptest::Request(KADU10_SRVREQ_PING, 3, 0));
  EXPECT_NONFATAL_FAILURE(tcptest::ReadReply(o, 3s), "connection closed after 0 of 44 bytes of the reply");
}

}  // namespace
