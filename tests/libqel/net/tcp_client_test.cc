// The client end against the library's own server, against peers that send
// broken replies, and through a small HTTP proxy.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>

#include "QEL/QELTCPClient.h"
#include "libqel/tcp_proxy.h"

using namespace tcptest;

namespace {

// A repeating five-letter cycle, "abcdeabcde...", which compresses well.
Bytes Pattern(size_t n) {
  Bytes a(n);
  for (size_t i = 0; i < n; ++i) a[i] = static_cast<uint8_t>('a' + i % 5);
  return a;
}

// The fixed seed 11 gives the same bytes on every run; such bytes hardly compress.
Bytes Random(size_t n) {
  std::mt19937 o(11);
  Bytes a(n);
  for (auto& b : a) b = static_cast<uint8_t>(o());
  return a;
}

// Replies from send are released with std::free.
struct ReplyDeleter {
  void operator()(QELTCP_REPLY* p) const { std::free(p); }
};
using ReplyPtr = std::unique_ptr<QELTCP_REPLY, ReplyDeleter>;

// A null address means no payload; otherwise var.length bytes are copied out.
Bytes PayloadOf(const QELTCP_REPLY* r) {
  const auto* p = static_cast<const uint8_t*>(r->var.address);
  return p == nullptr ? Bytes{} : Bytes(p, p + r->var.length);
}

// A connected client control, closed at the end.
struct Client {
  // Init must return 1 here; the destructor calls term whatever happened in between.
  QELTCPCLIENT_CONTROL o;
  Client() { EXPECT_EQ(QELTCPClient_Init(&o), 1); }
  ~Client() { o.term(&o); }
  // connect takes the port as text and returns 1 on success.
  bool Connect(uint16_t nPort) { return o.connect(&o, "127.0.0.1", std::to_string(nPort).c_str()) == 1; }
  // Every request is version 3; the payload points straight into the caller's vector, or is null
  // when empty.
  ReplyPtr Send(uint8_t nFunction, const Bytes& aPayload, uint32_t nOptArgs = 0) {
    QELTCP_REQUEST r{};
    r.function = nFunction;
    r.version = 3;
    r.optargs = nOptArgs;
    r.var.length = static_cast<uint32_t>(aPayload.size());
    r.var.address = aPayload.empty() ? nullptr : const_cast<uint8_t*>(aPayload.data());
    const QELTCP_REQUEST oBefore = r;
    ReplyPtr p(o.send(&o, &r));
    EXPECT_EQ(std::memcmp(&r, &oBefore, sizeof(r)), 0);  // the caller's record is untouched
    return p;
  }
};

// Reads one request off a raw socket (header and payload).
void SwallowRequest(int nSocket) {
  // The header has a fixed wire size, and its length field counts header plus payload, so the
  // payload is length minus that size.
  uint8_t aHead[QELTCP_REQUEST_WIRE];
  // A short header read ends here without touching the payload.
  if (QELTCP_Receive(nSocket, aHead, sizeof(aHead), nullptr, nullptr) != sizeof(aHead)) return;
  QELTCP_REQUEST r;
  QELTCP_DecodeRequest(aHead, &r);
  Bytes a(r.length - QELTCP_REQUEST_WIRE);
  QELTCP_Receive(nSocket, a.data(), static_cast<int32_t>(a.size()), nullptr, nullptr);
}

// The header is encoded from a record with only these fields set and the payload is appended
// verbatim, so the header can claim sizes that the bytes do not match.
Bytes ReplyBytes(uint32_t nLength, uint8_t nVersion, uint32_t nVarLength, uint32_t nCompression,
                 const Bytes& aPayload) {
  QELTCP_REPLY o{};
  o.length = nLength;
  o.version = nVersion;
  o.var.length = nVarLength;
  o.var.compression = nCompression;
  Bytes a(QELTCP_REPLY_WIRE);
  QELTCP_EncodeReply(&o, a.data());
  a.insert(a.end(), aPayload.begin(), aPayload.end());
  return a;
}

Bytes OverhangPastPayload() {
  // Version 4, 44 header bytes plus 32 payload bytes, of which var.length claims 10.
  Bytes a = ReplyBytes(44 + 32, 4, 10, 0, Bytes(32, 1));
  a[6] = 31;  // 10 + 31 > 32
  return a;
}

}  // namespace

TEST(QELTCPClient, FirstRequestTravelsPlainTheNextEncrypted) {
  Server oServer;
  ASSERT_TRUE(oServer.Start());
  Client c;
  // A fresh control holds socket 0 and nOS 1 before it connects.
  EXPECT_EQ(c.o.nSocket, 0);
  EXPECT_EQ(c.o.nOS, 1);
  ASSERT_TRUE(c.Connect(oServer.Port()));
  EXPECT_STREQ(c.o.sIPAddress, "127.0.0.1");
  const Bytes aPayload = Random(40);
  // The first request arrives with 0x6000 and later ones with 0xE000, the extra 0x8000 bit
  // appearing once bAESOK is set by an encrypted reply; an overhang of 24 marks each reply as
  // encrypted.
  for (uint32_t nFlags : {0x6000u, 0xE000u, 0xE000u}) {  // the echo handler reports the flags it saw
    ReplyPtr r = c.Send(7, aPayload);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->rc, 0);
    EXPECT_EQ(r->itemavailable, nFlags);
    EXPECT_EQ(r->overhang, 24);  // the reply was encrypted
    EXPECT_EQ(PayloadOf(r.get()), aPayload);
    EXPECT_EQ(c.o.bAESOK, 1u);
  }
  // A control that connects again keeps what its last reply said.
  ASSERT_TRUE(c.Connect(oServer.Port()));
  // After reconnecting, the very first request already carries 0xE000 because bAESOK survives the
  // new connection.
  EXPECT_EQ(c.Send(7, aPayload)->itemavailable, 0xE000u);
}

TEST(QELTCPClient, LargePayloadsAreCompressedEncryptedAndReportProgress) {
  Server oServer(2 * 1024 * 1024);
  ASSERT_TRUE(oServer.Start());
  Client c;
  ASSERT_TRUE(c.Connect(oServer.Port()));
  // Static because the hooks are captureless lambdas used as plain function pointers, so they can
  // reach only static storage.
  static std::vector<int> aStages;
  static int nReplies = 0;
  aStages.clear();
  nReplies = 0;
  // Each stage is recorded: 0 first, 2 last, and one entry per progress call between them.
  c.o.recievecallback = [](QELTCPCLIENT_CONTROL*, int nStage) { aStages.push_back(nStage); };
  c.o.sendcallback = [](QELTCPCLIENT_CONTROL*, QELTCP_REPLY*) { ++nReplies; };
  const Bytes aBig = Pattern(1024 * 1024);
  ASSERT_EQ(c.Send(7, {})->rc, 0);  // no payload: no hooks but the reply's
  EXPECT_TRUE(aStages.empty());
  for (int i = 0; i < 2; ++i) {
    aStages.clear();
    ReplyPtr r = c.Send(7, aBig, 0x1234);
    ASSERT_EQ(r->rc, 0);
    EXPECT_EQ(r->misc, 0x1234u);
    EXPECT_GT(r->var.compression, 0u);  // bytes saved, kept after inflation
    EXPECT_EQ(PayloadOf(r.get()), aBig);
    ASSERT_GE(aStages.size(), 3u);
    EXPECT_EQ(aStages.front(), 0);
    EXPECT_EQ(aStages.back(), 2);
    // Stages minus the first and last equal nCalls, and nProgress must reach nLength by the end.
    EXPECT_EQ(aStages.size() - 2, c.o.oCallStats.nCalls);
    EXPECT_EQ(c.o.oCallStats.nProgress, c.o.oCallStats.nLength);
  }
  // Three replies in all: the empty one and the two large ones, each firing sendcallback once.
  EXPECT_EQ(nReplies, 3);
  EXPECT_EQ(c.o.oStats.nQCount, 3u);
  // Two 1 MiB payloads push nSZCount and nRZCount past two million, while nSCount stays under
  // 100000.
  EXPECT_GT(c.o.oStats.nSZCount, 2u * 1000000u);
  EXPECT_GT(c.o.oStats.nRZCount, 2u * 1000000u);
  EXPECT_LT(c.o.oStats.nSCount, 100000u);
}

// The connection's inflate stream and receive room serve reply after reply:
// compressed, incompressible and small ones in turn, large enough that the
// room is dropped and grown again, and on a second connection as well.
TEST(QELTCPClient, ManyCompressedEncryptedRepliesOnOneConnection) {
  Server oServer(2 * 1024 * 1024);
  ASSERT_TRUE(oServer.Start());
  Client c;
  // Seed 5 fixes the sequence of sizes.
  std::mt19937 oSizes(5);
  for (int nConnection = 0; nConnection < 2; ++nConnection) {
    ASSERT_TRUE(c.Connect(oServer.Port()));
    uint32_t nCompressed = 0;
    for (int i = 0; i < 300; ++i) {
      SCOPED_TRACE(i);
      // Request 150 is 600 KiB, the one large enough to drop and regrow the receive room; the
      // others are 65 to 4064 bytes.
      const size_t nSize = i == 150 ? 600 * 1024 : 65 + oSizes() % 4000;
      // Every third payload is random and so mostly incompressible; the rest are patterned.
      Bytes aPayload = i % 3 == 1 ? Random(nSize) : Pattern(nSize);
      // The first byte carries the index, so a reply left over from an earlier request would not
      // match.
      aPayload[0] = static_cast<uint8_t>(i);
      ReplyPtr r = c.Send(7, aPayload);
      ASSERT_NE(r, nullptr);
      ASSERT_EQ(r->rc, 0);
      EXPECT_EQ(PayloadOf(r.get()), aPayload);
      if (r->var.compression != 0) ++nCompressed;
    }
    // 200 of the 300 payloads are patterned; at least 190 of them must come back compressed.
    EXPECT_GE(nCompressed, 190u);
    EXPECT_EQ(c.Send(7, Pattern(30))->rc, 0);  // small: neither compressed nor kept
  }
}

// Each case is a peer that answers one request with a crafted reply; the client must give rc 15,
// length 0, and leave nQCount at 0.
TEST(QELTCPClient, BrokenRepliesGiveReceiveIncomplete) {
  const Bytes aCorrupt = {0x78, 0xDA, 0xFF, 0xFF, 0xFF, 0xFF};
  struct Case {
    const char* psName;
    Bytes aReply;
  };
  // In turn: a length below the 44 header bytes, 20 bytes only, 50 of 100 promised payload bytes,
  // var.length 11 over 10 bytes, the overhang case, undecodable compressed data, and a compression
  // field claiming a huge saving.
  const Case aCases[] = {
      {"length 43", ReplyBytes(43, 4, 0, 0, {})},
      {"short header", Bytes(20, 0)},
      {"short payload", ReplyBytes(44 + 100, 4, 100, 0, Bytes(50, 1))},
      {"var.length past the payload", ReplyBytes(44 + 10, 3, 11, 0, Bytes(10, 1))},
      {"overhang past the payload", OverhangPastPayload()},
      {"corrupt deflate data", ReplyBytes(44 + 6, 3, 6, 100, aCorrupt)},
      {"absurd expansion", ReplyBytes(44 + 6, 3, 6, 0xFFFFFFF0u, aCorrupt)},
  };
  for (const Case& k : aCases) {
    SCOPED_TRACE(k.psName);
    const Bytes aReply = k.aReply;
    // The reply is copied into the lambda so the peer owns its bytes.
    OneShot oPeer([aReply](int nSocket) {
      SwallowRequest(nSocket);
      send(nSocket, aReply.data(), aReply.size(), MSG_NOSIGNAL);
    });
    Client c;
    ASSERT_TRUE(c.Connect(oPeer.Port()));
    ReplyPtr r = c.Send(7, {});
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->rc, 15);
    EXPECT_EQ(r->length, 0u);
    EXPECT_EQ(c.o.oStats.nQCount, 0u);
  }
}

TEST(QELTCPClient, ReplyVersionDecidesDecryption) {
  const Bytes aPlain = Pattern(20);
  Bytes aPadded = aPlain;
  aPadded.resize(32, 0);
  Bytes aVersion4 = ReplyBytes(44 + 32, 4, 20, 0, aPadded);
  // The overhang is 12, the padding from 20 up to 32.
  aVersion4[6] = 12;  // overhang
  const Bytes aReplies[] = {
      aVersion4,                              // decrypted: plain bytes come out scrambled
      ReplyBytes(44 + 20, 4, 20, 0, aPlain),  // no whole chunk: kept as it arrived
      ReplyBytes(44 + 20, 3, 20, 0, aPlain),  // version 3: never decrypted
  };
  // One connection serves all three replies in order, each sent after its request has been read.
  OneShot oPeer([&aReplies](int nSocket) {
    for (const Bytes& a : aReplies) {
      SwallowRequest(nSocket);
      send(nSocket, a.data(), a.size(), MSG_NOSIGNAL);
    }
  });
  Client c;
  ASSERT_TRUE(c.Connect(oPeer.Port()));
  ReplyPtr r = c.Send(7, {});
  EXPECT_EQ(r->var.length, 20u);
  // The bytes were never encrypted with the key, so decrypting them changes them.
  EXPECT_NE(PayloadOf(r.get()), aPlain);
  EXPECT_EQ(c.o.bAESOK, 1u);
  r = c.Send(7, {});
  EXPECT_EQ(PayloadOf(r.get()), aPlain);
  r = c.Send(7, {});
  EXPECT_EQ(PayloadOf(r.get()), aPlain);
  EXPECT_EQ(c.o.bAESOK, 0u);  // the next request goes plain again
}

TEST(QELTCPClient, SendAndCloseWithoutAConnection) {
  Client c;
  // close before any connect returns 0 and leaves the socket at 0.
  EXPECT_EQ(c.o.close(&c.o), 0);  // never connected: nothing to do
  EXPECT_EQ(c.o.nSocket, 0);
  // A socket of -1 makes send fail, yet it still returns a reply holding rc 25.
  c.o.nSocket = -1;
  ReplyPtr r = c.Send(7, Pattern(10));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->rc, 25);
}

TEST(QELTCPClient, ConnectFailures) {
  Client c;
  // A .invalid name never resolves, so nGetAddressResult keeps the resolver's nonzero code.
  EXPECT_EQ(c.o.connect(&c.o, "no-such-host.invalid", "5000"), 0);
  EXPECT_NE(c.o.nGetAddressResult, 0);
  const int nHolder = socket(AF_INET, SOCK_STREAM, 0);  // a port that nobody listens on
  sockaddr_in oAddr{};
  oAddr.sin_family = AF_INET;
  oAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(nHolder, reinterpret_cast<sockaddr*>(&oAddr), sizeof(oAddr));
  socklen_t n = sizeof(oAddr);
  getsockname(nHolder, reinterpret_cast<sockaddr*>(&oAddr), &n);
  // The port is bound but not listening, so the connection is refused; resolution succeeded, hence
  // nGetAddressResult 0.
  EXPECT_EQ(c.o.connect(&c.o, "127.0.0.1", std::to_string(ntohs(oAddr.sin_port)).c_str()), 0);
  EXPECT_EQ(c.o.nGetAddressResult, 0);
  close(nHolder);
}

TEST(QELTCPClient, AllocRequestAndReplyHelpers) {
  uint8_t aPayload[40];
  std::memset(aPayload, 7, sizeof(aPayload));
  QELTCP_REQUEST r{};
  r.function = 3;
  r.var.length = 33;
  r.overhang = 7;
  r.var.address = aPayload;
  // A new block with the payload copied right after the record; 40 bytes are expected, var.length
  // 33 plus overhang 7.
  QELTCP_REQUEST* p = QELTCPClient_AllocRequest(&r);
  ASSERT_NE(p, &r);
  EXPECT_EQ(p->var.address, static_cast<void*>(p + 1));
  EXPECT_EQ(std::memcmp(p->var.address, aPayload, 40), 0);
  std::free(p);
  QELTCP_REQUEST oEmpty{};
  // With no payload the record itself comes back, not a copy, and must not be freed.
  EXPECT_EQ(QELTCPClient_AllocRequest(&oEmpty), &oEmpty);

  auto* pReply = static_cast<QELTCP_REPLY*>(std::malloc(sizeof(QELTCP_REPLY) + 1000));
  std::memset(pReply, 0xEE, sizeof(QELTCP_REPLY) + 1000);
  // Despite the 0xEE fill, the reply gets the rc, a zero item count and no payload.
  pReply = QELTCPClient_AllocReply(pReply, 25);
  ASSERT_NE(pReply, nullptr);
  EXPECT_EQ(pReply->rc, 25);
  EXPECT_EQ(pReply->itemcount, 0u);
  EXPECT_EQ(pReply->var.address, nullptr);
  std::free(pReply);
}

namespace {

std::string ReadAll(FILE* p) {
  // Rewinds first because the trace was written through the same handle.
  std::rewind(p);
  std::string s;
  char a[512];
  size_t n;
  while ((n = std::fread(a, 1, sizeof(a), p)) > 0) s.append(a, n);
  return s;
}

}  // namespace

TEST(QELTCPClient, ProxyThatAnswers200CarriesTheProtocol) {
  Server oServer;
  ASSERT_TRUE(oServer.Start());
  const std::string sPort = std::to_string(oServer.Port());
  // The proxy answers 200 with extra headers, then relays to the server's port.
  Proxy oProxy("HTTP/1.1 200 Connection established\r\nVia: 1.1 test\r\nX-Other: y\r\n\r\n", oServer.Port());
  Client c;
  FILE* pTrace = std::tmpfile();
  ASSERT_NE(pTrace, nullptr);
  // Arguments: server host and port, proxy host and port, user, password and the trace file.
  ASSERT_EQ(c.o.connectviaproxy(&c.o, "127.0.0.1", sPort.c_str(), "127.0.0.1",
                                std::to_string(oProxy.pListener->Port()).c_str(), "user", "secret", pTrace),
            1);
  ReplyPtr r = c.Send(7, Pattern(100));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->rc, 0);
  EXPECT_EQ(PayloadOf(r.get()), Pattern(100));
  c.o.close(&c.o);
  // Dropping the listener ends the relay, so sRequest is complete before it is read.
  oProxy.pListener.reset();  // the relay has ended
  // Request lines end in a bare line feed, and the authorization line appears only because a user
  // was given.
  EXPECT_EQ(oProxy.sRequest, "CONNECT 127.0.0.1:" + sPort + " HTTP/1.0\nProxy-Authorization: Basic dXNlcjpzZWNyZXQ=\n" +
                                 "host: 127.0.0.1:" + sPort + "\n");
  const std::string sTrace = ReadAll(pTrace);
  std::fclose(pTrace);
  EXPECT_NE(sTrace.find("QELTCPClient_ConnectViaProxy: CONNECT 127.0.0.1:" + sPort), std::string::npos);
  // The trace masks the credential value and must not contain it.
  EXPECT_NE(sTrace.find("Proxy-Authorization: Basic ********"), std::string::npos);
  EXPECT_EQ(sTrace.find("dXNlcjpzZWNyZXQ="), std::string::npos);
  EXPECT_NE(sTrace.find("QELTCPClient_ConnectViaProxy: HTTP/1.1 200 Connection established\n"), std::string::npos);
}

TEST(QELTCPClient, ProxyThatAnswers407EndsTheAttempt) {
  // Port 1 is never reached, since the proxy refuses before relaying.
  Proxy oProxy("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n", 1);
  Client c;
  EXPECT_EQ(c.o.connectviaproxy(&c.o, "server", "5000", "127.0.0.1", std::to_string(oProxy.pListener->Port()).c_str(),
                                "", "", nullptr),
            0);
  ASSERT_TRUE(WaitFor([&] { return oProxy.bClientEnded.load(); }));  // the client shut the connection down
  EXPECT_EQ(oProxy.sRequest, "CONNECT server:5000 HTTP/1.0\nhost: server:5000\n");  // no user: no credentials
}

TEST(QELTCPClient, ProxyThatHangsUpBeforeItsHeadersEndGivesNoTunnel) {
  // A 200 whose header block never ends: the tunnel was never made.
  for (const std::string sAnswer : {"HTTP/1.1 200 OK\r\nVia: 1.1 test\r\n", "HTTP/1.1 200 OK\r\n", "HTTP/1.1 200 OK"}) {
    OneShot oProxy([&](int nSocket) {
      char aLine[2048];
      // Reads request lines until the empty one that ends the CONNECT request, then answers and
      // hangs up.
      while (QELTCP_ReceiveUntil(nSocket, aLine, sizeof(aLine), '\n') == 1 && aLine[0] != '\0') {
      }
      send(nSocket, sAnswer.data(), sAnswer.size(), MSG_NOSIGNAL);
    });
    Client c;
    EXPECT_EQ(c.o.connectviaproxy(&c.o, "server", "5000", "127.0.0.1", std::to_string(oProxy.Port()).c_str(), "", "",
                                  nullptr),
              0)
        << sAnswer;
  }
}

TEST(QELTCPClient, ProxyRequestsThatCannotBeWrittenSafelyAreRefused) {
  const std::string sLong(1100, 'h');
  struct Case {
    const char* psName;
    const char* psServer;
    const char* psPort;
    const char* psProxy;
    std::string sUser;
  };
  const Case aCases[] = {
      {"line feed in the host", "host\r\nX-Injected: 1", "5000", "127.0.0.1", ""},
      {"line feed in the port", "host", "5000\n", "127.0.0.1", ""},
      {"line feed in the proxy", "host", "5000", "127.0.0.1\n", ""},
      {"host too long", sLong.c_str(), "5000", "127.0.0.1", ""},
      {"credentials too long", "host", "5000", "127.0.0.1", std::string(800, 'u')},
  };
  for (const Case& k : aCases) {
    SCOPED_TRACE(k.psName);
    // The handler does nothing; the test only checks whether a connection arrived.
    OneShot oProxy([](int) {});
    Client c;
    EXPECT_EQ(c.o.connectviaproxy(&c.o, k.psServer, k.psPort, k.psProxy, std::to_string(oProxy.Port()).c_str(),
                                  k.sUser.c_str(), "pw", nullptr),
              0);
    EXPECT_FALSE(oProxy.Accepted());  // refused before any connection
  }
}

TEST(QELTCPClient, MalformedPayloadKeyFailsBothInits) {
  // An unusable key in KADUPAYLOADKEY affects both the client and the server init.
  setenv("KADUPAYLOADKEY", "not-a-key", 1);
  QELTCPCLIENT_CONTROL c;
  // Init reports 0 yet still fills in the methods.
  EXPECT_EQ(QELTCPClient_Init(&c), 0);
  EXPECT_NE(c.oAESControl.nProblem, 0);
  EXPECT_NE(c.send, nullptr);  // usable, but nothing is encrypted
  QELTCPSERVER_CONTROL s;
  EXPECT_EQ(QELTCPServer_Init(&s), 0);
  EXPECT_NE(s.oClient.oAESControl.nProblem, 0);
  s.term(&s);
  // Removed so the setting does not reach later tests in the same process.
  unsetenv("KADUPAYLOADKEY");
}
